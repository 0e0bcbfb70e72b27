// Throwaway Linux accounts standing for NAS users, for tests that run as
// root. Names are unique per process (tag + pid + counter) so parallel test
// processes never share one; the account (and its own group, when one was
// asked for) is deleted with the object. Run_Argv runs a program with an
// argument vector, quietly, and returns its exit status (-1 when it could
// not run).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

inline int Run_Argv(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ThrowawayUser {
public:
    // withGroup: also a supplementary group of the account's own.
    explicit ThrowawayUser(const std::string &tag, bool withGroup = false) {
        static int counter = 0;
        name = tag + std::to_string(getpid()) + "x" + std::to_string(++counter);
        std::vector<std::string> add = {"useradd", "-M", "-N", "-s", "/usr/sbin/nologin"};
        if (withGroup) {
            group = name + "g";
            if (Retry({"groupadd", group}) != 0) return;
            madeGroup = true;
            add.push_back("-G");
            add.push_back(group);
        }
        add.push_back(name);
        if (Retry(add) != 0) return;
        struct passwd *pw = getpwnam(name.c_str());
        if (pw == nullptr) return;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        if (withGroup) {
            struct group *gr = getgrnam(group.c_str());
            if (gr == nullptr) return;
            extraGid = gr->gr_gid;
        }
        made = true;
    }
    ~ThrowawayUser() {
        if (uid != static_cast<uid_t>(-1)) Retry({"userdel", "-f", name});
        if (madeGroup) Retry({"groupdel", group});
    }
    ThrowawayUser(const ThrowawayUser &) = delete;
    ThrowawayUser &operator=(const ThrowawayUser &) = delete;

    std::string name;
    std::string group;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    gid_t extraGid = static_cast<gid_t>(-1);
    bool made = false;

private:
    // The account tools fail while another process holds their lock.
    static int Retry(const std::vector<std::string> &args) {
        int rc = -1;
        for (int i = 0; i < 100; ++i) {
            rc = Run_Argv(args);
            if (rc == 0 || rc == 9 /* name in use */ || rc == 6 /* no such user */) break;
            usleep(100000);
        }
        return rc;
    }
    bool madeGroup = false;
};
