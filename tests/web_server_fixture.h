// WebServer: a real web server (Debian's lighttpd with mod_cgi) on
// 127.0.0.1 that runs the CGI program as the NAS web desktop does, for one
// test.
//
// Use:
//   WebServer web(nasRoot, dir);          // dir: the test's own folder
//   web.Origin();                         // "http://127.0.0.1:PORT"
//   web.Get("/cgi-bin/vostrel_onedrive_cgi?act=status&sid=...");
//   web.Post("/cgi-bin/vostrel_onedrive_cgi", "act=set_conf&sid=...&conf=...");
// Served: /cgi-bin/vostrel_onedrive_cgi (the program under test, run as the
// server's user, root here, with VOSTREL_NAS_ROOT set to nasRoot),
// /signin/redirect.py (the stand-in for the maker's sign-in redirect page)
// and the pages of tests/web/ under /test/.
//
// Contract: the constructor returns once the server answers, or throws. The
// destructor stops it (SIGTERM, then SIGKILL) and reaps it; the child also
// dies with the thread that started it. The server's error log (the CGI
// program's standard error among it) is dir/lighttpd/error.log.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tools.h"

// Starts a lighttpd process on a free loopback port and sends it HTTP requests through libcurl.
// The constructor picks a port, writes a configuration and a small document root under the test's
// folder, forks the server and polls until a connection succeeds. From then on the process id and
// port stay fixed until the destructor stops the process. Requests build their URL from that port
// and hand back status, headers and body together. A transport failure throws, while an HTTP error
// such as 404 is an ordinary reply whose status the test must check.
struct WebReply {
    long status = 0;
    std::string headers;
    std::string body;
};

class WebServer {
public:
    static const char *Program() { return "/usr/sbin/lighttpd"; }
    static bool Available() { return access(Program(), X_OK) == 0; }

    WebServer(const std::string &nasRoot, const std::string &dir) : dir_(dir + "/lighttpd") {
        // An existing folder is accepted, so a second server can be started later in the same test
        // folder.
        if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) ThrowSystem(errno, "WebServer: mkdir");
        // pid_ stays -1 until TryStart has seen the server answer, so it doubles as the success
        // mark. Each attempt asks for a new port, which gets past one that was taken between
        // choosing it and the server binding it.
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) TryStart(nasRoot);
        if (pid_ < 0) ThrowRuntime("WebServer: lighttpd did not start; see " + dir_ + "/error.log");
    }
    ~WebServer() { Stop(); }
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string CgiPath() const { return "/cgi-bin/vostrel_onedrive_cgi"; }
    std::string RedirectUrl() const { return Origin() + "/signin/redirect.py"; }
    std::string ErrorLog() const { return dir_ + "/error.log"; }

    WebReply Get(const std::string &target) const { return Request(target, nullptr); }
    WebReply Post(const std::string &target, const std::string &form) const {
        return Request(target, &form);
    }

