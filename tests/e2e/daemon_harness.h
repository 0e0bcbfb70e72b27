// DaemonWorld: one end-to-end case: the daemon as a real process against
// the fake Graph service, on a NAS root of its own.
//
// Use:
//   DaemonWorld w;                         // NAS root, fake, app.json, home share
//   w.Settings().bDeleteRemote = true;     // then SaveSettings() (done by Start)
//   w.SignIn();                            // token file through the fake's code grant
//   w.WriteLocal("a/b.txt", "x");  w.Fake().SeedFile("/c.txt", "y");
//   w.Start();  w.WaitSettled();           // "Idle", both sides quiet
//   EXPECT_EQ(w.LocalTree(), w.RemoteTree());
//
// The NAS root R is a temporary folder; the daemon runs as the current user
// with VOSTREL_NAS_ROOT=R, so its home share is R/volume1/homes/<user> and
// its sync folder R/volume1/homes/<user>/OnedriveBusiness. app.json points
// both origins at the fake. The daemon runs on a clock `clockScale` times
// faster than the real one (every fixed wait shorter, same order); its
// standard output and error go to R/daemon.out and R/daemon.err.
//
// Settled: the status socket answers exactly "Idle", and over a quiet
// window (longer than the local settle time on the daemon's clock) the
// fake saw no request but delta polls and account reads, and two delta
// polls were answered in it (so the second was asked after the wait began,
// and remote changes made before the call were read). A wait that does not settle within `timeoutSeconds`
// fails the test with the status and the end of the daemon's log; it is a
// guard against hangs, not a speed check.
//
// Failures of the waits are gtest failures (plain lines on standard error
// when VOSTREL_HARNESS_NO_GTEST is defined, as in the benchmarks).
//
// Each case is one process (ctest runs each test apart), so the harness sets
// VOSTREL_NAS_ROOT in its own environment too. The destructor stops the
// daemon (SIGTERM, then SIGKILL) before the fakes and the folder go.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VOSTREL_HARNESS_NO_GTEST
#include <gtest/gtest.h>
#define VOSTREL_HARNESS_FAIL(text) ADD_FAILURE() << (text)
#else
#define VOSTREL_HARNESS_FAIL(text) fprintf(stderr, "%s\n", std::string(text).c_str())
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cloud_settings_guard.h"
#include "fake_graph_fixture.h"
#include "fake_recycle_bin_fixture.h"
#include "json_object.h"
#include "oauth.h"
#include "temp_dir.h"
#include "tools.h"
#include "user_setting.h"
#include "vostrel_onedrive.h"

// One item of a tree: kind, size, content hash (QuickXorHash) and
// modification time (files only).
struct TreeNode {
    bool folder = false;
    int64_t size = 0;
    std::string hash;
    int64_t mtime = 0;
    bool operator==(const TreeNode &o) const {
        return folder == o.folder && (folder || (size == o.size && hash == o.hash && mtime == o.mtime));
    }
};
typedef std::map<std::string, TreeNode> Tree;

inline void PrintTo(const TreeNode &n, std::ostream *os) {
    if (n.folder) {
        *os << "folder";
    } else {
        *os << "file(" << n.size << " bytes, " << n.hash << ", mtime " << n.mtime << ")";
    }
}

inline int64_t RealNowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

class DaemonWorld {
public:
    struct Options {
        std::vector<std::string> fakeArgs;  // the fake's switches
        double clockScale = 10;             // the daemon's clock speed
        bool recycleBin = false;            // a fake recycle-bin service
        int timeoutSeconds = 240;           // guard of each wait
    };

