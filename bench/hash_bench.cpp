// Hashing throughput over a 1 GiB file held in the page cache, next to a
// plain read loop of the same file with the same buffer size, and SHA-1 next
// to "openssl dgst -sha1" on the same file.
#include "tools.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills one file with pseudo-random bytes, reads it through once, then times five kinds of pass
// over it. Each pass goes through BestMBps, which keeps the fastest of kRounds runs and turns it
// into MB/s. The two plain reads are baselines and must use the block size of the hash they are
// compared with. The last SHA-1 round of each implementation leaves its digest behind, and their
// comparison decides the exit status.
constexpr int64_t kFileSize = 1LL << 30;
constexpr int kRounds = 3;

double NowSeconds() { return Now_Monotonic_Us() / 1e6; }

void MakeFile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) { perror("create"); exit(1); }
    std::vector<unsigned char> buf(1 << 20);
    // The fixed non-zero seed gives the same file on every run; a zero state would stay zero
    // through the shifts and XORs.
    uint64_t x = 88172645463325252ULL;
    for (int64_t done = 0; done < kFileSize; done += buf.size()) {
        for (size_t i = 0; i < buf.size(); ++i) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            buf[i] = static_cast<unsigned char>(x);
        }
        // A short write ends the run, because BestMBps divides by kFileSize and so needs the file
        // to have exactly that length.
        if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) { perror("write"); exit(1); }
    }
    close(fd);
}

// Reads the whole file in blocks of the given size; returns a checksum byte.
unsigned PlainRead(const std::string &path, int64_t block) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) { perror("open"); exit(1); }
    std::vector<unsigned char> buf(block);
    unsigned sum = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), block)) > 0) sum += buf[0];
    close(fd);
    return sum;
}

template <typename F>
double BestMBps(F f) {
    // Starts above any real time, so the first round replaces it. MB here means 10^6 bytes: a best
    // round of 0.5 s gives 1073741824 / 0.5 / 1e6, about 2147 MB/s.
    double best = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        double t0 = NowSeconds();
        f();
        double t = NowSeconds() - t0;
        if (t < best) best = t;
    }
    return kFileSize / best / 1e6;
}

// Runs "openssl dgst -sha1 path" and returns its digest text (uppercased).
std::string OpensslSha1(const std::string &path) {
    int pipefd[2];
    if (pipe(pipefd) != 0) { perror("pipe"); exit(1); }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        execlp("openssl", "openssl", "dgst", "-sha1", "-r", path.c_str(), (char *)nullptr);
        // Reached when execlp fails. _exit skips the parent's exit handlers and buffered output,
        // and 127 makes the parent return an empty string.
        _exit(127);
    }
    // While the parent holds the write end, the read loop below would never see end of file.
    close(pipefd[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, n);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string();
    // With -r the digest comes first, then a space and the file name, so the cut leaves the digest
    // alone.
    out = out.substr(0, out.find(' '));
    for (auto &c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

int main() {
    const char *env = getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/vostrel_hash_bench_XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) { perror("mkdtemp"); return 1; }
    std::string path = tmpl + "/data";
    MakeFile(path);
    PlainRead(path, 1 << 20);  // into the page cache

    double qread = BestMBps([&] { PlainRead(path, kQXorHashBlockSize); });
    double qxor = BestMBps([&] { Get_File_QXor_Hash(path); });
    double sread = BestMBps([&] { PlainRead(path, kSha1HashBlockSize); });
    std::string ours;
    double sha1 = BestMBps([&] { ours = Get_File_Sha1_Hash(path); });
    std::string theirs;
    double openssl = BestMBps([&] { theirs = OpensslSha1(path); });

    printf("qxor_read_loop_%lld: %.0f MB/s\n", (long long)kQXorHashBlockSize, qread);
    printf("qxor_hash: %.0f MB/s\n", qxor);
    printf("qxor_ratio_to_read: %.2f x\n", qxor / qread);
    printf("sha1_read_loop_%lld: %.0f MB/s\n", (long long)kSha1HashBlockSize, sread);
    printf("sha1_hash: %.0f MB/s\n", sha1);
    printf("sha1_ratio_to_read: %.2f x\n", sha1 / sread);
    printf("openssl_dgst_sha1: %.0f MB/s\n", openssl);
    printf("sha1_ratio_to_openssl: %.2f x\n", sha1 / openssl);
    printf("sha1_matches_openssl: %d bool\n", ours == theirs ? 1 : 0);

    unlink(path.c_str());
    rmdir(tmpl.c_str());
    return ours == theirs ? 0 : 1;
}
