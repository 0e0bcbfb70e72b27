// The daemon process: start-up, its lock, its settings, signals, and
// rebuilding the module while construction fails.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace {

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The first daemon must have settled before the second starts, otherwise either one could win the
// lock. The second writes to its own output files, so the text compared below is its alone.
TEST(DaemonProcess, SecondDaemonExitsWithTheLockErrorAndLeavesTheFirstRunning) {
    DaemonWorld w;
    w.SignIn();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    std::pair<int, std::string> second = w.RunSecondDaemon();
    ASSERT_TRUE(WIFEXITED(second.first));
    // A refused lock still ends with status 0, so only the exact output tells this case from a
    // normal stop.
    EXPECT_EQ(WEXITSTATUS(second.first), 0);
    EXPECT_EQ(second.second, std::string("Lock FD Error: ") + strerror(EWOULDBLOCK) + "\r\n");
    EXPECT_TRUE(w.Running());
    // The first daemon's log was not emptied by the second.
    EXPECT_TRUE(Contains(w.DaemonLog(), "start sync"));
    // Both daemons use the same socket path, so an answer of "Idle" here shows the second did not
    // take the socket away before it gave up on the lock.
    std::vector<std::string> words = DaemonWorld::StatusWords(w.Status());
    EXPECT_EQ(words, std::vector<std::string>{"Idle"});
}

TEST(DaemonProcess, StopSignalsEndWithStatusZeroAndSegvWith118) {
    struct {
        int sig;
        int status;
        const char *line;
    } cases[] = {
        {SIGTERM, 0, "Daemon stop by User 15"},
        {SIGINT, 0, "Daemon stop by user 2"},
        {SIGSEGV, 118, "Daemon stop by SIGSEGV 11"},
    };
    for (const auto &c : cases) {
        // One world per signal, since Stop ends the daemon. Each is destroyed before the next is
        // built, which matters because they all set and unset the same VOSTREL_NAS_ROOT.
        DaemonWorld w;
        w.SignIn();
        w.Start();
        ASSERT_TRUE(w.WaitSettled());
        int status = w.Stop(c.sig);
        // False when a signal ended the process, be it the default action of c.sig or the SIGKILL
        // that Stop sends after the guard time.
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << c.sig;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << "signal " << c.sig;
        EXPECT_TRUE(Contains(w.DaemonLog(), c.line)) << w.DaemonLog();
    }
}

TEST(DaemonProcess, SigpipeIsLoggedAndIgnored) {
    DaemonWorld w;
    w.SignIn();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    kill(w.Pid(), SIGPIPE);
    // kill returns before the daemon has necessarily handled the signal, so the log is polled
    // rather than read once.
    ASSERT_TRUE(w.WaitUntil([&] { return Contains(w.DaemonLog(), "Handle SIGPIPE Signal 13"); }, "the SIGPIPE line"));
    EXPECT_TRUE(w.Running());
    EXPECT_EQ(DaemonWorld::StatusWords(w.Status()), std::vector<std::string>{"Idle"});
}

TEST(DaemonProcess, MissingSettingsAreCreatedWithDefaults) {
    DaemonWorld w;
    w.SignIn();
    // With false nothing is saved: the harness holds its defaults only in memory and no
    // sync_setting exists on disk.
    w.Start(false);
    ASSERT_TRUE(w.WaitSettled());
    Sync_Setting created;
    ASSERT_EQ(created.Load(w.ConfFolder() + "/sync_setting"), 0);
    EXPECT_EQ(created.str_LocalRoot, "/homes/" + w.User() + "/OnedriveBusiness");
    EXPECT_TRUE(created.IsUploadEnabled());
    EXPECT_TRUE(created.IsDownloadEnabled());
}

TEST(DaemonProcess, SettingsThatDoNotLoadStopTheDaemonUntouched) {
    // One text is cut-off JSON, the other is well-formed but names a home share that the harness
    // never made.
    const char *bad[] = {"{\"local_root\": ", "{\"local_root\": \"/homes/nobody-here/x\"}"};
    for (const char *text : bad) {
        DaemonWorld w;
        w.SignIn();
        WriteFileBytes(w.ConfFolder() + "/sync_setting", text);
        // Start() with its default argument would save valid settings over the bad text.
        w.Start(false);
        int status = w.WaitEnd();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(Contains(w.DaemonOutput(), "Load setting error")) << w.DaemonOutput();
        EXPECT_TRUE(Contains(w.DaemonOutput(), "\r\n"));
        EXPECT_EQ(ReadFileBytes(w.ConfFolder() + "/sync_setting"), text);
    }
}

TEST(DaemonProcess, MissingAppConfigurationStopsWithAClearMessage) {
    DaemonWorld w;
    w.SignIn();
    std::string app = w.Root() + "/usr/local/Pelorum/vostrelOnedrive/etc/app.json";
    ASSERT_EQ(unlink(app.c_str()), 0);
    // Taken after SignIn, whose own token request would otherwise be counted. The empty method and
    // pattern in Count then match every later request.
    int64_t mark = w.LastSeq();
    w.Start();
    int status = w.WaitEnd();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(Contains(w.DaemonOutput(), "App configuration " + app + " cannot be used")) << w.DaemonOutput();
    // No token request went out.
    EXPECT_EQ(w.Count(mark, "", ""), 0u);
}

TEST(DaemonProcess, LockFileModesAndFreshLogAtEveryStart) {
    DaemonWorld w;
    w.SignIn();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    struct stat st;
    ASSERT_EQ(stat((w.ConfFolder() + "/lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(w.ConfFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The lock file must outlive this stop: the first start leaves it with mode 0700, and the
    // start that finds it already there leaves 0600.
    w.Stop();
    ASSERT_TRUE(Contains(w.DaemonLog(), "start sync"));
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    ASSERT_EQ(stat((w.ConfFolder() + "/lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One start in the log: it began empty.
    std::string log = w.DaemonLog();
    // The first and last positions differ as soon as the line occurs twice, as it would if the log
    // of the first start were kept.
    EXPECT_EQ(log.find("Init finish"), log.rfind("Init finish"));
}

TEST(DaemonProcess, FailedConstructionIsRetriedUntilItWorks) {
    DaemonWorld w;
    w.Start();  // not signed in: construction fails at the cloud side
    // WaitUntil fails if the process ends, so this also checks that the daemon survives the failed
    // construction.
    ASSERT_TRUE(w.WaitUntil([&] { return Contains(w.DaemonLog(), "SyncModule "); }, "a failed construction"));
    w.Fake().SeedFile("/late.txt", "arrives once signed in", 1700000000);
    // The token file appears while the same process runs. Settling needs "Idle" and two delta
    // polls, so it takes a later construction that worked.
    w.SignIn();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("late.txt"), "arrives once signed in");
}

TEST(DaemonProcess, MissingLocalFolderReportsNoFolderUntilItExists) {
    DaemonWorld w;
    w.SignIn();
    // The harness constructor made this folder, and rmdir succeeds only while it is empty, so it
    // has to go before the daemon starts.
    ASSERT_EQ(rmdir(w.LocalRoot().c_str()), 0);
    w.Fake().SeedFile("/a.txt", "content", 1700000000);
    w.Start();
    ASSERT_TRUE(w.WaitUntil(
        [&] { return DaemonWorld::StatusWords(w.Status()) == std::vector<std::string>{"NoFolder"}; },
        "NoFolder"));
    // The daemon is not restarted; it has to notice the new folder by itself and then fetch a.txt.
    ASSERT_EQ(mkdir(w.LocalRoot().c_str(), 0755), 0);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("a.txt"), "content");
}

}  // namespace