    DaemonWorld() : DaemonWorld(Options()) {}
    explicit DaemonWorld(const Options &opt) : opt_(opt), fake_(opt.fakeArgs) {
        root_ = root_dir_.path();
        setenv("VOSTREL_NAS_ROOT", root_.c_str(), 1);
        passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
            throw std::runtime_error("no passwd entry for the current user");
        user_ = pw.pw_name;
        home_ = root_ + "/volume1/homes/" + user_;
        MakeDirs(home_);
        MakeDirs(ConfFolder());
        chmod(ConfFolder().c_str(), 0700);
        if (opt.recycleBin) {
            FakeRecycleBin::Options ro;
            ro.bin = root_ + "/recycled";
            recycle_.reset(new FakeRecycleBin(ro));
            if (!recycle_->Ready()) throw std::runtime_error("the fake recycle bin did not start");
        }
        WriteAppConfig();
        if (setting_.SetDefault(user_) != 0) throw std::runtime_error("no default settings");
        MakeDirs(LocalRoot());
    }

    ~DaemonWorld() {
        if (pid_ > 0) Stop();
        unsetenv("VOSTREL_NAS_ROOT");
    }
    DaemonWorld(const DaemonWorld &) = delete;
    DaemonWorld &operator=(const DaemonWorld &) = delete;

    FakeGraph &Fake() { return fake_; }
    const std::string &Root() const { return root_; }
    const std::string &User() const { return user_; }
    const std::string &Home() const { return home_; }
    std::string ConfFolder() const { return home_ + "/.vostrel-onedrive"; }
    std::string LocalRoot() const { return setting_.str_LocalPath; }
    std::string Local(const std::string &rel) const { return LocalRoot() + "/" + rel; }
    std::string RecycledFolder() const { return root_ + "/recycled"; }
    double ClockScale() const { return opt_.clockScale; }

    // ---- settings and sign-in ----
    Sync_Setting &Settings() { return setting_; }
    void SaveSettings() {
        if (setting_.Save(ConfFolder() + "/sync_setting") != 0) throw std::runtime_error("settings not saved");
    }
    // Redeems a code at the fake's token endpoint and writes "auth.json".
    void SignIn() {
        CloudSettingsGuard guard;
        OneDriveOAuth::Set_Identity_Origin(fake_.Origin());
        OneDriveOAuth::str_client_id = kClientId;
        OneDriveOAuth::str_client_secret = kClientSecret;
        OneDriveOAuth::str_redirect_url = kRedirect;
        std::string code = fake_.RegisterAuthCode("", kRedirect);
        OneDriveOAuth auth(user_, ConfFolder() + "/auth.json");
        auth.Login(code);
    }

