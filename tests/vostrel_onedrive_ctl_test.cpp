// Control tool: the built program run as a process with its own NAS root,
// against daemons started as throwaway users and the fake service.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "nas_platform.h"
#include "user_setting.h"

namespace {

struct CtlRun {
    int status;  // exit status, or -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

// Runs the tool with args and an environment holding only PATH and the NAS
// root; its standard streams go to files in a folder of the test.
CtlRun RunCtl(const std::string &root, const std::vector<std::string> &args) {
    TempDir io;
    const std::string outPath = io / "out", errPath = io / "err";
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VOSTREL_NAS_ROOT=" + root};
    std::vector<char *> argv, envp;
    std::string prog = VOSTREL_CTL_PROGRAM;
    argv.push_back(&prog[0]);
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    CtlRun run;
    run.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFileBytes(outPath);
    run.err = ReadFileBytes(errPath);
    return run;
}

std::string Usage() {
    const std::string p = VOSTREL_CTL_PROGRAM;
    return "Usage:\n\t" + p + " startall|stopall\n\t" + p + " check_enable user\n\t" + p +
           " enable|disable user\n\t" + p + " status user get_status|get_error\n\t" + p + " logout_all\n";
}

const char kNoUser[] = "vostrel_no_such_user_x";

}  // namespace

// ---- Command lines without users ------------------------------------------------

class CtlFiles : public AdminFiles {
protected:
    CtlRun Ctl(const std::vector<std::string> &args) { return RunCtl(R, args); }
};

// The exit status of every command and failure that needs no NAS user.
TEST_F(CtlFiles, ExitStatusTable) {
    const char *kEmpty = R"({"user": []})";
    struct Case {
        std::vector<std::string> args;
        const char *before;  // userlist.json; nullptr: no file
        int status;
        std::string out;     // "<usage>": the usage text
        const char *after;   // userlist.json afterwards; nullptr: no file
    } cases[] = {
        // Usage: no argument, or a listed command with the wrong count.
        {{}, kEmpty, 255, "<usage>", kEmpty},
        {{"enable"}, kEmpty, 255, "<usage>", kEmpty},
        {{"enable", "alice", "bob"}, kEmpty, 255, "<usage>", kEmpty},
        {{"disable"}, R"({"user": ["alice"]})", 255, "<usage>", R"({"user": ["alice"]})"},
        {{"check_enable", "alice", "x"}, kEmpty, 255, "<usage>", kEmpty},
        {{"login", "alice"}, kEmpty, 255, "<usage>", kEmpty},
        {{"status", "alice"}, kEmpty, 255, "<usage>", kEmpty},
        {{"status", "alice", "get_status", "x"}, kEmpty, 255, "<usage>", kEmpty},
        {{"getconf"}, kEmpty, 255, "<usage>", kEmpty},
        // Unknown words, compared case-sensitively: nothing happens.
        {{"Startall"}, nullptr, 0, "", nullptr},
        {{"ENABLE", "alice"}, kEmpty, 0, "", kEmpty},
        {{"frobnicate", "alice", "x", "y"}, kEmpty, 0, "", kEmpty},
        // The enabled-users list.
        {{"check_enable", "alice"}, R"({"user": ["bob"]})", 0, "false\n", R"({"user": ["bob"]})"},
        {{"check_enable", "alice"}, R"({"user": ["alice"]})", 0, "true\n", R"({"user": ["alice"]})"},
        {{"check_enable", "alice"}, nullptr, 244, "false\n", nullptr},
        {{"enable", "alice"}, R"({"user": ["bob"]})", 0, "", R"({"user": ["bob", "alice"]})"},
        {{"enable", "alice"}, nullptr, 244, "", nullptr},
        {{"disable", "alice"}, R"({"user": ["alice", "bob"]})", 0, "", R"({"user": ["bob"]})"},
        {{"disable", "alice"}, nullptr, 255, "", nullptr},
        // All users: further words are ignored; the list is needed.
        {{"startall", "extra", "words"}, kEmpty, 0, "", kEmpty},
        {{"stopall", "x"}, kEmpty, 0, "", kEmpty},
        {{"startall"}, nullptr, 239, "", nullptr},
        {{"stopall"}, R"({"users": []})", 239, "", R"({"users": []})"},
        {{"logout_all"}, kEmpty, 0, "", kEmpty},
        // Unknown NAS user.
        {{"status", kNoUser, "get_status"}, kEmpty, 255, "", kEmpty},
    };
    const std::string list = Etc("userlist.json");
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        label += c.before ? c.before : "(no list)";
        unlink(list.c_str());
        if (c.before) WriteFileBytes(list, c.before);
        CtlRun run = Ctl(c.args);
        EXPECT_EQ(run.status, c.status) << label << "\n" << run.err;
        EXPECT_EQ(run.out, c.out == "<usage>" ? Usage() : c.out) << label;
        if (c.after == nullptr) {
            EXPECT_FALSE(Exists(list)) << label;
        } else {
            EXPECT_EQ(ReadList("userlist.json"), Plain(c.after)) << label;
        }
    }
}

