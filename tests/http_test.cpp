/*
 * Checks HttpClient over real loopback sockets: what it sends, what it keeps of a reply, and how
 * it ends on errors, size limits and stalls. A typical test starts a server, points a client at
 * it, calls Perform and compares the client's status, body and headers with what the server
 * recorded. TinyServer closes after one reply, KeepAliveServer keeps connections open and counts
 * them, and HostileServer follows a JSON script. The servers work on threads of their own and
 * record a request before answering it, so a test may look at the records once Perform has
 * returned.
 */
#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_settings_guard.h"
#include "hostile_server_fixture.h"
#include "temp_dir.h"
#include "tools.h"

namespace {

// One-connection-at-a-time HTTP server on loopback: records each raw request
// and answers with a fixed raw reply (or holds the connection open).
class TinyServer {
public:
    // Sets up the listening socket completely before the thread starts, since Serve uses fd_ at
    // once. A client may connect as soon as the constructor returns: the connection waits in the
    // backlog until accept takes it.
    explicit TinyServer(std::string reply, bool hang = false) : reply_(std::move(reply)), hang_(hang) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zeroed, so the port is 0 and bind picks a free one; getsockname below reads back which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        // The backlog of 8 holds the eight clients that ManyThreadsAtOnce starts together, while
        // this server takes one at a time.
        listen(fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TinyServer() {
        // Set before the socket is shut down, so that Serve, once woken from accept, finds the
        // flag and leaves. The join comes last because the thread uses the members.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Url(const std::string &path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Filled by the server thread without a lock. Read it only after the Perform that made the
    // request has returned.
    std::vector<std::string> requests;

private:
    void Serve() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            // The usual way out: the destructor shuts the listening socket down, which makes
            // accept fail.
            if (c < 0) return;
            std::string req = ReadRequest(c);
            requests.push_back(req);
            if (hang_) {
                char buf[64];
                // Waits until the client closes its end, because the destructor shuts down the
                // listening socket only and not this connection. A hanging test therefore relies
                // on its client giving up the connection before the server is destroyed.
                while (!stop_ && read(c, buf, sizeof buf) > 0) {
                }
            } else {
                (void)!write(c, reply_.data(), reply_.size());
            }
            close(c);
        }
    }
    // Reads until the head and the announced body are complete. It cannot wait for the end of the
    // stream, because the client keeps its side open while it waits for the reply.
    static std::string ReadRequest(int c) {
        std::string req;
        char buf[4096];
        size_t body_at = std::string::npos;
        size_t want = 0;
        while (true) {
            if (body_at == std::string::npos) {
                size_t end = req.find("\r\n\r\n");
                if (end != std::string::npos) {
                    body_at = end + 4;
                    size_t cl = req.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ", and stoul stops at the line end. The
                    // test against end keeps the same words inside a body from being taken for a
                    // header. Without the header want stays 0 and the request ends at the blank
                    // line.
                    if (cl != std::string::npos && cl < end) want = std::stoul(req.substr(cl + 16));
                }
            }
            // Tested before each read, so a request that has already arrived in full does not
            // block on bytes that never come.
            if (body_at != std::string::npos && req.size() >= body_at + want) return req;
            ssize_t n = read(c, buf, sizeof buf);
            // On a closed connection or an error, whatever has arrived is returned, possibly a
            // partial request.
            if (n <= 0) return req;
            req.append(buf, static_cast<size_t>(n));
        }
    }
    std::string reply_;
    bool hang_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// HTTP/1.1 server on loopback that keeps each connection for further
// requests (or, closeAfterReply, closes it after each reply without saying
// so, as a server that dropped an idle connection). Counts connections and
// records each request's body.
class KeepAliveServer {
public:
    explicit KeepAliveServer(bool closeAfterReply = false) : close_(closeAfterReply) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~KeepAliveServer() {
        stop_ = true;
        {
            // Kept connections wait for a next request that never comes.
            std::lock_guard<std::mutex> lock(m_);
            // Wakes handlers blocked in read. The descriptors are shut down but not closed, since
            // handler threads may still be using them; Serve closes them after joining.
            for (int c : open_) shutdown(c, SHUT_RDWR);
        }
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Url(const std::string &path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int Connections() const { return connections_; }
    std::vector<std::string> Bodies() {
        // Returns a copy made under the lock, as handler threads may still be adding to the
        // vector.
        std::lock_guard<std::mutex> lock(m_);
        return bodies_;
    }

private:
    void Serve() {
        std::vector<std::thread> conns;
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) break;
            // Counted before the handler starts, so a client that has its reply is already
            // included.
            ++connections_;
            {
                std::lock_guard<std::mutex> lock(m_);
                // An entry stays after its handler ends, and so does the open descriptor. Closing
                // it earlier would free the number for another socket, which the destructor would
                // then shut down by mistake.
                open_.push_back(c);
            }
            conns.emplace_back([this, c] { Handle(c); });
        }
        for (auto &t : conns) t.join();
        // No lock is needed to guard against handlers here, because all of them have been joined.
        for (int c : open_) close(c);
    }
    void Handle(int c) {
        // Lives across requests: bytes read past the end of one request are the start of the next.
        std::string buf;
        char chunk[4096];
        while (!stop_) {
            size_t end;
            // Leaves end at the blank line that closes the head. What was left in buf is searched
            // first, and read is called only if the head is incomplete.
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = read(c, chunk, sizeof chunk);
                if (n <= 0) {
                    // Either the client closed the connection or the destructor shut it down; both
                    // end the handler.
                    shutdown(c, SHUT_RDWR);
                    return;
                }
                buf.append(chunk, static_cast<size_t>(n));
            }
            size_t want = 0, cl = buf.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) want = std::stoul(buf.substr(cl + 16));
            size_t expect = buf.find("Expect: 100-continue");
            if (expect != std::string::npos && expect < end) {
                // With this header libcurl holds the body back until the interim reply comes or a
                // wait of its own runs out, so answering at once keeps uploads quick. The - 1 in
                // the write drops the terminating zero byte.
                static const char go[] = "HTTP/1.1 100 Continue\r\n\r\n";
                (void)!write(c, go, sizeof go - 1);
            }
            // The whole request is the head up to end, 4 bytes of blank line and want bytes of
            // body.
            while (buf.size() < end + 4 + want) {
                ssize_t n = read(c, chunk, sizeof chunk);
                if (n <= 0) {
                    shutdown(c, SHUT_RDWR);
                    return;
                }
                buf.append(chunk, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_);
                // Stored before the reply is written. A request without a body adds an empty
                // string, so the entries count requests.
                bodies_.push_back(buf.substr(end + 4, want));
            }
            // Removes exactly this request and keeps anything that follows it.
            buf.erase(0, end + 4 + want);
            // Content-Length tells the client where the reply ends without a close. No Connection
            // header is sent, so under HTTP/1.1 the client takes the connection as kept, also when
            // close_ then ends it.
            static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            (void)!write(c, reply, sizeof reply - 1);
            if (close_) break;
        }
        shutdown(c, SHUT_RDWR);
    }
    bool close_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    // Guards bodies_ and open_, which the accepting thread, the handlers and the test thread
    // share.
    std::mutex m_;
    std::vector<std::string> bodies_;
    std::vector<int> open_;
    std::thread thread_;
};

