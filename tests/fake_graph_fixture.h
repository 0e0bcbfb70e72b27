// FakeGraph: runs the fake Microsoft Graph and sign-in service
// (tests/fakes/fake_graph.py) as a child process for one test.
//
// Use:
//   FakeGraph fake;                          // or FakeGraph fake({"--drive-type", "business"});
//   fake.Origin();                           // "http://127.0.0.1:PORT": Graph and identity origin
//   FakeTokens t = fake.IssueTokens();       // a bearer token the fake accepts
//   Json item = fake.SeedFile("/docs/a.txt", "hello");   // item["id"], item["quickXorHash"]
//   fake.InjectFault(R"({"route": "download", "close_after_bytes": 1000})");
//   Json log = fake.RequestLog();            // log["requests"][i]["method"/"path"/"status"]
// Graph lives under Origin() + "/v1.0/me", the token endpoint at
// Origin() + "/common/oauth2/v2.0/token". The fake's own options (drive type,
// page-size cap, token lifetime, client id and secret, ...) are its
// command-line switches (python3 fake_graph.py --help) or, mid-run,
// SetSettings(). Control paths and fault fields are listed at the top of
// fake_graph.py.
//
// Contract: the constructor returns once the fake listens, or throws. The
// destructor stops the child (SIGTERM, then SIGKILL after 10 s) and reaps
// it; the child also dies with the thread that started it, so a crashed test
// leaves nothing behind. Build it on the test's own thread. Each instance
// has its own port and temporary folder, so tests may run in parallel.
// Control calls use libcurl and throw (ThrowRuntime) when the fake answers
// anything but 200.
//
// FakeProcess is the part every scripted test server shares: it runs one
// Python script of tests/fakes/ with its arguments, waits for the origin the
// script prints as its first line, sends it requests and stops it, as above.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json_object.h"
#include "tools.h"

struct FakeReply {
    long status = 0;
    std::string body;
};

struct FakeTokens {
    std::string access_token;
    std::string refresh_token;
    int64_t expires_in = 0;
};

class FakeProcess {
public:
    // script: a file name in tests/fakes/.
    FakeProcess(const std::string &script, const std::vector<std::string> &args) { Start(script, args); }
    ~FakeProcess() { Stop(); }
    FakeProcess(const FakeProcess &) = delete;
    FakeProcess &operator=(const FakeProcess &) = delete;

    const std::string &Origin() const { return origin_; }
    pid_t Pid() const { return pid_; }

    // One HTTP request to the fake; target is an absolute address or a path.
    // headers are whole lines ("Authorization: Bearer ..."). A body is sent
    // whenever the method is not GET, HEAD or DELETE, or when it is not empty.
    FakeReply Request(const std::string &method, const std::string &target,
                      const std::string &body = std::string(),
                      const std::vector<std::string> &headers = {}) const {
        std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) ThrowRuntime("FakeProcess: curl_easy_init failed");
        std::string url = target.compare(0, 4, "http") == 0 ? target : origin_ + target;
        FakeReply reply;
        curl_slist *list = nullptr;
        for (const std::string &h : headers) list = curl_slist_append(list, h.c_str());
        std::unique_ptr<curl_slist, void (*)(curl_slist *)> holder(list, curl_slist_free_all);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
        bool sendBody = !body.empty() || (method != "GET" && method != "HEAD" && method != "DELETE");
        if (sendBody) {
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
        }
        if (list) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &FakeProcess::Collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
        CURLcode rc = curl_easy_perform(curl.get());
        if (rc != CURLE_OK) ThrowRuntime(std::string("FakeProcess: ") + curl_easy_strerror(rc) + " on " + method);
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }

private:
    static size_t Collect(char *data, size_t size, size_t count, void *target) {
        static_cast<std::string *>(target)->append(data, size * count);
        return count;
    }

    // The real clock: a test's own clock source must not stall the fixture.
    static int64_t RealMs() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }

    static std::string FindPython() {
        const char *env = getenv("VOSTREL_PYTHON");
        if (env && *env) return env;
        const char *path = getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        size_t pos = 0;
        while (pos <= dirs.size()) {
            size_t end = dirs.find(':', pos);
            if (end == std::string::npos) end = dirs.size();
            std::string dir = dirs.substr(pos, end - pos);
            std::string candidate = (dir.empty() ? "." : dir) + "/python3";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            pos = end + 1;
        }
        ThrowRuntime("FakeProcess: python3 not found on PATH");
    }

    void Start(const std::string &script, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {FindPython(), std::string(VOSTREL_FAKES_DIR) + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (std::string &a : argv) cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) ThrowSystem(errno, "FakeProcess: pipe");
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            int err = errno;
            close(fds[0]);
            close(fds[1]);
            ThrowSystem(err, "FakeProcess: fork");
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(fds[1]);
        pid_ = pid;
        out_ = fds[0];
        std::string line;
        if (!ReadLine(&line, 30000) || line.compare(0, 17, "http://127.0.0.1:") != 0) {
            Stop();
            ThrowRuntime("FakeProcess: " + script + " did not start (got \"" + line + "\")");
        }
        origin_ = line;
    }

    bool ReadLine(std::string *line, int timeoutMs) {
        int64_t deadline = RealMs() + timeoutMs;
        while (true) {
            int64_t left = deadline - RealMs();
            if (left <= 0) return false;
            pollfd p = {out_, POLLIN, 0};
            int n = poll(&p, 1, (int)left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            char c;
            ssize_t got = read(out_, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            if (c == '\n') return true;
            *line += c;
        }
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            int64_t deadline = RealMs() + 10000;
            while (true) {
                pid_t r = waitpid(pid_, &status, WNOHANG);
                if (r == pid_ || (r < 0 && errno != EINTR)) break;
                if (r == 0 && RealMs() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                usleep(10000);
            }
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string origin_;
};

class FakeGraph : public FakeProcess {
public:
    explicit FakeGraph(const std::vector<std::string> &args = {}) : FakeProcess("fake_graph.py", args) {}

    // The Graph address of the signed-in user, as the cloud drive builds on it.
    std::string GraphBase() const { return Origin() + "/v1.0/me"; }
    std::string TokenUrl() const { return Origin() + "/common/oauth2/v2.0/token"; }

    // A control call; path is relative to /_control/ ("tree", "log?since=3").
    FakeReply Control(const std::string &method, const std::string &path,
                      const std::string &jsonBody = std::string()) const {
        std::string body = jsonBody;
        if (body.empty() && method == "POST") body = "{}";
        return Request(method, "/_control/" + path, body, {"Content-Type: application/json"});
    }

    // A control call that must succeed, its reply parsed.
    Json ControlJson(const std::string &method, const std::string &path,
                     const std::string &jsonBody = std::string()) const {
        FakeReply r = Control(method, path, jsonBody);
        if (r.status != 200) {
            ThrowRuntime("FakeGraph: control " + method + " " + path + " answered " +
                         std::to_string(r.status) + ": " + r.body);
        }
        return Json::ParseString(r.body);
    }

    // Fresh drive, tokens, logs and faults; settingsJson overrides settings.
    void Reset(const std::string &settingsJson = "{}") { ControlJson("POST", "reset", settingsJson); }
    // Changes settings mid-run, e.g. R"({"page_size_cap": 5, "omit_sha1": true})".
    void SetSettings(const std::string &settingsJson) { ControlJson("POST", "settings", settingsJson); }

    // Creates or replaces a file at a drive path ("/a/b.txt"), folders on the
    // way included; times in epoch seconds, -1 for the server's clock. The
    // reply is the item's record: "id", "path", "size", "sha1Hash",
    // "quickXorHash", "eTag", "versions", and "graph" (the item as Graph shows it).
    Json SeedFile(const std::string &path, const std::string &content, int64_t modified = -1,
                  int64_t created = -1) const {
        Json body;
        body.AddObject("path", Json(path));
        body.AddObject("content_b64",
                       Json(Base64Encode(reinterpret_cast<const unsigned char *>(content.data()),
                                         content.size())));
        AddTimes(body, modified, created);
        return ControlJson("POST", "seed", body.ToJsonString());
    }
    // The same with the content of a local file, streamed by the fake.
    Json SeedFileFrom(const std::string &path, const std::string &localPath, int64_t modified = -1,
                      int64_t created = -1) const {
        Json body;
        body.AddObject("path", Json(path));
        body.AddObject("source_path", Json(localPath));
        AddTimes(body, modified, created);
        return ControlJson("POST", "seed", body.ToJsonString());
    }
    Json SeedFolder(const std::string &path) const {
        Json body;
        body.AddObject("path", Json(path));
        body.AddObject("folder", Json(true));
        return ControlJson("POST", "seed", body.ToJsonString());
    }
    // A change made by another device: {"id"|"path", "content"|"content_b64"?,
    // "name"?, "parent_id"|"parent_path"?, "created"?, "modified"?}.
    Json Modify(const std::string &changeJson) const { return ControlJson("POST", "modify", changeJson); }
    void Delete(const std::string &path) const {
        Json body;
        body.AddObject("path", Json(path));
        ControlJson("POST", "delete", body.ToJsonString());
    }

    // Every item: {"root_id", "items": [record...]}, records with "content_b64"
    // for files up to 1 MiB.
    Json Tree() const { return ControlJson("GET", "tree"); }
    Json Item(const std::string &path) const { return ControlJson("GET", "item?path=" + Escape(path)); }
    std::string Content(const std::string &path) const {
        FakeReply r = Control("GET", "content?path=" + Escape(path));
        if (r.status != 200) ThrowRuntime("FakeGraph: no content for " + path);
        return r.body;
    }

    // {"requests": [{"seq", "method", "path", "query", "route", "headers",
    // "auth", "status", "form"?}], "last"}; secrets are redacted.
    Json RequestLog(int64_t since = 0) const {
        return ControlJson("GET", "log?since=" + std::to_string((long long)since));
    }
    void ClearRequestLog() const { ControlJson("DELETE", "log"); }
    // Authorization headers sent to download or upload-session addresses.
    Json Violations() const { return ControlJson("GET", "violations"); }

    // Registers an authorization code (a made-up one when code is empty).
    std::string RegisterAuthCode(const std::string &code = std::string(),
                                 const std::string &redirectUri = std::string()) const {
        Json body;
        if (!code.empty()) body.AddObject("code", Json(code));
        if (!redirectUri.empty()) body.AddObject("redirect_uri", Json(redirectUri));
        return ControlJson("POST", "auth/code", body.ToJsonString()).Get("code").ToString();
    }
    // A token pair as a sign-in would give; expiresIn -1 for the default lifetime.
    FakeTokens IssueTokens(int64_t expiresIn = -1) const {
        Json body;
        if (expiresIn >= 0) body.AddObject("expires_in", Json(expiresIn));
        Json r = ControlJson("POST", "tokens/issue", body.ToJsonString());
        FakeTokens t;
        t.access_token = r.Get("access_token").ToString();
        t.refresh_token = r.Get("refresh_token").ToString();
        t.expires_in = r.Get("expires_in").ToInt64();
        return t;
    }
    void ExpireTokens(bool access = true, bool refresh = false) const {
        Json body;
        body.AddObject("access", Json(access));
        body.AddObject("refresh", Json(refresh));
        ControlJson("POST", "tokens/expire", body.ToJsonString());
    }
    void ExpireDeltaTokens() const { ControlJson("POST", "delta/expire"); }
    void ExpireUploadSessions() const { ControlJson("POST", "upload-sessions/expire"); }

    // A fault for the next matching requests, e.g.
    // R"({"method": "PUT", "route": "upload", "count": 2, "status": 500})".
    int64_t InjectFault(const std::string &faultJson) const {
        return ControlJson("POST", "faults", faultJson).Get("id").ToInt64();
    }
    void ClearFaults() const { ControlJson("DELETE", "faults"); }

    // Percent-encodes a query value.
    static std::string Escape(const std::string &text) {
        std::string out;
        static const char hex[] = "0123456789ABCDEF";
        for (unsigned char c : text) {
            if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
                out += (char)c;
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

private:
    static void AddTimes(Json &body, int64_t modified, int64_t created) {
        if (modified >= 0) body.AddObject("modified", Json(modified));
        if (created >= 0) body.AddObject("created", Json(created));
    }
};
