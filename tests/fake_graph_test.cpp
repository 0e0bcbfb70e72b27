// Tests of the FakeGraph fixture: it starts the fake, serves control and
// Graph calls, stops without a trace, and its hashes agree with ours.
#include "fake_graph_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "temp_dir.h"
#include "tools.h"

namespace {

// Builds a whole header line, the form Request() takes in its headers argument.
std::string Bearer(const FakeTokens &t) { return "Authorization: Bearer " + t.access_token; }

TEST(FakeGraphTest, StartsAnswersAndStopsWithoutLeftovers) {
    // Declared outside the block so that the id is still at hand after the fixture has been
    // destroyed.
    pid_t pid;
    {
        FakeGraph fake;
        EXPECT_EQ(fake.Origin().compare(0, 17, "http://127.0.0.1:"), 0) << fake.Origin();
        pid = fake.Pid();
        // Must hold before the kill() below: 0 would address the test's own process group and -1
        // every process it may signal, so the probe would say nothing about the child.
        ASSERT_GT(pid, 0);
        // Control() rather than ControlJson(), which would throw on a status other than 200 before
        // it could be compared.
        FakeReply r = fake.Control("GET", "settings");
        EXPECT_EQ(r.status, 200);
        Json settings = Json::ParseString(r.body);
        EXPECT_EQ(settings.Get("drive_type").ToString(), "personal");
    }
    // Reaped: the process id is gone.
    EXPECT_EQ(kill(pid, 0), -1);
    // ESRCH tells a reaped child from one that merely exited: a zombie still has its id, and
    // kill() with signal 0 would succeed on it. EPERM would mean that the id exists.
    EXPECT_EQ(errno, ESRCH);
}

TEST(FakeGraphTest, ArgumentsAndSettingsReachTheFake) {
    FakeGraph fake({"--drive-type", "business", "--page-size-cap", "5"});
    Json s = fake.ControlJson("GET", "settings");
    EXPECT_EQ(s.Get("drive_type").ToString(), "business");
    EXPECT_EQ(s.Get("page_size_cap").ToInt(), 5);
    fake.SetSettings(R"({"page_size_cap": 9})");
    EXPECT_EQ(fake.ControlJson("GET", "settings").Get("page_size_cap").ToInt(), 9);
    // A refused control call throws.
    EXPECT_THROW(fake.SetSettings(R"({"no_such_setting": 1})"), std::runtime_error);
}

TEST(FakeGraphTest, BadArgumentsFailConstruction) {
    // The child ends without printing an address, so ReadLine() meets end of file and Start()
    // throws without waiting out its 30 seconds. Start() calls Stop() first, because no destructor
    // runs for an object whose constructor threw.
    EXPECT_THROW(FakeGraph({"--no-such-switch"}), std::runtime_error);
}

TEST(FakeGraphTest, TwoFakesRunSideBySide) {
    FakeGraph a;
    FakeGraph b;
    EXPECT_NE(a.Origin(), b.Origin());
    a.SeedFile("/only-in-a.txt", "a");
    // The root folder counts as an item, so an untouched drive has 1 and the seeded one 2.
    EXPECT_EQ(b.Tree().Get("items").GetArraySize(), 1);
    EXPECT_EQ(a.Tree().Get("items").GetArraySize(), 2);
}

TEST(FakeGraphTest, SeedsAndReadsBack) {
    FakeGraph fake;
    // The length 8 is given because the literal holds a NUL; without it the string would end after
    // "hi". The first time is the modification, the second the creation.
    Json item = fake.SeedFile("/docs/a b.txt", std::string("hi\0there", 8), 1600000000, 1500000000);
    EXPECT_EQ(item.Get("path").ToString(), "/docs/a b.txt");
    EXPECT_EQ(item.Get("size").ToInt64(), 8);
    EXPECT_EQ(item.Get("modified").ToInt64(), 1600000000);
    // Escape() turns the space into %20 for the query, and Collect() appends by length, so the NUL
    // comes back too.
    EXPECT_EQ(fake.Content("/docs/a b.txt"), std::string("hi\0there", 8));
    EXPECT_EQ(fake.Item("/docs/a b.txt").Get("id").ToString(), item.Get("id").ToString());
    Json folder = fake.SeedFolder("/empty");
    EXPECT_TRUE(folder.Get("folder").ToBoolean());
    fake.Modify(R"({"path": "/docs/a b.txt", "name": "c.txt"})");
    fake.Delete("/empty");
    Json items = fake.Tree().Get("items");
    std::vector<std::string> paths;
    for (int i = 0; i < items.GetArraySize(); ++i) paths.push_back(items[i].Get("path").ToString());
    // The comparison includes the order. "/docs" is there although only the file in it was seeded,
    // and the rename kept the file's folder.
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/docs", "/docs/c.txt"}));
    fake.Reset();
    EXPECT_EQ(fake.Tree().Get("items").GetArraySize(), 1);
}

TEST(FakeGraphTest, GraphCallsNeedAnIssuedToken) {
    FakeGraph fake;
    FakeTokens t = fake.IssueTokens();
    EXPECT_FALSE(t.access_token.empty());
    EXPECT_FALSE(t.refresh_token.empty());
    // IssueTokens() without an argument leaves "expires_in" out of its request, so this is the
    // fake's default lifetime.
    EXPECT_EQ(t.expires_in, 3599);
    FakeReply r = fake.Request("GET", fake.GraphBase() + "/drive", "", {Bearer(t)});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::ParseString(r.body).Get("driveType").ToString(), "personal");
    EXPECT_EQ(fake.Request("GET", fake.GraphBase() + "/drive").status, 401);
    // The defaults expire access tokens and leave refresh tokens alone.
    fake.ExpireTokens();
    EXPECT_EQ(fake.Request("GET", fake.GraphBase() + "/drive", "", {Bearer(t)}).status, 401);

