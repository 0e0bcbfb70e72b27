/*
 * Acts as a client of the engine's status socket and checks replies, limits and access. Some tests
 * start a whole sync engine and ask it through its socket or call its status function directly;
 * others run a bare StatusServer with a fixed answer on a thread of their own. A request is
 * written once and the reply is read until the server closes the connection, so an empty reply
 * means that the server hung up without answering. A test that serves on its own thread must clear
 * the running flag before it joins the thread.
 */
#include "status_server.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <condition_variable>

#include "cloud_settings_guard.h"
#include "sync_fixture.h"
#include "vostrel_onedrive.h"

namespace {

// Returns a connected descriptor that the caller closes, or -1. The path must be shorter than
// sun_path, since it is copied without a check; the zeroed struct supplies its terminator.
int Connect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes, reads until the server closes.
std::string Ask(const std::string &path, const std::string &request) {
    int fd = Connect(path);
    // This text keeps a failed connection apart from a connection that was closed without a reply.
    if (fd < 0) return "<no connection>";
    (void)!write(fd, request.data(), request.size());
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
}

// Builds a complete engine over a temporary configuration folder. The business flag is set before
// the module is created, and the destructor drops the module first, while the folder and the other
// members still exist.
struct Engine {
    Engine() {
        OneDrive::bIsBusiness = true;
        std::unique_ptr<TestEnvironment> env(
            new TestEnvironment(home.conf, nullptr, std::unique_ptr<FileSystem>(new FakeSide())));
        module.reset(new SyncModule(std::move(env)));
        socketPath = home.conf + "/" + Local_Socket_Name;
    }
    ~Engine() { module.reset(); }
    CloudSettingsGuard guard;
    FastClock clock;
    EngineHome home;
    std::unique_ptr<SyncModule> module;
    std::string socketPath;
};

}  // namespace