// extraHeaders must be empty or end each header with its own \r\n. For the body {"error":1} the
// length sent is 11. The Connection: close line matches TinyServer, which closes after each reply.
std::string Reply(int status, const std::string &extraHeaders, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Has the system choose a free port, then gives it back without ever listening on it, so a
// connection there is refused. The number is not reserved after the return.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

// A reply with an error status is still a completed transfer: Perform returns, and the caller has
// to look at GetHttpCode. Before Perform the code is 0.
TEST(HttpClient, ErrorStatusesAreNoFailure) {
    for (int status : {200, 404, 500}) {
        TinyServer server(Reply(status, "", "{\"error\":1}"));
        HttpClient client(server.Url("/x"));
        EXPECT_EQ(client.GetHttpCode(), 0);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), status);
        EXPECT_EQ(client.GetStringResponse(), "{\"error\":1}");
    }
}

// Names are compared byte by byte and with case, so "authorization" is a header beside
// "Authorization", while the second "Authorization" replaces the first. The expected order is A
// (65), C (67), a (97), although Content-Type was added first.
TEST(HttpClient, HeadersSentInByteOrderLastValueWins) {
    TinyServer server(Reply(200, "", ""));
    HttpClient client(server.Url());
    client.AddHeader("Content-Type", "text/plain");
    client.AddHeader("Authorization", "first");
    client.AddHeader("Authorization", "second");
    client.AddHeader("authorization", "lower");
    client.Perform();
    ASSERT_EQ(server.requests.size(), 1u);
    const std::string &req = server.requests[0];
    size_t auth = req.find("Authorization: second\r\n");
    size_t type = req.find("Content-Type: text/plain\r\n");
    size_t lower = req.find("authorization: lower\r\n");
    ASSERT_NE(auth, std::string::npos) << req;
    ASSERT_NE(type, std::string::npos);
    ASSERT_NE(lower, std::string::npos);
    EXPECT_LT(auth, type);
    EXPECT_LT(type, lower);
    EXPECT_EQ(req.find("first"), std::string::npos);
}

