// stand_in_daemon: stands in for the sync daemon where the daemon-control
// library is tested. Like the daemon it runs as its user, finds the home
// share (through the NAS root variable of its environment), creates the
// hidden folder 0700 and works in it, takes an exclusive lock on "lock"
// (51 tries, 100 ms apart; a second instance prints why and exits 0) and
// serves "local_socket": one command per connection, read once (at most
// 4095 bytes); "get_status" and "get_error" get a JSON text, anything else
// "Not such action.", each followed by a NUL byte. A file "answer_<command>"
// in the hidden folder (command: lower-case letters and "_", at most 32)
// replaces the answer to that command with its bytes (at most 1 MiB), read
// afresh for every request.
// SIGTERM and SIGINT end it with status 0, unless the hidden folder holds a
// file "ignore_sigterm": then only SIGKILL ends it.
// With "--sleep" it only waits for a signal (a process of the daemon's
// program that is no daemon). With "--report FILE" it only writes what it runs with to FILE and exits:
// uid, gid, groups, open descriptors, where descriptor 0 points, the
// environment and the working folder, one "key=value" line each.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools.h"

extern char **environ;

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

int Report(const char *path) {
    std::string out = "uid=" + std::to_string(getuid()) + "\neuid=" + std::to_string(geteuid()) +
                      "\ngid=" + std::to_string(getgid()) + "\negid=" + std::to_string(getegid()) + "\ngroups=";
    gid_t groups[256];
    int n = getgroups(256, groups);
    std::vector<gid_t> sorted(groups, groups + std::max(n, 0));
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) out += (i ? "," : "") + std::to_string(sorted[i]);
    out += "\nfds=";
    DIR *dir = opendir("/proc/self/fd");
    std::vector<int> fds;
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd != dirfd(dir)) fds.push_back(fd);
    }
    if (dir) closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (size_t i = 0; i < fds.size(); ++i) out += (i ? "," : "") + std::to_string(fds[i]);
    char target[4096] = {0};
    ssize_t len = readlink("/proc/self/fd/0", target, sizeof target - 1);
    out += "\nfd0=" + std::string(target, len > 0 ? static_cast<size_t>(len) : 0) + "\nenv=";
    for (char **e = environ; *e; ++e) out += std::string(e == environ ? "" : ";") + *e;
    char cwd[4096] = {0};
    out += "\ncwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    FILE *f = fopen(path, "w");
    if (f == nullptr) return 1;
    fputs(out.c_str(), f);
    return fclose(f) == 0 ? 0 : 1;
}

// The bytes of "answer_<command>" when the command is a plain word and the
// file is there.
bool AnswerFromFile(const char *command, std::string *answer) {
    size_t len = strlen(command);
    if (len == 0 || len > 32 || strspn(command, "abcdefghijklmnopqrstuvwxyz_") != len) return false;
    int fd = open(("answer_" + std::string(command)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    ScopedFd owner(fd);
    answer->clear();
    char buf[65536];
    ssize_t n;
    while (answer->size() < 1024 * 1024 && (n = read(fd, buf, sizeof buf)) > 0) answer->append(buf, static_cast<size_t>(n));
    return true;
}

std::string Answer(const char *command) {
    std::string fromFile;
    if (AnswerFromFile(command, &fromFile)) return fromFile;
    if (strcmp(command, "get_status") == 0)
        return R"({ "status": [ { "type": "Idle", "info": "" } ], "has_error": false })";
    if (strcmp(command, "get_error") == 0) return R"({ "error_status": [ ] })";
    return "Not such action.";
}

void Serve(int listener) {
    while (!g_stop) {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        char buf[4096] = {0};
        ssize_t got = recv(conn, buf, 4095, 0);
        if (got >= 0) {
            std::string reply = Answer(buf);
            send(conn, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL);
        }
        close(conn);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--report") == 0) return Report(argv[2]);
    if (argc == 2 && strcmp(argv[1], "--sleep") == 0) {
        for (;;) pause();
    }
    std::string hidden;
    try {
        hidden = Get_Home_Path(Get_Current_User()) + "/.vostrel-onedrive";
    } catch (const std::exception &e) {
        printf("%s\r\n", e.what());
        return 0;
    }
    if ((mkdir(hidden.c_str(), 0700) != 0 && errno != EEXIST) || chdir(hidden.c_str()) != 0) {
        printf("hidden folder: %s\r\n", strerror(errno));
        return 0;
    }
    int lock = open("lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    int tries = 0;
    while (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0 && ++tries < 51) usleep(100000);
    if (lock < 0 || tries >= 51) {
        printf("lock: another instance runs\r\n");
        return 0;
    }
    struct sigaction act = {};
    act.sa_handler = access("ignore_sigterm", F_OK) == 0 ? SIG_IGN : OnStop;
    sigaction(SIGTERM, &act, nullptr);
    act.sa_handler = OnStop;
    sigaction(SIGINT, &act, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Bound and listening under a temporary name first, so the socket's
    // name appears only once it takes connections.
    unlink("local_socket");
    unlink("local_socket.new");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "local_socket.new");
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0 || rename("local_socket.new", "local_socket") != 0) {
        printf("socket: %s\r\n", strerror(errno));
        return 0;
    }
    Serve(listener);
    close(listener);
    unlink("local_socket");
    return 0;
}