TEST(StatusServer, RequestVariants) {
    Engine e;
    ASSERT_TRUE(WaitFor([&] { return e.module->mTableIndexed[FileTableType::Local].load(); }));
    struct stat st;
    ASSERT_EQ(stat(e.socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    struct Case {
        std::string request;
        std::string starts;
    };
    // The explicit lengths put a zero byte into the request: 11 bytes are the 10 letters of
    // "get_status" and its terminator, 15 bytes add "junk" behind it. A request ends at the first
    // zero byte or at the end of the data, and must then match as a whole, so "get_statusX" is
    // refused.
    std::vector<Case> cases = {
        {std::string("get_status", 11), "{ \"status\": ["},
        {"get_status", "{ \"status\": ["},
        {std::string("get_status\0junk", 15), "{ \"status\": ["},
        {"get_statusX", "Not such action."},
        {std::string("get_error", 10), "{ \"error_status\": ["},
        {"get_error", "{ \"error_status\": ["},
        {"reboot", "Not such action."},
    };
    for (const Case &c : cases) {
        std::string reply = Ask(e.socketPath, c.request);
        ASSERT_FALSE(reply.empty()) << c.request;
        // The terminating zero byte is part of the reply on the wire.
        EXPECT_EQ(reply.back(), '\0') << c.request;
        EXPECT_EQ(reply.compare(0, c.starts.size(), c.starts), 0) << c.request << " -> " << reply;
    }
    Json status = Json::ParseString(Ask(e.socketPath, "get_status").c_str());
    EXPECT_FALSE(status.Get("has_error").ToBoolean());
}

TEST(StatusServer, ListHoldsAtMostSevenEntries) {
    Engine e;
    SyncModule &m = *e.module;
    ASSERT_TRUE(WaitFor([&] { return m.mTableIndexed[FileTableType::Local].load(); }));
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> running{0};
    for (int i = 0; i < 6; ++i) {
        std::string id = "/t" + std::to_string(i);
        // The index is captured by value because the body runs later on another thread. The other
        // variables are captured by reference, so the test has to wait for the tasks before it
        // returns. Size and message are set before the counter goes up, so six counted tasks are
        // six complete entries.
        m.taskManager.AddTask(Task::Body([&, i](Task *t) {
                                  t->GetFileMedia()->SetSize(100);
                                  t->SetMsg("/t" + std::to_string(i));
                                  ++running;
                                  std::unique_lock<std::mutex> lock(mu);
                                  cv.wait(lock, [&] { return open; });
                              }),
                              Task::Upload, id);
    }
    ASSERT_TRUE(WaitFor([&] { return running == 6; }));
    // Two index entries and six running tasks would make eight. With the limit of seven the last
    // task drops out, so index 6 holds "/t4" and "/t5" is missing.
    m.mTableIsIndexing[FileTableType::Local] = true;
    m.mTableIsIndexing[FileTableType::Remote] = true;
    Json list = m.GetStatusJson();
    ASSERT_EQ(list.GetArraySize(), 7);
    EXPECT_EQ(list.GetArrayIndex(0).Get("type").ToString(), "LocalIndex");
    EXPECT_EQ(list.GetArrayIndex(1).Get("type").ToString(), "RemoteIndex");
    EXPECT_EQ(list.GetArrayIndex(2).Get("info").ToString(), "/t0");
    EXPECT_EQ(list.GetArrayIndex(6).Get("info").ToString(), "/t4");
    EXPECT_EQ(list.GetArrayIndex(6).Get("type").ToString(), "Upload");
    {
        std::lock_guard<std::mutex> lock(mu);
        // The flag changes under the mutex, so a task between its check and its wait cannot miss
        // the wake-up.
        open = true;
        cv.notify_all();
    }
    m.taskManager.Wait();
    m.mTableIsIndexing[FileTableType::Local] = false;
    m.mTableIsIndexing[FileTableType::Remote] = false;
    m.bSyncing = true;
    EXPECT_EQ(m.GetStatusJson().GetArrayIndex(0).Get("type").ToString(), "Check");
    m.bSyncing = false;
    EXPECT_EQ(m.GetStatusJson().GetArrayIndex(0).Get("type").ToString(), "Idle");
    // A missing folder outranks the other states and leaves a single entry.
    m.bNoFolder = true;
    Json nf = m.GetStatusJson();
    ASSERT_EQ(nf.GetArraySize(), 1);
    EXPECT_EQ(nf.GetArrayIndex(0).Get("type").ToString(), "NoFolder");
}

TEST(StatusServer, HundredOfOneHundredFiftyFailuresListed) {
    Engine e;
    for (int i = 0; i < 150; ++i)
        for (int k = 0; k < 3; ++k)
            e.module->errorManager.Add("Upload", "id", "/f" + std::to_string(1000 + i), "failed", 5);
    Json status = Json::ParseString(Ask(e.socketPath, "get_status").c_str());
    EXPECT_TRUE(status.Get("has_error").ToBoolean());
    Json errors = Json::ParseString(Ask(e.socketPath, "get_error").c_str());
    EXPECT_EQ(errors.Get("error_status").GetArraySize(), 100);
}

TEST(StatusServer, PathTooLongIsAnErrorNotCut) {
    // The path has 125 characters, while sun_path holds 108 bytes on Linux. The constructor
    // accepts it; the error has to come from Open.
    StatusServer server("/tmp/" + std::string(120, 'p'), [](const char *) { return std::string(); });
    try {
        server.Open();
        FAIL() << "bound a cut path";
    } catch (const std::runtime_error &err) {
        EXPECT_EQ(ErrnoOf(err), ENAMETOOLONG);
    }
}

TEST(StatusServer, ForeignUserRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    struct passwd *pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    TempDir dir;
    // Folder and socket are both opened up for other users, so a refusal can come only from the
    // server and not from file permissions.
    chmod(dir.path().c_str(), 0755);
    std::string path = dir / "s";
    StatusServer server(path, [](const char *) { return std::string("answer"); });
    server.Open();
    chmod(path.c_str(), 0666);  // let the foreign user reach it at all
    std::atomic<bool> running{true};
    std::thread serve([&] { server.Serve(running); });
    // The same request from the server's own user is answered, which shows that the refusal below
    // depends on who asks. The seventh byte is the terminator added by the server.
    EXPECT_EQ(Ask(path, "get_status"), std::string("answer", 7));
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The group must change first, because after setuid the process no longer has the right to
        // do it.
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        std::string reply = Ask(path, "get_status");
        (void)!write(pipefd[1], reply.data(), reply.size());
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read loop would never see the end of the
    // data.
    close(pipefd[1]);
    std::string reply;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(reply, "");  // closed without a reply
    running = false;
    serve.join();
}

TEST(StatusServer, SilentClientTimedOutAndServerWaitsForConnections) {
    TempDir dir;
    std::string path = dir / "s";
    StatusServer server(path, [](const char *) { return std::string("ok"); });
    server.Open();
    std::atomic<bool> running{true};
    std::thread serve([&] { server.Serve(running); });
    int fd = Connect(path);
    ASSERT_GE(fd, 0);
    // Without this wait the server might be stopped before it has accepted the connection, and the
    // time-out would not be tested.
    ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
    // Stopping waits for the silent connection, which the read time-out ends.
    running = false;
    serve.join();
    EXPECT_EQ(server.Connections(), 0);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);  // closed without a reply
    close(fd);
}
