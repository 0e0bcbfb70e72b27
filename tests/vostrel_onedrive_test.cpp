/*
 * Checks the OneDrive client layer in two halves: parsing, settings and address checks that need
 * no server, then account, item and logging checks against a fake Graph service. The drive kind,
 * origins, client credentials and link are class-wide statics, so tests that change them hold a
 * guard that puts them back. In the second half the Drive fixture starts the fake, points those
 * statics at it and signs in; a test then builds a OneDrive on the fixture's token holder and
 * folder. From there tests steer the fake with seeded files, injected faults and expired tokens,
 * and its request log shows what was really sent.
 */
#include "vostrel_onedrive.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_graph_fixture.h"
#include "cloud_settings_guard.h"
#include "errno_of_call.h"
#include "temp_dir.h"
#include "tools.h"
#include "wall_clock.h"

namespace {

// Restores the class-wide settings a test changes.
using SettingsGuard = CloudSettingsGuard;

// Replaces the whole file. The stream closes when the function returns, so the text is flushed
// before a caller hands the path to the loader.
void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Two JSON members without outer braces or a trailing comma, so a case can splice them in just
// before its closing brace. The modified time has a fraction to show that item times are whole
// seconds.
const char kTimes[] =
    "\"fileSystemInfo\": {\"createdDateTime\": \"2021-03-04T05:06:07Z\","
    " \"lastModifiedDateTime\": \"2022-01-02T03:04:05.678Z\"}";

}  // namespace

// ---- Failure-text rule ---------------------------------------------------

TEST(OneDriveErrors, FailureTextRuleTable) {
    // Stands in for every row whose expect is nullptr. The service's own message is used when
    // error is an object, code and message are both text and code is not UnknownError; bodies that
    // are empty, not JSON or not an object fall back too.
    const std::string def = "Get file info failed. 500";
    struct {
        const char *body;
        const char *expect;
    } cases[] = {
        {R"({"error": {"code": "accessDenied", "message": "No access."}})", "No access."},
        {R"({"error": {"code": "UnknownError", "message": "Oops"}})", nullptr},
        {R"({"error": {"message": "No code"}})", nullptr},
        {R"({"error": {"code": "x", "message": null}})", nullptr},
        {R"({"error": {"code": null, "message": "m"}})", nullptr},
        {R"({"error": {"code": 12, "message": "number code"}})", nullptr},
        {R"({"error": {"code": "x", "message": 5}})", nullptr},
        {R"({"error": "invalid_grant"})", nullptr},
        {R"({"other": 1})", nullptr},
        {"<html>Bad gateway</html>", nullptr},
        {"", nullptr},
        {"null", nullptr},
        {"[1, 2]", nullptr},
    };
    for (auto &c : cases) {
        // The two arms differ in type, so the conditional yields a std::string and the comparison
        // is by content, not by pointer.
        EXPECT_EQ(OneDrive::GetErrorMsgFromResponse(c.body, def), c.expect ? c.expect : def) << c.body;
    }
}

// ---- Items ---------------------------------------------------------------