TEST(HttpClient, PostBodyMethodAndNoRedirectFollowed) {
    // Following the redirect would lead to port 1 and lose this status and body, so getting 302
    // and "moved" shows that the client stopped here.
    TinyServer server(Reply(302, "Location: http://127.0.0.1:1/elsewhere\r\n", "moved"));
    HttpClient client(server.Url("/token"));
    std::string body = "&a=1&b=%20";
    client.SetPostData(body);
    client.Perform();
    EXPECT_EQ(client.GetHttpCode(), 302);
    EXPECT_EQ(client.GetStringResponse(), "moved");
    ASSERT_EQ(server.requests.size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means that the request
    // begins with this line.
    EXPECT_EQ(server.requests[0].rfind("POST /token HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(server.requests[0].find("application/x-www-form-urlencoded"), std::string::npos);
    // The body is the tail of the recorded request and must arrive unchanged, with %20 not encoded
    // a second time.
    EXPECT_EQ(server.requests[0].substr(server.requests[0].size() - body.size()), body);
    EXPECT_EQ(client.GetResponseHeaders().at("Location"), "http://127.0.0.1:1/elsewhere");

    TinyServer server2(Reply(204, "", ""));
    HttpClient del(server2.Url("/items/1"));
    del.SetHttpMethod("DELETE");
    del.Perform();
    EXPECT_EQ(del.GetHttpCode(), 204);
    EXPECT_EQ(server2.requests[0].rfind("DELETE /items/1 HTTP/1.1\r\n", 0), 0u);
}

TEST(HttpClient, NoConnectionGivesLibcurlTextAndStatusZero) {
    HttpClient client("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
    try {
        client.Perform();
        FAIL() << "no throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), curl_easy_strerror(CURLE_COULDNT_CONNECT));
    }
    // No status line ever arrived, so the code keeps its starting value.
    EXPECT_EQ(client.GetHttpCode(), 0);
}

TEST(HttpClient, TimeOutEndsAStalledRequest) {
    // The empty reply is never sent, because a hanging server only reads. The client is declared
    // after the server and so is destroyed before it.
    TinyServer server("", /*hang=*/true);
    HttpClient client(server.Url());
    client.SetTimeOut(1);
    try {
        client.Perform();
        FAIL() << "no throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    }
}

// Calls the callback directly without any transfer. It drops the line end and the spaces after the
// colon but keeps tabs and trailing spaces, splits at the first colon only, and takes several
// lines in one piece.
TEST(HttpClient, HeaderCallbackParsesLines) {
    HttpClient client("http://127.0.0.1:1/");
    struct Case {
        std::string piece;
        std::string name, value;
    } cases[] = {
        {"Retry-After:   7\r\n", "Retry-After", "7"},
        {"X-Tab:\t v \r\n", "X-Tab", "\t v "},
        {"X-No-End: whole line", "X-No-End", "whole line"},
        {"X-Colon: a:b\r\n", "X-Colon", "a:b"},
        {"X-Two: 1\r\nX-Three: 3\r\n", "X-Three", "3"},
    };
    for (auto &c : cases) {
        // A plain buffer without a terminating zero, as libcurl passes it, so the callback has to
        // go by the length.
        std::vector<char> buf(c.piece.begin(), c.piece.end());
        // It must return the full size, since libcurl treats any other count as an error and ends
        // the transfer.
        EXPECT_EQ(HttpClient::HeaderCallBack(buf.data(), 1, buf.size(), &client), buf.size());
        EXPECT_EQ(client.GetResponseHeaders().at(c.name), c.value) << c.piece;
    }
    EXPECT_EQ(client.GetResponseHeaders().at("X-Two"), "1");
    // A status line without a colon and a bare line end must add no entry.
    size_t before = client.GetResponseHeaders().size();
    char status[] = "HTTP/1.1 200 OK\r\n";
    HttpClient::HeaderCallBack(status, 1, strlen(status), &client);
    char one[] = "\n";
    HttpClient::HeaderCallBack(one, 1, 1, &client);
    EXPECT_EQ(client.GetResponseHeaders().size(), before);
}

// Letters, digits and - . _ ~ stay; other bytes become % and two uppercase hex digits. The work is
// done by byte and not by character, so the two bytes C3 A9 give %C3%A9.
TEST(HttpClient, EncodeTable) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"x?y#z&w=1+2%", "x%3Fy%23z%26w%3D1%2B2%25"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (auto &c : cases) EXPECT_EQ(HttpClient::Encode(c.in), c.out) << c.in;
}

TEST(HttpClient, MovedClientKeepsReplyAndCopyIsReadOnly) {
    TinyServer server(Reply(200, "X-A: b\r\n", "body"));
    HttpClient target;
    {
        HttpClient client(server.Url("/m"));
        client.Perform();
        // The source is destroyed at the end of this block, so the checks below show that target
        // owns the reply itself.
        target = std::move(client);
    }
    EXPECT_EQ(target.GetHttpCode(), 200);
    EXPECT_EQ(target.GetStringResponse(), "body");
    EXPECT_EQ(target.GetUrl(), server.Url("/m"));
    HttpClient copy(target);
    EXPECT_EQ(copy.GetStringResponse(), "body");
    EXPECT_EQ(copy.GetResponseHeaders().at("X-A"), "b");
    try {
        copy.Perform();
        // FAIL returns from the test and does not throw, so the catch below cannot hide it.
        FAIL() << "a copy has no handle";
    } catch (const std::runtime_error &) {
    }
    json_object *obj = target.GetJsonResponse();
    // The reply text "body" is not JSON, which gives a null pointer and no exception.
    EXPECT_EQ(obj, nullptr);
}

// Each thread has a client of its own and shares only the server and the atomic counter. Nothing
// in the thread catches, so a Perform that throws would end the whole test program.
TEST(HttpClient, ManyThreadsAtOnce) {
    TinyServer server(Reply(200, "", "ok"));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            HttpClient client(server.Url());
            client.Perform();
            if (client.GetHttpCode() == 200 && client.GetStringResponse() == "ok") ++ok;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

TEST(HttpClient, UploadSendsTheMediumWindow) {
    TempDir dir;
    std::string path = dir / "src.bin";
    std::string content;
    // A running alphabet, so a window taken from the wrong offset would not match.
    for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);
    WriteFileBytes(path, content);

    TinyServer server(Reply(201, "", "{}"));
    {
        File_Media media(path, File_Media::Upload);
        // No position is set, so the window covers bytes 0 to 2999 of the 5000. Content-Length
        // must give the window and not the file.
        media.Set_Leng(3000);
        HttpClient client(server.Url("/up"));
        client.SetUpload(media);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), 201);
        media.CloseFile();
    }
    ASSERT_EQ(server.requests.size(), 1u);
    const std::string &req = server.requests[0];
    EXPECT_EQ(req.rfind("PUT /up HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(req.find("Content-Length: 3000\r\n"), std::string::npos) << req.substr(0, 300);
    EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), content.substr(0, 3000));
}

TEST(HttpClient, DownloadWritesIntoTheMedium) {
    TempDir dir;
    std::string path = dir / "dl.tmp";
    // Larger than the 16384 bytes libcurl passes to a write callback at most by default, so the
    // medium has to join several pieces.
    std::string body(70000, 'z');
    TinyServer server(Reply(200, "", body));
    {
        File_Media media(path, File_Media::Download);
        HttpClient client(server.Url("/dl"));
        client.SetMediaDownload(media);
        client.Perform();
        EXPECT_EQ(client.GetHttpCode(), 200);
        // With a medium set, the body goes there alone and the string reply stays empty.
        EXPECT_EQ(client.GetStringResponse(), "");
        // Closed before the size is taken, so no bytes can still be waiting in a buffer.
        media.CloseFile();
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(body.size()));
    }
}

// ---- Against the scripted hostile server ---------------------------------

namespace {

// Runs f, expects a runtime error, returns its message.
template <class F>
std::string FailureOf(F f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    // Differs from the messages the tests expect, so a missing exception shows up as a failed
    // comparison.
    return "<no throw>";
}

}  // namespace

TEST(HttpClient, OnlyTheAddressOwnWebProtocolIsUsed) {
    TempDir dir;
    WriteFileBytes(dir / "secret.txt", "local secret");
    const std::string unsupported = curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL);
    // The last address has no scheme. libcurl by default guesses one for such an address, but here
    // it has to be refused like the others.
    for (const std::string &url : {"file://" + dir / "secret.txt", "FILE://" + dir / "secret.txt",
                                   std::string("ftp://127.0.0.1:1/x"), std::string("dict://127.0.0.1:1/x"),
                                   std::string("gopher://127.0.0.1:1/x"), std::string("127.0.0.1:1/x")}) {
        HttpClient client(url);
        EXPECT_EQ(FailureOf([&] { client.Perform(); }), unsupported) << url;
        EXPECT_EQ(client.GetStringResponse(), "") << url;
    }
    // An upload to a local file writes nothing there.
    WriteFileBytes(dir / "data.bin", "user data");
    File_Media media(dir / "data.bin", File_Media::Upload);
    // The text "user data" is 9 bytes, so the window covers the whole file.
    media.Set_Leng(9);
    HttpClient up("file://" + dir / "written.bin");
    up.SetUpload(media);
    EXPECT_EQ(FailureOf([&] { up.Perform(); }), unsupported);
    struct stat st;
    EXPECT_NE(stat((dir / "written.bin").c_str(), &st), 0);
}

