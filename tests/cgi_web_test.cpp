// The CGI program behind a real web server (lighttpd), and the sign-in
// popup in a real browser (headless Chromium, kept off the network).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>
#include <string>

#include "cgi_actions.h"
#include "cgi_fixture.h"
#include "vostrel_lib.h"
#include "web_server_fixture.h"

namespace {

// Runs the CGI program's actions over HTTP through lighttpd and checks what each one left behind,
// not just its reply. Every test starts from a fresh CgiNas whose root is handed to the web
// server; a test takes a user and a session id from it, and most requests go through Call, which
// posts one action and returns the parsed answer. Replies are then compared with file owners,
// process ids and the fake cloud's request log. The popup test instead lets a browser do the
// sign-in and uses the session afterwards.
class CgiWeb : public testing::Test {
protected:
    void SetUp() override {
        if (!nas.Ready()) GTEST_SKIP() << nas.SkipReason();
        if (!WebServer::Available()) GTEST_SKIP() << "lighttpd is not installed (scripts/deps.sh installs it)";
        web.reset(new WebServer(nas.Root(), nas.Root()));
        // Has to follow the server's creation, since the redirect address written to the
        // configuration comes from it.
        nas.WriteAppConfig(true, web->RedirectUrl());
    }
    // A bad status or an unreadable body is recorded as a failure but does not end the test: the
    // caller gets an empty Json, so its own checks run on.
    Json Call(const std::string &sid, const std::string &act, const std::string &more = std::string()) {
        WebReply r = web->Post(web->CgiPath(), CgiNas::Query(sid, act, more));
        EXPECT_EQ(r.status, 200) << act << " " << r.body;
        try {
            return Json::ParseString(r.body);
        } catch (const std::exception &) {
            ADD_FAILURE() << act << " answered " << r.body;
            return Json();
        }
    }

    // Members are destroyed in reverse order, so the web server goes before the CgiNas whose root
    // it was given.
    CgiNas nas;
    std::unique_ptr<WebServer> web;
};

// The test's own folder under the build's test_output folder.
std::string OutputDir() {
    // mkdir makes one level at a time, so the parent comes first. Its result is ignored because
    // the folder may exist from an earlier run.
    std::string dir = std::string(VOSTREL_TEST_OUTPUT_DIR);
    mkdir(dir.c_str(), 0755);
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    dir += std::string("/") + test->test_suite_name() + "." + test->name();
    mkdir(dir.c_str(), 0755);
    return dir;
}

}  // namespace

