// Transfer benchmark: one file (1 GiB unless a size in MiB is given) is
// uploaded and downloaded through the cloud drive client and, in the same
// run, against the same fake Graph service, by the curl program making the
// same requests (an upload session in windows of 8,192,000 bytes, one curl
// per window as the client makes one connection per window; a plain GET of
// the download address). Prints MB/s (10^6 bytes per second) for both, the
// client's share of curl's rate, and the benchmark process's peak resident
// memory (VmHWM) after moving the file.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_graph_fixture.h"
#include "temp_dir.h"
#include "tools.h"
#include "vostrel_onedrive.h"

extern char **environ;

namespace {

double NowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs a program (argument vector, no shell) with its output in outPath;
// returns its exit status, -1 when it did not run.
int Run(const std::vector<std::string> &args, const std::string &outPath) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file of pseudo-random bytes, written 1 MiB at a time.
void MakeSource(const std::string &path, int64_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) ThrowSystem(errno, "create " + path);
    std::vector<uint64_t> block(131072);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (int64_t done = 0; done < size;) {
        for (uint64_t &v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size() * 8));
        if (fwrite(block.data(), 1, n, f) != n) ThrowSystem(errno, "write " + path);
        done += static_cast<int64_t>(n);
    }
    if (fclose(f) != 0) ThrowSystem(errno, "close " + path);
}

// Whether two files hold the same bytes.
bool SameContent(const std::string &a, const std::string &b) {
    FILE *fa = fopen(a.c_str(), "rb");
    FILE *fb = fopen(b.c_str(), "rb");
    bool same = fa != nullptr && fb != nullptr;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        size_t na = fread(ba.data(), 1, ba.size(), fa);
        size_t nb = fread(bb.data(), 1, bb.size(), fb);
        if (na != nb || memcmp(ba.data(), bb.data(), na) != 0) same = false;
        if (na == 0) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

int64_t FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Peak resident memory of this process, in KiB.
long long PeakRssKiB() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long long kib = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmHWM:", 6) == 0) kib = atoll(line + 6);
    }
    fclose(f);
    return kib;
}

// Uploads src through curl: a session, then its windows from files split
// off beforehand (not timed), all sent by one curl run (timed), which keeps
// its connection from window to window.
double CurlUpload(const FakeGraph &fake, const std::string &token, const std::string &src, int64_t size,
                  const std::string &scratch, const std::string &out) {
    int rc = Run({"curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
                  "Content-Type: application/json", "-d", "{}",
                  fake.Origin() + "/v1.0/me/drive/items/root:/curl.bin:/createUploadSession"},
                 out);
    if (rc != 0) ThrowRuntime("curl session request failed");
    std::string url = Json::ParseFromFile(out).Get("uploadUrl").ToString();

    int fd = open(src.c_str(), O_RDONLY);
    if (fd < 0) ThrowSystem(errno, "open " + src);
    std::vector<char> buf(static_cast<size_t>(OneDrive::i64ChunkSize));
    std::vector<std::string> args = {"curl"};
    std::vector<std::string> parts;
    for (int64_t pos = 0; pos < size; pos += OneDrive::i64ChunkSize) {
        int64_t len = std::min<int64_t>(OneDrive::i64ChunkSize, size - pos);
        if (pread(fd, buf.data(), static_cast<size_t>(len), static_cast<off_t>(pos)) != len)
            ThrowSystem(errno, "read " + src);
        std::string part = scratch + "." + std::to_string(parts.size());
        FILE *w = fopen(part.c_str(), "wb");
        if (w == nullptr || fwrite(buf.data(), 1, static_cast<size_t>(len), w) != static_cast<size_t>(len))
            ThrowSystem(errno, "write " + part);
        fclose(w);
        parts.push_back(part);
        if (pos > 0) args.push_back("--next");
        std::string range = "Content-Range: bytes " + std::to_string(pos) + "-" + std::to_string(pos + len - 1) +
                            "/" + std::to_string(size);
        for (const std::string &a : {std::string("-s"), std::string("-o"), std::string("/dev/null"), std::string("-w"),
                                     std::string("%{http_code}\n"), std::string("-T"), part, std::string("-H"), range,
                                     url})
            args.push_back(a);
    }
    close(fd);
    sync();
    double t0 = NowSeconds();
    rc = Run(args, out);
    double spent = NowSeconds() - t0;
    for (const std::string &part : parts) unlink(part.c_str());
    std::string codes = ReadFileBytes(out);
    if (rc != 0 || codes.size() < 4 || codes.compare(codes.size() - 4, 4, "201\n") != 0)
        ThrowRuntime("curl upload did not finish: " + codes.substr(codes.size() > 40 ? codes.size() - 40 : 0));
    return spent;
}