    // ---- the daemon ----
    // Saves the settings and starts the daemon (not signed in: call SignIn).
    void Start(bool saveSettings = true) {
        if (saveSettings) SaveSettings();
        pid_ = Spawn(root_ + "/daemon.out", root_ + "/daemon.err");
    }
    // Signs in, starts the daemon and waits until it settled.
    bool StartSettled() {
        SignIn();
        Start();
        return WaitSettled();
    }
    // Another daemon for the same user, run to its end: its exit status and
    // standard output.
    std::pair<int, std::string> RunSecondDaemon() {
        std::string out = root_ + "/second.out";
        pid_t pid = Spawn(out, root_ + "/second.err");
        int status = WaitExit(pid, opt_.timeoutSeconds * 1000);
        return {status, ReadFileBytes(out)};
    }
    pid_t Pid() const { return pid_; }
    // Sends sig and waits for the end; the wait status. SIGKILL after the
    // guard time.
    int Stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int status = WaitExit(pid_, opt_.timeoutSeconds * 1000);
        pid_ = -1;
        return status;
    }
    // Waits for the daemon to end by itself; the wait status.
    int WaitEnd() {
        if (pid_ <= 0) return -1;
        int status = WaitExit(pid_, opt_.timeoutSeconds * 1000);
        pid_ = -1;
        return status;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        int status;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }
    std::string DaemonOutput() { return ReadIfThere(root_ + "/daemon.out"); }
    std::string DaemonLog() { return ReadIfThere(ConfFolder() + "/log.txt"); }

    // ---- status socket ----
    // The reply to one command ("get_status", "get_error"); empty text when
    // the socket does not answer.
    std::string Ask(const std::string &command) {
        std::string path = ConfFolder() + "/local_socket";
        sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
        memcpy(addr.sun_path, path.c_str(), path.size());
        ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return std::string();
        timeval tv = {10, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd.get(), (sockaddr *)&addr, sizeof addr) != 0) return std::string();
        if (send(fd.get(), command.c_str(), command.size() + 1, MSG_NOSIGNAL) < 0) return std::string();
        std::string reply;
        char b[4096];
        while (true) {
            ssize_t n = recv(fd.get(), b, sizeof b, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reply.append(b, n);
        }
        size_t nul = reply.find('\0');
        if (nul != std::string::npos) reply.resize(nul);
        return reply;
    }
    // {"status": [...], "has_error": bool}, or a null value.
    Json Status() { return ParseOrNull(Ask("get_status")); }
    // The "error_status" list, or a null value.
    Json Errors() {
        Json j = ParseOrNull(Ask("get_error"));
        return j.GetType() == Json::Type_Object ? j["error_status"] : Json(nullptr);
    }
    // The "type" words of the status list ("Idle", "Upload", ...).
    static std::vector<std::string> StatusWords(Json status) {
        std::vector<std::string> words;
        if (status.GetType() != Json::Type_Object) return words;
        Json list = status["status"];
        if (list.GetType() != Json::Type_Array) return words;
        for (int i = 0; i < list.GetArraySize(); ++i) words.push_back(list.GetArrayIndex(i)["type"].ToString());
        return words;
    }

    // ---- waiting ----
    // Polls `done` every pollMs; fails the test (false) after the guard time.
    bool WaitUntil(const std::function<bool()> &done, const std::string &what, int pollMs = 100) {
        int64_t deadline = RealNowMs() + opt_.timeoutSeconds * 1000LL;
        while (RealNowMs() < deadline) {
            if (done()) return true;
            if (pid_ > 0 && !Running()) {
                pid_ = -1;
                VOSTREL_HARNESS_FAIL("daemon ended while waiting for " + what + "\n" + Diagnostics());
                return false;
            }
            usleep(pollMs * 1000);
        }
        VOSTREL_HARNESS_FAIL("gave up waiting for " + what + "\n" + Diagnostics());
        return false;
    }
    // Waits until the daemon is idle and both sides are quiet (see above).
    bool WaitSettled() {
        int64_t quietMs = (int64_t)(kQuietDaemonSeconds * 1000 / opt_.clockScale) + 500;
        int64_t seq = LastSeq();
        int64_t windowStart = RealNowMs();
        int polls = 0;
        return WaitUntil(
            [&] {
                Json log = fake_.RequestLog(seq);
                Json reqs = log["requests"];
                bool active = false;
                for (int i = 0; i < reqs.GetArraySize(); ++i) {
                    Json r = reqs.GetArrayIndex(i);
                    seq = std::max<int64_t>(seq, r["seq"].ToInt64());
                    if (IsDeltaPoll(r)) {
                        ++polls;
                    } else if (!IsQuiet(r)) {
                        active = true;
                    }
                }
                std::vector<std::string> words = StatusWords(Status());
                bool idle = words.size() == 1 && words[0] == "Idle";
                int64_t now = RealNowMs();
                if (!idle || active) {
                    windowStart = now;
                    polls = 0;
                    return false;
                }
                // A poll answered after the wait began may have been asked
                // before it: the second one was asked after.
                return polls >= 2 && now - windowStart >= quietMs;
            },
            "the daemon to settle");
    }

    // ---- the two trees ----
    // The local sync folder without the daemon's temporary folder; without
    // hashes when withHash is false.
    Tree LocalTree(bool withHash = true) {
        Tree t;
        WalkLocal(LocalRoot(), "", t, withHash);
        return t;
    }
    // The drive, root left out.
    Tree RemoteTree() {
        Tree t;
        Json items = fake_.ControlJson("GET", "tree?content=0")["items"];
        for (int i = 0; i < items.GetArraySize(); ++i) {
            Json it = items.GetArrayIndex(i);
            std::string path = it["path"].ToString();
            if (path == "/") continue;
            TreeNode n;
            n.folder = it["folder"].ToBoolean();
            if (!n.folder) {
                n.size = it["size"].ToInt64();
                n.hash = it["quickXorHash"].ToString();
                n.mtime = it["modified"].ToInt64();
            }
            t[path] = n;
        }
        return t;
    }
    // Contents of every file of the local tree, for conflict checks.
    std::vector<std::string> LocalContents() {
        std::vector<std::string> out;
        for (auto &kv : LocalTree())
            if (!kv.second.folder) out.push_back(ReadFileBytes(LocalRoot() + kv.first));
        return out;
    }
    std::vector<std::string> RemoteContents() {
        std::vector<std::string> out;
        for (auto &kv : RemoteTree())
            if (!kv.second.folder) out.push_back(fake_.Content(kv.first));
        return out;
    }

    // ---- local side ----
    void WriteLocal(const std::string &rel, const std::string &content, int64_t mtime = -1) {
        std::string path = Local(rel);
        MakeDirs(Dirname(path));
        WriteFileBytes(path, content);
        if (mtime >= 0) SetMtime(path, mtime);
    }
    void MakeLocalFolder(const std::string &rel) { MakeDirs(Local(rel)); }
    std::string ReadLocal(const std::string &rel) { return ReadFileBytes(Local(rel)); }
    bool LocalExists(const std::string &rel) {
        struct stat st;
        return lstat(Local(rel).c_str(), &st) == 0;
    }
    static void SetMtime(const std::string &path, int64_t mtime) {
        timespec ts[2];
        ts[0].tv_sec = (time_t)mtime;
        ts[0].tv_nsec = 0;
        ts[1] = ts[0];
        if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("utimensat " + path);
    }

    // ---- request log ----
    int64_t LastSeq() { return fake_.RequestLog(1LL << 40)["last"].ToInt64(); }
    // Requests after `since` whose method matches (empty: any) and whose
    // path matches the pattern (see PathMatches).
    std::vector<Json> Requests(int64_t since, const std::string &method, const std::string &pathRe) {
        std::vector<Json> out;
        Json reqs = fake_.RequestLog(since)["requests"];
        for (int i = 0; i < reqs.GetArraySize(); ++i) {
            Json r = reqs.GetArrayIndex(i);
            if (!method.empty() && r["method"].ToString() != method) continue;
            if (!PathMatches(r["path"].ToString(), pathRe)) continue;
            out.push_back(r);
        }
        return out;
    }
    // A pattern "^x" matches paths beginning with x, "x$" paths ending
    // with x, "^x$" only x, and "x" paths holding x.
    static bool PathMatches(const std::string &path, std::string pattern) {
        bool head = !pattern.empty() && pattern[0] == '^';
        if (head) pattern.erase(0, 1);
        bool tail = !pattern.empty() && pattern.back() == '$';
        if (tail) pattern.pop_back();
        if (head && tail) return path == pattern;
        if (head) return path.compare(0, pattern.size(), pattern) == 0;
        if (tail) return path.size() >= pattern.size() && path.compare(path.size() - pattern.size(), pattern.size(), pattern) == 0;
        return path.find(pattern) != std::string::npos;
    }
    size_t Count(int64_t since, const std::string &method, const std::string &pathRe) {
        return Requests(since, method, pathRe).size();
    }
    // Requests that move file content: downloads and uploads.
    size_t Transfers(int64_t since) {
        return Count(since, "GET", "^/_download/") + Count(since, "PUT", "/content$") +
               Count(since, "POST", "createUploadSession$");
    }

    std::string Diagnostics() {
        std::string log = DaemonLog();
        if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
        return "status: " + Ask("get_status") + "\ndaemon output: " + DaemonOutput() + "\nlog tail:\n" + log;
    }

    static constexpr const char *kClientId = "11111111-2222-3333-4444-555555555555";
    static constexpr const char *kClientSecret = "FakeClientSecret1234567";
    static constexpr const char *kRedirect = "http://127.0.0.1/vostrel/redirect";
    // The quiet window on the daemon's clock: the local settle time (10 s)
    // plus the local updater's pause and the loop's idle pause, with room.
    static constexpr double kQuietDaemonSeconds = 20;

