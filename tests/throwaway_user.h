// A throwaway Linux account for one test (needs root and useradd): named
// from a prefix and the process id, so parallel test processes never share
// one, and deleted again at the end of the test.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

struct ThrowawayUser {
    // prefix: a few lower-case letters telling the tests' accounts apart.
    explicit ThrowawayUser(const std::string &prefix)
        : name(prefix + std::to_string(static_cast<long long>(getpid()) % 100000)) {
        if (Run("useradd -M -N -s /usr/sbin/nologin " + name) != 0) return;
        struct passwd *pw = getpwnam(name.c_str());
        if (pw != nullptr) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
        made = true;
    }
    ~ThrowawayUser() {
        if (made) Run("userdel " + name);
    }
    ThrowawayUser(const ThrowawayUser &) = delete;
    ThrowawayUser &operator=(const ThrowawayUser &) = delete;

    std::string name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    bool made = false;

private:
    // A command line of fixed words and the generated name only.
    static int Run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }
};
