// Index benchmark: the first index of a local tree of 100,000 files in
// 1,000 folders into an empty database, then a second pass with nothing
// changed; the same for a drive on the fake service (item count from
// VOSTREL_BENCH_REMOTE_ITEMS, default 100,000), next to curl paging through
// the same delta listing of the same fake; and the process's peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud_settings_guard.h"
#include "fake_graph_fixture.h"
#include "sync_fixture.h"
#include "vostrel_onedrive.h"

namespace {

// Measures how long a SyncModule takes to mark one side as indexed, for a local tree and then for
// a fake drive. Each side is indexed twice from the same EngineHome, so the second module starts
// with what the first one left there. The remote part first pages through the delta listing by
// itself, which gives both the item count and the rate the module is compared with. Peak memory is
// printed after each part.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

double NowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void MakeTree(const std::string &root) {
    for (int d = 0; d < kFolders; ++d) {
        std::string dir = root + "/d" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            std::string path = dir + "/f" + std::to_string(f) + ".dat";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The path makes each file's content different, and the padding varies the size: f0
            // gets 100 extra bytes, f99 gets 199.
            std::string body = path + std::string(100 + f, 'x');
            if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) exit(1);
            close(fd);
        }
    }
}

// Seconds until the side has been indexed once by a new module.
double IndexOnce(EngineHome &home, FileTableType side, std::unique_ptr<FileSystem> remote) {
    // The clock starts before the environment and module are built, so their set-up counts as part
    // of the index time.
    double start = NowSeconds();
    std::unique_ptr<TestEnvironment> env(new TestEnvironment(home.conf, nullptr, std::move(remote)));
    SyncModule module(std::move(env));
    while (!module.mTableIndexed[side]) usleep(2000);
    // Taken before Stop, which keeps shutdown out of the figure. The polling above can add about 2
    // ms.
    double took = NowSeconds() - start;
    module.Stop();
    return took;
}

int64_t PeakKiB() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives this in KiB. It is a high-water mark that never falls, so the local figure has
    // to be printed before the remote part begins.
    return ru.ru_maxrss;
}

}  // namespace

int main() {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDERR_FILENO);  // the log lines
    CloudSettingsGuard guard;
    OneDrive::bIsBusiness = true;
    {
        EngineHome home;
        MakeTree(home.local);
        // Folders count as items too: 1000 * (100 + 1) = 101,000.
        double items = kFolders * (kFilesPerFolder + 1);
        double first = IndexOnce(home, FileTableType::Local, std::unique_ptr<FileSystem>(new FakeSide()));
        double second = IndexOnce(home, FileTableType::Local, std::unique_ptr<FileSystem>(new FakeSide()));
        printf("local_first_index: %.0f items/s\n", items / first);
        printf("local_second_pass: %.0f items/s\n", items / second);
    }
    printf("peak_memory_after_local: %.1f MiB\n", PeakKiB() / 1024.0);

    const char *env = getenv("VOSTREL_BENCH_REMOTE_ITEMS");
    int remoteItems = env ? atoi(env) : 100000;
    // Each folder stands for 100 items, itself and its 99 files. A remainder is dropped: 250
    // requested items give 2 folders, or 200 items.
    int folders = remoteItems / 100;
    FakeGraph fake;
    for (int d = 0; d < folders; ++d)
        for (int f = 0; f < 99; ++f) fake.SeedFile("/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
    OneDrive::Set_Graph_Origin(fake.Origin());
    FakeTokens tokens = fake.IssueTokens();

    // curl alone, paging through the delta listing.
    double start = NowSeconds();
    std::string next = fake.GraphBase() + "/drive/root/delta";
    int seen = 0;
    while (!next.empty()) {
        FakeReply r = fake.Request("GET", next, "", {"Authorization: Bearer " + tokens.access_token});
        Json page = Json::ParseString(r.body);
        seen += page.Get("value").GetArraySize();
        // A page without a next link is the last one; the empty string then ends the loop.
        next = page.Has("@odata.nextLink") ? page.Get("@odata.nextLink").ToString() : std::string();
    }
    double curlRate = seen / (NowSeconds() - start);

    EngineHome home;
    // The sign-in file must be in place before the module starts. Its expiry lies 36,000 s, or ten
    // hours, ahead, so the token does not run out during the benchmark.
    WriteFileBytes(home.conf + "/auth.json", "{\"access_token\": \"" + tokens.access_token +
                                                 "\", \"refresh_token\": \"" + tokens.refresh_token +
                                                 "\", \"expires_at\": " +
                                                 std::to_string(Now_Wall_Seconds() + 36000) + "}");
    double first = IndexOnce(home, FileTableType::Remote, nullptr);
    double second = IndexOnce(home, FileTableType::Remote, nullptr);
    printf("remote_items: %d items\n", seen);
    printf("curl_delta_paging: %.0f items/s\n", curlRate);
    printf("remote_first_index: %.0f items/s\n", seen / first);
    // Both rates use the count seen in the listing, so this ratio depends on the two times alone.
    printf("remote_first_index_ratio_to_curl: %.2f ratio\n", (seen / first) / curlRate);
    printf("remote_second_pass: %.3f s\n", second);
    printf("peak_memory: %.1f MiB\n", PeakKiB() / 1024.0);
    return 0;
}