private:
    static void MakeDirs(const std::string &path) {
        std::string cur;
        size_t pos = 0;
        while (pos != std::string::npos) {
            size_t next = path.find('/', pos + 1);
            cur = path.substr(0, next);
            if (!cur.empty()) mkdir(cur.c_str(), 0755);
            pos = next;
        }
    }
    static std::string ReadIfThere(const std::string &path) {
        try {
            return ReadFileBytes(path);
        } catch (const std::exception &) {
            return std::string();
        }
    }
    static Json ParseOrNull(const std::string &text) {
        if (text.empty()) return Json(nullptr);
        try {
            return Json::ParseString(text);
        } catch (const std::exception &) {
            return Json(nullptr);
        }
    }
    static bool IsDeltaPoll(Json r) {
        return r["method"].ToString() == "GET" && r["path"].ToString().find("/delta") != std::string::npos;
    }
    // Account reads and token refreshes change nothing.
    static bool IsQuiet(Json r) {
        std::string path = r["path"].ToString();
        if (r["route"].ToString() == "token") return true;
        return r["method"].ToString() == "GET" && (PathMatches(path, "/me$") || PathMatches(path, "/me/drive$"));
    }

    void WriteAppConfig() {
        std::string dir = root_ + "/usr/local/Pelorum/vostrelOnedrive/etc";
        MakeDirs(dir);
        Json doc;
        doc.AddObject("graph_origin", Json(fake_.Origin()));
        doc.AddObject("identity_origin", Json(fake_.Origin()));
        doc.AddObject("client_id", Json(std::string(kClientId)));
        doc.AddObject("client_secret", Json(std::string(kClientSecret)));
        doc.AddObject("redirect_uri", Json(std::string(kRedirect)));
        WriteFileBytes(dir + "/app.json", doc.ToJsonString());
    }

    pid_t Spawn(const std::string &out, const std::string &err) {
        std::string scale = std::to_string(opt_.clockScale);
        std::string bin = VOSTREL_DAEMON_PATH;
        std::string logArg = ConfFolder() + "/daemon.log";
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
            setenv("VOSTREL_TEST_CLOCK_SCALE", scale.c_str(), 1);
            chdir("/");
            execl(bin.c_str(), bin.c_str(), logArg.c_str(), (char *)nullptr);
            _exit(127);
        }
        return pid;
    }

    static int WaitExit(pid_t pid, int64_t timeoutMs) {
        int status = 0;
        int64_t deadline = RealNowMs() + timeoutMs;
        while (true) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) return status;
            if (r < 0 && errno != EINTR) return -1;
            if (RealNowMs() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return status;
            }
            usleep(20000);
        }
    }

    void WalkLocal(const std::string &abs, const std::string &rel, Tree &t, bool withHash) {
        DIR *d = opendir(abs.c_str());
        if (d == nullptr) return;
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (rel.empty() && name == ".@vostrel_temp") continue;
            names.push_back(name);
        }
        closedir(d);
        for (const std::string &name : names) {
            std::string childAbs = abs + "/" + name, childRel = rel + "/" + name;
            struct stat st;
            if (lstat(childAbs.c_str(), &st) != 0) continue;
            TreeNode n;
            if (S_ISDIR(st.st_mode)) {
                n.folder = true;
                t[childRel] = n;
                WalkLocal(childAbs, childRel, t, withHash);
            } else if (S_ISREG(st.st_mode)) {
                n.size = st.st_size;
                if (withHash) n.hash = Get_File_QXor_Hash(childAbs);
                n.mtime = st.st_mtime;
                t[childRel] = n;
            }
        }
    }

    Options opt_;
    TempDir root_dir_;
    FakeGraph fake_;
    std::unique_ptr<FakeRecycleBin> recycle_;
    std::string root_, user_, home_;
    Sync_Setting setting_;
    pid_t pid_ = -1;
};
