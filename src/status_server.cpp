// status_server: the status socket and the sync module's status replies.
#include "status_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "sync_module.h"
#include "tools.h"

// ---- StatusServer ------------------------------------------------------------

StatusServer::StatusServer(std::string path, Responder fn)
    : strPath(std::move(path)), responder(std::move(fn)), uidSelf(geteuid()) {}

// Handler threads are detached and use this object, so it must not go away before the last has
// dropped its count. After Serve the descriptor is already -1 and is not closed twice.
StatusServer::~StatusServer() {
    if (iListenFD >= 0) close(iListenFD);
    WaitConnections();
}

void StatusServer::Open() {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    // A path of exactly sizeof sun_path is refused too, which leaves room for the terminating
    // zero.
    if (strPath.empty() || strPath.size() >= sizeof addr.sun_path)
        ThrowSystem(ENAMETOOLONG, "Socket path too long " + strPath);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, strPath.c_str(), strPath.size());
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(strPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowSystem(errno);
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + strPath.size());
    // The mode is set between bind and listen: until listen succeeds clients are refused, so none
    // connects under the wider mode.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) != 0 || chmod(strPath.c_str(), 0600) != 0 ||
        listen(fd, kBacklog) != 0) {
        int err = errno;
        close(fd);
        ThrowSystem(err);
    }
    iListenFD = fd;
}

void StatusServer::Serve(const std::atomic<bool> &running) {
    // Runs on return and on exception alike. The listener goes first, then the running handlers
    // are waited for.
    struct Closer {
        StatusServer *server;
        ~Closer() {
            if (server->iListenFD >= 0) close(server->iListenFD);
            server->iListenFD = -1;
            server->WaitConnections();
        }
    } closer{this};
    while (running) {
        if (!IS_FD_Readable(iListenFD, 100)) continue;
        if (!running) break;
        int fd = accept4(iListenFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            ThrowSystem(errno);
        }
        {
            // Counted before the thread starts, so WaitConnections cannot see zero while a handler
            // is about to run.
            std::lock_guard<std::mutex> lock(mutex);
            ++iConnections;
        }
        try {
            std::thread(&StatusServer::Handle, this, fd).detach();
        } catch (...) {
            // No handler will run for this descriptor, so it is closed and the count taken back
            // here; otherwise the wait in Closer would never end. The lock is released on leaving
            // this block, before Closer takes it.
            close(fd);
            std::lock_guard<std::mutex> lock(mutex);
            --iConnections;
            cvDone.notify_all();
            throw;
        }
    }
}

int StatusServer::Connections() {
    std::lock_guard<std::mutex> lock(mutex);
    return iConnections;
}

void StatusServer::WaitConnections() {
    std::unique_lock<std::mutex> lock(mutex);
    cvDone.wait(lock, [this] { return iConnections == 0; });
}

// A failed credential lookup counts as a refusal.
bool StatusServer::PeerAllowed(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == uidSelf;
}

void StatusServer::Handle(int fd) {
    try {
        ScopedFd holder(fd);
        struct timeval tv;
        tv.tv_sec = kTimeoutSeconds;
        tv.tv_usec = 0;
        // Without time limits a silent client would hold its thread, and with it WaitConnections,
        // forever.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (!PeerAllowed(fd)) ThrowRuntime("Status request from a foreign user refused.");
        char buf[kRequestSize];
        memset(buf, 0, sizeof buf);
        ssize_t n;
        do {
            // One byte stays zero, so the responder gets a terminated string. The request is
            // whatever this single read returns.
            n = read(fd, buf, kRequestSize - 1);
        } while (n < 0 && errno == EINTR);
        if (n < 1) {
            int err = n == 0 ? 0 : errno;
            // A client that closes without sending gives n == 0 and sets no errno, so EPIPE stands
            // in.
            ThrowSystem(err == 0 ? EPIPE : err, std::string("read command failed (") + strerror(err) + ")");
        }
        std::string reply = responder(buf);
        reply.push_back('\0');
        size_t done = 0;
        while (done < reply.size()) {
            // A vanished client yields EPIPE here instead of a SIGPIPE that could end the process;
            // a partial send continues from done.
            ssize_t w = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                ThrowSystem(errno);
            }
            done += static_cast<size_t>(w);
        }
    } catch (const std::exception &e) {
        Log_Print("Status runtime_error %s\n", e.what());
    }
    // Notifying under the lock keeps a waiter from seeing zero and destroying the server before
    // notify_all has run.
    std::lock_guard<std::mutex> lock(mutex);
    --iConnections;
    cvDone.notify_all();
}

// ---- The sync module's replies -------------------------------------------------

void SyncModule::Status_Repeater() {
    Log_Print("LocalSocket %s\n", strSocketPath.c_str());
    StatusServer server(strSocketPath, [this](const char *request) { return Status_Reply(request); });
    server.Open();
    Log_Print("LocalSocket bind over\n");
    server.Serve(bRunning);
}

std::string SyncModule::Status_Reply(const char *request) {
    // The 11 bytes are ten characters plus the terminator, so only the exact word matches:
    // "get_status2" or a trailing newline falls through.
    if (memcmp(request, "get_status", 11) == 0) {
        Json reply;
        reply.AddObject("status", GetStatusJson());
        reply.AddObject("has_error", Json(errorManager.HasError()));
        return reply.ToJsonString();
    }
    if (memcmp(request, "get_error", 10) == 0) {
        Json reply;
        reply.AddObject("error_status", errorManager.GetJsonList());
        return reply.ToJsonString();
    }
    return "Not such action.";
}

namespace {

Json StatusEntry(const char *type) {
    Json entry;
    entry.AddObject("type", Json(type));
    entry.AddObject("info", Json(""));
    return entry;
}

}  // namespace

Json SyncModule::GetStatusJson() {
    const size_t kMaxEntries = 7;
    Json list(Json::Type_Array);
    if (bNoFolder) return list.ArrayAdd(StatusEntry("NoFolder"));
    bool localIndexing = mTableIsIndexing[FileTableType::Local];
    bool remoteIndexing = mTableIsIndexing[FileTableType::Remote];
    // Init is reported only while neither side has been indexed or is being indexed.
    if (!mTableIndexed[FileTableType::Local] && !mTableIndexed[FileTableType::Remote] && !localIndexing &&
        !remoteIndexing)
        return list.ArrayAdd(StatusEntry("Init"));
    if (localIndexing) list.ArrayAdd(StatusEntry("LocalIndex"));
    if (remoteIndexing) list.ArrayAdd(StatusEntry("RemoteIndex"));
    Json tasks = taskManager.GetJsonStatus();
    for (int i = 0; i < tasks.GetArraySize(); ++i) {
        // The cap counts the index entries too: with both sides indexing, at most five tasks fit.
        if (static_cast<size_t>(list.GetArraySize()) >= kMaxEntries) break;
        list.ArrayAdd(tasks.GetArrayIndex(i));
    }
    // Reached empty only when nothing is indexing and no task is listed.
    if (list.GetArraySize() == 0) list.ArrayAdd(StatusEntry(bSyncing ? "Check" : "Idle"));
    return list;
}