// One address sends a single byte more than the limit, the other a body well below it, which must
// arrive whole.
TEST(HttpClient, ReplyBodyInMemoryIsCapped) {
    HostileServer server;
    server.Script(R"([{"path": "/big", "reply": {"fill": "x", "count": )" +
                  std::to_string(HttpClient::kMaxBodyBytes + 1) + R"(}},
        {"path": "/fits", "reply": {"fill": "y", "count": 100000}}])");
    HttpClient big(server.Origin() + "/big");
    EXPECT_EQ(FailureOf([&] { big.Perform(); }),
              "Reply body larger than " + std::to_string(HttpClient::kMaxBodyBytes) + " bytes.");
    // Part of the body may remain in the client after the failure, but never more than the limit.
    EXPECT_LE(static_cast<int64_t>(big.GetStringResponse().size()), HttpClient::kMaxBodyBytes);
    HttpClient fits(server.Origin() + "/fits");
    fits.Perform();
    EXPECT_EQ(fits.GetStringResponse(), std::string(100000, 'y'));

}

TEST(HttpClient, ExceptionInABodyCallbackEndsTheTransferAndIsRethrown) {
    TinyServer server(Reply(200, "", "some body"));
    HttpClient client(server.Url());
    // Has the signature of a libcurl write callback. An exception must not travel through
    // libcurl's C code, so the client has to hold it back there and throw it again from Perform.
    client.SetWriteData([](char *, size_t, size_t, void *) -> size_t { throw std::runtime_error("disk on fire"); },
                        nullptr);
    EXPECT_EQ(FailureOf([&] { client.Perform(); }), "disk on fire");
}

