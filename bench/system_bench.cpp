// Whole-system benchmark: the daemon as a process against the fake service
// with a simulated internet (every reply waits 20 ms, the first on each
// connection 40 ms more), next to curl making the same transfers against an
// identical fake (one curl run, keeping its connection).
//
//   system_bench [small-files] [large-MiB] [indexed-files]
//
// Defaults: 10,000 small files (1-64 KiB in 200 folders) up to an empty
// drive, then down to an empty folder; one 1 GiB file each way; peak
// memory with 100,000 local files indexed; processor use idle for 60 s.
// Prints "name: value unit" lines.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#define VOSTREL_HARNESS_NO_GTEST
#include "e2e/daemon_harness.h"

// Runs up to three independent measurements in turn: many small files, one large file, and memory
// with idle processor use. The two transfer parts start a fresh DaemonWorld for each direction,
// prepare the content on one side, start the daemon and poll the other side until everything has
// arrived. They then write curl config files for the same transfers, run curl against a separate
// FakeGraph and hand both times to Report. The last part has no curl counterpart and reads its
// figures from /proc while the daemon runs.
extern char **environ;

namespace {

// Given to the daemon's fake and to curl's fake alike; the ratios mean nothing unless both sides
// pay the same delays.
const std::vector<std::string> kLatency = {"--reply-latency-ms", "20", "--connect-latency-ms", "40"};
const int kFolders = 200;
// Reading a whole tree costs the fake: look seldom (the figures are the
// poll's resolution coarser, a fraction of a per cent of the times).
const int kPollMs = 1000;

double Seconds() { return RealNowMs() / 1000.0; }

// Runs one curl process over all transfers in the config file and waits for it. Returns curl's
// exit code, or -1 when it could not be spawned or was ended by a signal.
int RunCurl(const std::string &config, const std::string &out) {
    std::vector<std::string> args = {"curl", "-s", "-K", config, "-o", "/dev/null"};
    std::vector<char *> argv;
    // These pointers go into the strings of args, so args must not change or go away before the
    // spawn.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends curl's standard output to a file, so that reply bodies do not mix with the result
    // lines this program prints.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait before curl has ended, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct SmallFile {
    std::string rel;
    int64_t size;
};

std::vector<SmallFile> SmallSet(int count) {
    // The fixed seed gives the same sizes on every run, which keeps results comparable.
    std::mt19937 rng(12345);
    std::vector<SmallFile> files;
    for (int i = 0; i < count; ++i) {
        char rel[64];
        // Files are dealt round the folders in turn: number 205 becomes d005/f00205.bin.
        snprintf(rel, sizeof rel, "d%03d/f%05d.bin", i % kFolders, i);
        // The remainder is at most 64,511, so sizes run from 1,024 to 65,535 bytes.
        files.push_back({rel, (int64_t)(1024 + rng() % (63 * 1024))});
    }
    return files;
}

// The content depends on size and seed alone. Callers pass the file's index as the seed, so the
// daemon and curl transfer identical bytes without the data being kept in memory between the
// parts.
std::string Bytes(int64_t size, int seed) {
    std::string s((size_t)size, '\0');
    uint32_t x = 2463534242u + (uint32_t)seed;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = (char)x;
    }
    return s;
}

size_t FilesIn(const Tree &t) {
    size_t n = 0;
    for (const auto &kv : t) n += kv.second.folder ? 0 : 1;
    return n;
}

