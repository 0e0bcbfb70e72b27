// CgiNas: a NAS for the CGI program's tests: its own root folder R with the
// app installed (the stand-in daemon as the daemon program), throwaway NAS
// users with home shares, the fake Graph and identity service named in the
// app's deployment settings, web sessions in the login log, and a way to
// run the CGI program with a CGI environment as the web server does.
//
// Needs root (users, identity switches): Ready() is false otherwise, with
// the reason in SkipReason(). Each instance has its own R, users and fake.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fake_graph_fixture.h"
#include "json_object.h"
#include "nas_cgi.h"
#include "temp_dir.h"
#include "throwaway_user.h"

struct CgiRun {
    int exit = -1;          // exit status, -1 when ended by a signal
    int signal = 0;         // the signal that ended it
    std::string output;     // everything on standard output
    std::string Body() const {  // after the header's empty line
        size_t at = output.find("\r\n\r\n");
        return at == std::string::npos ? output : output.substr(at + 4);
    }
    Json JsonBody() const { return Json::ParseString(Body()); }
};

// A throwaway NAS account with its home share (and, on request, a
// supplementary group of its own), for the fixture's lifetime.
struct NasUser : ThrowawayUser {
    NasUser(const std::string &prefix, const std::string &volume, bool withGroup = false)
        : ThrowawayUser(prefix, withGroup) {
        if (!made || uid == static_cast<uid_t>(-1)) return;
        home = volume + "/homes/" + name;
        if (mkdir(home.c_str(), 0700) != 0 || chown(home.c_str(), uid, gid) != 0) home.clear();
    }
    std::string Hidden() const { return home + "/.vostrel-onedrive"; }

    std::string home;  // empty when it could not be made
};

class CgiNas {
public:
    CgiNas() {
        if (geteuid() != 0) {
            reason_ = "needs root: the CGI program acts as throwaway NAS users";
            return;
        }
        setenv("VOSTREL_NAS_ROOT", root_.path().c_str(), 1);
        chmod(root_.path().c_str(), 0755);  // the users reach their homes through R
        volume_ = root_.path() + "/volume1";
        mkdir(volume_.c_str(), 0755);
        mkdir((volume_ + "/homes").c_str(), 0755);
        if (Run_Argv({"bash", VOSTREL_INSTALL_SCRIPT, root_.path(), VOSTREL_STAND_IN_DAEMON}) != 0) {
            reason_ = "the install script failed";
            return;
        }
        a_.reset(new NasUser("vcga", volume_, true));
        b_.reset(new NasUser("vcgb", volume_));
        if (a_->home.empty() || b_->home.empty() || a_->extraGid == static_cast<gid_t>(-1)) {
            reason_ = "useradd is not available";
            return;
        }
        fake_.reset(new FakeGraph());
        WriteAppConfig(true);
        ready_ = true;
    }
    ~CgiNas() {
        // A daemon a test left running ends with its user.
        for (NasUser *u : {a_.get(), b_.get()}) {
            if (u && u->made) KillDaemon(*u);
        }
        unsetenv("VOSTREL_NAS_ROOT");
    }

    bool Ready() const { return ready_; }
    const std::string &SkipReason() const { return reason_; }
    const std::string &Root() const { return root_.path(); }
    const std::string &Volume() const { return volume_; }
    NasUser &A() { return *a_; }
    NasUser &B() { return *b_; }
    FakeGraph &Fake() { return *fake_; }
    std::string Etc(const std::string &name) const {
        return root_.path() + "/usr/local/Pelorum/vostrelOnedrive/etc/" + name;
    }
    std::string RedirectUri() const { return redirect_; }

    // The deployment settings, pointing at the fake; without the client id
    // when withClientId is false.
    void WriteAppConfig(bool withClientId, const std::string &redirect = "http://127.0.0.1:9/redirect") {
        redirect_ = redirect;
        Json conf;
        conf.AddObject("graph_origin", Json(fake_->Origin()));
        conf.AddObject("identity_origin", Json(fake_->Origin()));
        conf.AddObject("redirect_uri", Json(redirect));
        if (withClientId) conf.AddObject("client_id", Json("11111111-2222-3333-4444-555555555555"));
        conf.AddObject("client_secret", Json("FakeClientSecret1234567"));
        conf.AddObject("link", Json("https://onedrive.example/"));
        WriteFileBytes(Etc("app.json"), conf.ToJsonString());
    }

    // A web session of the user; auth type 0 is a local account.
    std::string Session(const NasUser &u, int authType = 0, int64_t ttl = 3600) {
        return Nas_Web_Session_Create(u.name.c_str(), authType, ttl);
    }

