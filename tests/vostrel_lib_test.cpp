// Daemon-control library: running programs as users, daemon start, test and
// stop with the real service starter, the app-wide lists, the settings save,
// sign-in and sign-out against the fake service, the status client.
#include "vostrel_lib.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "admin_fixture.h"
#include "cloud_settings_guard.h"
#include "fake_graph_fixture.h"
#include "json_object.h"
#include "nas_platform.h"
#include "throwaway_user.h"
#include "temp_dir.h"
#include "tools.h"
#include "user_setting.h"

namespace {

// "key=value" lines of a file.
std::map<std::string, std::string> ReadReport(const std::string &path) {
    // A line without '=' is skipped, a repeated key keeps its last value, and a file that cannot
    // be opened gives an empty map, so a missing report shows up as failed comparisons in the
    // caller.
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits the line, so "env=PATH=/bin" gives the key "env" and the value
        // "PATH=/bin". The check of the environment below needs the later signs kept.
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

}  // namespace

// ---- Running programs as a user ---------------------------------------------------

TEST(ExecuteBy, RawWaitStatuses) {
    TempDir dir;
    const std::string existing = dir.path();
    struct Case {
        std::vector<std::string> argv;  // path first
        // Status as waitpid fills it in on Linux: an exit code sits in the second byte, so exit 3
        // gives 3 * 256 = 768, while a process killed by a signal leaves the bare signal number,
        // here 9.
        int status;
    } cases[] = {
        {{"/bin/sh", "sh", "-c", "exit 0"}, 0},
        {{"/bin/sh", "sh", "-c", "exit 1"}, 256},
        {{"/bin/sh", "sh", "-c", "exit 3"}, 3 * 256},
        {{"/bin/sh", "sh", "-c", "kill -9 $$"}, 9},
        {{"/bin/mkdir", "mkdir", "-p", existing}, 0},
        {{"/no/such/program", "x"}, kChildExecFailed * 256},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv;
        // Entry 0 is the path of the program, so the copied arguments start at 1, which becomes
        // the program's own argv[0]. The pointers borrow from the case, which outlives the call.
        for (size_t i = 1; i < c.argv.size(); ++i) argv.push_back(c.argv[i].c_str());
        // An argument vector handed to exec ends with a null pointer.
        argv.push_back(nullptr);
        EXPECT_EQ(Execute_By_Argv(true, nullptr, c.argv[0].c_str(), argv.data()), c.status) << c.argv.back();
    }
    // The variadic form gives the same kind of status, 2 * 256 = 512, and its caller passes no
    // closing null.
    EXPECT_EQ(Execute_By(true, nullptr, "/bin/sh", "sh", "-c", "exit 2"), 512);
}

TEST(ExecuteBy, UnknownUserStartsNothing) {
    TempDir dir;
    const std::string marker = dir / "ran";
    // The command would create the marker under any identity, so a missing marker shows that the
    // program was not run as the caller instead.
    const std::string cmd = "touch " + marker;
    int rc = Execute_By(true, "vostrel_no_such_user_x", "/bin/sh", "sh", "-c", cmd.c_str());
    // A failure before the start comes back as a negative errno and cannot be mistaken for a wait
    // status, which is zero or more.
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_FALSE(Exists(marker));
}

// Only the caller's process carries on: with closed streams nothing the
// program prints reaches the caller's standard output; with them kept it does.
TEST(ExecuteBy, StandardStreamsClosedOrKept) {
    TempDir dir;
    const std::string out = dir / "stdout";
    // Text still buffered from earlier output is pushed out first, or it would land in the file
    // that is about to take over descriptor 1.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Descriptor 1 now names the file and stays open across exec, because dup2 does not copy the
    // close-on-exec flag. The original descriptor of the file does carry that flag.
    dup2(file, STDOUT_FILENO);
    EXPECT_EQ(Execute_By(true, nullptr, "/bin/echo", "echo", "closed"), 0);
    EXPECT_EQ(Execute_By(false, nullptr, "/bin/echo", "echo", "kept"), 0);
    fflush(stdout);
    // The real standard output is back before the final comparison, so a failure message there is
    // visible.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    EXPECT_EQ(ReadFileBytes(out), "kept\n");
}

TEST_F(AdminUsers, ExecuteByTakesTheWholeIdentityAndNothingElse) {
    ThrowawayUser &u = User(false, true);
    ASSERT_TRUE(u.made);
    TempDir out;
    // The program writes its report as the throwaway user, into a folder made by this process, so
    // the folder has to be open to others.
    chmod(out.path().c_str(), 0777);
    const std::string report = out / "report";
    // Things of the caller that must not reach the program.
    setenv("VOSTREL_TEST_SECRET", "do-not-pass", 1);
    int leaked = open("/etc/passwd", O_RDONLY);  // no close-on-exec
    // A lower number would be one of the standard streams, which the program is meant to have, and
    // the check for leaks would prove nothing.
    ASSERT_GE(leaked, 3);
    const std::string program = DaemonProgram();

    for (bool closeFds : {true, false}) {
        // The report of the first round has to go, or a second run that wrote nothing would be
        // judged by the old values.
        unlink(report.c_str());
        ASSERT_EQ(Execute_By(closeFds, u.name.c_str(), program.c_str(), "x", "--report", report.c_str()), 0);
        auto r = ReadReport(report);
        EXPECT_EQ(r["uid"], std::to_string(u.uid));
        EXPECT_EQ(r["euid"], std::to_string(u.uid));
        EXPECT_EQ(r["gid"], std::to_string(u.gid));
        EXPECT_EQ(r["egid"], std::to_string(u.gid));
        // The report is expected to list the groups in ascending order: a main group 1005 with an
        // extra group 1003 reads "1003,1005". Any further group left from the caller would break
        // the match.
        gid_t lo = std::min(u.gid, u.extraGid), hi = std::max(u.gid, u.extraGid);
        EXPECT_EQ(r["groups"], std::to_string(lo) + "," + std::to_string(hi)) << "root's groups dropped";
        // This holds in both rounds: the flag decides only what the three standard streams point
        // to, while the extra descriptor opened above is gone either way.
        EXPECT_EQ(r["fds"], "0,1,2");
        // The whole environment is compared, not just searched, so the variable set above or
        // anything else inherited from the caller would fail the test.
        EXPECT_EQ(r["env"], "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin;VOSTREL_NAS_ROOT=" + R);
        EXPECT_EQ(r["cwd"], "/");
        if (closeFds) {
            EXPECT_EQ(r["fd0"], "/dev/null");
        } else {
            // readlink writes no closing NUL. The zero-filled buffer and the size less one keep
            // the text terminated.
            char own[4096] = {0};
            ASSERT_GT(readlink("/proc/self/fd/0", own, sizeof own - 1), 0);
            // With the streams kept, the program reads from the very input this process has.
            EXPECT_EQ(r["fd0"], own);
        }
    }
    close(leaked);
    unsetenv("VOSTREL_TEST_SECRET");
}

TEST_F(AdminUsers, HomeByUser) {
    ThrowawayUser &u = User(false);
    char *home = nullptr;
    ASSERT_EQ(Get_Home_By_User(u.name.c_str(), &home), 0);
    EXPECT_EQ(std::string(home), Home(u));
    // The string belongs to the caller and is released with free.
    free(home);
    // Reset so that the last check can show that neither failed call stored a pointer.
    home = nullptr;
    EXPECT_EQ(Get_Home_By_User(nullptr, &home), -22);
    EXPECT_LT(Get_Home_By_User("vostrel_no_such_user_x", &home), 0);
    EXPECT_EQ(home, nullptr);
}

// ---- Daemon start, test and stop ---------------------------------------------------

// The stand-in, with its fixed replies; the real daemon follows below.
TEST_F(AdminUsers, StartTestQueryAndStopADaemon) {
    ThrowawayUser &u = User();
    const char *name = u.name.c_str();
    EXPECT_FALSE(Is_Daemon_Enabled(name, nullptr)) << "no pid file";
    ASSERT_EQ(Start_Daemon(name), 0);
    // A zero from Start_Daemon is not taken as readiness. The queries below need the socket, so
    // the test waits for both the process and its socket file.
    ASSERT_TRUE(Eventually([&] { return Running(u) && Exists(Hidden(u) + "/local_socket"); }));
    int pid = DaemonPid(u);
    EXPECT_EQ(UidOf(pid), u.uid) << "the daemon runs as its user";
    // The format is the decimal pid and exactly one newline; the tests of malformed pid files
    // further down depend on how strictly this is read.
    EXPECT_EQ(std::to_string(pid) + "\n", ReadFileBytes(Hidden(u) + "/pid"));
    EXPECT_EQ(OwnerOf(Hidden(u) + "/pid"), u.uid) << "the service starter wrote it as the user";

    // A second start finds it running.
    EXPECT_EQ(Start_Daemon(name), 0);
    // The same pid shows that the second call returned success without replacing the daemon.
    EXPECT_EQ(DaemonPid(u), pid);

    struct Query {
        const char *act;
        std::string reply;
    } queries[] = {
        {"get_status", R"({ "status": [ { "type": "Idle", "info": "" } ], "has_error": false })"},
        {"get_error", R"({ "error_status": [ ] })"},
        {"get_nothing", "Not such action."},
    };
    for (const Query &q : queries) {
        char *text = nullptr;
        // Even an action the daemon does not know returns 0 with a text, so 0 means that a reply
        // arrived, not that the request was understood.
        ASSERT_EQ(GetStatus(name, q.act, &text), 0) << q.act;
        EXPECT_EQ(std::string(text), q.reply);
        // Each successful query hands over a new string that the caller must free.
        free(text);
    }

    // Success here means no daemon counts as running any more, which is also why the later call
    // with nothing to stop returns 0.
    EXPECT_EQ(Stop_Daemon(name, 10000), 0);
    // The service starter counts a process as gone once its program is
    // released; the kernel may take a moment more to finish it.
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
    EXPECT_FALSE(Is_Daemon_Enabled(name, nullptr));
    // Nothing runs: one stop, one test, 0.
    EXPECT_EQ(Stop_Daemon(name, 100), 0);
    char *text = nullptr;
    EXPECT_LT(GetStatus(name, "get_status", &text), 0) << "no daemon listens";
    // On failure the output pointer stays null, so there is nothing to free.
    EXPECT_EQ(text, nullptr);
}

// The stand-in: the real daemon always ends on SIGTERM.
TEST_F(AdminUsers, StopGivesUpOnADaemonThatIgnoresSigterm) {
    ThrowawayUser &u = User();
    PutUserFile(u, "ignore_sigterm", "");
    int pid = StartDaemonAndWait(u);
    ASSERT_GT(pid, 1);
    EXPECT_EQ(Stop_Daemon(u.name.c_str(), 100), -1) << "one attempt";
    EXPECT_EQ(Stop_Daemon(u.name.c_str(), 500), -1);
    // Giving up means just that: the call does not go on to SIGKILL, and the daemon is still found
    // as running afterwards.
    EXPECT_TRUE(Alive(pid));
    EXPECT_TRUE(Running(u));
}

// The real daemon, signed in against the fake: started as its user, it
// serves its status socket and reaches "Idle"; stopped, it is gone, and the
// pid file it leaves behind does not count as a daemon nor block a restart.
TEST_F(RealDaemonUsers, StartServeIdleStopAndRestart) {
    ThrowawayUser &u = SignedInUser();
    const char *name = u.name.c_str();
    const std::string pidFile = Hidden(u) + "/pid";
    EXPECT_FALSE(Is_Daemon_Enabled(name, nullptr));
    ASSERT_EQ(Start_Daemon(name), 0);
    // The daemon's own log is printed when it does not become idle in time, since that is where
    // the cause would be.
    ASSERT_TRUE(WaitIdle(u)) << ReadFileBytes(Hidden(u) + "/log.txt");
    int pid = DaemonPid(u);
    ASSERT_GT(pid, 1);
    EXPECT_EQ(UidOf(pid), u.uid) << "the daemon runs as its user";
    EXPECT_EQ(ReadFileBytes(pidFile), std::to_string(pid) + "\n");
    EXPECT_EQ(OwnerOf(pidFile), u.uid);
    char exe[4096] = {0};
    // The link in /proc names the program the kernel is really running, which the text of a pid
    // file cannot prove.
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_EQ(std::string(exe), Daemon_Program_Path());
    // The daemon has to be able to read its settings as its user, so a file left to root would be
    // wrong here.
    EXPECT_EQ(OwnerOf(Hidden(u) + "/sync_setting"), u.uid);

    EXPECT_EQ(Start_Daemon(name), 0) << "already running";
    // An unchanged pid shows the running daemon was kept, not stopped and started anew.
    EXPECT_EQ(DaemonPid(u), pid);
    char *text = nullptr;
    ASSERT_EQ(GetStatus(name, "get_error", &text), 0);
    EXPECT_EQ(Json::ParseString(text).Get("error_status").GetArraySize(), 0) << text;
    free(text);
    // The freed pointer is cleared before it is used again as an output.
    text = nullptr;
    ASSERT_EQ(GetStatus(name, "get_nothing", &text), 0);
    EXPECT_STREQ(text, "Not such action.");
    free(text);

    EXPECT_EQ(Stop_Daemon(name, 10000), 0);
    // The process has to be gone before the restart below, so that the pid left in the file is
    // really stale.
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
    EXPECT_FALSE(Is_Daemon_Enabled(name, nullptr));
    EXPECT_EQ(ReadFileBytes(pidFile), std::to_string(pid) + "\n") << "left as the service starter wrote it";
    EXPECT_EQ(Stop_Daemon(name, 100), 0) << "nothing to stop";

    // The stale pid file: a new daemon starts and writes its own pid.
    ASSERT_EQ(Start_Daemon(name), 0);
    ASSERT_TRUE(WaitIdle(u)) << ReadFileBytes(Hidden(u) + "/log.txt");
    int again = DaemonPid(u);
    EXPECT_GT(again, 1);
    // Together with the next check this shows that the old number was neither reported again nor
    // left in the file.
    EXPECT_NE(again, pid);
    EXPECT_EQ(ReadFileBytes(pidFile), std::to_string(again) + "\n");
    EXPECT_EQ(Stop_Daemon(name, 10000), 0);
    EXPECT_TRUE(Eventually([&] { return !Alive(again); }));
}

// Start_All with real daemons: an enabled user whose token is due is
// refreshed and started and syncs; one never signed in, one not enabled and
// one already running are left as they are. Stop_All ends every daemon.
TEST_F(RealDaemonUsers, StartAllAndStopAll) {
    ThrowawayUser &due = SignedInUser();        // enabled, token to be refreshed
    ThrowawayUser &noToken = SignedInUser(false);  // enabled, never signed in
    ThrowawayUser &running = SignedInUser();    // enabled, daemon already runs
    ThrowawayUser &off = SignedInUser();        // signed in, not enabled
    // The refresh token has to be one the fake service issued, or the refresh during Start_All
    // would be refused. The access token "old" is only a mark to look for afterwards, and an
    // expiry of 1 lies long in the past.
    FakeTokens t = Fake().IssueTokens();
    PutUserFile(due, "auth.json",
                "{\"access_token\": \"old\", \"refresh_token\": \"" + t.refresh_token + "\", \"expires_at\": 1}");
    ASSERT_EQ(Start_Daemon(running.name.c_str()), 0);
    // The daemon is settled before its pid is noted, so a change after Start_All could only come
    // from a replacement.
    ASSERT_TRUE(WaitIdle(running));
    int runningPid = DaemonPid(running);
    // The fourth user is left out although it has a token, which separates being signed in from
    // being enabled.
    Enable({&due, &noToken, &running});

    ASSERT_EQ(Start_All(), 0);
    ASSERT_TRUE(WaitIdle(due)) << ReadFileBytes(Hidden(due) + "/log.txt");
    // The quotes are part of the search, so a new token that happens to contain the letters "old"
    // does not count as a match.
    EXPECT_EQ(ReadFileBytes(Hidden(due) + "/auth.json").find("\"old\""), std::string::npos) << "refreshed";
    // The refresh is started by root, yet the token file must stay with the user: one owned by
    // root and readable by its owner only would lock out the user's daemon.
    EXPECT_EQ(OwnerOf(Hidden(due) + "/auth.json"), due.uid);
    EXPECT_EQ(DaemonPid(running), runningPid) << "left alone";
    EXPECT_FALSE(Running(noToken));
    EXPECT_FALSE(Running(off));
    int duePid = DaemonPid(due);
    EXPECT_EQ(UidOf(duePid), due.uid);

    ASSERT_EQ(Stop_All(), 0);
    // Stop_All may return while the processes are still ending, so their end is waited for.
    EXPECT_TRUE(Eventually([&] { return !Alive(duePid) && !Alive(runningPid); }));
    EXPECT_FALSE(Running(due));
    EXPECT_FALSE(Running(running));
    EXPECT_TRUE(StatusWords(due).empty());
}

TEST_F(AdminUsers, StartFailsWithoutAHiddenFolderAndForUnknownUsers) {
    ThrowawayUser &u = User(false);
    // The hidden folder is not created on the way, so the start fails as a whole.
    EXPECT_EQ(Start_Daemon(u.name.c_str()), -1) << "the pid file cannot be written";
    EXPECT_LT(Start_Daemon("vostrel_no_such_user_x"), 0);
    EXPECT_LT(Stop_Daemon("vostrel_no_such_user_x", 100), 0);
    EXPECT_FALSE(Is_Daemon_Enabled("vostrel_no_such_user_x", nullptr));
}

TEST_F(AdminUsers, APidFileNamingAnotherProgramIsNoDaemon) {
    ThrowawayUser &u = User();
    // The text is well formed and names a live process, this test itself, so the refusal has to
    // come from looking at the process and not from parsing the file.
    PutUserFile(u, "pid", std::to_string(getpid()) + "\n", 0644);
    // The value is arbitrary. Finding it again shows that the output is written only when a daemon
    // was found.
    int pid = 12345;
    EXPECT_FALSE(Is_Daemon_Enabled(u.name.c_str(), &pid));
    EXPECT_EQ(pid, 12345) << "untouched";
}

TEST_F(AdminUsers, StartAllStartsSignedInUsersOnly) {
    FakeSignIn s;
    ThrowawayUser &fresh = User();    // enabled, token to be refreshed
    ThrowawayUser &noToken = User();  // enabled, never signed in
    ThrowawayUser &running = User();  // enabled, token, daemon already runs
    ThrowawayUser &off = User();      // signed in, not enabled
    // One issued pair serves all three token files. The expiry differs: 1 forces a refresh, while
    // 4000000000 lies far ahead and needs none.
    FakeTokens t = s.fake.IssueTokens();
    const std::string valid = "{\"access_token\": \"" + t.access_token + "\", \"refresh_token\": \"" +
                              t.refresh_token + "\", \"expires_at\": 4000000000}";
    PutUserFile(fresh, "auth.json",
                "{\"access_token\": \"old\", \"refresh_token\": \"" + t.refresh_token + "\", \"expires_at\": 1}");
    PutUserFile(running, "auth.json", valid);
    PutUserFile(off, "auth.json", valid);
    // This daemon runs before Start_All, so its pid can be compared afterwards.
    int runningPid = StartDaemonAndWait(running);
    ASSERT_GT(runningPid, 1);
    Enable({&fresh, &noToken, &running});

    ASSERT_EQ(Start_All(), 0);
    EXPECT_TRUE(Eventually([&] { return Running(fresh); }));
    EXPECT_EQ(DaemonPid(running), runningPid) << "left alone";
    EXPECT_FALSE(Running(noToken));
    EXPECT_FALSE(Running(off));
    EXPECT_NE(ReadFileBytes(Hidden(fresh) + "/auth.json").find("\"expires_at\""), std::string::npos);
    EXPECT_EQ(OwnerOf(Hidden(fresh) + "/auth.json"), fresh.uid);
    // Start_All also records whom it found signed in, in the order of the enabled users. The one
    // without a token fails the check and is left out; the one not enabled is never looked at,
    // token or not.
    EXPECT_EQ(ReadList("loginlist.json"), Plain("[\"" + fresh.name + "\", \"" + running.name + "\"]"));

    // Stop_All signals every running daemon once, as its user.
    int freshPid = DaemonPid(fresh);
    // The pid of the new daemon is read before the stop, because afterwards there would be no
    // daemon to take it from.
    ASSERT_EQ(Stop_All(), 0);
    EXPECT_TRUE(Eventually([&] { return !Alive(freshPid) && !Alive(runningPid); }));
    EXPECT_FALSE(Running(fresh));
    EXPECT_FALSE(Running(running));
}

TEST_F(AdminFiles, StartAllAndStopAllNeedTheUserList) {
    // The key is "users" instead of "user", so the file is valid JSON without the expected list.
    // That gives the same -17 as the missing file below, while an empty list under the right key
    // is a success with nothing to do.
    WriteFileBytes(Etc("userlist.json"), R"({"users": []})");
    EXPECT_EQ(Start_All(), -17);
    EXPECT_EQ(Stop_All(), -17);
    unlink(Etc("userlist.json").c_str());
    EXPECT_EQ(Start_All(), -17);
    EXPECT_EQ(Stop_All(), -17);
    WriteFileBytes(Etc("userlist.json"), R"({"user": []})");
    EXPECT_EQ(Start_All(), 0);
    EXPECT_EQ(Stop_All(), 0);
}

// ---- Security regressions: signals ------------------------------------------------

// A pid file the user wrote: "-1" or the pid of a root process running the
// daemon's program. No signal from Stop_All or Stop_Daemon reaches either.
TEST_F(AdminUsers, PidFileCannotAimASignal) {
    ThrowawayUser &u = User();
    // Stop_All walks the enabled users, so without this entry it would not look at the pid file at
    // all.
    Enable({&u});
    pid_t rootDaemon = StartRootSleeper();
    // Passed on to kill, -1 would mean every process the caller may signal. The second text names
    // a live process with the right program but the wrong owner, so only a check of the owner can
    // turn it down.
    for (const std::string &pid : {std::string("-1\n"), std::to_string(rootDaemon) + "\n"}) {
        PutUserFile(u, "pid", pid, 0644);
        EXPECT_FALSE(Is_Daemon_Enabled(u.name.c_str(), nullptr)) << pid;
        EXPECT_EQ(Stop_All(), 0);
        // Zero because no daemon of this user is running: there is nothing to signal and nothing
        // to wait for.
        EXPECT_EQ(Stop_Daemon(u.name.c_str(), 100), 0) << pid;
        // waitpid with WNOHANG returns 0 only while the child has not ended. This is stricter than
        // asking whether the pid exists, since an ended child keeps its pid until it is collected.
        EXPECT_EQ(waitpid(rootDaemon, nullptr, WNOHANG), 0) << "root's process still runs after " << pid;
        EXPECT_TRUE(Alive(rootDaemon));
        EXPECT_TRUE(Alive(getpid()));
    }
    kill(rootDaemon, SIGKILL);
    waitpid(rootDaemon, nullptr, 0);
}

TEST_F(AdminUsers, MalformedPidFilesAreNoDaemon) {
    ThrowawayUser &u = User();
    // A real daemon runs during the whole test, so the texts that contain its pid would be
    // accepted by a lenient reader. Only the format can make them fail.
    int pid = StartDaemonAndWait(u);
    ASSERT_GT(pid, 1);
    const std::string good = std::to_string(pid);
    // With pid 4321 the texts " 4321", "+4321" and "4321x" would all read as 4321 through atoi.
    // 99999999999 does not fit in 32 bits and would turn into 1215752191 if cut down. One closing
    // newline is allowed, two are not.
    const std::string texts[] = {"", "\n", "0\n", "1\n", "-1\n", " " + good, good + " ", "+" + good,
                                 good + "x", "99999999999", good + "\n\n", std::string(100, '7')};
    for (const std::string &text : texts) {
        PutUserFile(u, "pid", text, 0644);
        EXPECT_FALSE(Is_Daemon_Enabled(u.name.c_str(), nullptr)) << "'" << text << "'";
    }
    // A link in place of the pid file is not followed.
    unlink((Hidden(u) + "/pid").c_str());
    // The file behind the link holds a correct pid, so the refusal can only be due to the link.
    WriteFileBytes(R + "/pidtext", good + "\n");
    ASSERT_EQ(symlink((R + "/pidtext").c_str(), (Hidden(u) + "/pid").c_str()), 0);
    EXPECT_FALSE(Is_Daemon_Enabled(u.name.c_str(), nullptr));
    unlink((Hidden(u) + "/pid").c_str());
    PutUserFile(u, "pid", good + "\n", 0644);
    // The correct file is accepted again, which shows the daemon was alive all along and the
    // refusals above were not caused by its end.
    EXPECT_TRUE(Is_Daemon_Enabled(u.name.c_str(), nullptr));
}

// ---- App-wide lists --------------------------------------------------------------

TEST_F(AdminFiles, InstallCreatesTheListFilesOnce) {
    EXPECT_EQ(ReadList("userlist.json"), Plain(R"({"user": []})"));
    EXPECT_EQ(ReadList("reg_share.json"), Plain("{}"));
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(ModeOf(Etc("")) & 07777, 0755u);
    EXPECT_EQ(ModeOf(Daemon_Program_Path()) & 07777, 0755u);
    WriteFileBytes(Etc("userlist.json"), R"({"user": ["kept"]})");
    // The install script runs a second time over a changed list, as on an upgrade, and must not
    // put the empty list back.
    ASSERT_EQ(Run_Argv({"bash", VOSTREL_INSTALL_SCRIPT, R, DaemonProgram()}), 0);
    EXPECT_EQ(ReadList("userlist.json"), Plain(R"({"user": ["kept"]})"));
}

TEST_F(AdminFiles, UserListEdgeCases) {
    // Names are compared with their case. Adding keeps the other members and adds no duplicate.
    // Removing drops every copy of the name and writes back "user" alone, so "x" is lost even when
    // the name was not listed. A missing file is -12 for check and add but -1 for remove, and no
    // case creates one.
    struct Case {
        const char *op;  // "add", "remove", "check"
        const char *user;
        const char *before;  // nullptr: no file
        int rc;
        const char *after;  // nullptr: no file
        bool enabled;
    } cases[] = {
        {"check", "alice", R"({"other": 1})", 0, R"({"other": 1})", false},
        {"check", "alice", R"({"user": ["Alice", "alice"]})", 0, R"({"user": ["Alice", "alice"]})", true},
        {"check", "ALICE", R"({"user": ["alice"]})", 0, R"({"user": ["alice"]})", false},
        {"check", "alice", nullptr, -12, nullptr, false},
        {"check", "alice", "not json", -12, "not json", false},
        {"add", "alice", R"({"user": ["alice"]})", 0, R"({"user": ["alice"]})", false},
        {"add", "alice", R"({"other": 1})", 0, R"({"other": 1, "user": ["alice"]})", false},
        {"add", "bob", R"({"user": ["alice"], "x": true})", 0, R"({"user": ["alice", "bob"], "x": true})", false},
        {"add", "alice", nullptr, -12, nullptr, false},
        {"add", "alice", "[]", -12, "[]", false},
        {"remove", "alice", R"({"user": ["alice", "bob", "alice"], "x": 1})", 0, R"({"user": ["bob"]})", false},
        {"remove", "carol", R"({"user": ["bob"], "x": 1})", 0, R"({"user": ["bob"]})", false},
        {"remove", "alice", R"({"x": 1})", 0, R"({"user": []})", false},
        {"remove", "alice", nullptr, -1, nullptr, false},
    };
    for (const Case &c : cases) {
        std::string path = Etc("userlist.json");
        // Each case starts from its own file or from none, so no case depends on the one before.
        unlink(path.c_str());
        if (c.before) WriteFileBytes(path, c.before);
        // Starting from true makes the expected false meaningful: Check_User has to write it, also
        // when it fails with -12.
        bool enabled = true;
        int rc = std::string(c.op) == "add"      ? Add_User(c.user)
                 : std::string(c.op) == "remove" ? Remove_User(c.user)
                                                 : Check_User(c.user, &enabled);
        std::string label = std::string(c.op) + " " + c.user + " on " + (c.before ? c.before : "no file");
        EXPECT_EQ(rc, c.rc) << label;
        if (std::string(c.op) == "check") {
            EXPECT_EQ(enabled, c.enabled) << label;
        }
        if (c.after == nullptr) {
            EXPECT_FALSE(Exists(path)) << label;
        } else if (std::string(c.after) == "not json") {
            // This text cannot be compared as JSON, so the raw bytes are checked: a list that
            // cannot be parsed is reported and not overwritten.
            EXPECT_EQ(ReadFileBytes(path), "not json");
        } else {
            EXPECT_EQ(ReadList("userlist.json"), Plain(c.after)) << label;
        }
    }
    bool enabled = true;
    EXPECT_EQ(Check_User(nullptr, &enabled), -1);
    // Even without a user name the output is set to false, so a caller that ignores the return
    // code sees nobody as enabled.
    EXPECT_FALSE(enabled);
    EXPECT_EQ(Add_User(nullptr), -1);
    EXPECT_EQ(Remove_User(nullptr), -1);
}

TEST_F(AdminFiles, LoginListEdgeCases) {
    // Removing from a list that does not exist is a success, unlike the same call on the user
    // list.
    EXPECT_EQ(Remove_Login_User("alice"), 0);
    EXPECT_FALSE(Exists(Etc("loginlist.json"))) << "nothing created";
    EXPECT_EQ(Add_Login_User("alice"), 0);
    EXPECT_EQ(ReadList("loginlist.json"), Plain(R"(["alice"])"));
    EXPECT_EQ(Add_Login_User("alice"), 0);
    // A different case makes a different user here too, so this adds an entry while the repeated
    // name above does not.
    EXPECT_EQ(Add_Login_User("Alice"), 0);
    EXPECT_EQ(Add_Login_User("bob"), 0);
    EXPECT_EQ(ReadList("loginlist.json"), Plain(R"(["alice", "Alice", "bob"])"));
    struct stat before, after;
    ASSERT_EQ(stat(Etc("loginlist.json").c_str(), &before), 0);
    EXPECT_EQ(Remove_Login_User("carol"), 0);
    ASSERT_EQ(stat(Etc("loginlist.json").c_str(), &after), 0);
    // A save that puts a new file in place of the old one would change the inode number, so an
    // equal number shows that no such save took place.
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unlisted user writes nothing";
    EXPECT_EQ(Remove_Login_User("alice"), 0);
    EXPECT_EQ(ReadList("loginlist.json"), Plain(R"(["Alice", "bob"])"));
    WriteFileBytes(Etc("loginlist.json"), "{broken");
    // A damaged login list is treated as empty and replaced, where the user list would give -12
    // and stay as it is.
    EXPECT_EQ(Add_Login_User("dave"), 0);
    EXPECT_EQ(ReadList("loginlist.json"), Plain(R"(["dave"])"));
    EXPECT_EQ(Add_Login_User(nullptr), -1);
    EXPECT_EQ(Remove_Login_User(nullptr), -1);
}

// Another process holds the list's lock: the change gives up with -37
// after the 15 s time-out and leaves the file alone.
TEST_F(AdminFiles, ListLockTimeOut) {
    const std::string path = Etc("userlist.json");
    int ready[2];
    // The pipe orders the two processes: the parent goes on only after the child has reported that
    // it holds the lock.
    ASSERT_EQ(pipe(ready), 0);
    // The holder is a separate process, so the lock conflicts with the parent's attempts as it
    // would between two real callers.
    pid_t holder = fork();
    if (holder == 0) {
        int fd = -1;
        char ok = Get_File_Lock(path.c_str(), 1000, fd) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        // The child keeps the lock by staying alive. It is ended from outside, and the exit below
        // is only for a pause that returns.
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(Add_User("alice"), -37);
    bool enabled = true;
    // Reading needs the lock as well. With both calls running into the time-out, this test takes
    // about half a minute.
    EXPECT_EQ(Check_User("alice", &enabled), -37);
    EXPECT_FALSE(enabled);
    kill(holder, SIGKILL);
    // The kernel drops the lock when the holder's descriptors are closed at its end, and waiting
    // for the child makes sure that has happened before the last attempt.
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(ReadList("userlist.json"), Plain(R"({"user": []})"));
    EXPECT_EQ(Add_User("alice"), 0) << "the lock is free again";
}

// A failed write is reported, not taken for success (here: the file-size
// limit stops the write in a child process).
TEST_F(AdminFiles, RemoveUserReportsAFailedWrite) {
    WriteFileBytes(Etc("userlist.json"), R"({"user": ["alice", "bob"]})");
    // A lowered hard limit may not be raised again by an ordinary process, and it would hit every
    // later write, so it is set in a child only.
    pid_t child = fork();
    if (child == 0) {
        // One byte is less than any list needs, so the write has to fail part of the way.
        struct rlimit limit = {1, 1};
        setrlimit(RLIMIT_FSIZE, &limit);
        // An exit code has eight bits and no sign, so the negative errno is turned round first:
        // -27 leaves as 27, which is EFBIG.
        _exit(-Remove_User("alice") & 0xff);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Going over the limit also raises SIGXFSZ, which by default ends the process. A child ended
    // that way would have reported nothing, and this check tells the two apart.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    // The old list is complete, so the failed write did not touch the file in its place.
    EXPECT_EQ(ReadList("userlist.json"), Plain(R"({"user": ["alice", "bob"]})"));
}

TEST_F(AdminFiles, RegisterShareFolderRecordsOnce) {
    Run_Argv({"mkdir", "-p", R + "/volume1/homes/alice/a", R + "/volume1/homes/alice/b", R + "/volume1/Public/x"});
    Run_Argv({"mkdir", "-p", R + "/etc/nas"});
    WriteFileBytes(R + "/etc/nas/shares.json", R"({"shares": [{"name": "Public"}]})");
    const std::string registry = R + "/etc/nas/share_register.json";
    // The registry is read afresh at each use, so every check sees what the last call wrote.
    auto record = [&] { return Json::ParseString(ReadFileBytes(registry)).Get("app#vostrelOnedrive"); };

    ASSERT_EQ(RegisterShareFolder("alice", (R + "/volume1/homes/alice/a").c_str()), 0);
    // The share is the path part right after the volume: /volume1/homes/alice/a gives "homes".
    EXPECT_EQ(ReadList("reg_share.json"), Plain(R"({"alice": "homes"})"));
    EXPECT_EQ(record().Get("shares").ToJsonString(), Plain(R"(["Home", "homes"])"));
    EXPECT_EQ(record().Get("count").ToInt(), 1);

    // The same share again: nothing registered, nothing written.
    ASSERT_EQ(RegisterShareFolder("alice", (R + "/volume1/homes/alice/b").c_str()), 0);
    EXPECT_EQ(record().Get("count").ToInt(), 1);

    // This raises the count to 2. The repeated share above left it at 1, because a call that
    // changes nothing does not register.
    ASSERT_EQ(RegisterShareFolder("bob", (R + "/volume1/Public/x").c_str()), 0);
    EXPECT_EQ(ReadList("reg_share.json"), Plain(R"({"alice": "homes", "bob": "Public"})"));
    EXPECT_EQ(record().Get("shares").ToJsonString(), Plain(R"(["Home", "homes", "Public"])"));

    // Forgetting: a user without an entry still registers and rewrites.
    ASSERT_EQ(RegisterShareFolder("carol", nullptr), 0);
    // Carol has no entry, yet the call counts: 1 for alice, 2 for bob, 3 for this one.
    EXPECT_EQ(record().Get("count").ToInt(), 3);
    ASSERT_EQ(RegisterShareFolder("alice", nullptr), 0);
    EXPECT_EQ(ReadList("reg_share.json"), Plain(R"({"bob": "Public"})"));
    // No user is left with "homes", so it drops out of the registered shares, while "Home" stays
    // although no entry names it.
    EXPECT_EQ(record().Get("shares").ToJsonString(), Plain(R"(["Home", "Public"])"));

    EXPECT_EQ(RegisterShareFolder(nullptr, nullptr), -22);
    EXPECT_LT(RegisterShareFolder("bob", (R + "/elsewhere").c_str()), 0);
    // A path outside the volumes is refused before anything changes, so bob keeps his earlier
    // share.
    EXPECT_EQ(ReadList("reg_share.json"), Plain(R"({"bob": "Public"})"));
    // A missing file starts empty.
    unlink(Etc("reg_share.json").c_str());
    ASSERT_EQ(RegisterShareFolder("dave", (R + "/volume1/Public/x").c_str()), 0);
    EXPECT_EQ(ReadList("reg_share.json"), Plain(R"({"dave": "Public"})"));
}

// ---- The settings save ---------------------------------------------------------

TEST_F(AdminUsers, SaveConfWritesAsTheUser) {
    ThrowawayUser &u = User();
    const std::string file = Hidden(u) + "/sync_setting";
    // A null setting saves the defaults, with the sync folder placed under the home folder that is
    // passed in.
    ASSERT_EQ(SaveConf(nullptr, u.name.c_str(), Home(u).c_str()), 0);
    EXPECT_EQ(OwnerOf(file), u.uid);
    EXPECT_TRUE(S_ISREG(ModeOf(file)));
    Sync_Setting loaded;
    ASSERT_EQ(loaded.Load(file), 0);
    EXPECT_EQ(std::string(loaded.GetLocalRoot()), Home(u) + "/" + Sync_Setting::DefaultFolderName);

    // The copy is changed and saved, then the file is loaded over the first object, so the 77 can
    // only have come from the file.
    Sync_Setting changed = loaded;
    changed.iUploadLimit = 77;
    ASSERT_EQ(SaveConf(&changed, u.name.c_str(), Home(u).c_str()), 0);
    ASSERT_EQ(loaded.Load(file), 0);
    EXPECT_EQ(loaded.GetUploadLimit(), 77);

    // No temporary file is left behind.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(Hidden(u).c_str()), closedir);
    // The settings are expected under their final name only; a leftover temporary file would pile
    // up with each save.
    while (dirent *e = readdir(dir.get())) {
        EXPECT_EQ(std::string(e->d_name).find(".tmp"), std::string::npos) << e->d_name;
    }
    // Without a hidden folder the save fails.
    ThrowawayUser &bare = User(false);
    // Saving does not create the hidden folder, in contrast to signing in, which does.
    EXPECT_EQ(SaveConf(nullptr, bare.name.c_str(), Home(bare).c_str()), -ENOENT);
    EXPECT_EQ(SaveConf(nullptr, nullptr, Home(bare).c_str()), -22);
}

// Security regression: "sync_setting" is a link to a root-owned file.
TEST_F(AdminUsers, SaveConfNeverWritesThroughALink) {
    ThrowawayUser &u = User();
    const std::string target = R + "/root_owned";
    WriteFileBytes(target, "root's content\n");
    chmod(target.c_str(), 0644);
    const std::string file = Hidden(u) + "/sync_setting";
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    // lchown gives the link itself to the user, as if the user had made it. chown would follow it
    // and change the owner of the target, and the check for owner 0 below would fail.
    lchown(file.c_str(), u.uid, u.gid);

    // The save succeeds despite the link, because the new file takes over the name instead of
    // being written through it.
    ASSERT_EQ(SaveConf(nullptr, u.name.c_str(), Home(u).c_str()), 0);
    EXPECT_EQ(ReadFileBytes(target), "root's content\n");
    EXPECT_EQ(OwnerOf(target), 0u);
    EXPECT_TRUE(S_ISREG(ModeOf(file))) << "the link itself was replaced";
    EXPECT_EQ(OwnerOf(file), u.uid);

    // A hidden folder that is a link to a root folder is refused.
    const std::string rootDir = R + "/root_dir";
    ASSERT_EQ(mkdir(rootDir.c_str(), 0755), 0);
    // The name has to be free before a link can take its place.
    Run_Argv({"rm", "-rf", Hidden(u)});
    ASSERT_EQ(symlink(rootDir.c_str(), Hidden(u).c_str()), 0);
    EXPECT_NE(SaveConf(nullptr, u.name.c_str(), Home(u).c_str()), 0);
    // A failed return is not enough: the folder behind the link must also have received no file.
    EXPECT_FALSE(Exists(rootDir + "/sync_setting"));
}

// ---- Sign-in and sign-out ------------------------------------------------------

TEST_F(AdminUsers, SignInWithACode) {
    FakeSignIn s;
    ThrowawayUser &u = User(false);
    // The folder is created by the sign-in, as the user, 0700.
    ASSERT_EQ(Login(u.name.c_str(), s.fake.RegisterAuthCode().c_str()), 0);
    EXPECT_EQ(ModeOf(Hidden(u)) & 07777, 0700u);
    EXPECT_EQ(OwnerOf(Hidden(u)), u.uid);
    const std::string token = Hidden(u) + "/auth.json";
    EXPECT_EQ(ModeOf(token) & 07777, 0600u);
    EXPECT_EQ(OwnerOf(token), u.uid);
    // Signing in also enters the user in the login list, which signing out everyone works from.
    EXPECT_EQ(ReadList("loginlist.json"), Plain("[\"" + u.name + "\"]"));
    bool login = false;
    EXPECT_EQ(Check_Login(u.name.c_str(), &login), 0);
    EXPECT_TRUE(login);

    // Again, the folder existing: 0.
    EXPECT_EQ(Login(u.name.c_str(), s.fake.RegisterAuthCode().c_str()), 0);
    EXPECT_EQ(Login(nullptr, "x"), -22);
    EXPECT_EQ(Login(u.name.c_str(), nullptr), -22);
    EXPECT_LT(Login("vostrel_no_such_user_x", "x"), 0);
}

TEST_F(AdminUsers, RefusedCodeKeepsTheMessage) {
    FakeSignIn s;
    ThrowawayUser &u = User(false);
    // The message is global and outlives a call, so text left by an earlier test could satisfy the
    // search below.
    g_str_errnomsg.clear();
    EXPECT_EQ(Login(u.name.c_str(), "never-registered"), -1);
    EXPECT_NE(g_str_errnomsg.find("invalid_grant"), std::string::npos) << g_str_errnomsg;
    EXPECT_FALSE(Exists(Etc("loginlist.json")));
    EXPECT_FALSE(Exists(Hidden(u) + "/auth.json"));
    bool login = true;
    // Not being signed in is an answer and not an error: the call returns 0 and the result is in
    // the output, even for a user that does not exist.
    EXPECT_EQ(Check_Login(u.name.c_str(), &login), 0);
    EXPECT_FALSE(login);
    EXPECT_FALSE(Exists(Etc("loginlist.json"))) << "a failed check adds nobody";
    // Set back to true so that the next false is known to be written by that call.
    login = true;
    EXPECT_EQ(Check_Login("vostrel_no_such_user_x", &login), 0);
    EXPECT_FALSE(login);
}

TEST_F(AdminUsers, SignOutTwice) {
    FakeSignIn s;
    ThrowawayUser &u = User(false);
    ASSERT_EQ(Login(u.name.c_str(), s.fake.RegisterAuthCode().c_str()), 0);
    // Signing in does not enable the user, so the entry is made by hand to show that signing out
    // clears both lists.
    ASSERT_EQ(Add_User(u.name.c_str()), 0);
    int pid = StartDaemonAndWait(u);
    ASSERT_GT(pid, 1);

    // One call stops the daemon, removes the hidden folder and takes the user out of both lists.
    // The login list stays as an empty array, while signing out everyone removes the file.
    EXPECT_EQ(Logout(u.name.c_str()), 0);
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
    EXPECT_FALSE(Exists(Hidden(u)));
    EXPECT_EQ(ReadList("userlist.json"), Plain(R"({"user": []})"));
    EXPECT_EQ(ReadList("loginlist.json"), Plain("[]"));
    EXPECT_EQ(Logout(u.name.c_str()), 0) << "already signed out";
    EXPECT_EQ(Logout(nullptr), -22);
    EXPECT_LT(Logout("vostrel_no_such_user_x"), 0);
}

// Security regression: links inside the hidden folder, or the hidden folder
// itself a link, at sign-out: their targets survive.
TEST_F(AdminUsers, SignOutNeverFollowsLinks) {
    ThrowawayUser &u = User();
    const std::string rootDir = R + "/root_dir";
    ASSERT_EQ(mkdir(rootDir.c_str(), 0755), 0);
    WriteFileBytes(rootDir + "/keep", "root's file");
    WriteFileBytes(R + "/root_file", "root's other file");
    // A folder the user may write, reached through a link: still kept.
    const std::string userWritable = R + "/shared_dir";
    ASSERT_EQ(mkdir(userWritable.c_str(), 0777), 0);
    WriteFileBytes(userWritable + "/keep", "shared");
    chmod((userWritable + "/keep").c_str(), 0666);

    ASSERT_EQ(symlink(rootDir.c_str(), (Hidden(u) + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((R + "/root_file").c_str(), (Hidden(u) + "/filelink").c_str()), 0);
    ASSERT_EQ(symlink(userWritable.c_str(), (Hidden(u) + "/shared").c_str()), 0);
    ASSERT_EQ(mkdir((Hidden(u) + "/sub").c_str(), 0700), 0);
    // The subfolder is made by root here, so it is handed to the user, or a removal done as the
    // user could not empty it.
    chown((Hidden(u) + "/sub").c_str(), u.uid, u.gid);
    // A link one level down checks that the rule holds in the recursion too, not only for direct
    // entries.
    ASSERT_EQ(symlink(userWritable.c_str(), (Hidden(u) + "/sub/deeper").c_str()), 0);

    EXPECT_EQ(Logout(u.name.c_str()), 0);
    EXPECT_FALSE(Exists(Hidden(u)));
    EXPECT_EQ(ReadFileBytes(rootDir + "/keep"), "root's file");
    EXPECT_EQ(ReadFileBytes(R + "/root_file"), "root's other file");
    EXPECT_EQ(ReadFileBytes(userWritable + "/keep"), "shared");

    // The hidden folder itself a link: left alone, and so is its target.
    ASSERT_EQ(symlink(rootDir.c_str(), Hidden(u).c_str()), 0);
    // Returns 0 as for a user already signed out, since a link is not taken for the user's folder.
    EXPECT_EQ(Logout(u.name.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(rootDir + "/keep"), "root's file");
}

TEST_F(AdminUsers, SignOutEveryone) {
    FakeSignIn s;
    EXPECT_EQ(Logout_All_Users(), 0) << "no list: nothing happens";
    ThrowawayUser &a = User(false);
    ThrowawayUser &b = User(false);
    ASSERT_EQ(Login(a.name.c_str(), s.fake.RegisterAuthCode().c_str()), 0);
    ASSERT_EQ(Login(b.name.c_str(), s.fake.RegisterAuthCode().c_str()), 0);
    // The first entry cannot be signed out; the others still are.
    WriteFileBytes(Etc("loginlist.json"), "[\"vostrel_no_such_user_x\", \"" + a.name + "\", \"" + b.name + "\"]");
    // The unknown name fails alone and does not turn the result into an error. The list file is
    // gone afterwards, so that name is not tried again.
    EXPECT_EQ(Logout_All_Users(), 0);
    EXPECT_FALSE(Exists(Hidden(a)));
    EXPECT_FALSE(Exists(Hidden(b)));
    EXPECT_FALSE(Exists(Etc("loginlist.json")));
}

// ---- Status client -------------------------------------------------------------

namespace {

// A listener at a path, in this process (root) or run as another user.
int Listen(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path always ends in a NUL; a path
    // longer than that is cut.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind fails on a path that exists, even one left by a closed socket. This is what lets a test
    // listen twice at the same place.
    unlink(path.c_str());
    // The backlog lets a client connect and send before anyone calls accept.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) return -1;
    return fd;
}

}  // namespace

TEST_F(AdminUsers, StatusClientRefusesAForeignListener) {
    ThrowawayUser &owner = User();
    ThrowawayUser &other = User(false);
    // The identity is looked up before the fork, so the child only has to switch to it.
    UserIdentity intruder;
    ASSERT_EQ(Get_User_Identity(other.name.c_str(), &intruder), 0);
    TempDir spot;
    // The other user has to be able to create its socket here, as it could not in the owner's
    // hidden folder.
    chmod(spot.path().c_str(), 0777);
    const std::string bound = spot / "sock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The switch comes before the socket is made, so the kernel records the other user as the
        // peer the client will see.
        if (Become_User(intruder) != 0) _exit(1);
        int fd = Listen(bound);
        char ok = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        int conn = accept(fd, nullptr, nullptr);
        // The reply is well formed, 14 characters and the closing NUL, so a client that skipped
        // the check would accept it.
        if (conn >= 0) send(conn, "{\"status\": []}", 15, MSG_NOSIGNAL);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    // Root moves the socket into the owner's folder. It keeps its listener under the new name,
    // since connecting goes by the file and not by the path given to bind.
    ASSERT_EQ(rename(bound.c_str(), (Hidden(owner) + "/local_socket").c_str()), 0);
    char *text = nullptr;
    // The path is the expected one and somebody listens, so the refusal rests on who is at the
    // other end.
    EXPECT_EQ(GetStatus(owner.name.c_str(), "get_status", &text), -EACCES);
    EXPECT_EQ(text, nullptr);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(AdminUsers, StatusClientReadsLongRepliesAndTimesOut) {
    ThrowawayUser &u = User();
    const std::string path = Hidden(u) + "/local_socket";
    int fd = Listen(path);
    ASSERT_GE(fd, 0);
    // A reply of many pieces, ended by a NUL and more bytes.
    const std::string big(100000, 'x');
    std::thread server([&] {
        int conn = accept(fd, nullptr, nullptr);
        char buf[4096] = {0};
        // The command is read first: on Linux, closing a local socket with unread data makes the
        // other side see a connection reset instead of the reply.
        recv(conn, buf, sizeof buf, 0);
        // The NUL is built as a one-character string, because a literal starting with it would
        // count as empty. The reply has 100000 + 1 + 4 = 100005 bytes, and the client should
        // return only the first 100000.
        std::string reply = big + std::string(1, '\0') + "tail";
        send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(conn);
    });
    char *text = nullptr;
    ASSERT_EQ(GetStatus(u.name.c_str(), "get_status", &text), 0);
    server.join();
    EXPECT_EQ(std::string(text), big);
    free(text);

    // A listener that never answers: the read time-out ends the wait.
    text = nullptr;
    // Nobody accepts here, but the backlog still lets the client connect and send, so the wait
    // that ends is the one for the reply.
    EXPECT_EQ(GetStatus(u.name.c_str(), "get_status", &text), -ETIMEDOUT);
    EXPECT_EQ(text, nullptr);
    close(fd);

    // A daemon that closes without answering: an empty reply.
    fd = Listen(path);
    std::thread reader([&] {
        int conn = accept(fd, nullptr, nullptr);
        char buf[4096];
        recv(conn, buf, sizeof buf, 0);
        close(conn);
    });
    text = nullptr;
    // An empty reply is a success with an allocated empty string, not a null pointer, and has to
    // be freed like any other.
    EXPECT_EQ(GetStatus(u.name.c_str(), "get_status", &text), 0);
    reader.join();
    EXPECT_STREQ(text, "");
    free(text);

    // One that closes before the command arrives: whichever way the race
    // goes, the write raises no SIGPIPE that would end this process.
    std::thread closer([&] { close(accept(fd, nullptr, nullptr)); });
    text = nullptr;
    int rc = GetStatus(u.name.c_str(), "get_status", &text);
    closer.join();
    // EPIPE is what a write to a closed socket gives once the signal is held back, and ECONNRESET
    // can follow when the command was left unread.
    EXPECT_TRUE(rc == 0 || rc == -EPIPE || rc == -ECONNRESET) << rc;
    // After a failure the pointer is still null, and free does nothing with null.
    free(text);
    close(fd);

    // Each argument is left out in turn, and the output pointer is as mandatory as the two names.
    EXPECT_EQ(GetStatus(nullptr, "get_status", &text), -22);
    EXPECT_EQ(GetStatus(u.name.c_str(), nullptr, &text), -22);
    EXPECT_EQ(GetStatus(u.name.c_str(), "get_status", nullptr), -22);
    // The pointer was freed above, so it is cleared to let the last check show that the failed
    // call stored nothing.
    text = nullptr;
    EXPECT_LT(GetStatus("vostrel_no_such_user_x", "get_status", &text), 0);
    EXPECT_EQ(text, nullptr);
}
