// Fixtures of the daemon-control tests: a NAS root R per test with the app
// installed (AdminFiles), throwaway users with home shares and hidden
// folders whose daemons are killed at the end (AdminUsers, root only: it
// skips otherwise), the token holder's settings pointed at the fake service
// (FakeSignIn), and users whose daemon is the real one, syncing against the
// fake (RealDaemonUsers).
//
// Which program is installed as the daemon: the real daemon for the main
// paths (start, status, stop, all users at once). The stand-in stays where a
// test needs what the real daemon cannot be made to do: ignore SIGTERM, give
// chosen odd replies, report the identity, groups, descriptors and
// environment it was started with, or run as a process of the daemon's
// program that is no daemon.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud_settings_guard.h"
#include "fake_graph_fixture.h"
#include "json_object.h"
#include "oauth.h"
#include "temp_dir.h"
#include "throwaway_user.h"
#include "tools.h"
#include "user_setting.h"
#include "vostrel_lib.h"
#include "vostrel_onedrive.h"

// The stand-in daemon (tests/fakes/stand_in_daemon.cpp) and the real one.
inline std::string DaemonProgram() { return VOSTREL_STAND_IN_DAEMON; }
inline std::string RealDaemonProgram() { return VOSTREL_REAL_DAEMON; }

inline mode_t ModeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

inline uid_t OwnerOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

inline bool Exists(const std::string &path) { return ModeOf(path) != 0; }

// Waits (up to 20 s) for a condition that another process brings about.
template <class Cond>
inline bool Eventually(Cond cond) {
    for (int i = 0; i < 200; ++i) {
        if (cond()) return true;
        usleep(100000);
    }
    return cond();
}

// A NAS root R with the app installed; the lists and locks live there.
class AdminFiles : public testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<TempDir>();
        chmod(root_->path().c_str(), 0755);
        R = Realpath(root_->path());
        setenv("VOSTREL_NAS_ROOT", R.c_str(), 1);
        ASSERT_EQ(Run_Argv({"bash", VOSTREL_INSTALL_SCRIPT, R, InstalledDaemon()}), 0);
        ASSERT_EQ(Run_Argv({"mkdir", "-p", "-m", "0755", R + "/volume1/homes"}), 0);
    }
    void TearDown() override { unsetenv("VOSTREL_NAS_ROOT"); }
    // The program the install step puts at the daemon's fixed path.
    virtual std::string InstalledDaemon() const { return DaemonProgram(); }

    std::string Etc(const std::string &name) const { return App_Etc_Path(name.c_str()); }
    std::string Read(const std::string &path) const { return Exists(path) ? ReadFileBytes(path) : "<none>"; }
    // The document of a list file in json-c's plain form.
    std::string ReadList(const std::string &name) const {
        std::string path = Etc(name);
        if (!Exists(path)) return "<none>";
        return Json::ParseString(ReadFileBytes(path)).ToJsonString();
    }
    static std::string Plain(const std::string &text) { return Json::ParseString(text).ToJsonString(); }

    std::string R;

private:
    std::unique_ptr<TempDir> root_;
};