// None of these clients calls SetTimeOut, so the low-speed limit has to end them. libcurl reports
// it with the same code as an overall time limit.
TEST(HttpClient, StalledTransfersEndAtTheLowSpeedLimit) {
    CloudSettingsGuard settings;
    HttpClient::lLowSpeedTime = 1;
    HostileServer server;
    // The gap of 3 between the pieces is longer than the low-speed time of 1, so a transfer that
    // does send bytes now and then still counts as stalled.
    server.Script(R"([{"path": "/trickle", "reply": {"trickle": "abc", "length": 1000000, "every": 3}},
        {"path": "/hang", "reply": {"hang": true}}])");
    const std::string timedOut = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    TempDir dir;
    File_Media down(dir / "dl.tmp", File_Media::Download);
    HttpClient trickle(server.Origin() + "/trickle");
    trickle.SetMediaDownload(down);
    EXPECT_EQ(FailureOf([&] { trickle.Perform(); }), timedOut);

    // An upload the server takes and never answers; no overall limit is set.
    WriteFileBytes(dir / "up.bin", std::string(5000, 'u'));
    File_Media up(dir / "up.bin", File_Media::Upload);
    up.Set_Leng(5000);
    HttpClient hang(server.Origin() + "/hang");
    hang.SetUpload(up);
    EXPECT_EQ(FailureOf([&] { hang.Perform(); }), timedOut);
    HttpClient get(server.Origin() + "/hang");
    EXPECT_EQ(FailureOf([&] { get.Perform(); }), timedOut);
}

