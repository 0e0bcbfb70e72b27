// A throwaway Linux account for one test (needs root and useradd): named
// from a prefix, the process id and, from the second account of a process
// on, a counter, so parallel test processes never share one; deleted again
// (with its own supplementary group, when one was asked for) at the end of
// the test. The account tools fail while another process holds their lock
// file, so each call is retried for a while.
// Run_Argv runs a program with an argument vector, its output discarded,
// and returns its exit status (-1 when it could not run or was killed).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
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

struct ThrowawayUser {
    // prefix: a few lower-case letters telling the tests' accounts apart.
    // withGroup: the account also gets a supplementary group of its own.
    explicit ThrowawayUser(const std::string &prefix, bool withGroup = false) {
        static int counter = 0;
        name = prefix + std::to_string(static_cast<long long>(getpid()) % 100000);
        if (++counter > 1) name += "x" + std::to_string(counter);
        std::vector<std::string> add = {"useradd", "-M", "-N", "-s", "/usr/sbin/nologin"};
        if (withGroup) {
            if (Retry({"groupadd", name + "g"}) != 0) return;
            group = name + "g";
            add.push_back("-G");
            add.push_back(group);
        }
        add.push_back(name);
        if (Retry(add) != 0) return;
        made = true;
        struct passwd *pw = getpwnam(name.c_str());
        if (pw != nullptr) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
        struct group *gr = group.empty() ? nullptr : getgrnam(group.c_str());
        if (gr != nullptr) extraGid = gr->gr_gid;
    }
    ~ThrowawayUser() {
        if (made) KillProcesses();
        if (made) Retry({"userdel", "-f", name});
        if (!group.empty()) Retry({"groupdel", group});
    }
    // Ends whatever still runs as the account (a daemon a test left behind),
    // from a child that has become it: kill(-1) then reaches exactly those.
    void KillProcesses() const {
        if (uid == 0 || uid == static_cast<uid_t>(-1)) return;
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) kill(-1, SIGKILL);
            _exit(0);
        }
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
    }
    ThrowawayUser(const ThrowawayUser &) = delete;
    ThrowawayUser &operator=(const ThrowawayUser &) = delete;

    // Runs fn in a forked child that has become this user (no supplementary
    // groups, its gid, its uid) and returns fn's text; a failed switch or an
    // exception comes back as text too. The child ends with _exit.
    std::string RunInChild(const std::function<std::string()> &fn) const {
        int fds[2];
        if (pipe(fds) != 0) return "pipe failed";
        pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return "fork failed";
        }
        if (pid == 0) {
            close(fds[0]);
            std::string out;
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
                out = "cannot become " + name;
            } else {
                try {
                    out = fn();
                } catch (const std::exception &e) {
                    out = std::string("threw: ") + e.what();
                }
            }
            size_t done = 0;
            while (done < out.size()) {
                ssize_t n = write(fds[1], out.data() + done, out.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            _exit(0);
        }
        close(fds[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child ended abnormally)";
        return out;
    }

    std::string name;
    std::string group;  // the supplementary group, when asked for
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    gid_t extraGid = static_cast<gid_t>(-1);
    bool made = false;

private:
    static int Retry(const std::vector<std::string> &args) {
        int rc = -1;
        for (int i = 0; i < 100; ++i) {
            rc = Run_Argv(args);
            if (rc == 0 || rc == 9 /* name in use */ || rc == 6 /* no such account */) break;
            usleep(100000);
        }
        return rc;
    }
};