TEST_F(CtlFiles, CheckEnableLogsTheFailureAndStillPrintsFalse) {
    unlink(Etc("userlist.json").c_str());
    CtlRun run = Ctl({"check_enable", "alice"});
    EXPECT_EQ(run.status, 244);
    EXPECT_EQ(run.out, "false\n");
    EXPECT_NE(run.err.find("Check_User error -12\n"), std::string::npos) << run.err;
}

// The home lookup's code becomes the exit status; nothing is printed.
TEST_F(CtlFiles, GetConfForAnUnknownUser) {
    char *home = nullptr;
    int rc = Get_Home_By_User(kNoUser, &home);
    ASSERT_LT(rc, 0);
    CtlRun run = Ctl({"getconf", kNoUser});
    EXPECT_EQ(run.status, rc & 0xff);
    EXPECT_EQ(run.out, "");
}

// Another process holds the list's lock: -37 after the 15 s time-out.
TEST_F(CtlFiles, LockTimeOutExitsWith219) {
    const std::string path = Etc("userlist.json");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = -1;
        char ok = Get_File_Lock(path.c_str(), 1000, fd) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    CtlRun run = Ctl({"enable", "alice"});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(run.status, 219);
    EXPECT_EQ(ReadList("userlist.json"), Plain(R"({"user": []})"));
}

// ---- With users, daemons and the fake service --------------------------------------

// The real daemon installed, the app's settings pointed at the test's fake.
class CtlUsers : public RealDaemonUsers {
protected:
    CtlRun Ctl(const std::vector<std::string> &args) { return RunCtl(R, args); }
};

