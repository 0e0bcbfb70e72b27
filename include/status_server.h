// status_server: the daemon's status socket (a UNIX-domain stream socket).
//
// StatusServer binds its path (removing a socket file left behind; a path
// too long for sun_path is ENAMETOOLONG, never cut short), makes the socket
// file 0600 and listens. Serve() accepts connections until `running` is
// cleared (noticed within 100 ms), retrying accept on EINTR and
// ECONNABORTED, and serves each on a thread of its own: only root or the
// server's own user is answered (peer credentials); one read of at most
// 4095 bytes into a zero-filled 4096-byte buffer, the responder's reply and
// one NUL byte written, then the connection closes. Reads and writes time
// out after 5 seconds. Serve() returns only once every connection thread
// has ended, so nothing a handler uses is released under it. Set-up and
// accept failures are system errors carrying errno.
//
// The replies themselves (the status list, the error list) are the sync
// module's: SyncModule::Status_Repeater, Status_Reply, GetStatusJson in
// status_server.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

class StatusServer {
public:
    // Turns one request (NUL-terminated) into the reply text.
    typedef std::function<std::string(const char *request)> Responder;

    StatusServer(std::string path, Responder responder);
    // Closes the listening socket and waits for the connection threads.
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    // Unlinks, binds (0600) and listens; throws a system error.
    void Open();
    // Accept loop until `running` is cleared; waits for the connections.
    void Serve(const std::atomic<bool> &running);
    // Connection threads still running.
    int Connections();

    static constexpr int kTimeoutSeconds = 5;
    static constexpr int kRequestSize = 4096;
    static constexpr int kBacklog = 5;

private:
    void Handle(int fd);
    void WaitConnections();
    bool PeerAllowed(int fd);

    std::string strPath;
    Responder responder;
    int iListenFD = -1;
    uid_t uidSelf;
    std::mutex mutex;
    std::condition_variable cvDone;
    int iConnections = 0;
};
