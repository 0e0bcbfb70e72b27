// The CGI program run with CGI environments as the web server runs it, and
// its reply helpers in-process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cgi_actions.h"
#include "cgi_fixture.h"
#include "cgi_list_dir.h"
#include "manual_clock.h"
#include "vostrel_lib.h"

namespace {

// Standard output of fn, captured through a pipe.
template <typename Fn>
std::string Captured(Fn fn) {
    // Text already buffered by stdio must leave through the real standard output first, or it
    // would end up in the captured string.
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    // Keeps the real standard output reachable while descriptor 1 points at the pipe.
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    // Nothing reads the pipe until fn has returned, so its output has to fit in the pipe's buffer;
    // a larger reply would block the write and hang the test.
    fn();
    // Pushes what fn left in the stdio buffer into the pipe while descriptor 1 still leads there.
    fflush(stdout);
    // Besides restoring the output, this closes the last write end of the pipe (fds[1] is closed
    // above), which is what lets the read loop below reach end of file.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

// The hex digest of text: 32 digits and the terminating zero fit in the 64 bytes. The tests use it
// to form the id parameter of the sign-in return from a session id.
std::string Md5(const std::string &text) {
    char out[64];
    Get_MD5(text.c_str(), out, sizeof out);
    return out;
}

// Gives each TEST_F a CgiNas of its own. A skip in SetUp keeps the test body from running, which
// matters because A(), B() and Fake() dereference pointers that stay null when the setup stopped
// early.
class Cgi : public testing::Test {
protected:
    void SetUp() override {
        if (!nas.Ready()) GTEST_SKIP() << nas.SkipReason();
    }

    // Built before SetUp and destroyed after the test body, when its destructor also kills daemons
    // the test left running.
    CgiNas nas;
};

}  // namespace

// ---- Reply helpers --------------------------------------------------------

TEST(CgiReplies, ErrorTables) {
    // One internal code and the exact replies that the Get and the Set table give for it.
    struct Case {
        int code;
        std::string get, set;
    };
    // Taken from strerror at run time, so the expected text follows the C library in use instead
    // of a fixed wording.
    std::string einval = strerror(EINVAL), eperm = strerror(EPERM), e301 = strerror(301);
    // The tables share some rows and differ in others. Codes without a row fall to the default,
    // which is 5006 for Get and 5401 for Set with the strerror text and the code: -22 shows both.
    // -301 has a row of its own in Get alone, -5000 and -30 in Set alone.
    const Case cases[] = {
        {-301, R"({"success":false,"error_code":3201,"error_msg":"Deamon isn't running, please enable Vostrel of Dropbox."})",
         R"({"success":false,"error_code":5401,"error_msg":")" + e301 + R"( (-301)."})"},
        {-152, R"({"success":false,"error_code":5042,"error_msg":"Server response error data."})",
         R"({"success":false,"error_code":5401,"error_msg":")" + std::string(strerror(152)) + R"( (-152)."})"},
        {-5000, R"({"success":false,"error_code":5006,"error_msg":")" + std::string(strerror(5000)) + R"( (-5000)."})",
         R"({"success":false,"error_code":5000,"error_msg":"The session timeout."})"},
        {-2, R"({"success":false,"error_code":5028,"error_msg":"Authentication file is not found. User is not login!"})",
         R"({"success":false,"error_code":5028,"error_msg":"Authentication file is not found. User is not login!"})"},
        {-126, R"({"success":false,"error_code":5028,"error_msg":"Authentication file is not found. User is not login!"})",
         R"({"success":false,"error_code":5028,"error_msg":"Authentication file is not found. User is not login!"})"},
        {-122, R"({"success":false,"error_code":5045,"error_msg":"Quota exceeded."})",
         R"({"success":false,"error_code":5045,"error_msg":"Quota exceeded."})"},
        {-37, R"({"success":false,"error_code":5022,"error_msg":"Can't lock the configuration file."})",
         R"({"success":false,"error_code":5022,"error_msg":"Can't lock the configuration file."})"},
        {-30, R"({"success":false,"error_code":5006,"error_msg":")" + std::string(strerror(30)) + R"( (-30)."})",
         R"({"success":false,"error_code":5026,"error_msg":"It's a read-only file system, file or etc."})"},
        {-28, R"({"success":false,"error_code":5043,"error_msg":"No space left on device."})",
         R"({"success":false,"error_code":5043,"error_msg":"No space left on device."})"},
        {-12, R"({"success":false,"error_code":5402,"error_msg":"Out-of-memory!"})",
         R"({"success":false,"error_code":5402,"error_msg":"Out-of-memory!"})"},
        {-22, R"({"success":false,"error_code":5006,"error_msg":")" + einval + R"( (-22)."})",
         R"({"success":false,"error_code":5401,"error_msg":")" + einval + R"( (-22)."})"},
        {-1, R"({"success":false,"error_code":5006,"error_msg":")" + eperm + R"( (-1)."})",
         R"({"success":false,"error_code":5401,"error_msg":")" + eperm + R"( (-1)."})"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Captured([&] { Error_Response_of_Get(c.code); }), c.get) << c.code;
        EXPECT_EQ(Captured([&] { Error_Response_of_Set(c.code); }), c.set) << c.code;
    }
    // For -129 the message comes from this global, with a fixed text when it is empty. Both states
    // are tried, and it is cleared again at the end because other tests in this process read it
    // too.
    g_str_errnomsg.clear();
    EXPECT_EQ(Captured([] { Error_Response_of_Set(-129); }),
              R"({"success":false,"error_code":5501,"error_msg":"Get AccessToken Error."})");
    g_str_errnomsg = "AADSTS70000: code expired";
    EXPECT_EQ(Captured([] { Error_Response_of_Set(-129); }),
              R"({"success":false,"error_code":5501,"error_msg":"AADSTS70000: code expired"})");
    g_str_errnomsg.clear();
}

TEST(CgiReplies, Md5IntoBuffersOfEverySize) {
    char buf[64];
    // 33 is the exact fit: 32 hex digits and the terminating zero.
    Get_MD5("", buf, 33);
    EXPECT_STREQ(buf, "d41d8cd98f00b204e9800998ecf8427e");
    // A short buffer gets a cut digest that is still terminated: 15 digits and the zero.
    Get_MD5("", buf, 16);
    EXPECT_STREQ(buf, "d41d8cd98f00b20");
    Get_MD5("abc", buf, 64);
    EXPECT_STREQ(buf, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CgiReplies, SignInPagesEscapeTheMessage) {
    // The page depends on both arguments: false gives the plain closing page, true with 0 the
    // success page, and true with -1 the failure page that shows g_str_errnomsg.
    EXPECT_EQ(Captured([] { Print_SignIn_Page(false, 0); }),
              "<html><head><script language=\"JavaScript\" type=\"text/javascript\">window.close();</script></head></html>");
    EXPECT_EQ(Captured([] { Print_SignIn_Page(true, 0); }),
              "<html><head><script language='javascript' type='text/javascript'> window.open('','_parent',''); "
              "window.close();</script></head></html>");
    g_str_errnomsg.clear();
    std::string empty = Captured([] { Print_SignIn_Page(true, -1); });
    EXPECT_NE(empty.find("var errMsg = \"\";alert(\"Please try again later.\\n\"+errMsg);window.close();"),
              std::string::npos)
        << empty;
    // The message tries to end the script element and also carries an ampersand and double quotes,
    // each of which has to be escaped inside the JavaScript string.
    g_str_errnomsg = "bad </script><script>alert(1)</script> & \"quoted\"";
    std::string page = Captured([] { Print_SignIn_Page(true, -1); });
    g_str_errnomsg.clear();
    EXPECT_EQ(page.find("</script><script>"), std::string::npos) << page;
    EXPECT_NE(page.find("\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos) << page;
    EXPECT_NE(page.find("\\u0026 \\\"quoted\\\""), std::string::npos) << page;
}

TEST(CgiReplies, ListDirRequestChecks) {
    // Dots are refused only as a whole path component, so .x and y..z pass while /a/./b and /a/..
    // do not. A nonempty path has to start with a slash, and control characters are refused.
    for (const char *ok : {"", "/", "/a", "/a b/c", "/A/.x/y..z"}) EXPECT_TRUE(List_Dir_Path_Valid(ok)) << ok;
    for (const char *bad : {"a", "/..", "../..", "/a/../b", "/a/./b", "/a/\x01", "/a/.."}) {
        EXPECT_FALSE(List_Dir_Path_Valid(bad)) << bad;
    }
    // Null is refused, unlike the empty string, which is accepted above.
    EXPECT_FALSE(List_Dir_Path_Valid(nullptr));
    for (const char *ok : {"", "root", "ABC123!103", "01BYE5RZ6QN3ZWBTUFOFD3GSPGOHDJD36K", "b!x-y_z.1"}) {
        EXPECT_TRUE(List_Dir_Id_Valid(ok)) << ok;
    }
    // Single dots are fine in an id, but two in a row are not; slashes, backslashes, percent
    // signs, question marks and blanks are refused too, whether or not they are already encoded.
    for (const char *bad : {"..", "a..b", "a/b", "a%2Fb", "a?b", "a b", "a\\b"}) EXPECT_FALSE(List_Dir_Id_Valid(bad)) << bad;
    EXPECT_FALSE(List_Dir_Id_Valid(nullptr));
}

// ---- The entry -------------------------------------------------------------

TEST_F(Cgi, EntryRepliesBeforeAnyHandler) {
    NasUser &a = nas.A();
    std::string sid = nas.Session(a);
    // A lifetime of -1 seconds makes a session that has expired before its first use.
    std::string expired = nas.Session(a, 0, -1);
    // Auth type 1 instead of 0: the session is valid, but not one of a local account.
    std::string ldap = nas.Session(nas.B(), 1);
    struct Case {
        std::string query, body;
    };
    // The rows follow the order of the checks. A missing, empty, unknown or expired session
    // answers 5000 whatever the action is; after that a missing action gives 5301 and an unknown
    // one 3202. Action names are case-sensitive, so Status is unknown, and so is login when it
    // comes with a session id.
    const Case cases[] = {
        {"act=status", R"({ "success": false, "error_code": 5000 })"},
        {"sid=&act=status", R"({ "success": false, "error_code": 5000 })"},
        {"sid=&act=login", R"({ "success": false, "error_code": 5000 })"},
        {"sid=0123456789abcdef&act=status", R"({ "success": false, "error_code": 5000 })"},
        {"sid=" + expired + "&act=status", R"({ "success": false, "error_code": 5000 })"},
        {"sid=" + sid, R"({ "success": false, "error_code": 5301 })"},
        {"sid=" + sid + "&act=Status", R"({ "success": false, "error_code": 3202 })"},
        {"sid=" + sid + "&act=login", R"({ "success": false, "error_code": 3202 })"},
        {"sid=" + ldap + "&act=status",
         R"({ "success": false, "error_code": 5054, "error_msg": "LDAP or AD User Home isn't supported." })"},
    };
    for (const Case &c : cases) {
        CgiRun run = nas.Run(c.query);
        EXPECT_EQ(run.exit, 0) << c.query;
        // 14 is the length of the compared header name with its colon and blank.
        EXPECT_EQ(run.output.compare(0, 14, "Content-Type: "), 0) << run.output;
        // The body is compared with its line end and its exact blanks, not as parsed JSON.
        EXPECT_EQ(run.Body(), c.body + "\n") << c.query;
    }
    // A local user whose home share is gone.
    ASSERT_EQ(rmdir(a.home.c_str()), 0);
    CgiRun run = nas.Run(CgiNas::Query(sid, "status"));
    EXPECT_EQ(run.Body(), "{ \"success\": false, \"error_code\": 5050, \"error_msg\": \"Home is disabled.\" }\n");
    EXPECT_EQ(run.exit, 0);
}

TEST_F(Cgi, ReadOnlyVolumeAnswersOnlyTheMigratingLine) {
    NasUser &a = nas.A();
    // With a token in place, enable cannot fail for want of one, and logout has a file it could
    // delete; the checks after the loop would prove little otherwise.
    nas.SignIn(a);
    std::string sid = nas.Session(a);
    // The results are ignored because the folders may exist already; the write below needs them.
    mkdir((nas.Root() + "/etc").c_str(), 0755);
    mkdir((nas.Root() + "/etc/nas").c_str(), 0755);
    // The file is empty: its presence is what counts.
    WriteFileBytes(nas.Root() + "/etc/nas/volume_readonly", "");
    for (const char *act : {"enable", "disable", "logout"}) {
        CgiRun run = nas.Run(CgiNas::Query(sid, act));
        EXPECT_EQ(run.Body(), "{ \"success\": false, \"error_code\": 5026, \"error_msg\": \"System is migrating\" }\n")
            << act;
        // The refusal is reported in the body alone; the exit status stays 0.
        EXPECT_EQ(run.exit, 0);
    }
    // The refused enable must not have entered the user in the list.
    EXPECT_TRUE(nas.EnabledUsers().empty());
    // The refused logout must have left the token file in place.
    EXPECT_EQ(access((a.Hidden() + "/auth.json").c_str(), F_OK), 0);
    // The sign-in return: the line, then the failure page; nothing sent to the service.
    nas.Fake().ClearRequestLog();
    // This request carries no sid; the session is named by the digest of its id, so it takes
    // another way through the program than the three actions above.
    CgiRun back = nas.Run("act=login&id=" + Md5(sid) + "&code=abc");
    EXPECT_EQ(back.exit, 0);
    // 25 characters cover the whole first header line with its line end, so the type has to be
    // HTML although a JSON line comes first in the body.
    EXPECT_EQ(back.output.compare(0, 25, "Content-Type: text/html\r\n"), 0) << back.output;
    EXPECT_NE(back.Body().find("\"System is migrating\" }\n<html>"), std::string::npos) << back.output;
    EXPECT_EQ(nas.Fake().RequestLog().Get("requests").GetArraySize(), 0);
}

TEST_F(Cgi, SigPipeNeverEndsTheProgram) {
    // The fixture closes the read end of the pipe before it forks, so the program's first write to
    // standard output finds no reader. The request has no session and still gets a reply line, so
    // there is something to write.
    CgiRun run = nas.Run("act=status", std::string(), true);
    // With SIGPIPE at its default action the write would end the process, and signal would hold
    // its number.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit, 0);
}

// ---- Enable, disable, settings ----------------------------------------------

TEST_F(Cgi, EnableNeedsATokenAndStartsTheDaemonAsTheUser) {
    NasUser &a = nas.A();
    std::string sid = nas.Session(a);
    CgiRun run = nas.Run(CgiNas::Query(sid, "check_enable"));
    EXPECT_EQ(run.Body(), R"({"success":true,"enable":false})");
    run = nas.Run(CgiNas::Query(sid, "enable"));
    EXPECT_EQ(run.JsonBody().Get("error_code").ToInt(), 5028);
    // An exit status keeps the low eight bits of the code: 256 - 2 = 254.
    EXPECT_EQ(run.exit, 254);  // -2
    EXPECT_TRUE(nas.EnabledUsers().empty());

    // The token file is what the refused request lacked; the same query succeeds from here on.
    nas.SignIn(a);
    run = nas.Run(CgiNas::Query(sid, "enable"));
    EXPECT_EQ(run.Body(), "{ \"success\": true }\n");
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(nas.EnabledUsers(), std::vector<std::string>{a.name});
    // The start returns before the daemon program runs, so this waits for it; an ASSERT, because
    // the pid is used right after.
    ASSERT_TRUE(CgiNas::DaemonRuns(a));
    struct stat st;
    // The owner of a process's folder in /proc is the user it runs as, here the throwaway user and
    // not root.
    ASSERT_EQ(stat(("/proc/" + std::to_string(CgiNas::DaemonPid(a))).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid);
    EXPECT_EQ(nas.Run(CgiNas::Query(sid, "check_enable")).Body(), R"({"success":true,"enable":true})");

    run = nas.Run(CgiNas::Query(sid, "disable"));
    EXPECT_EQ(run.Body(), "{ \"success\": true }\n");
    // With want set to false the helper waits for the daemon to end and returns false once it has.
    // If it is still running after the wait the result is true and the check fails.
    EXPECT_FALSE(CgiNas::DaemonRuns(a, false));
    EXPECT_TRUE(nas.EnabledUsers().empty());
}

TEST_F(Cgi, SettingsSaveReadAndRestart) {
    NasUser &a = nas.A();
    nas.SignIn(a);
    std::string sid = nas.Session(a);
    // Defaults, nothing written.
    Json conf = nas.Run(CgiNas::Query(sid, "get_conf")).JsonBody();
    EXPECT_TRUE(conf.Get("success").ToBoolean());
    EXPECT_EQ(conf.Get("conf").Get("local_root").ToString(), "/Home/OnedriveBusiness");
    // Reading the settings must not create the file: check_set below reports settle as false as
    // long as nothing has been saved.
    EXPECT_NE(access((a.Hidden() + "/sync_setting").c_str(), F_OK), 0);
    EXPECT_EQ(nas.Run(CgiNas::Query(sid, "check_set")).Body(), "{\"success\":true,\"settle\":false}\n");

    // Not JSON: the default row of the Set table; nothing written.
    CgiRun bad = nas.Run(CgiNas::Query(sid, "set_conf", "conf=%7Bnope"));
    // The value decodes to an opening brace and a bare word, so the JSON parser rejects it and the
    // code is -22.
    EXPECT_EQ(bad.JsonBody().Get("error_code").ToInt(), 5401);
    EXPECT_EQ(bad.JsonBody().Get("error_msg").ToString(), std::string(strerror(EINVAL)) + " (-22).");
    // 256 - 22 = 234.
    EXPECT_EQ(bad.exit, 234);

    // First save (a POST form): stored as a virtual path, folder made as the user, daemon started.
    Json c = conf.Get("conf");
    // The save starts from the defaults just read, so the document is complete and differs in the
    // folder alone.
    c.AddObject("local_root", Json("/Home/Sync Folder"));
    // All parameters travel in the form and the query stays empty. The JSON has to be escaped,
    // since characters such as & and = would otherwise split the form.
    CgiRun save = nas.Run("", "sid=" + sid + "&act=set_conf&conf=" + FakeGraph::Escape(c.ToJsonString()));
    ASSERT_EQ(save.Body(), "{ \"success\": true }\n") << save.output;
    struct stat st;
    // /Home in the settings stands for the user's home share, so the new folder appears directly
    // under it.
    ASSERT_EQ(stat((a.home + "/Sync Folder").c_str(), &st), 0);
    // The program itself is started as root here; the owner shows that the folder was made under
    // the user's identity.
    EXPECT_EQ(st.st_uid, a.uid);
    ASSERT_EQ(lstat((a.Hidden() + "/sync_setting").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid);
    Json stored = Json::ParseFromFile(a.Hidden() + "/sync_setting");
    // Stored as /homes/ and the user's name instead of /Home; get_conf turns it back into the
    // /Home form, as checked below.
    EXPECT_EQ(stored.Get("local_root").ToString(), "/homes/" + a.name + "/Sync Folder");
    // A first save also enables the user, without a separate enable request.
    EXPECT_EQ(nas.EnabledUsers(), std::vector<std::string>{a.name});
    ASSERT_TRUE(CgiNas::DaemonRuns(a));
    conf = nas.Run(CgiNas::Query(sid, "get_conf")).JsonBody();
    EXPECT_EQ(conf.Get("conf").Get("local_root").ToString(), "/Home/Sync Folder");
    EXPECT_EQ(nas.Run(CgiNas::Query(sid, "check_set")).Body(), "{\"success\":true,\"settle\":true}\n");

    // A bandwidth change: saved, the daemon keeps running.
    pid_t first = CgiNas::DaemonPid(a);
    // Starts again from the settings as stored, so that upload_limit is the one change. Another
    // difference could cause a restart and spoil the pid comparison.
    c = conf.Get("conf");
    c.AddObject("upload_limit", Json(77));
    ASSERT_EQ(nas.Run(CgiNas::Query(sid, "set_conf", "conf=" + FakeGraph::Escape(c.ToJsonString()))).Body(),
              "{ \"success\": true }\n");
    EXPECT_EQ(Json::ParseFromFile(a.Hidden() + "/sync_setting").Get("upload_limit").ToInt(), 77);
    // The same pid before and after means that no restart took place.
    EXPECT_EQ(CgiNas::DaemonPid(a), first);
    // Excluded folders and a direction: restarted.
    Json paths(Json::Type_Array);
    paths.ArrayAdd(Json("/docs/old"));
    c.AddObject("filter_path", paths);
    // Negated rather than set to a fixed value, so that it is a change whatever the default was.
    c.AddObject("delete_local", Json(!c.Get("delete_local").ToBoolean()));
    ASSERT_EQ(nas.Run(CgiNas::Query(sid, "set_conf", "conf=" + FakeGraph::Escape(c.ToJsonString()))).Body(),
              "{ \"success\": true }\n");
    // Has to hold for the next check to mean anything: DaemonPid gives 0 for a daemon that is not
    // running, and 0 differs from the first pid as well.
    EXPECT_TRUE(CgiNas::DaemonRuns(a));
    EXPECT_NE(CgiNas::DaemonPid(a), first);
}

// ---- Sign-in and sign-out ------------------------------------------------------

TEST_F(Cgi, CheckLoginHandsOutTheAddressWithTheState) {
    NasUser &a = nas.A();
    std::string sid = nas.Session(a);
    Json reply = nas.Run(CgiNas::Query(sid, "check_login")).JsonBody();
    EXPECT_FALSE(reply.Get("login").ToBoolean());
    std::string url = reply.Get("url").ToString();
    // The address starts with the identity origin from the deployment settings, which the fixture
    // points at the fake.
    EXPECT_EQ(url.compare(0, nas.Fake().Origin().size(), nas.Fake().Origin()), 0) << url;
    // The state parameter is id= followed by the digest, with the equals sign escaped as %3D. It
    // carries the digest and not the session id itself.
    std::string tail = "&state=id%3D" + Md5(sid);
    // Keeps the subtraction in the next line from wrapping around when the address is too short.
    ASSERT_GE(url.size(), tail.size());
    EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
    nas.SignIn(a);
    EXPECT_EQ(nas.Run(CgiNas::Query(sid, "check_login")).Body(), R"({"success":true,"login":true})");

    // No client id in the deployment settings: an error reply, not silence.
    nas.WriteAppConfig(false);
    // User B is asked because A has a token by now and would get login true without an address
    // being built.
    CgiRun run = nas.Run(CgiNas::Query(nas.Session(nas.B()), "check_login"));
    EXPECT_EQ(run.JsonBody().Get("error_code").ToInt(), 5042) << run.output;
    // 256 - 152 = 104.
    EXPECT_EQ(run.exit, 104);  // -152
}

TEST_F(Cgi, SignInReturnFindsTheSessionByItsDigest) {
    NasUser &a = nas.A();
    std::string sid = nas.Session(a);
    // A code the fake accepts for this redirect address. It is first sent with a wrong digest and
    // still works at the end, so the failed attempt must not use it up.
    std::string code = nas.Fake().RegisterAuthCode("", nas.RedirectUri());
    // No code: the page that only closes.
    CgiRun run = nas.Run("act=login&id=" + Md5(sid));
    EXPECT_EQ(run.Body(), "<html><head><script language=\"JavaScript\" type=\"text/javascript\">window.close();</script></head></html>");
    // A digest of no session: failure page with an empty message.
    run = nas.Run("act=login&id=" + Md5("other") + "&code=" + code);
    // An unknown session sets no message, in contrast to a code that the service refuses.
    EXPECT_NE(run.Body().find("var errMsg = \"\";"), std::string::npos) << run.output;
    // No token may be stored when the session is not found, even though the code itself is good.
    EXPECT_NE(access((a.Hidden() + "/auth.json").c_str(), F_OK), 0);
    // A refused code: the service's message on the page.
    run = nas.Run("act=login&id=" + Md5(sid) + "&code=nope");
    // The service's own error text reaches the page, here recognised by its prefix.
    EXPECT_NE(run.Body().find("AADSTS"), std::string::npos) << run.output;
    // The session's digest and a good code: the token file for that user.
    run = nas.Run("act=login&id=" + Md5(sid) + "&code=" + code);
    EXPECT_EQ(run.exit, 0);
    // This call stands on the success page alone; the page for a missing code closes without it.
    EXPECT_NE(run.Body().find("window.open('','_parent','')"), std::string::npos) << run.output;
    struct stat st;
    // lstat does not follow links, so the owner and mode belong to the file itself.
    ASSERT_EQ(lstat((a.Hidden() + "/auth.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid);
    // The token file is open to its owner alone, and so is the hidden folder around it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(a.Hidden().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Cgi, LogoutStopsTheDaemonAndRemovesTheHiddenFolder) {
    // Two signed-in users with running daemons: A signs out while the request names B.
    NasUser &a = nas.A(), &b = nas.B();
    nas.SignIn(a);
    nas.SignIn(b);
    std::string sid = nas.Session(a);
    ASSERT_EQ(nas.Run(CgiNas::Query(sid, "enable")).Body(), "{ \"success\": true }\n");
    ASSERT_EQ(nas.Run(CgiNas::Query(nas.Session(b), "enable")).Body(), "{ \"success\": true }\n");
    ASSERT_TRUE(CgiNas::DaemonRuns(a));
    CgiRun run = nas.Run(CgiNas::Query(sid, "logout", "user=" + b.name));
    EXPECT_EQ(run.Body(), "{ \"success\": true }\n");
    // Waits for A's daemon to end, then expects the hidden folder with the token file to be gone.
    EXPECT_FALSE(CgiNas::DaemonRuns(a, false));
    EXPECT_NE(access(a.Hidden().c_str(), F_OK), 0);
    // B, named in a parameter, is untouched: the session decides the user.
    EXPECT_TRUE(CgiNas::DaemonRuns(b));
    EXPECT_EQ(access((b.Hidden() + "/auth.json").c_str(), F_OK), 0);
    // A has also left the list of enabled users, and B has stayed.
    EXPECT_EQ(nas.EnabledUsers(), std::vector<std::string>{b.name});
}

// ---- Status and account ------------------------------------------------------------

TEST_F(Cgi, StatusIsRelayedFromARunningDaemon) {
    NasUser &a = nas.A();
    std::string sid = nas.Session(a);
    CgiRun run = nas.Run(CgiNas::Query(sid, "status"));
    // The missing token is reported before the missing daemon: 5028 here, 3201 once the token
    // exists.
    EXPECT_EQ(run.JsonBody().Get("error_code").ToInt(), 5028);
    nas.SignIn(a);
    run = nas.Run(CgiNas::Query(sid, "status"));
    EXPECT_EQ(run.JsonBody().Get("error_code").ToInt(), 3201);
    // -301 does not fit in eight bits; what remains is 512 - 301 = 211.
    EXPECT_EQ(run.exit, 211);  // -301
    ASSERT_EQ(nas.Run(CgiNas::Query(sid, "enable")).Body(), "{ \"success\": true }\n");
    // A running process is not enough, as the status is asked for over the socket; this waits for
    // the process and then for the socket file.
    ASSERT_TRUE(CgiNas::DaemonServes(a)) << "the daemon starts in the background";
    run = nas.Run(CgiNas::Query(sid, "status"));
    Json status = run.JsonBody();
    EXPECT_EQ(status.Get("status").GetArraySize(), 1) << run.output;
    // The text is compared because the order matters here: success is added after the daemon's own
    // members.
    EXPECT_NE(run.Body().find("\"has_error\":false,\"success\":true}"), std::string::npos) << run.output;
    run = nas.Run(CgiNas::Query(sid, "error_status"));
    // A daemon without errors gives an empty list, which is still a success.
    EXPECT_EQ(run.JsonBody().Get("error_status").GetArraySize(), 0) << run.output;
    EXPECT_TRUE(run.JsonBody().Get("success").ToBoolean());
}

// A daemon that answers anything but one JSON object gets 5042 (-152): no
// crash, no "success" added to something else.
TEST_F(Cgi, DaemonRepliesThatAreNoJsonObjectGive152) {
    NasUser &a = nas.A();
    nas.SignIn(a);
    std::string sid = nas.Session(a);
    ASSERT_EQ(nas.Run(CgiNas::Query(sid, "enable")).Body(), "{ \"success\": true }\n");
    ASSERT_TRUE(CgiNas::DaemonServes(a));
    // The cases are plain text, an empty reply, JSON cut short, valid JSON that is no object, an
    // object followed by more data, and an object after bytes that are not UTF-8. A parser that
    // stops after the first complete value would accept the two with trailing data.
    const char *replies[] = {"Not such action.",
                             "",
                             "{\"status\": [",
                             "[{\"type\": \"Idle\", \"info\": \"\"}]",
                             "\"Idle\"",
                             "42",
                             "null",
                             "{\"status\": []} {\"status\": []}",
                             "{\"status\": []}garbage",
                             "\xff\xfe{\"status\": []}"};
    for (const char *act : {"status", "error_status"}) {
        // The daemon's command names differ from the CGI actions, and the answer file is named
        // after the command.
        std::string command = strcmp(act, "status") == 0 ? "get_status" : "get_error";
        for (const char *reply : replies) {
            // The answer is swapped while the daemon keeps running, so one start serves all the
            // replies.
            nas.DaemonAnswers(a, command, reply);
            CgiRun run = nas.Run(CgiNas::Query(sid, act));
            // Checked apart from the exit status, which stays at -1 in CgiRun when a signal ended
            // the program.
            EXPECT_EQ(run.signal, 0) << act << " " << reply;
            EXPECT_EQ(run.exit, 104) << act << " " << reply;  // -152
            // The program's own output has to be valid JSON even when the daemon's is not.
            Json body = run.JsonBody();
            EXPECT_FALSE(body.Get("success").ToBoolean()) << run.output;
            EXPECT_EQ(body.Get("error_code").ToInt(), 5042) << run.output;
            EXPECT_EQ(body.Get("error_msg").ToString(), "Server response error data.");
        }
    }
}

TEST_F(Cgi, UserInfoIsCachedForFiveMinutes) {
    NasUser &a = nas.A();
    std::string sid = nas.Session(a);
    CgiRun run = nas.Run(CgiNas::Query(sid, "userinfo"));
    EXPECT_EQ(run.JsonBody().Get("error_code").ToInt(), 5006) << run.output;  // no token: -1
    // The code is -1, and its low eight bits are 255.
    EXPECT_EQ(run.exit, 255);
    nas.SignIn(a);
    // Counts the requests for the drive that reached the fake. A reply from the cache adds none,
    // so the difference between two counts tells a hit from a miss.
    auto reads = [&] {
        int n = 0;
        Json log = nas.Fake().RequestLog().Get("requests");
        for (int i = 0; i < log.GetArraySize(); ++i) {
            if (log[i].Get("path").ToString() == "/v1.0/me/drive") ++n;
        }
        return n;
    };
    run = nas.Run(CgiNas::Query(sid, "userinfo"));
    ASSERT_TRUE(run.JsonBody().Get("success").ToBoolean()) << run.output;
    EXPECT_EQ(run.JsonBody().Get("userinfo").Get("email").ToString(), "tester@example.com");
    std::string cache = a.Hidden() + "/userinfo.json";
    struct stat st;
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid);
    // The baseline, taken after the request that filled the cache.
    int after = reads();
    struct Case {
        // The age of the cache file in seconds, and whether it should still be used.
        int64_t age;
        bool fresh;
    };
    // The program's clock runs on while it starts, so it gets ages with room
    // to spare; the exact limit is checked below on a clock that stands.
    for (const Case &c : {Case{280, true}, Case{301, false}}) {
        struct utimbuf t;
        // The age is read from the file's modification time, so setting it back replaces a wait of
        // minutes.
        t.actime = t.modtime = time(nullptr) - c.age;
        ASSERT_EQ(utime(cache.c_str(), &t), 0);
        run = nas.Run(CgiNas::Query(sid, "userinfo"));
        EXPECT_TRUE(run.JsonBody().Get("success").ToBoolean()) << run.output;
        // A fresh cache leaves the count as it was; at 301 seconds exactly one more request is
        // made.
        EXPECT_EQ(reads(), c.fresh ? after : after + 1) << c.age;
        // The expired case has added a request, so the baseline moves along.
        after = reads();
    }
    {
        ManualClock clock;
        for (const Case &c : {Case{300, true}, Case{301, false}}) {
            struct utimbuf t;
            // Taken from the same clock that the cache check reads, and that clock stands still,
            // so the age is exact to the second.
            t.actime = t.modtime = static_cast<time_t>(Now_Wall_Seconds() - c.age);
            ASSERT_EQ(utime(cache.c_str(), &t), 0);
            Json info;
            // The limit is inclusive: 300 seconds is still fresh, and 301 gives -62.
            EXPECT_EQ(GetCacheUserInfo(a.name, a.home, info), c.fresh ? 0 : -62) << c.age;
            // An expired file is removed by the lookup itself, which is why the fresh case has to
            // come first.
            EXPECT_EQ(access(cache.c_str(), F_OK) == 0, c.fresh) << c.age;
        }
        // The expired case has just deleted the file, so the cache is written anew before the last
        // part of the test.
        EXPECT_EQ(SetCacheUserInfo(a.name, a.home, Json::ParseString(R"({"email": "x@example.com"})")), 0);
    }
    // A cache that does not parse is replaced from the service.
    WriteFileBytes(cache, "{nope");
    run = nas.Run(CgiNas::Query(sid, "userinfo"));
    EXPECT_TRUE(run.JsonBody().Get("success").ToBoolean()) << run.output;
    // The in-process calls above sent nothing to the fake, so the baseline still holds and the
    // broken file accounts for the one extra request.
    EXPECT_EQ(reads(), after + 1);
}

// ---- Folder tree ---------------------------------------------------------------------

TEST_F(Cgi, ListDirMergesBothSidesAndRefusesBadRequests) {
    NasUser &a = nas.A();
    nas.SignIn(a);
    std::string sid = nas.Session(a);
    nas.Fake().SeedFolder("/docs");
    nas.Fake().SeedFolder("/docs/Old");
    nas.Fake().SeedFolder("/Photos");
    // A plain file, which must not show up in the folder tree.
    nas.Fake().SeedFile("/file.txt", "x");
    Json setting = nas.Run(CgiNas::Query(sid, "get_conf")).JsonBody().Get("conf");
    setting.AddObject("local_root", Json("/Home/Sync"));
    Json paths(Json::Type_Array);
    // In lower case, while the remote folder is called Old: the two have to be matched without
    // regard to case.
    paths.ArrayAdd(Json("/docs/old"));
    setting.AddObject("filter_path", paths);
    // Saving also creates the local folder, which the mkdir below relies on.
    ASSERT_EQ(nas.Run(CgiNas::Query(sid, "set_conf", "conf=" + FakeGraph::Escape(setting.ToJsonString()))).Body(),
              "{ \"success\": true }\n");
    std::string local = a.home + "/Sync";
    // Exists on the local side alone, so that the merge has something the service does not list.
    ASSERT_EQ(mkdir((local + "/LocalOnly").c_str(), 0755), 0);
    ASSERT_EQ(chown((local + "/LocalOnly").c_str(), a.uid, a.gid), 0);

    // The top with its branch toward the excluded folder.
    CgiRun run = nas.Run(CgiNas::Query(sid, "list_dir", "id=&path="));
    Json top = run.JsonBody();
    ASSERT_TRUE(top.Get("success").ToBoolean()) << run.output;
    EXPECT_FALSE(top.Get("has_more").ToBoolean());
    // With an empty path the reply holds a single node for the drive itself, and the listing is
    // nested below it.
    Json node = top.Get("children")[0];
    EXPECT_EQ(node.Get("text").ToString(), "OneDrive");
    // This class marks a folder that is included but has an excluded folder somewhere below it.
    EXPECT_EQ(node.Get("cls").ToString(), "x-tree-checked-down");
    Json kids = node.Get("children");
    // docs, LocalOnly and Photos: the file is left out, and the order ignores case. By byte value
    // docs would come last.
    ASSERT_EQ(kids.GetArraySize(), 3) << run.output;
    EXPECT_EQ(kids[0].Get("text").ToString(), "docs");
    EXPECT_EQ(kids[0].Get("cls").ToString(), "x-tree-checked-down");
    // The branch toward the excluded folder, filled in the same reply.
    EXPECT_EQ(kids[0].Get("children")[0].Get("text").ToString(), "old");
    // Unchecked, because this is the excluded folder itself.
    EXPECT_FALSE(kids[0].Get("children")[0].Get("checked").ToBoolean());
    EXPECT_EQ(kids[1].Get("text").ToString(), "LocalOnly");
    // A folder without a remote counterpart has no id, and the empty id is how the caller can
    // tell.
    EXPECT_EQ(kids[1].Get("id").ToString(), "");
    EXPECT_EQ(kids[2].Get("text").ToString(), "Photos");
    EXPECT_NE(kids[2].Get("id").ToString(), "");
    EXPECT_TRUE(kids[2].Get("checked").ToBoolean());

    // The parameters after the action, and the exit status expected for them.
    struct Bad {
        std::string more;
        int exit;
    };
    // Besides bad paths and ids, the last two rows leave out one of the parameters altogether.
    // That is refused as well, while the same parameter given empty is accepted above.
    for (const Bad &b : {Bad{"path=../..&id=", 234}, Bad{"path=/a/../..&id=", 234}, Bad{"path=/&id=a/b", 234},
                         Bad{"path=/&id=..", 234}, Bad{"path=/", 234}, Bad{"id=x", 234}}) {
        run = nas.Run(CgiNas::Query(sid, "list_dir", b.more));
        EXPECT_EQ(run.JsonBody().Get("error_code").ToInt(), 5006) << b.more << run.output;
        EXPECT_EQ(run.exit, b.exit) << b.more;
    }
    // A remote folder that fails: an error reply, not silence.
    nas.Fake().InjectFault(R"({"route": "graph", "path": "children", "status": 500, "count": -1})");
    // The fake now answers 500 to listings of children. The request itself is valid, with an id
    // taken from the listing above.
    run = nas.Run(CgiNas::Query(sid, "list_dir", "path=/Photos&id=" + kids[2].Get("id").ToString()));
    EXPECT_EQ(run.JsonBody().Get("error_code").ToInt(), 5042) << run.output;
    EXPECT_EQ(run.exit, 104);
}

// A listening socket on loopback that counts the connections made to it.
class Listener {
public:
    Listener() {
        // Nonblocking, so that Connected() returns at once when nobody has called instead of
        // waiting for a connection.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The zeroed port asks the system for any free one; getsockname then tells which it was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            // Leaves port_ at 0, which is the sign of failure the test checks before it uses the
            // listener.
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    int Port() const { return port_; }
    // Takes one connection from the queue, so a second call reports on the next one. The kernel
    // completes connections in the backlog without accept, so one made before this call is still
    // found.
    bool Connected() const {
        int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return false;
        close(conn);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The page cache: in the user's own 0700 folder; a cached cursor outside
// the Graph origin is not followed; a link in place of a page, or another
// user's token, gets a fresh listing and leaves the page alone.
TEST_F(Cgi, ListDirPagesStayWithTheUserAndAreCheckedWhenRead) {
    NasUser &a = nas.A(), &b = nas.B();
    nas.SignIn(a);
    nas.SignIn(b);
    std::string sid = nas.Session(a), sidB = nas.Session(b);
    // Two entries to a page, so the three folders below need a second page.
    nas.Fake().SetSettings(R"({"page_size_cap": 2})");
    Json big = nas.Fake().SeedFolder("/big");
    for (const char *name : {"/big/a", "/big/b", "/big/c"}) nas.Fake().SeedFolder(name);
    const std::string query = "path=/big&id=" + big.Get("id").ToString();
    // Joins the names in reply order, each followed by a comma, so one comparison covers content,
    // order and count.
    auto names = [](const Json &reply) {
        std::string all;
        Json kids = reply.Get("children");
        for (int i = 0; i < kids.GetArraySize(); ++i) all += kids[i].Get("text").ToString() + ",";
        return all;
    };

    CgiRun run = nas.Run(CgiNas::Query(sid, "list_dir", query));
    Json first = run.JsonBody();
    ASSERT_TRUE(first.Get("has_more").ToBoolean()) << run.output;
    EXPECT_EQ(names(first), "a,b,");
    // The token doubles as the file name of the cached page.
    std::string token = first.Get("next_token").ToString();
    // Each user has a folder of its own here, named after the numeric uid.
    std::string dir = List_Dir_Cache_Folder() + "/" + std::to_string(static_cast<long long>(a.uid));
    struct stat st;
    // lstat, so a link to a folder would fail the next check.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, a.uid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string page = dir + "/" + token;
    ASSERT_EQ(lstat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another user's request with this token lists afresh; the page stays.
    run = nas.Run(CgiNas::Query(sidB, "list_dir", query + "&next_token=" + token));
    // The token is not refused with an error; B simply gets the first page again.
    EXPECT_EQ(names(run.JsonBody()), "a,b,") << run.output;
    // A's page has to survive the request, since A uses it next.
    EXPECT_EQ(access(page.c_str(), F_OK), 0);

    // The genuine page continues the listing and is then gone.
    std::string saved = ReadFileBytes(page);
    run = nas.Run(CgiNas::Query(sid, "list_dir", query + "&next_token=" + token));
    // The reply holds the names of both pages, not just the new one, so the cached page keeps what
    // was listed before.
    EXPECT_EQ(names(run.JsonBody()), "a,b,c,") << run.output;
    EXPECT_FALSE(run.JsonBody().Get("has_more").ToBoolean());
    // A page is good for one use: it is removed once the listing has gone on.
    EXPECT_NE(access(page.c_str(), F_OK), 0);

    // The same page with its cursor pointed elsewhere: not followed.
    Listener elsewhere;
    ASSERT_GT(elsewhere.Port(), 0);
    // Built from the genuine page read before it was used up, so everything but the cursor is as
    // the program wrote it.
    Json tampered = Json::ParseString(saved);
    tampered.AddObject("cursor", Json("http://127.0.0.1:" + std::to_string(elsewhere.Port()) +
                                      "/v1.0/me/drive/items/x/children?$skiptoken=2"));
    WriteFileBytes(page, tampered.ToJsonString());
    // Owner and mode are put back to what the program expects. Otherwise the page could be turned
    // down for those and the cursor would never be examined.
    ASSERT_EQ(chown(page.c_str(), a.uid, a.gid), 0);
    ASSERT_EQ(chmod(page.c_str(), 0600), 0);
    run = nas.Run(CgiNas::Query(sid, "list_dir", query + "&next_token=" + token));
    // The rejected cursor does not fail the request; the reply ends the listing without a further
    // page.
    EXPECT_TRUE(run.JsonBody().Get("success").ToBoolean()) << run.output;
    EXPECT_FALSE(run.JsonBody().Get("has_more").ToBoolean());
    // The proof that no request, and so no access token, went to the foreign address.
    EXPECT_FALSE(elsewhere.Connected());

    // A link where a page would be is not read.
    std::string planted = nas.Root() + "/planted.json";
    // Valid page content with a name of its own, so that following the link would show up in the
    // reply as Planted.
    WriteFileBytes(planted, R"({"children": [{"text": "Planted", "path": "/big/Planted", "id": "", "checked": true}]})");
    // Readable by everyone, so that file permissions cannot be the reason why the content is
    // missing.
    chmod(planted.c_str(), 0644);
    std::string linkToken = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(symlink(planted.c_str(), (dir + "/" + linkToken).c_str()), 0);
    run = nas.Run(CgiNas::Query(sid, "list_dir", query + "&next_token=" + linkToken));
    // The first page of a new listing, the same as for a token that does not belong to the user.
    EXPECT_EQ(names(run.JsonBody()), "a,b,") << run.output;
}

// The local side is listed as the user with its supplementary groups; a
// folder closed to the user answers its errno, and a closed branch toward
// an excluded folder is left unfilled instead of failing the reply.
TEST_F(Cgi, ListDirLocalSideAsTheUserWithItsGroups) {
    NasUser &a = nas.A();
    nas.SignIn(a);
    std::string sid = nas.Session(a);
    Json setting = nas.Run(CgiNas::Query(sid, "get_conf")).JsonBody().Get("conf");
    setting.AddObject("local_root", Json("/Home/Sync"));
    Json paths(Json::Type_Array);
    // The excluded folder lies inside one that the user cannot open, so filling the branch toward
    // it has to fail.
    paths.ArrayAdd(Json("/locked/inner"));
    setting.AddObject("filter_path", paths);
    // The save creates the Sync folder, in which the test, running as root, now builds its own
    // tree.
    ASSERT_EQ(nas.Run(CgiNas::Query(sid, "set_conf", "conf=" + FakeGraph::Escape(setting.ToJsonString()))).Body(),
              "{ \"success\": true }\n");
    std::string local = a.home + "/Sync";
    // Open only to the user's supplementary group; closed to the user.
    ASSERT_EQ(mkdir((local + "/Group").c_str(), 0750), 0);
    // Owned by root with the user's extra group. The user gets in through that group or not at
    // all, so a switch of identity that drops supplementary groups would fail here.
    ASSERT_EQ(chown((local + "/Group").c_str(), 0, a.extraGid), 0);
    // The mode given to mkdir is reduced by the umask; this sets it exactly.
    ASSERT_EQ(chmod((local + "/Group").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((local + "/Group/Inside").c_str(), 0755), 0);
    // Stays owned by root and closed to others, so the user can see the name but not the contents.
    ASSERT_EQ(mkdir((local + "/locked").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((local + "/locked/inner").c_str(), 0700), 0);

    CgiRun run = nas.Run(CgiNas::Query(sid, "list_dir", "path=/Group&id="));
    Json group = run.JsonBody();
    ASSERT_TRUE(group.Get("success").ToBoolean()) << run.output;
    ASSERT_EQ(group.Get("children").GetArraySize(), 1) << run.output;
    // Seeing this name proves that the group was in effect while the folder was read.
    EXPECT_EQ(group.Get("children")[0].Get("text").ToString(), "Inside");

    run = nas.Run(CgiNas::Query(sid, "list_dir", "path=/locked&id="));
    EXPECT_EQ(run.JsonBody().Get("error_code").ToInt(), 5006) << run.output;
    // The folder asked for is closed, so its errno is passed on through the default row of the Get
    // table.
    EXPECT_EQ(run.JsonBody().Get("error_msg").ToString(), std::string(strerror(EACCES)) + " (-13).");
    // 256 - 13 = 243.
    EXPECT_EQ(run.exit, 243);  // -13

    // The same closed folder, now met on the way to the excluded one instead of being asked for
    // directly.
    run = nas.Run(CgiNas::Query(sid, "list_dir", "path=&id="));
    Json top = run.JsonBody();
    ASSERT_TRUE(top.Get("success").ToBoolean()) << run.output;
    Json kids = top.Get("children")[0].Get("children");
    ASSERT_EQ(kids.GetArraySize(), 2) << run.output;
    EXPECT_EQ(kids[0].Get("text").ToString(), "Group");
    EXPECT_EQ(kids[1].Get("text").ToString(), "locked");
    // Still marked as leading to an excluded folder: the mark comes from the settings and does not
    // need the folder to be read.
    EXPECT_EQ(kids[1].Get("cls").ToString(), "x-tree-checked-down");
    // The branch stays empty; inner is not made up from the settings either.
    EXPECT_EQ(kids[1].Get("children").GetArraySize(), 0);
}
