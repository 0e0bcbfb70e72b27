// Local indexing: listing (and watching) a tree of 100,000 small files in
// 1,000 folders, and listing it with every file hashed, next to find(1)
// listing the same tree and sha1sum(1) hashing it in the same run. Then the
// resident memory that watching 10,000 folders costs the process.
// Every run is warm: the tree is read once before the clocks start.
#include "local_fs.h"
#include "tools.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kWatchedFolders = 10000;

double NowSeconds() { return Now_Monotonic_Us() / 1e6; }

void Die(const char *what) {
    perror(what);
    exit(1);
}

void MakeTree(const std::string &root) {
    uint64_t x = 88172645463325252ULL;
    std::vector<char> buf(2048);
    for (int d = 0; d < kFolders; ++d) {
        std::string dir = root + "/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) != 0) Die("mkdir");
        for (int f = 0; f < kFilesPerFolder; ++f) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            size_t n = 200 + x % 1800;  // 200 to 2000 bytes
            for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(x >> (i % 56));
            std::string path = dir + "/f" + std::to_string(f) + ".dat";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || write(fd, buf.data(), n) != static_cast<ssize_t>(n)) Die("write");
            close(fd);
        }
    }
}

// Walks the tree through the object; hashes files when asked. Returns the
// number of files.
int64_t Walk(LocalFS &fs, const std::string &id, bool hash) {
    int64_t files = 0;
    auto list = fs.ListFolder(id);
    while (list->HasNext() || list->HasMore()) {
        auto item = list->Next();
        if (item->GetFileType() == FileInfo::Folder) {
            files += Walk(fs, item->GetID(), hash);
        } else if (item->GetFileType() == FileInfo::File) {
            ++files;
            if (hash && item->GetHashValue().empty()) Die("hash");
        }
    }
    return files;
}

double TimeCommand(const std::string &cmd) {
    double t0 = NowSeconds();
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", cmd.c_str());
        exit(1);
    }
    return NowSeconds() - t0;
}

int64_t RssKiB() {
    FILE *f = fopen("/proc/self/statm", "r");
    long long size = 0, resident = 0;
    if (f == nullptr || fscanf(f, "%lld %lld", &size, &resident) != 2) Die("statm");
    fclose(f);
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) / 1024;
}

}  // namespace

int main() {
    // Log lines cost what writing them costs; the terminal stays quiet.
    if (freopen("/dev/null", "w", stderr) == nullptr) Die("stderr");
    const char *env = getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/vostrel_bench_XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) Die("mkdtemp");
    std::string base = tmpl, tree = base + "/tree", wide = base + "/wide";
    if (mkdir(tree.c_str(), 0755) != 0 || mkdir(wide.c_str(), 0755) != 0) Die("mkdir");

    for (int i = 0; i < kWatchedFolders; ++i) {
        std::string dir = wide + "/" + std::to_string(i / 100);
        if (i % 100 == 0 && mkdir(dir.c_str(), 0755) != 0) Die("mkdir");
        if (mkdir((dir + "/w" + std::to_string(i)).c_str(), 0755) != 0) Die("mkdir");
    }
    // First thing in the process, so that no freed memory hides the cost.
    int64_t before = RssKiB();
    {
        LocalFS fs(wide);
        Walk(fs, "/", false);
        int64_t after = RssKiB();
        int folders = kWatchedFolders + kWatchedFolders / 100 + 1;
        printf("watched_folders: %d folders\n", folders);
        printf("watch_rss_delta: %lld KiB\n", static_cast<long long>(after - before));
        printf("watch_rss_per_folder: %.0f bytes\n", (after - before) * 1024.0 / folders);
    }
    MakeTree(tree);
    const int64_t total = static_cast<int64_t>(kFolders) * kFilesPerFolder;
    TimeCommand("find '" + tree + "' -type f -print0 | xargs -0 cat > /dev/null");  // warm the cache

    double tFind = TimeCommand("find '" + tree + "' > /dev/null");
    // find reading size and times of every entry, as a listing does.
    double tFindStat = TimeCommand("find '" + tree + "' -printf '%s %T@ %A@\\n' > /dev/null");
    double tList, tHash = 0;
    {
        LocalFS fs(tree);
        double t0 = NowSeconds();
        int64_t n = Walk(fs, "/", false);
        tList = NowSeconds() - t0;
        if (n != total) Die("list count");
    }
    double tSha1sum = TimeCommand("cd '" + tree + "' && find . -type f -print0 | xargs -0 sha1sum > /dev/null");
    for (const char *kind : {"SHA1", "QXOR"}) {
        LocalFile::SetDefaultHashType(kind);
        LocalFS fs(tree);
        double t0 = NowSeconds();
        int64_t n = Walk(fs, "/", true);
        double t = NowSeconds() - t0;
        if (n != total) Die("hash count");
        if (std::string(kind) == "SHA1") tHash = t;
        printf("list_hash_%s: %.0f files/s\n", kind, total / t);
    }

    printf("list_watch: %.0f files/s\n", total / tList);
    printf("find_list: %.0f files/s\n", total / tFind);
    printf("list_vs_find: %.2f ratio\n", tFind / tList);
    printf("find_stat_list: %.0f files/s\n", total / tFindStat);
    printf("list_vs_find_stat: %.2f ratio\n", tFindStat / tList);
    printf("sha1sum_hash: %.0f files/s\n", total / tSha1sum);
    printf("list_hash_SHA1_vs_sha1sum: %.2f ratio\n", tSha1sum / tHash);

    TimeCommand("rm -rf '" + base + "'");
    return 0;
}