private:
    // Serves as both the body and the header callback; the target pointer decides which string
    // grows. libcurl may deliver the data in several pieces, hence append. It passes a size of 1,
    // so returning count reports every byte as consumed; a different number would abort the
    // transfer.
    static size_t Collect(char *data, size_t size, size_t count, void *target) {
        static_cast<std::string *>(target)->append(data, size * count);
        return count;
    }

    WebReply Request(const std::string &target, const std::string *form) const {
        std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) ThrowRuntime("WebServer: curl_easy_init failed");
        std::string url = Origin() + target;
        WebReply reply;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its timeouts, which could disturb other threads of
        // the test process.
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
        // Bypasses any proxy set in the environment, so that requests go straight to the loopback
        // server.
        curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
        if (form) {
            // Setting this option also turns the request into a POST. libcurl keeps only the
            // pointer, so the form must live until the transfer ends; the caller's reference
            // ensures that. The explicit size lets the form contain zero bytes.
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->data());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)form->size());
        }
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &WebServer::Collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &WebServer::Collect);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);
        CURLcode rc = curl_easy_perform(curl.get());
        if (rc != CURLE_OK) ThrowRuntime(std::string("WebServer: ") + curl_easy_strerror(rc));
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }

    // Binds to port 0, which makes the kernel choose an unused port, then reads the choice back
    // with getsockname. The socket is closed before returning so that the server can bind the port
    // itself; nothing reserves it in between.
    static int FreePort() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) ThrowSystem(errno, "WebServer: socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            // Saved first because close may overwrite errno.
            int err = errno;
            close(fd);
            ThrowSystem(err, "WebServer: bind");
        }
        close(fd);
        return ntohs(addr.sin_port);
    }

    // Tests only that a TCP connection is accepted; no HTTP request is sent, so polling runs no
    // CGI program.
    static bool Answers(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    // Runs again on every start attempt, so it must cope with its own earlier output: folders may
    // already exist, links are replaced and the configuration is rewritten with the new port.
    void WriteConfig(const std::string &nasRoot, int port) {
        std::string www = dir_ + "/www";
        mkdir(www.c_str(), 0755);
        mkdir((www + "/cgi-bin").c_str(), 0755);
        mkdir((www + "/signin").c_str(), 0755);
        auto link = [](const std::string &from, const std::string &to) {
            // symlink fails if the name already exists, so a link from an earlier attempt has to
            // go first.
            unlink(to.c_str());
            if (symlink(from.c_str(), to.c_str()) != 0) ThrowSystem(errno, "WebServer: symlink " + to);
        };
        link(VOSTREL_CGI_PROGRAM, www + "/cgi-bin/vostrel_onedrive_cgi");
        link(std::string(VOSTREL_SOURCE_DIR) + "/tests/web/signin_redirect.py",
             www + "/signin/redirect.py");
        link(std::string(VOSTREL_SOURCE_DIR) + "/tests/web", www + "/test");
        std::string conf =
            "server.modules = (\"mod_access\", \"mod_setenv\", \"mod_cgi\")\n"
            "server.document-root = \"" + www + "\"\n"
            "server.bind = \"127.0.0.1\"\n"
            "server.port = " + std::to_string(port) + "\n"
            "server.errorlog = \"" + dir_ + "/error.log\"\n"
            "server.follow-symlink = \"enable\"\n"
            "server.max-worker = 0\n"
            "mimetype.assign = (\".html\" => \"text/html; charset=utf-8\")\n"
            "cgi.assign = (\"/vostrel_onedrive_cgi\" => \"\", \".py\" => \"/usr/bin/python3\")\n"
            "setenv.add-environment = (\"VOSTREL_NAS_ROOT\" => \"" + nasRoot + "\")\n";
        WriteFileBytes(dir_ + "/lighttpd.conf", conf);
    }

    void TryStart(const std::string &nasRoot) {
        int port = FreePort();
        WriteConfig(nasRoot, port);
        // -D keeps lighttpd in the foreground, so the forked pid remains the server's own and can
        // be signalled and waited for. The arguments are held in local strings because execv takes
        // pointers to non-const characters.
        std::string program = Program(), flagD = "-D", flagF = "-f", conf = dir_ + "/lighttpd.conf";
        char *argv[] = {&program[0], &flagD[0], &flagF[0], &conf[0], nullptr};
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) ThrowSystem(errno, "WebServer: fork");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, no death signal would come. The changed
            // parent id reveals that case, and the child exits.
            if (getppid() != parent) _exit(127);
            execv(argv[0], argv);
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {  // up to 10 s
            if (Answers(port)) {
                pid_ = pid;
                port_ = port;
                return;
            }
            int status;
            // A child that has exited is reaped here and pid_ remains -1, so the constructor can
            // try again without waiting out the remaining rounds.
            if (waitpid(pid, &status, WNOHANG) == pid) return;  // port taken meanwhile
            usleep(20000);
        }
        // Still running but silent after 500 rounds of 20 ms: it is killed and reaped so that no
        // stray server outlives the attempt.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    void Stop() {
        // Nothing to stop if no server was started or it has already been reaped; signalling pid
        // -1 would reach every process the user may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            // An error other than EINTR, such as ECHILD, means there is no child left to wait for,
            // so it counts as stopped. Otherwise polling goes on for about 10 s (500 times 20 ms)
            // before the forced kill.
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                pid_ = -1;
                return;
            }
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};