// Processor seconds (user + system) of a process.
double CpuSeconds(pid_t pid) {
    std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or brackets, so the fields
    // are counted from the last closing one.
    size_t close = stat.rfind(')');
    std::vector<std::string> f;
    size_t pos = close + 2;
    while (pos < stat.size()) {
        size_t sp = stat.find(' ', pos);
        f.push_back(stat.substr(pos, sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    // The split begins at the third field of the stat line, the state, so f[11] and f[12] are
    // fields 14 and 15, user and system time in clock ticks. At 100 ticks per second, 200 + 50
    // ticks give 2.5 s.
    return (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
}

long long PeakKiB(pid_t pid) {
    std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("VmHWM:");
    // Skips the six characters of the label; atoll passes over the blanks and stops at the unit.
    // Returns -1 if the line is absent.
    return p == std::string::npos ? -1 : atoll(status.c_str() + p + 6);
}

DaemonWorld::Options BenchOptions() {
    DaemonWorld::Options o;
    o.fakeArgs = kLatency;
    o.timeoutSeconds = 3600;
    return o;
}

void Report(const char *name, double daemon, double curl, int64_t requests, int64_t files) {
    printf("%s_daemon: %.1f s\n", name, daemon);
    printf("%s_curl: %.1f s\n", name, curl);
    // Above 1 the daemon took longer than curl: 30 s against 20 s prints 1.50.
    printf("%s_ratio: %.2f daemon/curl\n", name, daemon / curl);
    if (files > 0) printf("%s_requests_per_file: %.2f requests\n", name, (double)requests / files);
}

// The small files both ways, through the daemon and through curl.
void SmallFiles(int count) {
    std::vector<SmallFile> files = SmallSet(count);
    double upDaemon, downDaemon;
    int64_t upRequests, downRequests;
    {
        DaemonWorld w(BenchOptions());
        // All files exist before the clock starts, so creating them is not timed.
        for (size_t i = 0; i < files.size(); ++i) w.WriteLocal(files[i].rel, Bytes(files[i].size, (int)i), 1700000000);
        w.SignIn();
        // Taken after sign-in, so requests made up to this point stay out of the count per file.
        int64_t mark = w.LastSeq();
        // The time covers the daemon's start and its first look at both sides as well as the
        // transfers.
        double t0 = Seconds();
        w.Start();
        w.WaitUntil([&] { return FilesIn(w.RemoteTree()) == files.size(); }, "every small file uploaded", kPollMs);
        upDaemon = Seconds() - t0;
        upRequests = (int64_t)w.Count(mark, "", "");
    }
    {
        DaemonWorld w(BenchOptions());
        for (size_t i = 0; i < files.size(); ++i)
            w.Fake().SeedFile("/" + files[i].rel, Bytes(files[i].size, (int)i), 1700000000);
        w.SignIn();
        int64_t mark = w.LastSeq();
        double t0 = Seconds();
        w.Start();
        w.WaitUntil([&] { return FilesIn(w.LocalTree(false)) == files.size(); }, "every small file downloaded", kPollMs);
        downDaemon = Seconds() - t0;
        downRequests = (int64_t)w.Count(mark, "", "");
    }
    // curl: the same folders and files up, then every file down, one run each.
    TempDir dir;
    FakeGraph fake(kLatency);
    std::string token = fake.IssueTokens().access_token;
    std::string cfg = dir / "up.cfg";
    FILE *f = fopen(cfg.c_str(), "w");
    bool first = true;
    // In a curl config, "next" separates transfers and resets most options. It must stand between
    // sections but not before the first, and each section has to repeat its own headers.
    auto next = [&](FILE *out) {
        if (!first) fprintf(out, "next\n");
        first = false;
    };
    // With fewer files than kFolders just the first folders are in use: 50 files need d000 to
    // d049. They come first in the config because the uploads below go into them.
    for (int d = 0; d < kFolders && d < count; ++d) {
        next(f);
        fprintf(f, "url = \"%s/v1.0/me/drive/root/children\"\nrequest = \"POST\"\n", fake.Origin().c_str());
        fprintf(f, "header = \"Authorization: Bearer %s\"\nheader = \"Content-Type: application/json\"\n", token.c_str());
        fprintf(f, "data = \"{\\\"name\\\": \\\"d%03d\\\", \\\"folder\\\": {}}\"\n", d);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        std::string local = dir / ("s" + std::to_string(i));
        // Written while the config is built, before the clock starts.
        WriteFileBytes(local, Bytes(files[i].size, (int)i));
        next(f);
        fprintf(f, "url = \"%s/v1.0/me/drive/items/root:/%s:/content\"\nupload-file = \"%s\"\n", fake.Origin().c_str(),
                files[i].rel.c_str(), local.c_str());
        fprintf(f, "header = \"Authorization: Bearer %s\"\n", token.c_str());
    }
    fclose(f);
    double t0 = Seconds();
    if (RunCurl(cfg, dir / "up.out") != 0) fprintf(stderr, "curl upload failed\n");
    double upCurl = Seconds() - t0;
    // Download addresses from the change list, untimed.
    std::vector<std::string> urls;
    std::string page_url = fake.Origin() + "/v1.0/me/drive/root/delta";
    while (!page_url.empty()) {
        FakeReply r = fake.Request("GET", page_url, "", {"Authorization: Bearer " + token});
        Json page = Json::ParseString(r.body);
        Json items = page["value"];
        for (int i = 0; i < items.GetArraySize(); ++i)
            if (items.GetArrayIndex(i).Has("file"))
                urls.push_back(items.GetArrayIndex(i)["@microsoft.graph.downloadUrl"].ToString());
        page_url = page.Has("@odata.nextLink") ? page["@odata.nextLink"].ToString() : "";
    }
    cfg = dir / "down.cfg";
    f = fopen(cfg.c_str(), "w");
    // The download config is a new file, so its first section again goes without a separator.
    first = true;
    for (size_t i = 0; i < urls.size(); ++i) {
        next(f);
        fprintf(f, "url = \"%s\"\noutput = \"%s\"\n", urls[i].c_str(), (dir / ("r" + std::to_string(i))).c_str());
    }
    fclose(f);
    t0 = Seconds();
    if (RunCurl(cfg, dir / "down.out") != 0) fprintf(stderr, "curl download failed\n");
    double downCurl = Seconds() - t0;
    Report("small_up", upDaemon, upCurl, upRequests, count);
    Report("small_down", downDaemon, downCurl, downRequests, count);
}

// One large file each way.
void LargeFile(int64_t mib) {
    int64_t size = mib << 20;
    double upDaemon, downDaemon;
    TempDir dir;
    std::string src = dir / "large.bin";
    {
        FILE *f = fopen(src.c_str(), "w");
        // One pseudo-random block is written over and over, so the file repeats every MiB and
        // never has to be held in memory whole.
        std::string block = Bytes(1 << 20, 7);
        for (int64_t i = 0; i < mib; ++i) fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
    {
        DaemonWorld w(BenchOptions());
        std::string local = w.Local("large.bin");
        // A hard link avoids copying the large file. It fails across file systems, and then the
        // bytes are copied instead.
        if (link(src.c_str(), local.c_str()) != 0) WriteFileBytes(local, ReadFileBytes(src));
        w.SignIn();
        double t0 = Seconds();
        w.Start();
        // Waits for the full size, not merely for the name to appear.
        w.WaitUntil([&] { return w.RemoteTree()["/large.bin"].size == size; }, "the large upload", kPollMs);
        upDaemon = Seconds() - t0;
    }
    {
        DaemonWorld w(BenchOptions());
        Json body;
        body.AddObject("path", Json("/large.bin"));
        // Names the file on disk, so its content does not have to travel inside the control
        // request.
        body.AddObject("source_path", Json(src));
        w.Fake().ControlJson("POST", "seed", body.ToJsonString());
        w.SignIn();
        double t0 = Seconds();
        w.Start();
        w.WaitUntil([&] { return w.LocalTree(false)["/large.bin"].size == size; }, "the large download", kPollMs);
        downDaemon = Seconds() - t0;
    }
    // curl: an upload session, its windows in one run; then one GET.
    FakeGraph fake(kLatency);
    std::string token = fake.IssueTokens().access_token;
    // Equals 25 * 327,680 bytes; upload sessions take fragments in multiples of 320 KiB.
    const int64_t window = 8192000;
    std::string cfg = dir / "up.cfg";
    double t0 = Seconds();
    FakeReply s = fake.Request("POST", "/v1.0/me/drive/items/root:/large.bin:/createUploadSession", "{}",
                               {"Authorization: Bearer " + token, "Content-Type: application/json"});
    std::string uploadUrl = Json::ParseString(s.body)["uploadUrl"].ToString();
    // Opening the session is part of the upload, so its time is kept here and added to curl's
    // transfer time below.
    double sessionTime = Seconds() - t0;
    FILE *f = fopen(cfg.c_str(), "w");
    std::vector<std::string> parts;
    for (int64_t start = 0; start < size; start += window) {
        // The last window is what remains: 1 GiB makes 131 full windows and one of 589,824 bytes.
        int64_t len = std::min(window, size - start);
        std::string part = dir / ("w" + std::to_string(start));
        // Split off untimed.
        FILE *in = fopen(src.c_str(), "r");
        fseeko(in, start, SEEK_SET);
        std::string buf((size_t)len, '\0');
        size_t got = fread(&buf[0], 1, buf.size(), in);
        fclose(in);
        buf.resize(got);
        WriteFileBytes(part, buf);
        parts.push_back(part);
        if (start > 0) fprintf(f, "next\n");
        // The end of a Content-Range is inclusive, hence the minus one: the first full window is
        // bytes 0-8191999. The windows must go in this order within the session.
        fprintf(f, "url = \"%s\"\nupload-file = \"%s\"\nheader = \"Content-Range: bytes %lld-%lld/%lld\"\n",
                uploadUrl.c_str(), part.c_str(), (long long)start, (long long)(start + len - 1), (long long)size);
    }
    fclose(f);
    t0 = Seconds();
    if (RunCurl(cfg, dir / "up.out") != 0) fprintf(stderr, "curl large upload failed\n");
    double upCurl = Seconds() - t0 + sessionTime;
    // The parts together take as much disk space as the source, so they go before the download
    // writes another copy.
    for (const std::string &p : parts) unlink(p.c_str());
    Json item = fake.Item("/large.bin");
    // Fetches the download address before the clock starts, as the small files do.
    FakeReply meta = fake.Request("GET", "/v1.0/me/drive/items/" + item["id"].ToString(), "",
                                  {"Authorization: Bearer " + token});
    std::string url = Json::ParseString(meta.body)["@microsoft.graph.downloadUrl"].ToString();
    cfg = dir / "down.cfg";
    f = fopen(cfg.c_str(), "w");
    fprintf(f, "url = \"%s\"\noutput = \"%s\"\n", url.c_str(), (dir / "down.bin").c_str());
    fclose(f);
    t0 = Seconds();
    if (RunCurl(cfg, dir / "down.out") != 0) fprintf(stderr, "curl large download failed\n");
    double downCurl = Seconds() - t0;
    // A file count of zero makes Report leave out the requests line.
    Report("large_up", upDaemon, upCurl, 0, 0);
    Report("large_down", downDaemon, downCurl, 0, 0);
}

// Peak memory with many local files indexed (download only: nothing is
// sent), then processor use while idle on the real clock.
void MemoryAndIdle(int count) {
    DaemonWorld::Options o;
    o.clockScale = 1;
    o.timeoutSeconds = 3600;
    DaemonWorld w(o);
    // Changed before Start, so the daemon never runs with uploads on.
    w.Settings().bEnableUpload = false;
    for (int i = 0; i < count; ++i) {
        char rel[64];
        // Spreads the files over 1,000 folders; the default 100,000 files put 100 in each.
        snprintf(rel, sizeof rel, "m%03d/f%06d.txt", i % 1000, i);
        w.WriteLocal(rel, std::to_string(i), 1700000000);
    }
    w.SignIn();
    w.Start();
    w.WaitUntil([&] { return DaemonWorld::StatusWords(w.Status()) == std::vector<std::string>{"Idle"}; },
                "the index of every file", kPollMs);
    printf("indexed_files: %d files\n", count);
    printf("peak_memory_indexed: %.1f MiB\n", PeakKiB(w.Pid()) / 1024.0);
    // Lets work left over from indexing die down before the first processor reading.
    sleep(10);
    double c0 = CpuSeconds(w.Pid()), t0 = Seconds();
    sleep(60);
    // Divides by the measured time, since sleep may overrun: 0.3 processor seconds over 60 s print
    // as 0.50 %.
    double cpu = CpuSeconds(w.Pid()) - c0, wall = Seconds() - t0;
    printf("idle_cpu: %.2f %% of one core\n", 100.0 * cpu / wall);
}

}  // namespace

int main(int argc, char **argv) {
    // A zero skips its part, so "0 0 100000" measures just memory and idle use. atoi also gives
    // zero for text that is not a number.
    int small = argc > 1 ? atoi(argv[1]) : 10000;
    int64_t largeMiB = argc > 2 ? atoll(argv[2]) : 1024;
    int indexed = argc > 3 ? atoi(argv[3]) : 100000;
    if (small > 0) SmallFiles(small);
    if (largeMiB > 0) LargeFile(largeMiB);
    if (indexed > 0) MemoryAndIdle(indexed);
    return 0;
}