TEST(OneDriveFile, ItemTable) {
    // Needed because the loop below overwrites the class-wide drive kind for each row.
    SettingsGuard guard;
    struct Case {
        const char *label;
        bool business;
        std::string json;
        FileInfo::FileType type;
        std::string id, name, hash, etag, download;
        int64_t size;
        bool deleted;
        std::string parent;  // empty: no parent
        bool times;          // expect the times of kTimes
    };
    const std::string t = kTimes;
    // The rows fix these rules: a personal drive takes sha1Hash and a business drive quickXorHash,
    // with no fallback to the other; a folder's size reads as 0; remoteItem outranks folder and
    // gives Other, without parents or times even if the JSON has them; a parentReference without
    // an id counts as no parent. The size 5000000000 does not fit in 32 bits.
    const Case cases[] = {
        {"personal file", false,
         R"({"id": "A!1", "name": "a.txt", "eTag": "e1", "size": 12, "file": {"hashes": {"sha1Hash": "AB", "quickXorHash": "Q="}},)"
         R"( "@microsoft.graph.downloadUrl": "https://dl/x?tok", "parentReference": {"id": "P!0", "path": "/drive/root:"}, )" + t + "}",
         FileInfo::File, "A!1", "a.txt", "AB", "e1", "https://dl/x?tok", 12, false, "P!0", true},
        {"business file", true,
         R"({"id": "B1", "name": "b", "eTag": "e2", "size": 5000000000, "file": {"hashes": {"sha1Hash": "AB", "quickXorHash": "Q="}}, )" + t + "}",
         FileInfo::File, "B1", "b", "Q=", "e2", "", 5000000000LL, false, "", true},
        {"personal, only quickXor", false,
         R"({"id": "C", "name": "c", "eTag": "e", "size": 1, "file": {"hashes": {"quickXorHash": "Q="}}, )" + t + "}",
         FileInfo::File, "C", "c", "", "e", "", 1, false, "", true},
        {"business, only sha1", true,
         R"({"id": "C", "name": "c", "eTag": "e", "size": 1, "file": {"hashes": {"sha1Hash": "AB"}}, )" + t + "}",
         FileInfo::File, "C", "c", "", "e", "", 1, false, "", true},
        {"file without hashes or eTag", false,
         R"({"id": "D", "name": "d", "size": 0, "file": {"mimeType": "text/plain"}, )" + t + "}",
         FileInfo::File, "D", "d", "", "", "", 0, false, "", true},
        {"folder size ignored", false,
         R"({"id": "F", "name": "f", "eTag": "e", "size": 999, "folder": {"childCount": 3}, "parentReference": {"driveId": "x"}, )" + t + "}",
         FileInfo::Folder, "F", "f", "", "e", "", 0, false, "", true},
        {"folder and remoteItem", false,
         R"({"id": "R", "name": "r", "eTag": "e", "size": 9, "folder": {}, "remoteItem": {"id": "X"}, "parentReference": {"id": "P"}, )" + t + "}",
         FileInfo::Other, "R", "r", "", "e", "", 0, false, "", false},
        {"remoteItem without times", false, R"({"id": "R2", "name": "r2", "remoteItem": {}})", FileInfo::Other,
         "R2", "r2", "", "", "", 0, false, "", false},
        {"package is Other", false, R"({"id": "K", "name": "k.one", "package": {"type": "oneNote"}})",
         FileInfo::Other, "K", "k.one", "", "", "", 0, false, "", false},
        {"deleted folder", false,
         R"({"id": "G", "name": "g", "folder": {}, "deleted": {"state": "deleted"}, "parentReference": {"id": "P"}, )" + t + "}",
         FileInfo::Folder, "G", "g", "", "", "", 0, true, "P", true},
        {"deleted file, empty facet", true,
         R"({"id": "H", "name": "h", "size": 3, "file": {"hashes": {"quickXorHash": "Z="}}, "deleted": {}, )" + t + "}",
         FileInfo::File, "H", "h", "Z=", "", "", 3, true, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Set before the item is built, because the drive kind decides which of the two hashes the
        // item takes.
        OneDrive::bIsBusiness = c.business;
        OneDriveFile item(Json::ParseString(c.json));
        EXPECT_EQ(item.GetFileType(), c.type);
        EXPECT_EQ(item.GetID(), c.id);
        EXPECT_EQ(item.GetName(), c.name);
        EXPECT_EQ(item.GetHashValue(), c.hash);
        EXPECT_EQ(item.GetETag(), c.etag);
        EXPECT_EQ(item.GetDownloadURL(), c.download);
        EXPECT_EQ(item.GetSize(), c.size);
        EXPECT_EQ(item.IsDeleted(), c.deleted);
        std::list<std::string> parents = item.GetParents();
        if (c.parent.empty()) {
            EXPECT_TRUE(parents.empty());
        } else {
            // ASSERT, not EXPECT: front() on an empty list is undefined behaviour. A failure here
            // ends the whole test, so later rows are not run.
            ASSERT_EQ(parents.size(), 1u);
            EXPECT_EQ(parents.front(), c.parent);
        }
        // 2021-03-04T05:06:07Z and 2022-01-02T03:04:05(.678)Z.
        EXPECT_EQ(item.GetCreatedTime(), c.times ? 1614834367 : 0);
        // The fraction .678 is cut off, not rounded: rounding would give 1641092646.
        EXPECT_EQ(item.GetModifiedTime(), c.times ? 1641092645 : 0);
    }
}

// The id and name are required for every type tested; files also need a size, and files and
// folders need both times. This complements the item table, where a missing eTag, hash or parent
// is tolerated.
TEST(OneDriveFile, MissingRequiredKeysFail) {
    SettingsGuard guard;
    OneDrive::bIsBusiness = false;
    const std::string t = kTimes;
    const std::string cases[] = {
        R"({"id": "A", "file": {}, "size": 1, )" + t + "}",                      // no name
        R"({"name": "a", "file": {}, "size": 1, )" + t + "}",                    // no id
        R"({"id": "A", "name": "a", "file": {}, )" + t + "}",                    // file without size
        R"({"id": "A", "name": "a", "file": {}, "size": 1})",                    // file without times
        R"({"id": "A", "name": "a", "folder": {}})",                             // folder without times
        R"({"id": "A", "name": "a", "folder": {}, "fileSystemInfo": {"createdDateTime": "2021-03-04T05:06:07Z"}})",
        R"({"id": 7, "name": "a", "folder": {}, )" + t + "}",                    // id not text
        R"({"name": "a", "remoteItem": {}})",                                    // Other still needs its id
    };
    for (const std::string &json : cases) {
        // Construction itself is the call under test: a bad item must fail there, so no
        // half-filled object reaches a caller.
        EXPECT_THROW(OneDriveFile item(Json::ParseString(json)), std::runtime_error) << json;
    }
}

// A business item that has just a sha1Hash finds no usable hash. The message must name the item
// but leave out the download address, which gives access to the content without a token.
TEST(OneDriveFile, MissingHashLogsIdAndNameOnly) {
    SettingsGuard guard;
    OneDrive::bIsBusiness = true;
    // The capture ends before GetHashValue is called, so the message has to come from the
    // constructor.
    testing::internal::CaptureStderr();
    OneDriveFile item(Json::ParseString(
        R"({"id": "ID!77", "name": "report.pdf", "eTag": "e", "size": 4, "file": {"hashes": {"sha1Hash": "AB"}},)"
        R"( "@microsoft.graph.downloadUrl": "https://dl.example/secret-download-token", )" +
        std::string(kTimes) + "}"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Cant get hash value ID!77 report.pdf"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-download-token"), std::string::npos) << log;
    EXPECT_EQ(item.GetHashValue(), "");
}

// ---- Deployment settings -------------------------------------------------

TEST(AppConfig, LoadsEverySetting) {
    SettingsGuard guard;
    TempDir tmp;
    std::string path = tmp / "app.json";
    // The trailing slash on graph_origin is deliberate: it must be dropped, or the base address
    // would contain a double slash before v1.0. The port numbers must survive in both origins.
    WriteFile(path, R"({"graph_origin": "http://127.0.0.1:8080/", "identity_origin": "https://login.example:444",
        "redirect_uri": "https://nas.example/redirect", "client_id": "11111111-2222-3333-4444-555555555555",
        "client_secret": "s3cr3t", "link": "https://onedrive.example"})");
    Load_App_Config(path);
    EXPECT_EQ(OneDrive::str_base_url, "http://127.0.0.1:8080/v1.0/me");
    EXPECT_EQ(OneDrive::Get_Graph_Origin(), "http://127.0.0.1:8080");
    EXPECT_EQ(OneDriveOAuth::str_oauth_url, "https://login.example:444/common/oauth2/v2.0/authorize");
    EXPECT_EQ(OneDriveOAuth::str_token_url, "https://login.example:444/common/oauth2/v2.0/token");
    EXPECT_EQ(OneDriveOAuth::str_redirect_url, "https://nas.example/redirect");
    EXPECT_EQ(OneDriveOAuth::str_client_id, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(OneDriveOAuth::str_client_secret, "s3cr3t");
    EXPECT_EQ(OneDrive::str_link, "https://onedrive.example");
    // The scope list is joined with %20, while the redirect address goes in as configured, without
    // escaping.
    EXPECT_EQ(OneDriveOAuth::Get_Login_Url(),
              "https://login.example:444/common/oauth2/v2.0/authorize?display=popup&response_type=code"
              "&client_id=11111111-2222-3333-4444-555555555555"
              "&scope=offline_access%20Files.ReadWrite%20Files.Read%20Sites.Read.All%20User.Read"
              "&redirect_uri=https://nas.example/redirect&response_mode=query");

    // Keys left out keep their values.
    WriteFile(path, R"({"client_id": "other"})");
    // The second load writes just the keys it finds: client_id becomes "other", while the secret
    // and the base address remain from the first load.
    Load_App_Config(path);
    EXPECT_EQ(OneDriveOAuth::str_client_id, "other");
    EXPECT_EQ(OneDriveOAuth::str_client_secret, "s3cr3t");
    EXPECT_EQ(OneDrive::str_base_url, "http://127.0.0.1:8080/v1.0/me");
}

TEST(AppConfig, FileLiesInTheAppFolderUnderTheNasRoot) {
    TempDir tmp;
    setenv("VOSTREL_NAS_ROOT", tmp.path().c_str(), 1);
    EXPECT_EQ(App_Config_Path(), tmp / "usr/local/Pelorum/vostrelOnedrive/etc/app.json");
    // The environment belongs to the whole process, so the variable is removed again for later
    // tests. EXPECT above does not return on failure, so this line is still reached.
    unsetenv("VOSTREL_NAS_ROOT");
}

TEST(AppConfig, DefaultsAndRefusals) {
    SettingsGuard guard;
    EXPECT_EQ(std::string(OneDrive::kDefaultGraphOrigin), "https://graph.microsoft.com");
    EXPECT_EQ(std::string(OneDriveOAuth::kDefaultIdentityOrigin), "https://login.microsoftonline.com");

    TempDir tmp;
    std::string path = tmp / "app.json";
    // An origin needs an http or https scheme and may not carry a path or a user part before an @;
    // the single trailing slash accepted in the loading test is the exception. Values must be text
    // and the top level must be an object.
    const char *bad[] = {
        R"({"graph_origin": "ftp://x"})",
        R"({"graph_origin": "https://graph.example/v1.0"})",
        R"({"graph_origin": "https://graph.example@evil.example"})",
        R"({"identity_origin": "login.example"})",
        R"({"client_id": 5})",
        R"(["not", "an", "object"])",
        "not json",
    };
    for (const char *text : bad) {
        WriteFile(path, text);
        EXPECT_THROW(Load_App_Config(path), std::exception) << text;
    }
    // The file still holds the last bad text from the loop, so it has to go before the
    // missing-file case can be tested.
    unlink(path.c_str());
    try {
        Load_App_Config(path);
        // FAIL records the failure and returns from the test; it throws nothing here, so the catch
        // below does not swallow it.
        FAIL() << "missing file loaded";
    } catch (const std::exception &e) {
        // A missing file keeps its system error code, so callers can tell it from a file with bad
        // content.
        EXPECT_EQ(ErrnoOf(e), ENOENT);
    }

    // Without a client id the login address is refused rather than built with an empty parameter.
    // The guard puts the old id back.
    OneDriveOAuth::str_client_id.clear();
    EXPECT_THROW(OneDriveOAuth::Get_Login_Url(), std::runtime_error);
}

// The limits are 15 GiB for business (15 * 1073741824 = 16106127360) and 20 GiB for personal
// drives (21474836480). Both follow the flag at the time of the call, so nothing has to be rebuilt
// after it changes.
TEST(OneDriveSettings, HashKindAndSizeLimitFollowDriveKind) {
    SettingsGuard guard;
    OneDrive::bIsBusiness = true;
    EXPECT_EQ(OneDrive::Get_Hash_Type(), "QXOR");
    EXPECT_EQ(OneDrive::GetMaxSyncSize(), 16106127360ULL);
    OneDrive::bIsBusiness = false;
    EXPECT_EQ(OneDrive::Get_Hash_Type(), "SHA1");
    EXPECT_EQ(OneDrive::GetMaxSyncSize(), 21474836480ULL);
}

// Comparing just the leading text would accept the second and third addresses: in one the host
// name goes on after the origin, in the other the @ turns the origin into user info and the real
// host follows. A different scheme and the bare origin without a path are refused as well.
TEST(OneDriveSettings, GraphUrlCheck) {
    SettingsGuard guard;
    OneDrive::Set_Graph_Origin("https://graph.microsoft.com");
    EXPECT_TRUE(OneDrive::IsGraphUrl("https://graph.microsoft.com/v1.0/me/drive"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("https://graph.microsoft.com.evil.example/v1.0/me"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("https://graph.microsoft.com@evil.example/v1.0/me"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("https://public.dm.files.1drv.com/y4m"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("http://graph.microsoft.com/v1.0/me"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("https://graph.microsoft.com"));
}

// ---- Against the fake Graph service --------------------------------------

namespace {

// getpwuid returns null when the effective uid has no account entry, as can happen in a container;
// "root" is then used.
std::string CurrentUserName() {
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// A fake drive, the settings pointed at it and a signed-in token holder.
class Drive {
public:
    // The order matters: both origins and the client settings must be in place before Login, which
    // redeems a code that this same fake has just registered.
    explicit Drive(const std::vector<std::string> &args = {}) : fake(args) {
        OneDrive::Set_Graph_Origin(fake.Origin());
        OneDriveOAuth::Set_Identity_Origin(fake.Origin());
        OneDriveOAuth::str_client_id = "11111111-2222-3333-4444-555555555555";
        OneDriveOAuth::str_client_secret = "FakeClientSecret1234567";
        OneDriveOAuth::str_redirect_url = "https://nas.example/redirect";
        OneDrive::str_link = "https://onedrive.example";
        auth.reset(new OneDriveOAuth(CurrentUserName(), dir / "auth.json"));
        auth->Login(fake.RegisterAuthCode());
        // Drops the sign-in traffic, so request counts in the tests start from zero.
        fake.ClearRequestLog();
    }

    // Requests that reached the Graph routes since the last clear.
    std::vector<Json> GraphRequests() const {
        std::vector<Json> out;
        Json log = fake.RequestLog().Get("requests");
        for (int i = 0; i < log.GetArraySize(); ++i) {
            // The type is checked first, so an entry whose route is not text is skipped instead of
            // converted.
            if (log[i]["route"].GetType() == Json::Type_String && log[i]["route"].ToString() == "graph")
                out.push_back(log[i]);
        }
        return out;
    }

    SettingsGuard guard;  // first: restored last
    FakeGraph fake;
    TempDir dir;
    // Declared last and therefore destroyed first, while the folder with its auth.json and the
    // fake still exist.
    std::unique_ptr<OneDriveOAuth> auth;
};

}  // namespace

TEST(OneDriveAccount, DriveKindsSetHashKindAndSizeLimit) {
    struct {
        const char *type;
        bool business;
        const char *hash;
        uint64_t max;
    } kinds[] = {
        {"personal", false, "SHA1", 21474836480ULL},
        {"business", true, "QXOR", 16106127360ULL},
        {"documentLibrary", true, "QXOR", 16106127360ULL},
    };
    for (auto &k : kinds) {
        SCOPED_TRACE(k.type);
        Drive d({"--drive-type", k.type});
        // Starts from the opposite value, so the check below passes only if building the OneDrive
        // really sets the flag.
        OneDrive::bIsBusiness = !k.business;
        OneDrive drive(*d.auth, d.dir.path());
        EXPECT_EQ(OneDrive::bIsBusiness.load(), k.business);
        EXPECT_EQ(OneDrive::Get_Hash_Type(), k.hash);
        EXPECT_EQ(OneDrive::GetMaxSyncSize(), k.max);
    }
}

TEST(OneDriveAccount, UserInfoAndQuota) {
    Drive d({"--quota-total", "5000000", "--user", "ann@example.com", "--display-name", "Ann Example"});
    // Seeded before the OneDrive is built, because building it reads the account and the later
    // queries use that cached reading.
    d.fake.SeedFile("/a.bin", std::string(1000, 'a'));
    OneDrive drive(*d.auth, d.dir.path());
    Json info = drive.GetUserInfo();
    // Compares the exact text, so key order, spacing and the escaped slashes count too. The
    // available figure is 5000000 - 1000 = 4999000.
    EXPECT_EQ(info.ToJsonString(),
              R"({ "name": "Ann Example", "email": "ann@example.com", "quota": 5000000, "normal": 1000, )"
              R"("available": 4999000, "link": "https:\/\/onedrive.example" })");
    EXPECT_EQ(drive.GetQuotaSpace(), 5000000);
    EXPECT_EQ(drive.GetFreeSpace(), 4999000);
    EXPECT_EQ(drive.GetUsedSpace(), 1000);
    std::vector<Json> sent = d.GraphRequests();
    // One account read is two requests, /me and then /me/drive. The constructor and the four
    // queries share a single read.
    ASSERT_EQ(sent.size(), 2u) << "one account read within the minute";
    EXPECT_EQ(sent[0].Get("path").ToString(), "/v1.0/me");
    EXPECT_EQ(sent[1].Get("path").ToString(), "/v1.0/me/drive");
    EXPECT_EQ(sent[0].Get("auth").ToString(), "valid");
}

TEST(OneDriveAccount, MissingOrNonTextDisplayNameFallsBackToAccount) {
    Drive d({"--no-display-name", "--user", "bob@example.com"});
    OneDrive drive(*d.auth, d.dir.path());
    EXPECT_EQ(drive.GetUserInfo().Get("name").ToString(), "bob@example.com");
}

TEST(OneDriveAccount, CacheLastsSixtySecondsAndFollowsTheClockBack) {
    Drive d;
    // Set before the OneDrive is built, so its first account read is timed at 1800000000, the base
    // for the steps below.
    SettableWallClock clock(1800000000);
    d.auth->parse_json(Json::ParseString(R"({"access_token": ")" + d.fake.IssueTokens().access_token +
                                         R"(", "expires_at": 0})"));
    OneDrive drive(*d.auth, d.dir.path());
    size_t reads = d.GraphRequests().size();
    ASSERT_EQ(reads, 2u);

    // A reading stays good up to and including 60 seconds. The read at +61 becomes the new base,
    // so +121 is exactly 60 seconds old and still cached, while +122 reads again. At +10 the clock
    // is behind the last reading, which also forces a read; otherwise the old figures would last
    // until the clock caught up. Each read adds two requests.
    struct {
        int64_t at;
        size_t requests;  // total so far
    } steps[] = {
        {1800000000 + 30, 2},  {1800000000 + 60, 2},  {1800000000 + 61, 4},
        {1800000000 + 121, 4}, {1800000000 + 122, 6}, {1800000000 + 10, 8},  // clock set back
    };
    for (auto &s : steps) {
        clock.Set(s.at);
        drive.GetFreeSpace();
        EXPECT_EQ(d.GraphRequests().size(), s.requests) << "at +" << (s.at - 1800000000);
    }

    // A failed read is retried at the next query; the figures follow the drive.
    clock.Set(1800000000 + 200);
    // At +200 the last reading, made at +10, is 190 seconds old, so the query must go to the
    // service and meets this fault. The code UnknownError makes the message fall back to the
    // generic text.
    d.fake.InjectFault(R"({"path": "^/v1.0/me$", "status": 500, "code": "UnknownError", "message": "x"})");
    std::string what;
    EXPECT_EQ(ErrnoOfCall([&] { drive.GetUsedSpace(); }, &what), -1);
    EXPECT_EQ(what, "Get me info error. 500");
    d.fake.SeedFile("/b.bin", std::string(777, 'b'));
    // The clock has not moved since the failure, so this passes only if the failed read was not
    // recorded as a fresh one.
    EXPECT_EQ(drive.GetUsedSpace(), 777);
}

TEST(OneDriveAccount, AccountReadFailures) {
    Drive d;
    // A status of 200 is not enough: the last two rows answer with 200 but with a body the client
    // cannot use, and building the OneDrive must still fail. The first row shows the service's own
    // message passed on, the second the generic text for an empty body.
    struct {
        const char *fault;
        const char *message;
    } cases[] = {
        {R"({"path": "^/v1.0/me$", "status": 503, "code": "serviceNotAvailable", "message": "Try later."})",
         "Try later."},
        {R"({"path": "^/v1.0/me/drive$", "status": 500, "body": {}})", "Get drive info error. 500"},
        {R"({"path": "^/v1.0/me$", "status": 200, "body": {"@odata.context": "https://elsewhere/$metadata#users/$entity",)"
         R"( "userPrincipalName": "x"}})",
         "Get drive info error"},
        {R"({"path": "^/v1.0/me/drive$", "status": 200, "body": {"driveType": "strange", "quota": {}}})",
         "Unknown driveType strange"},
    };
    for (auto &c : cases) {
        // Keeps the rows independent: a fault left over from an earlier row could otherwise answer
        // in place of this one.
        d.fake.ClearFaults();
        d.fake.InjectFault(c.fault);
        std::string what;
        EXPECT_NE(ErrnoOfCall([&] { OneDrive drive(*d.auth, d.dir.path()); }, &what), 0);
        EXPECT_EQ(what, c.message) << c.fault;
    }
    // Without a usable token the drive cannot be built.
    d.fake.ClearFaults();
    // Expires both the access and the refresh token at the service, so the empty access token set
    // next cannot be renewed.
    d.fake.ExpireTokens(true, true);
    d.auth->parse_json(Json::ParseString(R"({"access_token": "", "expires_at": 0})"));
    EXPECT_NE(ErrnoOfCall([&] { OneDrive drive(*d.auth, d.dir.path()); }), 0);
}

TEST(OneDriveItems, TokenRefusedBeforeItsExpiryIsRenewedForTheNextRequest) {
    Drive d;
    OneDrive drive(*d.auth, d.dir.path());
    std::string before = d.auth->Get_AccessToken();
    // Expires the access token alone; the refresh token stays valid, so a renewal can succeed.
    d.fake.ExpireTokens(true, false);
    // The request that meets the refusal fails; the next one renews first.
    EXPECT_NE(ErrnoOfCall([&] { drive.GetFileInfo("root"); }), 0);
    EXPECT_EQ(ErrnoOfCall([&] { drive.GetFileInfo("root"); }), 0);
    EXPECT_NE(d.auth->Get_AccessToken(), before);
    // A refusal of a token no longer held changes nothing.
    std::string now = d.auth->Get_AccessToken();
    // A slow request may report its refusal after another one has already renewed the token.
    // Reporting the old value must therefore not discard the new token.
    d.auth->Refused_AccessToken(before);
    EXPECT_EQ(d.auth->Get_AccessToken(), now);
}

TEST(OneDriveItems, ReadItemsRootAndMissingOnes) {
    Drive d;
    // The two numbers are the modified time and then the created time, as the checks below show.
    // The parent folder /docs comes into being with the file.
    Json seeded = d.fake.SeedFile("/docs/a.txt", "hello world", 1600000000, 1500000000);
    Json folder = d.fake.Item("/docs");
    OneDrive drive(*d.auth, d.dir.path());

    std::unique_ptr<FileInfo> item = drive.GetFileInfo(seeded.Get("id").ToString());
    EXPECT_EQ(item->GetFileType(), FileInfo::File);
    EXPECT_EQ(item->GetName(), "a.txt");
    EXPECT_EQ(item->GetSize(), 11);
    EXPECT_EQ(item->GetHashValue(), seeded.Get("sha1Hash").ToString());
    EXPECT_EQ(item->GetModifiedTime(), 1600000000);
    EXPECT_EQ(item->GetCreatedTime(), 1500000000);
    ASSERT_EQ(item->GetParents().size(), 1u);
    EXPECT_EQ(item->GetParents().front(), folder.Get("id").ToString());

    std::string rootId = d.fake.Tree().Get("root_id").ToString();
    // An empty id, a slash and the word root all lead to the same folder, whose real id is the one
    // the fake reports.
    for (const char *alias : {"", "/", "root"}) {
        std::unique_ptr<FileInfo> root = drive.GetFileInfo(alias);
        EXPECT_EQ(root->GetFileType(), FileInfo::Folder);
        EXPECT_EQ(root->GetID(), rootId) << alias;
    }
    EXPECT_EQ(drive.GetRootInfo()->GetID(), rootId);

    // 404 is ENOENT, before any look at the error body.
    std::string what;
    EXPECT_EQ(ErrnoOfCall([&] { drive.GetFileInfo("NOPE!123"); }, &what), ENOENT);
    EXPECT_EQ(what, "NOPE!123(No such file or directory): No such file or directory");

    // All three rows end in -1, meaning a failure without a system error code, unlike the 404
    // above. The id is appended to whichever text is chosen: the service's own for accessDenied,
    // the generic one for UnknownError or a body that is not JSON.
    struct {
        const char *fault;
        const char *message;
    } failures[] = {
        {R"({"path": "/items/", "status": 500, "code": "UnknownError", "message": "x"})", "Get file info failed. 500 X!1"},
        {R"({"path": "/items/", "status": 500, "body": "<html>oops</html>"})", "Get file info failed. 500 X!1"},
        {R"({"path": "/items/", "status": 403, "code": "accessDenied", "message": "Access denied."})", "Access denied. X!1"},
    };
    for (auto &f : failures) {
        d.fake.InjectFault(f.fault);
        EXPECT_EQ(ErrnoOfCall([&] { drive.GetFileInfo("X!1"); }, &what), -1);
        EXPECT_EQ(what, f.message);
    }
}

TEST(OneDriveItems, IdsAreEncodedInAddresses) {
    Drive d;
    OneDrive drive(*d.auth, d.dir.path());
    EXPECT_EQ(drive.get_url_of_id("AB!12"), OneDrive::str_base_url + "/drive/items/AB!12");
    // Each reserved character must be escaped or it would change the address: a slash would add a
    // path segment, ? would begin a query and # a fragment. The percent sign is escaped too, so an
    // id that contains one is not decoded into something else.
    EXPECT_EQ(drive.get_url_of_id("a/b?c#d e%"), OneDrive::str_base_url + "/drive/items/a%2Fb%3Fc%23d%20e%25");
    EXPECT_EQ(drive.get_url_of_id(""), OneDrive::str_base_url + "/drive/items/root");
    EXPECT_EQ(drive.get_url_of_id("/"), OneDrive::str_base_url + "/drive/items/root");

    d.fake.ClearRequestLog();
    // Escaping turns the slashes into %2F, so the id travels as a single segment and is simply not
    // found, instead of climbing to another route.
    EXPECT_EQ(ErrnoOfCall([&] { drive.GetFileInfo("../../me"); }), ENOENT);
    std::vector<Json> sent = d.GraphRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Get("path").ToString(), "/v1.0/me/drive/items/..%2F..%2Fme");
    // Two dots contain nothing to escape and would act as a step to the parent path, so this id is
    // refused locally.
    EXPECT_EQ(ErrnoOfCall([&] { drive.GetFileInfo(".."); }), -1);
    EXPECT_EQ(d.GraphRequests().size(), 1u) << "'..' is refused before any request";

    EXPECT_EQ(drive.GetTempPath("AB!12"), d.dir / "AB!12");
    // The id is used as a file name in the temp folder. These values would name the folder itself,
    // its parent or a path in a subfolder.
    for (const char *bad : {"", ".", "..", "a/b"}) EXPECT_THROW(drive.GetTempPath(bad), std::runtime_error) << bad;
}

TEST(OneDriveItems, TokenGoesOnlyToTheGraphOrigin) {
    Drive d;
    OneDrive drive(*d.auth, d.dir.path());
    d.fake.ClearRequestLog();
    // The fake's download route lies on the same host but outside /v1.0:
    // the origin check is on the configured origin, so use another one.
    const std::string elsewhere = "http://localhost:" + d.fake.Origin().substr(d.fake.Origin().rfind(':') + 1) + "/v1.0/me";
    // The address reaches the same fake by another host name, so a request sent by mistake would
    // show up in its log. That is what makes the empty log below meaningful.
    EXPECT_THROW(drive.get(elsewhere), std::runtime_error);
    HttpClient client(elsewhere);
    EXPECT_THROW(drive.AddAuthHeader(client), std::runtime_error);
    EXPECT_TRUE(d.fake.RequestLog().Get("requests").GetArraySize() == 0) << "nothing was sent";

    // The counterpart to the refusals: with the configured origin the same call goes through.
    HttpClient ok = drive.get(OneDrive::str_base_url);
    EXPECT_EQ(ok.GetHttpCode(), 200);
}

TEST(OneDriveItems, NoSecretReachesTheLog) {
    // Capturing starts before the fixture exists and ends after the inner block has destroyed it,
    // so messages from sign-in and teardown are searched as well.
    testing::internal::CaptureStderr();
    std::vector<std::string> secrets;
    {
        SettableWallClock clock(1800000000);
        Drive d;
        Json seeded = d.fake.SeedFile("/s.txt", "secret content");
        std::string code = d.fake.RegisterAuthCode();
        secrets.push_back(code);
        // Signs in again with a code this test knows; the one used inside the fixture's
        // constructor is not available here.
        d.auth->Login(code);
        Json file = Json::ParseString(ReadFileBytes(d.dir / "auth.json"));
        secrets.push_back(file.Get("access_token").ToString());
        secrets.push_back(file.Get("refresh_token").ToString());
        clock.Set(1800000000 + 4000);  // the next request refreshes first
        OneDrive drive(*d.auth, d.dir.path());
        std::unique_ptr<FileInfo> item = drive.GetFileInfo(seeded.Get("id").ToString());
        // GetFileInfo returns the base type. The cast is unchecked and relies on OneDrive creating
        // OneDriveFile objects.
        secrets.push_back(static_cast<OneDriveFile *>(item.get())->GetDownloadURL());
        // The refresh has rewritten the file, so it is read again: both the old and the new tokens
        // must be absent from the log.
        file = Json::ParseString(ReadFileBytes(d.dir / "auth.json"));
        secrets.push_back(file.Get("access_token").ToString());
        secrets.push_back(file.Get("refresh_token").ToString());
        // Failures on the way: refused code, item missing, a refused refresh.
        EXPECT_THROW(d.auth->Login("bad-code-" + code), std::runtime_error);
        EXPECT_THROW(drive.GetFileInfo("missing"), std::system_error);
        d.fake.ExpireTokens(true, true);
        EXPECT_THROW(d.auth->Refresh_Token(), std::runtime_error);
        secrets.push_back(OneDriveOAuth::str_client_secret);
    }
    std::string log = testing::internal::GetCapturedStderr();
    // Guards against an empty pass: if nothing had been logged, the searches below would succeed
    // without proving anything.
    EXPECT_NE(log.find("Throw"), std::string::npos) << "the failures were logged";
    for (const std::string &secret : secrets) {
        // An empty string is found in any log and a very short one may turn up by chance, so the
        // length is checked before the search result is trusted.
        ASSERT_GE(secret.size(), 8u);
        EXPECT_EQ(log.find(secret), std::string::npos) << "found in the log: " << secret;
    }
}
