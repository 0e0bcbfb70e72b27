/*
 * Checks how CGI requests are parsed, how the response header is printed and how web sessions are
 * stored, looked up and removed. The request cases fork a child, feed it environment and standard
 * input, and compare the string it sends back through a pipe. The session tests point the code at
 * a temporary root through an environment variable, create sessions there and look them up, either
 * directly in the test process or through a forked request that inherits that root.
 */
#include "nas_cgi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "nas_platform.h"
#include "temp_dir.h"

#include <signal.h>

namespace {

struct Env {
    std::string name, value;
};

// Runs fn in a child whose environment holds env and whose standard input
// is body; the child writes its answer to a pipe. Every process parses its
// request once, so each case needs its own.
template <typename Fn>
std::string InChild(const std::vector<Env> &env, const std::string &body, Fn fn) {
    // The first pipe carries the body to the child, the second brings the answer back; index 0 is
    // the read end, index 1 the write end.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        // If the child kept this write end, its own standard input would never reach end of file.
        close(in[1]);
        close(out[0]);
        dup2(in[0], STDIN_FILENO);
        // Values inherited from the test runner are cleared, so a variable that a case leaves out
        // is really absent.
        for (const char *v : {"QUERY_STRING", "REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH"}) {
            unsetenv(v);
        }
        for (const Env &e : env) setenv(e.name.c_str(), e.value.c_str(), 1);
        // Memory changed by fn is lost with the child; the returned string is what reaches the
        // parent.
        std::string answer = fn();
        ssize_t w = write(out[1], answer.data(), answer.size());
        // _exit skips exit handlers and stdio flushing, so output buffered before the fork is not
        // printed a second time.
        _exit(w == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    // The parent must drop its copy of the answer's write end too, or the read loop below would
    // wait forever for end of file.
    close(in[0]);
    close(out[1]);
    // The child may stop reading before the whole body (it reads only what
    // CONTENT_LENGTH announces): a broken pipe is then no failure, and what
    // the child answered is what counts.
    signal(SIGPIPE, SIG_IGN);
    // The negation is there because a plain cast to void does not silence GCC's unused-result
    // warning.
    if (!body.empty()) (void)!write(in[1], body.data(), body.size());
    close(in[1]);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Reaps the child, so that a run over many cases leaves no zombies.
    waitpid(pid, &status, 0);
    return answer;
}

// "name=value" or "name:absent" for each name, joined by "|".
std::string Params(const std::vector<Env> &env, const std::string &body,
                   const std::vector<std::string> &names) {
    // Capturing by reference works across the fork, since the child has its own copy of the
    // parent's memory.
    return InChild(env, body, [&] {
        O_CGI_AGENT agent(0);
        std::string answer;
        for (const std::string &name : names) {
            // A null pointer means absent and an empty string means present without a value:
            // "act=" gives "act=|", while a missing sid gives "sid:absent|".
            const char *v = agent.Get_Param(name.c_str());
            answer += name + (v ? "=" + std::string(v) : ":absent") + "|";
        }
        return answer;
    });
}

// Gives an empty string when the effective user has no passwd entry; SetUp then fails the test.
std::string CurrentUser() {
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

class NasCgi : public testing::Test {
protected:
    void SetUp() override {
        // With this set, "/var/run/login.log" is found below the temporary root. InChild does not
        // clear the variable, so forked requests see the same log.
        setenv("VOSTREL_NAS_ROOT", root.path().c_str(), 1);
        user = CurrentUser();
        ASSERT_FALSE(user.empty());
    }
    void TearDown() override { unsetenv("VOSTREL_NAS_ROOT"); }

    TempDir root;
    std::string user;
};

}  // namespace

TEST(CgiRequest, QueryAndFormBodyDecoding) {
    struct Case {
        std::vector<Env> env;
        // CONTENT_LENGTH is set by hand in env and may differ from the body's size: 7 against
        // "act=ab&sid=zz" stops after the "&", so sid stays absent.
        std::string body;
        std::string expected;
    };
    // Expected strings follow this order, not the order in the query.
    const std::vector<std::string> names = {"act", "sid", "path", "conf"};
    const Case cases[] = {
        // plain query; an absent parameter stays absent
        {{{"QUERY_STRING", "act=status&sid=abc"}}, "", "act=status|sid=abc|path:absent|conf:absent|"},
        // present but empty, with and without "="
        {{{"QUERY_STRING", "act=&sid&path="}}, "", "act=|sid=|path=|conf:absent|"},
        // "+" and %XX decoding, in values and names; bad escapes stand as written
        {{{"QUERY_STRING", "pa%74h=%2Fa+b%2fc&act=100%25&sid=%zz%4"}}, "",
         "act=100%|sid=%zz%4|path=/a b/c|conf:absent|"},
        // the first occurrence wins
        {{{"QUERY_STRING", "act=one&act=two"}}, "", "act=one|sid:absent|path:absent|conf:absent|"},
        // a NUL byte leaves the parameter out
        {{{"QUERY_STRING", "path=a%00b&act=x"}}, "", "act=x|sid:absent|path:absent|conf:absent|"},
        // form-encoded POST body, after the query
        {{{"QUERY_STRING", "act=set_conf"},
          {"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded; charset=UTF-8"},
          {"CONTENT_LENGTH", "43"}},
         "act=other&conf=%7B%22a%22%3A+1%7D&sid=s1&x",
         "act=set_conf|sid=s1|path:absent|conf={\"a\": 1}|"},
        // a body is read only up to CONTENT_LENGTH
        {{{"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", "7"}},
         "act=ab&sid=zz", "act=ab|sid:absent|path:absent|conf:absent|"},
        // another content type, a GET body or a silly length: no body
        {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "6"}},
         "act=ab", "act:absent|sid:absent|path:absent|conf:absent|"},
        {{{"REQUEST_METHOD", "GET"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", "6"}},
         "act=ab", "act:absent|sid:absent|path:absent|conf:absent|"},
        {{{"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", "-1"}},
         "act=ab", "act:absent|sid:absent|path:absent|conf:absent|"},
        {{{"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", "99999999999"}},
         "act=ab", "act:absent|sid:absent|path:absent|conf:absent|"},
    };
    for (const Case &c : cases) {
        // Labels a failure with the first variable's value, so env must not be empty.
        std::string where = c.env.front().value;
        EXPECT_EQ(Params(c.env, c.body, names), c.expected) << where;
    }
}

TEST(CgiRequest, ContentTypeHeaderEndsWithAnEmptyLine) {
    std::string out = InChild({}, "", [] {
        int fds[2];
        if (pipe(fds) != 0) return std::string("pipe");
        // Text already buffered must go to the old standard output, or it would end up in the pipe
        // ahead of the header.
        fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        O_CGI_AGENT agent(0);
        agent.Print_Content_Type_Header();
        // Pushes the header out while descriptor 1 is still the pipe.
        fflush(stdout);
        // This and the close below drop the last write ends, so the read returns even if nothing
        // was printed.
        dup2(saved, STDOUT_FILENO);
        close(fds[1]);
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof buf);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    });
    EXPECT_EQ(out, "Content-Type: application/json; charset=utf-8\r\n\r\n");
}

TEST_F(NasCgi, SessionRecordsOfTheLoginLog) {
    // The last argument is the lifetime in the three cases: 600 and 0 must be accepted below,
    // while -1 is refused at once, with no need to wait.
    std::string live = Nas_Web_Session_Create(user.c_str(), 0, 600);
    std::string forever = Nas_Web_Session_Create(user.c_str(), 0, 0);
    std::string expired = Nas_Web_Session_Create(user.c_str(), 0, -1);
    ASSERT_EQ(live.size(), 32u);
    ASSERT_NE(live, forever);
    EXPECT_EQ(Nas_Web_Session_Create("no_such_user_vostrel", 0, 600), "");
    struct stat st;
    ASSERT_EQ(stat((root / "var/run/login.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A line naming a user that does not exist, and one far too long.
    std::string log = ReadFileBytes(root / "var/run/login.log");
    // The other fields are well formed, so the unknown user is what gets this line refused.
    log += "ghost1 no_such_user_vostrel 0 0\n";
    log += "longline1 " + user + " 0 0 " + std::string(400, 'x') + "\n";
    // Placed after the overlong line to prove that the lookup recovers at the next line; the 7
    // must come back as m_iAuthType.
    log += "afterlong " + user + " 7 0\n";
    WriteFileBytes(root / "var/run/login.log", log);

    struct Case {
        std::string sid;
        int expected;
    };
    const Case cases[] = {{live, 0},        {forever, 0},      {expired, -1},
                          {"ghost1", -1},   {"longline1", -1}, {"afterlong", 0},
                          {"", -1},         {"unknown", -1},   {"a b", -1},
                          {std::string(64, 'a'), -1}};
    for (const Case &c : cases) {
        // A fresh record for each case keeps a user name left by an earlier match from hiding a
        // failure.
        O_LOGIN_LOG rec;
        EXPECT_EQ(rec.Check_Record(c.sid.c_str()), -1) << "before Attach";
        ASSERT_EQ(rec.Attach("/var/run/login.log", 0, 256), 0);
        EXPECT_EQ(rec.Check_Record(c.sid.c_str()), c.expected) << c.sid;
        if (c.expected == 0) {
            EXPECT_EQ(std::string(rec.m_szUser), user);
        }
    }
    O_LOGIN_LOG rec;
    rec.Attach("/var/run/login.log", 0, 256);
    ASSERT_EQ(rec.Check_Record("afterlong"), 0);
    EXPECT_EQ(rec.m_iAuthType, 7);
    EXPECT_EQ(rec.Check_Record(nullptr), -1);

    EXPECT_EQ(Nas_Web_Session_Remove(live.c_str()), 0);
    // The record attached before the removal must notice it without a new Attach, and the other
    // session must survive.
    EXPECT_EQ(rec.Check_Record(live.c_str()), -1);
    EXPECT_EQ(rec.Check_Record(forever.c_str()), 0);
}

TEST_F(NasCgi, RequestSessionComesFromTheSidParameter) {
    std::string sid = Nas_Web_Session_Create(user.c_str(), 0, 600);
    ASSERT_FALSE(sid.empty());
    // Revives the session in two ways within one request and answers "result:user:auth
    // type|result:user". A refused session gives -1, an empty user and type -1, hence
    // "-1::-1|-1:".
    auto revive = [&](const std::string &query) {
        return InChild({{"QUERY_STRING", query}}, "", [] {
            O_APP_CGI_AGENT agent(0);
            int web = Obrix_Cgi_Revive_Session(0);
            std::string answer = std::to_string(web) + ":" + Obrix_Cgi_Get_User() + ":" +
                                 std::to_string(Obrix_Cgi_Get_User_Auth_Type());
            int app = agent.Revive_Session(0, "vostrelOnedrive");
            return answer + "|" + std::to_string(app) + ":" + agent.m_szUser;
        });
    };
    EXPECT_EQ(revive("act=status&sid=" + sid), "0:" + user + ":0|0:" + user);
    EXPECT_EQ(revive("act=status"), "-1::-1|-1:");
    EXPECT_EQ(revive("act=status&sid="), "-1::-1|-1:");
    // One extra character must be refused, so a stored id that is merely a prefix of the given one
    // does not match.
    EXPECT_EQ(revive("act=status&sid=" + sid + "x"), "-1::-1|-1:");
}