void Report(const char *what, int64_t size, double client, double curl) {
    double a = size / client / 1e6;
    double b = size / curl / 1e6;
    printf("%s_client: %.1f MB/s\n", what, a);
    printf("%s_curl: %.1f MB/s\n", what, b);
    printf("%s_ratio: %.3f client/curl\n", what, a / b);
}

}  // namespace

int main(int argc, char **argv) {
    int64_t size = (argc > 1 ? atoll(argv[1]) : 1024) * 1024 * 1024;
    try {
        TempDir dir;
        FakeGraph fake({"--no-hash", "--tmpdir", dir.path()});
        OneDrive::Set_Graph_Origin(fake.Origin());
        OneDriveOAuth::Set_Identity_Origin(fake.Origin());
        OneDriveOAuth::str_client_id = "11111111-2222-3333-4444-555555555555";
        OneDriveOAuth::str_client_secret = "FakeClientSecret1234567";
        FakeTokens tokens = fake.IssueTokens(86400);
        Json file;
        file.AddObject("access_token", Json(tokens.access_token));
        file.AddObject("refresh_token", Json(tokens.refresh_token));
        file.AddObject("expires_at", Json(static_cast<int64_t>(time(nullptr) + 86400)));
        WriteFileBytes(dir / "auth.json", file.ToJsonString());
        mkdir((dir / "temp").c_str(), 0700);
        struct passwd *pw = getpwuid(geteuid());
        OneDriveOAuth auth(pw ? pw->pw_name : "root", dir / "auth.json");
        OneDrive drive(auth, dir / "temp");
        std::string root = drive.GetRootInfo()->GetID();

        std::string src = dir / "source.bin";
        MakeSource(src, size);
        std::string scratch = dir / "window";

        // Uploads.
        sync();
        double t0 = NowSeconds();
        std::unique_ptr<FileInfo> item;
        {
            File_Media media(src, File_Media::Upload);
            item = drive.PutFile(media, "client.bin", root);
        }
        double clientUp = NowSeconds() - t0;
        if (item->GetSize() != size) ThrowRuntime("client upload has the wrong size");
        double curlUp = CurlUpload(fake, tokens.access_token, src, size, scratch, dir / "curl.out");
        fake.Delete("/curl.bin");

        // Downloads of the client's upload, in turns, each after the dirty
        // pages of the run so far are written out; the better of two each.
        std::unique_ptr<FileInfo> fresh = drive.GetFileInfo(item->GetID());
        std::string url = static_cast<OneDriveFile *>(fresh.get())->GetDownloadURL();
        double clientDown = 1e300, curlDown = 1e300;
        for (int round = 0; round < 2; ++round) {
            sync();
            {
                t0 = NowSeconds();
                File_Media media;
                drive.GetFile(media, item->GetID());
                clientDown = std::min(clientDown, NowSeconds() - t0);
                if (round == 0 && !SameContent(src, media.GetFilePath()))
                    ThrowRuntime("client download differs from the source");
            }
            sync();
            t0 = NowSeconds();
            int rc = Run({"curl", "-s", "-o", dir / "curl.bin", url}, dir / "curl.out");
            curlDown = std::min(curlDown, NowSeconds() - t0);
            if (rc != 0 || FileSize(dir / "curl.bin") != size) ThrowRuntime("curl download failed");
            unlink((dir / "curl.bin").c_str());
        }
        long long peak = PeakRssKiB();
        printf("file_size: %lld bytes\n", static_cast<long long>(size));
        Report("upload", size, clientUp, curlUp);
        Report("download", size, clientDown, curlDown);
        printf("peak_memory: %.1f MiB\n", peak / 1024.0);
        printf("peak_memory_limit: 64 MiB\n");
        fflush(stdout);
    } catch (const std::exception &e) {
        fprintf(stderr, "transfer_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