// Adds throwaway users with home shares; daemons left running are killed.
class AdminUsers : public AdminFiles {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "acting as NAS users needs root and throwaway accounts";
        AdminFiles::SetUp();
        // Daemons put in the background become our children, so they can be
        // reaped and killed.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override {
        if (geteuid() == 0) KillDaemons();
        users_.clear();
        AdminFiles::TearDown();
    }

    // A user with a home share (and, on request, a hidden folder).
    ThrowawayUser &User(bool hidden = true, bool withGroup = false) {
        users_.push_back(std::make_unique<ThrowawayUser>("vadm", withGroup));
        ThrowawayUser &u = *users_.back();
        EXPECT_TRUE(u.made && u.uid != static_cast<uid_t>(-1)) << "useradd failed for " << u.name;
        std::string home = Home(u);
        EXPECT_EQ(mkdir(home.c_str(), 0755), 0);
        EXPECT_EQ(chown(home.c_str(), u.uid, u.gid), 0);
        if (hidden) {
            EXPECT_EQ(mkdir(Hidden(u).c_str(), 0700), 0);
            EXPECT_EQ(chown(Hidden(u).c_str(), u.uid, u.gid), 0);
        }
        return u;
    }
    std::string Home(const ThrowawayUser &u) const { return R + "/volume1/homes/" + u.name; }
    // The folder the default settings sync.
    std::string SyncFolder(const ThrowawayUser &u) const { return Home(u) + "/" + Sync_Setting::DefaultFolderName; }
    std::string Hidden(const ThrowawayUser &u) const { return Home(u) + "/.vostrel-onedrive"; }
    // A file in the hidden folder, owned by the user.
    void PutUserFile(const ThrowawayUser &u, const std::string &name, const std::string &text, mode_t mode = 0600) {
        std::string path = Hidden(u) + "/" + name;
        WriteFileBytes(path, text);
        chmod(path.c_str(), mode);
        ASSERT_EQ(chown(path.c_str(), u.uid, u.gid), 0);
    }
    void Enable(const std::vector<const ThrowawayUser *> &users) {
        std::string list;
        for (const ThrowawayUser *u : users) list += (list.empty() ? "\"" : ",\"") + u->name + "\"";
        WriteFileBytes(Etc("userlist.json"), "{\"user\":[" + list + "]}");
    }
    int DaemonPid(const ThrowawayUser &u) {
        int pid = -1;
        return Is_Daemon_Enabled(u.name.c_str(), &pid) ? pid : -1;
    }
    bool Running(const ThrowawayUser &u) { return DaemonPid(u) > 0; }
    // Starts the daemon and waits until it serves its socket (its signal
    // handling is set up by then); its pid.
    int StartDaemonAndWait(const ThrowawayUser &u) {
        EXPECT_EQ(Start_Daemon(u.name.c_str()), 0);
        EXPECT_TRUE(Eventually([&] { return Running(u) && Exists(Hidden(u) + "/local_socket"); }));
        return DaemonPid(u);
    }
    // Whether a process exists with a thread that is not a zombie: its
    // first thread turns zombie while the others still end and hold its
    // descriptors (its status socket among them).
    static bool Alive(pid_t pid) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR *d = opendir(tasks.c_str());
        if (d == nullptr) return false;
        bool alive = false;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(tasks + "/" + e->d_name + "/stat");
            std::string line;
            if (!std::getline(in, line)) continue;
            size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') alive = true;
        }
        closedir(d);
        return alive;
    }
    static uid_t UidOf(pid_t pid) {
        struct stat st;
        return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    // A process of ours running the daemon's program without being a daemon.
    pid_t StartRootSleeper() {
        std::string program = Daemon_Program_Path();
        pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), "vostrel_onedrived", "--sleep", (char *)nullptr);
            _exit(127);
        }
        EXPECT_TRUE(Eventually([&] {
            char buf[4096] = {0};
            return readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1) > 0 &&
                   program == buf;
        }));
        return pid;
    }
    // Kills every process of the installed daemon program and reaps it.
    void KillDaemons() {
        std::string program = Daemon_Program_Path();
        for (int round = 0; round < 50; ++round) {
            bool found = false;
            std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
            while (dirent *e = proc ? readdir(proc.get()) : nullptr) {
                pid_t pid = atoi(e->d_name);
                if (pid <= 1) continue;
                char buf[4096] = {0};
                if (readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), buf, sizeof buf - 1) <= 0) continue;
                if (std::string(buf).compare(0, program.size(), program) != 0) continue;
                found = true;
                kill(pid, SIGKILL);
            }
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (!found) return;
            usleep(100000);
        }
    }

    std::vector<std::unique_ptr<ThrowawayUser>> users_;
};