TEST_F(CgiWeb, SettingsDaemonStatusTreeAndSignOutThroughTheServer) {
    NasUser &a = nas.A();
    nas.SignIn(a);
    std::string sid = nas.Session(a);

    // enable: the daemon runs as the user.
    EXPECT_TRUE(Call(sid, "enable").Get("success").ToBoolean());
    ASSERT_TRUE(CgiNas::DaemonRuns(a)) << ReadFileBytes(web->ErrorLog());
    struct stat st;
    // The owner of /proc/<pid> is the process's effective user, so this shows who the daemon runs
    // as.
    ASSERT_EQ(stat(("/proc/" + std::to_string(CgiNas::DaemonPid(a))).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid);

    // set_conf with a new folder, directions and exclusions: restarted,
    // settings written as the user.
    Json conf = Call(sid, "get_conf").Get("conf");
    // Saves the settings just as they were read, so that sync_setting exists before the real
    // change. The process id is taken after this save, so a restart seen below belongs to the
    // change.
    EXPECT_TRUE(Call(sid, "set_conf", "conf=" + FakeGraph::Escape(conf.ToJsonString())).Get("success").ToBoolean());
    ASSERT_EQ(access((a.Hidden() + "/sync_setting").c_str(), F_OK), 0);
    pid_t before = CgiNas::DaemonPid(a);
    conf.AddObject("local_root", Json("/Home/Web Sync"));
    conf.AddObject("upload", Json(false));
    Json paths(Json::Type_Array);
    // The list_dir loop further down relies on this exclusion: f003 is the one child expected to
    // come back unchecked.
    paths.ArrayAdd(Json("/big/f003"));
    conf.AddObject("filter_path", paths);
    EXPECT_TRUE(Call(sid, "set_conf", "conf=" + FakeGraph::Escape(conf.ToJsonString())).Get("success").ToBoolean());
    ASSERT_TRUE(CgiNas::DaemonRuns(a));
    EXPECT_NE(CgiNas::DaemonPid(a), before);
    ASSERT_EQ(lstat((a.Hidden() + "/sync_setting").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid);
    Json stored = Json::ParseFromFile(a.Hidden() + "/sync_setting");
    // The folder is sent as /Home/Web Sync but stored with the user's name in the path:
    // /homes/<name>/Web Sync.
    EXPECT_EQ(stored.Get("local_root").ToString(), "/homes/" + a.name + "/Web Sync");
    // A bandwidth change only: no restart.
    before = CgiNas::DaemonPid(a);
    // Read afresh so that the limit is the only difference from what is stored.
    conf = Call(sid, "get_conf").Get("conf");
    conf.AddObject("download_limit", Json(500));
    EXPECT_TRUE(Call(sid, "set_conf", "conf=" + FakeGraph::Escape(conf.ToJsonString())).Get("success").ToBoolean());
    EXPECT_EQ(CgiNas::DaemonPid(a), before);

    // status and error_status while the daemon transfers: the daemon's
    // objects as they are, in their key order, "success" added last.
    ASSERT_TRUE(CgiNas::DaemonServes(a));
    const std::string transferring =
        R"({"status": [{"type": "RemoteIndex", "info": ""},)"
        R"( {"type": "Upload", "info": "/Web Sync/big.bin",)"
        R"(  "progress": {"byterate": 1048576, "remain": 12, "percentage": 40, "elapsed": 8}},)"
        R"( {"type": "Download", "info": "/Web Sync/photo.jpg", "progress": {"percentage": 0, "elapsed": 1}}],)"
        R"( "has_error": true})";
    const std::string failing =
        R"({"error_status": [{"type": "Upload", "id": "", "info": "/Web Sync/locked.doc",)"
        R"( "msg": "Permission denied", "size": 2048}]})";
    for (const auto &c : {std::make_pair(std::string("status"), transferring),
                          std::make_pair(std::string("error_status"), failing)}) {
        nas.DaemonAnswers(a, c.first == "status" ? "get_status" : "get_error", c.second);
        Json want = Json::ParseString(c.second);
        want.AddObject("success", Json(true));
        // Both sides are written out by the same Json code, so spacing in the literals does not
        // matter, while a changed key order or value does.
        EXPECT_EQ(Call(sid, c.first).ToJsonString(), want.ToJsonString()) << c.first;
    }

    // userinfo, then from the cache.
    Json info = Call(sid, "userinfo");
    EXPECT_EQ(info.Get("userinfo").Get("email").ToString(), "tester@example.com");
    EXPECT_EQ(access((a.Hidden() + "/userinfo.json").c_str(), F_OK), 0);
    // Cleared after the first call, so a count of zero proves that the second one asked the cloud
    // nothing.
    nas.Fake().ClearRequestLog();
    EXPECT_TRUE(Call(sid, "userinfo").Get("success").ToBoolean());
    EXPECT_EQ(nas.Fake().RequestLog().Get("requests").GetArraySize(), 0);

    // list_dir paging over a large remote folder, excluded folder marked.
    nas.Fake().SetSettings(R"({"page_size_cap": 4})");
    Json big = nas.Fake().SeedFolder("/big");
    for (int i = 0; i < 10; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/big/f%03d", i);
        nas.Fake().SeedFolder(name);
    }
    std::set<std::string> seen;
    std::string token;
    int pages = 0;
    // The first request carries no token, later ones the token of the page before. The limit of
    // ten ends the loop if has_more never turns false.
    do {
        std::string more = "path=/big&id=" + big.Get("id").ToString();
        if (!token.empty()) more += "&next_token=" + token;
        Json page = Call(sid, "list_dir", more);
        ASSERT_TRUE(page.Get("success").ToBoolean());
        Json kids = page.Get("children");
        for (int i = 0; i < kids.GetArraySize(); ++i) {
            std::string text = kids[i].Get("text").ToString();
            seen.insert(text);
            EXPECT_EQ(kids[i].Get("checked").ToBoolean(), text != "f003") << text;
        }
        token = page.Get("has_more").ToBoolean() ? page.Get("next_token").ToString() : "";
        ++pages;
    } while (!token.empty() && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen.size(), 10u);

    // logout: daemon stopped, hidden folder gone.
    EXPECT_TRUE(Call(sid, "logout").Get("success").ToBoolean());
    EXPECT_FALSE(CgiNas::DaemonRuns(a, false));
    EXPECT_NE(access(a.Hidden().c_str(), F_OK), 0);
    EXPECT_TRUE(nas.EnabledUsers().empty());
}

TEST_F(CgiWeb, RequestsWithoutTheSessionDoNothing) {
    NasUser &a = nas.A();
    nas.SignIn(a);
    std::string sid = nas.Session(a);
    // A page of another site can make the browser send a form, but it
    // cannot know the session id.
    WebReply r = web->Post(web->CgiPath(), "act=enable");
    EXPECT_NE(r.body.find("\"error_code\": 5000"), std::string::npos) << r.body;
    // Only the first 31 characters of the real id: a part of it must be refused like a missing
    // one.
    r = web->Get(web->CgiPath() + "?act=logout&sid=" + sid.substr(0, 31));
    EXPECT_NE(r.body.find("\"error_code\": 5000"), std::string::npos) << r.body;
    EXPECT_TRUE(nas.EnabledUsers().empty());
    EXPECT_FALSE(CgiNas::DaemonRuns(a, false));
    // The sign-in file is still there, so the refused logout removed nothing.
    EXPECT_EQ(access((a.Hidden() + "/auth.json").c_str(), F_OK), 0);
}

TEST_F(CgiWeb, SignInPopupInTheBrowser) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    NasUser &a = nas.A();
    // No SignIn here, unlike the other tests: the popup itself has to produce auth.json.
    std::string sid = nas.Session(a);
    std::string out = OutputDir();
    std::string shot = out + "/signin_popup.png", page = out + "/signin_popup.html";
    // The output folder outlives a run, so an old picture or page could otherwise pass for this
    // run's.
    unlink(shot.c_str());
    unlink(page.c_str());
    std::string cmd = "python3 " + std::string(VOSTREL_SOURCE_DIR) + "/tests/web/popup_driver.py --url '" +
                      web->Origin() + "/test/popup_test.html?sid=" + sid + "' --screenshot '" + shot +
                      "' --page '" + page + "' --workdir '" + nas.Root() + "' --timeout 50 2>'" + nas.Root() +
                      "/driver.log'";
    int rc = system(cmd.c_str());
    std::string log = ReadFileBytes(nas.Root() + "/driver.log");
    // system() returns a wait status, not the exit code: a driver that exits with 1 gives 256
    // here.
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << log << ReadFileBytes(web->ErrorLog());
    // The popup's last page was the success page, and its picture is kept.
    std::string html = ReadFileBytes(page);
    EXPECT_NE(html.find("window.close();"), std::string::npos) << html;
    EXPECT_EQ(html.find("alert("), std::string::npos) << html;
    struct stat st;
    ASSERT_EQ(stat(shot.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    // The eight-byte PNG signature; a shorter file compares unequal too.
    EXPECT_EQ(ReadFileBytes(shot).compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    ASSERT_EQ(lstat((a.Hidden() + "/auth.json").c_str(), &st), 0) << log;
    EXPECT_EQ(st.st_uid, a.uid);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Call(sid, "check_login").ToJsonString(), Json::ParseString(R"({"success":true,"login":true})").ToJsonString());
}