    Json log = fake.RequestLog().Get("requests");
    // Only the three Graph requests count; the control calls that issued and expired the token are
    // not in the log. ASSERT stops here before entries 0 and 2 are indexed.
    ASSERT_EQ(log.GetArraySize(), 3);
    EXPECT_EQ(log[0].Get("auth").ToString(), "valid");
    EXPECT_EQ(log[0].Get("headers").Get("Authorization").ToString(), "Bearer <redacted>");
    // Missing and expired tokens both get 401, so "auth" is what shows why this third request was
    // refused.
    EXPECT_EQ(log[2].Get("auth").ToString(), "expired");
    EXPECT_EQ(log[2].Get("status").ToInt(), 401);
}

TEST(FakeGraphTest, SignInWithARegisteredCode) {
    FakeGraph fake({"--client-id", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "--client-secret", "s3cret"});
    std::string code = fake.RegisterAuthCode();
    // No Content-Type header is passed with this body, so libcurl labels it
    // application/x-www-form-urlencoded by itself. The client id and secret repeat the switches
    // above.
    std::string form = "&grant_type=authorization_code&client_id=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"
                       "&client_secret=s3cret&redirect_uri=https://example.com/cb&code=" + code;
    FakeReply r = fake.Request("POST", fake.TokenUrl(), form);
    ASSERT_EQ(r.status, 200) << r.body;
    Json reply = Json::ParseString(r.body);
    EXPECT_FALSE(reply.Get("access_token").ToString().empty());
    // The code is spent.
    r = fake.Request("POST", fake.TokenUrl(), form);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::ParseString(r.body).Get("error").ToString(), "invalid_grant");
}

TEST(FakeGraphTest, InjectedFaultsHitTheNextMatches) {
    FakeGraph fake;
    FakeTokens t = fake.IssueTokens();
    // With a count of 1 the first GET uses the fault up: it gets 503 and the same call after it
    // gets 200.
    int64_t id = fake.InjectFault(R"({"path": "/drive$", "count": 1, "status": 503, "retry_after": 2})");
    EXPECT_GT(id, 0);
    EXPECT_EQ(fake.Request("GET", fake.GraphBase() + "/drive", "", {Bearer(t)}).status, 503);
    EXPECT_EQ(fake.Request("GET", fake.GraphBase() + "/drive", "", {Bearer(t)}).status, 200);
    fake.InjectFault(R"({"route": "graph", "count": -1, "status": 500})");
    EXPECT_EQ(fake.Request("GET", fake.GraphBase() + "/drive", "", {Bearer(t)}).status, 500);
    fake.ClearFaults();
    EXPECT_EQ(fake.Request("GET", fake.GraphBase() + "/drive", "", {Bearer(t)}).status, 200);
}

// The fake's hashes of uploaded content equal the system's own hashes of the
// same local files.
TEST(FakeGraphTest, HashesAgreeWithTheSystemsOwn) {
    // Declared before the fake, so it is destroyed after it: the child has stopped by the time the
    // folder object goes.
    TempDir dir;
    FakeGraph fake;
    // The fixed seed gives the same bytes on every run, so a mismatch can be repeated.
    std::mt19937 rnd(42);
    // An empty file, a single byte, the lengths just below, at and above 160 and 20480 (128 *
    // 160), and two larger ones, the first 7 bytes past 1 MiB.
    const int64_t sizes[] = {0, 1, 159, 160, 161, 20479, 20480, 20481, 1048583, 3000017};
    for (int64_t size : sizes) {
        std::string bytes((size_t)size, '\0');
        for (char &c : bytes) c = (char)(rnd() & 0xff);
        std::string local = dir / ("f" + std::to_string((long long)size));
        // Must be complete before the seed call, which sends only the path and leaves the reading
        // to the fake.
        WriteFileBytes(local, bytes);
        Json item = fake.SeedFileFrom("/f" + std::to_string((long long)size), local);
        EXPECT_EQ(item.Get("quickXorHash").ToString(), Get_File_QXor_Hash(local)) << size;
        EXPECT_EQ(item.Get("sha1Hash").ToString(), Get_File_Sha1_Hash(local)) << size;
        // The item as Graph shows it has to carry the same hash as the control record.
        Json graph = item.Get("graph").Get("file").Get("hashes");
        EXPECT_EQ(graph.Get("quickXorHash").ToString(), Get_File_QXor_Hash(local)) << size;
    }
}

}  // namespace