// Nine short-lived clients make nine requests over one connection, so the connection must outlive
// the client that opened it.
TEST(HttpClient, RequestsOfManyClientsShareOneKeptConnection) {
    TempDir dir;
    std::string path = dir / "src.bin";
    std::string content(20000, 'w');
    WriteFileBytes(path, content);
    KeepAliveServer server;
    for (int i = 0; i < 3; ++i) {
        HttpClient get(server.Url("/get"));
        get.Perform();
        EXPECT_EQ(get.GetStringResponse(), "ok");
        HttpClient post(server.Url("/post"));
        std::string body = "form=" + std::to_string(i);
        post.SetPostData(body);
        post.Perform();
        EXPECT_EQ(post.GetHttpCode(), 200);
    }
    // The windows of one upload, each through a client of its own.
    File_Media media(path, File_Media::Upload);
    // The windows start at 0, 8000 and 16000. The last asks for 8000 bytes where 4000 are left and
    // must be cut to those, or the joined bodies would not equal the content.
    for (int64_t start = 0; start < 20000; start += 8000) {
        media.Set_Pos(start);
        media.Set_Leng(8000);
        HttpClient put(server.Url("/up"));
        put.SetUpload(media);
        put.Perform();
        EXPECT_EQ(put.GetHttpCode(), 200);
    }
    media.CloseFile();
    EXPECT_EQ(server.Connections(), 1);
    std::vector<std::string> bodies = server.Bodies();
    // Three rounds of a GET and a POST give entries 0 to 5, and the three windows are entries 6 to
    // 8. ASSERT stops the test before the fixed indexes below are used on a shorter vector.
    ASSERT_EQ(bodies.size(), 9u);
    EXPECT_EQ(bodies[6] + bodies[7] + bodies[8], content);
}

// The server ends each connection after its reply without announcing it, so the next client may
// find a dead one among those kept. It has to open another and send its window from the start
// again.
TEST(HttpClient, KeptConnectionClosedByTheServerIsReplacedAndTheWindowSentWhole) {
    TempDir dir;
    std::string path = dir / "src.bin";
    std::string content;
    // The windows start at different letters: 10000 % 26 is 16, which is q, and 20000 % 26 is 6,
    // which is g. A window repeated, swapped or cut short would show in the comparison.
    for (int i = 0; i < 30000; ++i) content += static_cast<char>('a' + i % 26);
    WriteFileBytes(path, content);
    KeepAliveServer server(true);
    File_Media media(path, File_Media::Upload);
    for (int64_t start = 0; start < 30000; start += 10000) {
        media.Set_Pos(start);
        media.Set_Leng(10000);
        HttpClient put(server.Url("/up"));
        put.SetUpload(media);
        put.Perform();
        EXPECT_EQ(put.GetHttpCode(), 200);
        HttpClient get(server.Url("/get"));
        get.Perform();
        EXPECT_EQ(get.GetStringResponse(), "ok");
    }
    media.CloseFile();
    std::vector<std::string> bodies = server.Bodies();
    std::string sent;
    // The GET requests were recorded as empty strings; leaving them out joins just the upload
    // windows in the order they arrived.
    for (const std::string &b : bodies)
        if (!b.empty()) sent += b;
    EXPECT_EQ(sent, content);
}
