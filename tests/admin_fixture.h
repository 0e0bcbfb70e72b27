// Fixtures of the daemon-control tests: a NAS root R per test with the app
// installed (AdminFiles), throwaway users with home shares and hidden
// folders whose daemons are killed at the end (AdminUsers, root only: it
// skips otherwise), and the token holder's settings pointed at the fake
// service (FakeSignIn). DaemonProgram() names the program installed as the
// daemon; it is the one place that chooses between the stand-in and the
// real daemon.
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
#include "vostrel_lib.h"

// The program installed as the daemon. When the real daemon exists, this
// returns its build path instead.
inline std::string DaemonProgram() { return VOSTREL_STAND_IN_DAEMON; }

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
        ASSERT_EQ(Run_Argv({"bash", VOSTREL_INSTALL_SCRIPT, R, DaemonProgram()}), 0);
        ASSERT_EQ(Run_Argv({"mkdir", "-p", "-m", "0755", R + "/volume1/homes"}), 0);
    }
    void TearDown() override { unsetenv("VOSTREL_NAS_ROOT"); }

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
    // Whether a process exists and is not a zombie.
    static bool Alive(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line)) return false;
        size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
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

// The token holder's settings pointed at a fake service.
class FakeSignIn {
public:
    FakeSignIn() {
        OneDriveOAuth::Set_Identity_Origin(fake.Origin());
        OneDriveOAuth::str_redirect_url = "https://nas.example/redirect.cgi";
        OneDriveOAuth::str_client_id = "11111111-2222-3333-4444-555555555555";
        OneDriveOAuth::str_client_secret = "FakeClientSecret1234567";
    }
    FakeGraph fake;

private:
    CloudSettingsGuard guard_;
};