// The token holder's settings pointed at a fake service; WriteAppConfig
// points the app's deployment settings (read by the daemon and the control
// tool) at the same fake with the same client.
class FakeSignIn {
public:
    FakeSignIn() {
        OneDriveOAuth::Set_Identity_Origin(fake.Origin());
        OneDriveOAuth::str_redirect_url = kRedirect;
        OneDriveOAuth::str_client_id = kClientId;
        OneDriveOAuth::str_client_secret = kClientSecret;
    }
    void WriteAppConfig() const {
        WriteFileBytes(App_Etc_Path("app.json"),
                       "{\"graph_origin\": \"" + fake.Origin() + "\", \"identity_origin\": \"" + fake.Origin() +
                           "\", \"redirect_uri\": \"" + kRedirect + "\", \"client_id\": \"" + kClientId +
                           "\", \"client_secret\": \"" + kClientSecret + "\"}");
    }
    FakeGraph fake;

private:
    static constexpr const char *kRedirect = "https://nas.example/redirect.cgi";
    static constexpr const char *kClientId = "11111111-2222-3333-4444-555555555555";
    static constexpr const char *kClientSecret = "FakeClientSecret1234567";
    CloudSettingsGuard guard_;
};

// The real daemon installed, the app's settings pointed at a fake service
// of the test's own. SignedInUser() is a user as the daemon expects one:
// signed in with a code from the fake, default settings saved as the user,
// the sync folder made.
class RealDaemonUsers : public AdminUsers {
protected:
    void SetUp() override {
        AdminUsers::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cloud_ = std::make_unique<FakeSignIn>();
        cloud_->WriteAppConfig();
    }
    void TearDown() override {
        AdminUsers::TearDown();  // the daemons end before their service
        cloud_.reset();
    }
    std::string InstalledDaemon() const override { return RealDaemonProgram(); }

    FakeGraph &Fake() { return cloud_->fake; }
    // A user with a sync folder and, unless asked otherwise, signed in (the
    // sign-in makes the hidden folder) and holding saved settings.
    ThrowawayUser &SignedInUser(bool signIn = true) {
        ThrowawayUser &u = User(false);
        EXPECT_EQ(mkdir(SyncFolder(u).c_str(), 0755), 0);
        EXPECT_EQ(chown(SyncFolder(u).c_str(), u.uid, u.gid), 0);
        if (!signIn) return u;
        EXPECT_EQ(Login(u.name.c_str(), Fake().RegisterAuthCode().c_str()), 0) << g_str_errnomsg;
        EXPECT_EQ(SaveConf(nullptr, u.name.c_str(), Home(u).c_str()), 0);
        return u;
    }
    // The type words of the daemon's status list, empty when it does not
    // answer with one (not yet listening, or closing without a reply).
    static std::vector<std::string> StatusWords(const ThrowawayUser &u) {
        char *text = nullptr;
        std::vector<std::string> words;
        if (GetStatus(u.name.c_str(), "get_status", &text) != 0) return words;
        std::unique_ptr<char, void (*)(void *)> owner(text, free);
        Json reply;
        try {
            reply = Json::ParseString(text);
        } catch (const std::exception &) {
            return words;
        }
        if (reply.GetType() != Json::Type_Object || !reply.Has("status")) return words;
        Json list = reply["status"];
        if (list.GetType() != Json::Type_Array) return words;
        for (int i = 0; i < list.GetArraySize(); ++i) words.push_back(list.GetArrayIndex(i)["type"].ToString());
        return words;
    }
    // Waits until the daemon answers on its status socket that it is idle
    // (its first sync done). A guard against hangs, not a speed check.
    bool WaitIdle(const ThrowawayUser &u) {
        for (int i = 0; i < 1200; ++i) {
            if (StatusWords(u) == std::vector<std::string>{"Idle"}) return true;
            usleep(100000);
        }
        return false;
    }

private:
    std::unique_ptr<FakeSignIn> cloud_;
};