// A NAS administrator's whole round: sign-in with a code, enable, start,
// query, stop, sign everyone out, disable.
TEST_F(CtlUsers, SignInStartQueryStopAndSignOut) {
    FakeGraph &fake = Fake();
    ThrowawayUser &u = SignedInUser(false);
    const std::string name = u.name;

    CtlRun run = Ctl({"login", name, "never-registered"});
    EXPECT_EQ(run.status, 255) << "refused code";
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(Exists(Hidden(u) + "/auth.json"));

    run = Ctl({"login", name, fake.RegisterAuthCode()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ModeOf(Hidden(u)) & 07777, 0700u);
    EXPECT_EQ(OwnerOf(Hidden(u) + "/auth.json"), u.uid);
    EXPECT_EQ(ModeOf(Hidden(u) + "/auth.json") & 07777, 0600u);

    EXPECT_EQ(Ctl({"enable", name}).status, 0);
    EXPECT_EQ(Ctl({"check_enable", name}).out, "true\n");

    run = Ctl({"status", name, "get_status"});
    EXPECT_EQ(run.status, 255) << "no daemon yet";
    EXPECT_EQ(run.out, "");

    run = Ctl({"startall", "now"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(WaitIdle(u)) << ReadFileBytes(Hidden(u) + "/log.txt");
    int pid = DaemonPid(u);
    EXPECT_EQ(UidOf(pid), u.uid);
    EXPECT_EQ(OwnerOf(Hidden(u) + "/sync_setting"), u.uid) << "the daemon made its default settings";

    // The daemon's replies, each followed by a newline.
    run = Ctl({"status", name, "get_status"});
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    Json status = Json::ParseString(run.out);
    EXPECT_TRUE(status.Has("status") && status.Has("has_error")) << run.out;
    EXPECT_EQ(status.Get("status").GetArrayIndex(0).Get("type").ToString(), "Idle") << run.out;
    run = Ctl({"status", name, "get_error"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Json::ParseString(run.out).Has("error_status")) << run.out;
    for (const char *word : {"get_nothing", "GET_STATUS", "get_status "}) {
        run = Ctl({"status", name, word});
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.out, "Not such action.\n") << word;
    }

    EXPECT_EQ(Ctl({"stopall"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
    EXPECT_FALSE(Running(u));
    run = Ctl({"status", name, "get_status"});
    EXPECT_EQ(run.status, 255) << "daemon stopped";
    EXPECT_EQ(run.out, "");

    EXPECT_EQ(Ctl({"logout_all"}).status, 0);
    EXPECT_FALSE(Exists(Hidden(u)));
    EXPECT_FALSE(Exists(Etc("loginlist.json")));
    EXPECT_EQ(ReadList("userlist.json"), Plain(R"({"user": []})")) << "sign-out disables";
    EXPECT_EQ(Ctl({"check_enable", name}).out, "false\n");
}

// startall starts only enabled users holding a token; a refreshed token is
// written as its user.
TEST_F(CtlUsers, StartAllSkipsUsersWithoutAToken) {
    ThrowawayUser &stale = SignedInUser();        // enabled, token due for refresh
    ThrowawayUser &noToken = SignedInUser(false);  // enabled, never signed in
    FakeTokens t = Fake().IssueTokens();
    PutUserFile(stale, "auth.json",
                "{\"access_token\": \"old\", \"refresh_token\": \"" + t.refresh_token + "\", \"expires_at\": 1}");
    Enable({&stale, &noToken});

    ASSERT_EQ(Ctl({"startall"}).status, 0);
    ASSERT_TRUE(WaitIdle(stale)) << ReadFileBytes(Hidden(stale) + "/log.txt");
    EXPECT_FALSE(Running(noToken));
    EXPECT_EQ(ReadFileBytes(Hidden(stale) + "/auth.json").find("\"old\""), std::string::npos) << "refreshed";
    EXPECT_EQ(OwnerOf(Hidden(stale) + "/auth.json"), stale.uid);
    int pid = DaemonPid(stale);
    EXPECT_EQ(Ctl({"stopall"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
}

TEST_F(CtlUsers, GetConfPrintsTheSettingsAsStored) {
    ThrowawayUser &u = User();
    const std::string name = u.name;
    const std::string file = Hidden(u) + "/sync_setting";

    CtlRun run = Ctl({"getconf", name});
    EXPECT_EQ(run.status, 234) << "no settings file";
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Load error\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Get Json error\n"), std::string::npos) << run.err;

    Sync_Setting setting;
    ASSERT_EQ(setting.SetDefault(name), 0);
    setting.iUploadLimit = 42;
    ASSERT_EQ(SaveConf(&setting, name.c_str(), Home(u).c_str()), 0);
    run = Ctl({"getconf", name});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    EXPECT_NE(run.out.back(), '\n');
    EXPECT_EQ(Plain(run.out), Plain(ReadFileBytes(file)));
    Json conf = Json::ParseString(run.out);
    EXPECT_EQ(conf.Get("local_root_path").ToString(), Home(u) + "/" + Sync_Setting::DefaultFolderName);
    EXPECT_EQ(conf.Get("upload_limit").ToInt(), 42);

    // A file that holds no usable settings is a load failure.
    PutUserFile(u, "sync_setting", "{\"upload_limit\": 1}");
    run = Ctl({"getconf", name});
    EXPECT_EQ(run.status, 234);
    EXPECT_EQ(run.out, "");
}

// Security regression: the settings file is read as root from a folder the
// user owns. A link to a file only root may read is not followed, and a
// FIFO does not make the tool wait.
TEST_F(CtlUsers, GetConfNeitherFollowsLinksNorBlocks) {
    ThrowawayUser &u = User();
    const std::string name = u.name;
    const std::string file = Hidden(u) + "/sync_setting";
    Sync_Setting secret;
    ASSERT_EQ(secret.SetDefault(name), 0);
    secret.iDownloadLimit = 31337;
    ASSERT_EQ(secret.Save(R + "/root_only_setting"), 0);
    chmod((R + "/root_only_setting").c_str(), 0600);

    ASSERT_EQ(symlink((R + "/root_only_setting").c_str(), file.c_str()), 0);
    ASSERT_EQ(lchown(file.c_str(), u.uid, u.gid), 0);
    CtlRun run = Ctl({"getconf", name});
    EXPECT_EQ(run.status, 234);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.out.find("31337"), std::string::npos);

    unlink(file.c_str());
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    ASSERT_EQ(chown(file.c_str(), u.uid, u.gid), 0);
    run = Ctl({"getconf", name});
    EXPECT_EQ(run.status, 234);
    EXPECT_EQ(run.out, "");
}
