// Runs tests/fakes/fake_recycle_bin.py as a child process on a socket name
// of its own, and points VOSTREL_RECYCLE_SOCKET at it for this process.
// The child is stopped when the object goes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class FakeRecycleBin {
public:
    struct Options {
        std::string bin;    // where taken files go
        std::string reply;  // fixed reply text; empty: do the work
        double delay = 0;   // seconds before answering
        std::string user;   // run as this user (root only)
        std::string log;    // file receiving each request in hex
    };

    // A socket name no other test process uses.
    static std::string UniqueName() {
        static std::atomic<int> counter{0};
        return "vostrel_test_recycle_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    }

    explicit FakeRecycleBin(const Options &opt) : name_(UniqueName()) {
        std::vector<std::string> args = {"python3", std::string(VOSTREL_FAKES_DIR) + "/fake_recycle_bin.py",
                                          "--name", name_};
        if (!opt.bin.empty()) args.insert(args.end(), {"--bin", opt.bin});
        if (!opt.reply.empty()) args.insert(args.end(), {"--reply", opt.reply});
        if (opt.delay > 0) args.insert(args.end(), {"--delay", std::to_string(opt.delay)});
        if (!opt.user.empty()) args.insert(args.end(), {"--user", opt.user});
        if (!opt.log.empty()) args.insert(args.end(), {"--log", opt.log});
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        FILE *out = fdopen(fds[0], "r");
        char line[64] = {};
        ready_ = out != nullptr && fgets(line, sizeof line, out) != nullptr && std::string(line) == "ready\n";
        if (out != nullptr) fclose(out);
        setenv("VOSTREL_RECYCLE_SOCKET", name_.c_str(), 1);
    }

    ~FakeRecycleBin() {
        unsetenv("VOSTREL_RECYCLE_SOCKET");
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    FakeRecycleBin(const FakeRecycleBin &) = delete;
    FakeRecycleBin &operator=(const FakeRecycleBin &) = delete;

    bool Ready() const { return ready_; }
    const std::string &Name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    bool ready_ = false;
};