    // Tokens the fake accepts, stored as the user's token file (0600, the
    // hidden folder 0700, both the user's).
    void SignIn(const NasUser &u) {
        FakeTokens t = fake_->IssueTokens();
        mkdir(u.Hidden().c_str(), 0700);
        if (chown(u.Hidden().c_str(), u.uid, u.gid) != 0) return;
        Json doc;
        doc.AddObject("access_token", Json(t.access_token));
        doc.AddObject("refresh_token", Json(t.refresh_token));
        doc.AddObject("expires_at", Json(static_cast<int64_t>(time(nullptr)) + t.expires_in));
        std::string path = u.Hidden() + "/auth.json";
        WriteFileBytes(path, doc.ToJsonString());
        chmod(path.c_str(), 0600);
        if (chown(path.c_str(), u.uid, u.gid) != 0) return;
    }

    // What the user's stand-in daemon answers to command from now on
    // (the file "answer_<command>" in the hidden folder, readable by it).
    void DaemonAnswers(const NasUser &u, const std::string &command, const std::string &text) {
        std::string path = u.Hidden() + "/answer_" + command;
        WriteFileBytes(path, text);
        chmod(path.c_str(), 0644);
    }
    // Whether the user's daemon serves its status socket, waiting up to 10 s.
    static bool DaemonServes(const NasUser &u) {
        for (int i = 0; i < 100; ++i) {
            if (DaemonRuns(u) && access((u.Hidden() + "/local_socket").c_str(), F_OK) == 0) return true;
            usleep(100000);
        }
        return false;
    }

    // Runs the CGI program: GET with the query, or POST with a form body.
    CgiRun Run(const std::string &query, const std::string &form = std::string(),
               bool closeStdout = false) const {
        std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "VOSTREL_NAS_ROOT=" + root_.path(), "QUERY_STRING=" + query,
                                        "REMOTE_ADDR=127.0.0.1", "GATEWAY_INTERFACE=CGI/1.1"};
        if (form.empty()) {
            env.push_back("REQUEST_METHOD=GET");
        } else {
            env.push_back("REQUEST_METHOD=POST");
            env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
            env.push_back("CONTENT_LENGTH=" + std::to_string(form.size()));
        }
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string program = VOSTREL_CGI_PROGRAM;
        char *argv[] = {&program[0], nullptr};
        int in[2], out[2];
        CgiRun run;
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return run;
        if (closeStdout) close(out[0]);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            chdir(root_.path().c_str());
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (!form.empty() && write(in[1], form.data(), form.size()) < 0) run.output = "write failed";
        close(in[1]);
        if (!closeStdout) {
            char buf[65536];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
            close(out[0]);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) run.exit = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
        return run;
    }

    // The query of an action in a user's session.
    static std::string Query(const std::string &sid, const std::string &act,
                             const std::string &more = std::string()) {
        return "sid=" + sid + "&act=" + act + (more.empty() ? "" : "&" + more);
    }

    // The names in userlist.json.
    std::vector<std::string> EnabledUsers() const {
        std::vector<std::string> names;
        try {
            Json list = Json::ParseFromFile(Etc("userlist.json")).Get("user");
            for (int i = 0; i < list.GetArraySize(); ++i) names.push_back(list[i].ToString());
        } catch (const std::exception &) {
        }
        return names;
    }

    // The pid of the user's daemon from its pid file when that process runs
    // as the user; 0 otherwise.
    static pid_t DaemonPid(const NasUser &u) {
        std::string text;
        try {
            text = ReadFileBytes(u.Hidden() + "/pid");
        } catch (const std::exception &) {
            return 0;
        }
        long pid = strtol(text.c_str(), nullptr, 10);
        struct stat st;
        if (pid <= 1 || stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != u.uid) return 0;
        return static_cast<pid_t>(pid);
    }
    // Whether the user's daemon runs, waiting up to 10 s for it to reach
    // the wanted state (a start returns before the program has been run).
    static bool DaemonRuns(const NasUser &u, bool want = true) {
        for (int i = 0; i < 100; ++i) {
            bool runs = DaemonPid(u) > 0 && ExeIsDaemon(DaemonPid(u));
            if (runs == want) return runs;
            usleep(100000);
        }
        return !want;
    }
    static bool ExeIsDaemon(pid_t pid) {
        char exe[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) return false;
        exe[n] = '\0';
        return strstr(exe, "stand_in_daemon") != nullptr || strstr(exe, "vostrel_onedrived") != nullptr;
    }
    static void KillDaemon(const NasUser &u) {
        pid_t pid = DaemonPid(u);
        if (pid > 0) kill(pid, SIGKILL);
    }

private:
    TempDir root_;
    std::string volume_, reason_, redirect_;
    bool ready_ = false;
    std::unique_ptr<NasUser> a_, b_;
    std::unique_ptr<FakeGraph> fake_;
};
