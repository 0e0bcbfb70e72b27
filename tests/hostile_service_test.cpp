// Cloud drive against a scripted hostile service: local-file addresses,
// oversize and stalled replies, repeating pages, huge bodies, hostile
// numbers, secrets in failed replies and unusable item names.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_settings_guard.h"
#include "hostile_server_fixture.h"
#include "temp_dir.h"
#include "tools.h"
#include "vostrel_onedrive.h"

namespace {

// Tests splice this prefix into scripted paths and CountOf arguments alike, so both sides name the
// same address.
const char kItems[] = "/v1.0/me/drive/items/";
// A member without surrounding braces or a trailing comma, because FileItem puts it last in its
// object.
const char kTimes[] =
    R"("fileSystemInfo": {"createdDateTime": "2021-03-04T05:06:07Z", "lastModifiedDateTime": "2022-01-02T03:04:05Z"})";

// A file item as the service describes it; name and address go in as JSON text.
std::string FileItem(const std::string &id, const std::string &nameJson, int64_t size,
                     const std::string &downloadUrl = "{origin}/dl") {
    return R"({"id": ")" + id + R"(", "name": )" + nameJson + R"(, "eTag": "e1", "size": )" +
           std::to_string(size) + R"(, "file": {"hashes": {"sha1Hash": "AB"}}, "@microsoft.graph.downloadUrl": ")" +
           downloadUrl + R"(", "parentReference": {"id": "P"}, )" + kTimes + "}";
}

// Runs f, expects an exception, returns its message.
template <class F>
std::string FailureOf(F f) {
    try {
        f();
    } catch (const std::exception &e) {
        // The text is copied into the returned string before the exception object goes away. A
        // thrown type not derived from std::exception would pass through to the test framework.
        return e.what();
    }
    // Reached only when f returned normally. Comparing this text with the expected message fails
    // the test and shows why in its output.
    return "<no throw>";
}

// A signed-in drive on its own hostile server, with short time limits and
// the class-wide settings restored afterwards.
class HostileCloud {
public:
    // The members exist before this body runs, so settings_ is built ahead of the first override
    // and the server can already tell its origin.
    HostileCloud() {
        OneDrive::Set_Graph_Origin(server.Origin());
        OneDriveOAuth::Set_Identity_Origin(server.Origin());
        OneDrive::lRequestTimeout = 1;
        HttpClient::lLowSpeedTime = 1;
        HttpClient::lConnectTimeout = 2;
        Json file;
        file.AddObject("access_token", Json("AT-hostile-token-0001"));
        file.AddObject("refresh_token", Json("RT-hostile-token-0002"));
        // The number lies above the 32-bit int range, so the cast makes Json take it as a 64-bit
        // integer.
        file.AddObject("expires_at", Json(static_cast<int64_t>(4102444800LL)));
        // The token file and the temp directory are made before the objects that are given their
        // paths.
        WriteFileBytes(dir / "auth.json", file.ToJsonString());
        mkdir((dir / "temp").c_str(), 0700);
        struct passwd *pw = getpwuid(geteuid());
        auth.reset(new OneDriveOAuth(pw->pw_name, dir / "auth.json"));
        drive.reset(new OneDrive(*auth, dir / "temp"));
    }
    ~HostileCloud() {
        // Reverse of the order of construction: the drive was built from *auth, so it goes first.
        // Both are gone before the members dir and server are destroyed.
        drive.reset();
        auth.reset();
    }
    // A local file of size bytes.
    std::string LocalFile(const std::string &name, int64_t size) {
        // The bytes are really written, so an upload test gets a file whose size on disk decides
        // the route PutFile takes.
        WriteFileBytes(dir / name, std::string(static_cast<size_t>(size), 'L'));
        return dir / name;
    }

private:
    CloudSettingsGuard settings_;  // restored after everything below is gone

public:
    HostileServer server;
    TempDir dir;
    std::unique_ptr<OneDriveOAuth> auth;
    std::unique_ptr<OneDrive> drive;
};

}  // namespace

// Runs each address under two origins. With an https origin only https addresses pass; with an
// http origin plain http passes too. The row with port 8 passes while the origin has port 9, so it
// is the scheme that is matched, not the host and port.
TEST(HostileService, ServiceAddressCheck) {
    // This test builds no HostileCloud, so it needs a guard of its own for the class-wide origin
    // it changes.
    CloudSettingsGuard settings;
    struct {
        const char *url;
        // Expected answers while the graph origin is https and while it is http.
        bool https_origin, http_origin;
    } cases[] = {
        {"https://dl.example/x?tok=1", true, true},
        {"http://127.0.0.1:8/x", false, true},
        {"file:///etc/passwd", false, false},
        {"FILE:///etc/passwd", false, false},
        {"ftp://dl.example/x", false, false},
        {"https://", false, false},
        {"https:///etc/passwd", false, false},
        {"https://@evil/x", false, false},
        {"https://dl.example/a b", false, false},
        {"https://dl.example/a\r\nX-Injected: 1", false, false},
        {"//dl.example/x", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        // Set again for each row, because the second half of the previous pass left the http
        // origin in place.
        OneDrive::Set_Graph_Origin("https://graph.microsoft.com");
        EXPECT_EQ(OneDrive::IsServiceUrl(c.url), c.https_origin) << c.url;
        OneDrive::Set_Graph_Origin("http://127.0.0.1:9");
        EXPECT_EQ(OneDrive::IsServiceUrl(c.url), c.http_origin) << c.url;
    }
}

// Covers three places where a reply hands out an address that is then used: an item's download
// address, an upload session and the link to a next page. Each must be refused with a message of
// its own before any local file is read or written.
TEST(HostileService, LocalFileAddressesAreNeverUsed) {
    HostileCloud c;
    WriteFileBytes(c.dir / "secret.txt", "local secret");
    // The / operator binds tighter than +, so the path is joined first and the scheme put in front
    // of it.
    const std::string secretUrl = "file://" + c.dir / "secret.txt";
    const std::string stolenUrl = "file://" + c.dir / "stolen.bin";
    // The item is wrapped with Json(...).ToJsonString() because "body" takes a JSON string: this
    // adds the outer quotes and escapes the inner ones.
    c.server.Script(R"([{"method": "GET", "path": "/v1.0/me/drive/items/F1", "reply": {"body": )" +
                    Json(FileItem("F1", "\"a.txt\"", 12, secretUrl)).ToJsonString() + R"(}},
        {"method": "POST", "path": "/v1.0/me/drive/items/root:/big.bin:/createUploadSession",
         "reply": {"json": {"uploadUrl": ")" + stolenUrl + R"("}}},
        {"method": "GET", "path": "/v1.0/me/drive/items/L/children",
         "reply": {"json": {"value": [], "@odata.nextLink": ")" + secretUrl + R"("}}}])");

    {
        File_Media media;
        EXPECT_EQ(FailureOf([&] { c.drive->GetFile(media, "F1"); }),
                  "Download file failed. The service handed out an unusable download address.");
        // An empty medium shows that the text of secret.txt did not get in before the failure.
        EXPECT_EQ(media.GetString(), "");
    }
    // One byte above i64SmallUploadMax is the smallest size that makes PutFile ask for an upload
    // session instead of sending the content directly.
    File_Media up(c.LocalFile("big.bin", OneDrive::i64SmallUploadMax + 1), File_Media::Upload);
    EXPECT_EQ(FailureOf([&] { c.drive->PutFile(up, "big.bin", "root"); }),
              "create_upload_session error. The service handed out an unusable upload address.");
    struct stat st;
    EXPECT_NE(stat((c.dir / "stolen.bin").c_str(), &st), 0) << "the upload wrote a local file";
    // The next link is checked while the first page is taken in, so ListFolder itself throws
    // although nobody has asked for a second page.
    EXPECT_EQ(FailureOf([&] { c.drive->ListFolder("L"); }),
              "List files failed. The service handed out an unusable page address.");
}

// Both items claim 10 bytes and their downloads send more. T ends with the drive's own message, B
// with libcurl's text for a transfer over its size limit, so two separate checks are covered.
TEST(HostileService, DownloadStopsPastTheItemSize) {
    HostileCloud c;
    c.server.Script(R"([
        {"method": "GET", "path": "/v1.0/me/drive/items/T", "reply": {"body": )" +
                    Json(FileItem("T", "\"t.txt\"", 10, "{origin}/dl/trickle")).ToJsonString() + R"(}},
        {"method": "GET", "path": "/dl/trickle", "reply": {"trickle": "0123456789abcdef", "every": 0.01}},
        {"method": "GET", "path": "/v1.0/me/drive/items/B", "reply": {"body": )" +
                    Json(FileItem("B", "\"b.txt\"", 10, "{origin}/dl/big")).ToJsonString() + R"(}},
        {"method": "GET", "path": "/dl/big", "reply": {"fill": "x", "count": 209715200}}])");
    struct {
        const char *id;
        std::string failure;
    } cases[] = {
        {"T", "Download larger than the item (10 bytes)."},
        {"B", curl_easy_strerror(CURLE_FILESIZE_EXCEEDED)},
    };
    for (const auto &k : cases) {
        File_Media media;
        EXPECT_EQ(FailureOf([&] { c.drive->GetFile(media, k.id); }), k.failure) << k.id;
        struct stat st;
        // The temp file is still there after a failed download. This is an ASSERT because st holds
        // nothing useful if stat fails.
        ASSERT_EQ(stat(c.drive->GetTempPath(k.id).c_str(), &st), 0);
        // Exactly 10 bytes are allowed, the size the item claims; nothing past that may reach the
        // disk.
        EXPECT_LE(st.st_size, 10) << k.id;
    }
}

// Puts one call after another against requests that get no reply; each has to end through the time
// limits set in HostileCloud.
TEST(HostileService, RequestsToAServerThatNeverAnswersEnd) {
    HostileCloud c;
    std::string items = kItems;
    // Item X itself is answered, so a lookup of it cannot be the request that times out. The other
    // entries hang.
    c.server.Script(R"([
        {"method": "GET", "path": ")" + items + R"(X", "reply": {"body": )" +
                    Json(FileItem("X", "\"x.txt\"", 3)).ToJsonString() + R"(}},
        {"method": "DELETE", "path": ")" + items + R"(X", "reply": {"hang": true}},
        {"method": "PATCH", "path": ")" + items + R"(X", "reply": {"hang": true}},
        {"method": "POST", "path": ")" + items + R"(root/children", "reply": {"hang": true}},
        {"method": "PUT", "path": ")" + items + R"(root:/small.bin:/content", "reply": {"hang": true}},
        {"method": "POST", "path": ")" + items + R"(root:/big.bin:/createUploadSession", "reply": {"hang": true}},
        {"method": "GET", "path": ")" + items + R"(X/versions", "reply": {"hang": true}},
        {"method": "DELETE", "path": ")" + items + R"(X/versions/v1", "reply": {"hang": true}},
        {"method": "DELETE", "path": "/session/1", "reply": {"hang": true}}])");
    // The two sizes pick the two upload routes: 5000 bytes go to /content in one PUT, and one byte
    // above i64SmallUploadMax goes to createUploadSession.
    File_Media small(c.LocalFile("small.bin", 5000), File_Media::Upload);
    File_Media big(c.LocalFile("big.bin", OneDrive::i64SmallUploadMax + 1), File_Media::Upload);
    const std::string timedOut = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    struct {
        const char *label;
        // The lambdas capture by reference, so c, small and big must outlive the table.
        std::function<void()> call;
    } cases[] = {
        {"delete", [&] { c.drive->Delete("X"); }},
        {"move", [&] { c.drive->MoveFile("X", "y.txt", "P"); }},
        {"times", [&] { c.drive->UpdateFileTime("X", 1, 2); }},
        {"folder", [&] { c.drive->CreatFolder("n", "root"); }},
        {"small upload", [&] { c.drive->PutFile(small, "small.bin", "root"); }},
        {"session", [&] { c.drive->PutFile(big, "big.bin", "root"); }},
        {"versions", [&] { c.drive->list_versions("X"); }},
        {"version delete", [&] { c.drive->delete_versions("X", "v1"); }},
        {"session cancel", [&] { c.drive->cancel_upload_session(c.server.Origin() + "/session/1"); }},
    };
    // Compared as a whole, so these calls must pass on libcurl's text without a prefix such as the
    // listing calls add.
    for (const auto &k : cases) EXPECT_EQ(FailureOf(k.call), timedOut) << k.label;
}

// A chain of pages must not lead back to an address it has already used, or a listing would never
// end. The cases are a page that links to itself, a cycle of two pages, and the same for changes.
TEST(HostileService, ListingThatRepeatsAPageFails) {
    HostileCloud c;
    std::string items = kItems;
    c.server.Script(R"([
        {"path": ")" + items + R"(SELF/children",
         "reply": {"json": {"value": [], "@odata.nextLink": "{origin})" + items + R"(SELF/children?top=1000"}}},
        {"path": ")" + items + R"(TWO/children",
         "reply": {"json": {"value": [], "@odata.nextLink": "{origin})" + items + R"(TWO/page2"}}},
        {"path": ")" + items + R"(TWO/page2",
         "reply": {"json": {"value": [], "@odata.nextLink": "{origin})" + items + R"(TWO/children?top=1000"}}},
        {"path": ")" + items + R"(root/delta",
         "reply": {"json": {"value": [{"id": "A", "name": "a"}], "@odata.nextLink": "{origin})" + items + R"(root/delta"}}},
        {"path": ")" + items + R"(D/delta",
         "reply": {"json": {"value": [], "@odata.deltaLink": "{origin})" + items + R"(D/delta"}}}])");
    const std::string twice = " The service handed out a page address twice.";
    EXPECT_EQ(FailureOf([&] { c.drive->ListFolder("SELF"); }), "List files failed." + twice);
    // The repeat is found from the link alone: one request went out, and the second was not sent.
    EXPECT_EQ(c.server.CountOf(items + "SELF/children"), 1);

    std::unique_ptr<FileList> list = c.drive->ListFolder("TWO");
    // ListFolder took in the first page, whose link to page2 is new. HasMore then fetches page2,
    // finds the link back to the first page and throws, which leaves one request for each of the
    // two.
    EXPECT_EQ(FailureOf([&] { list->HasMore(); }), "List files failed." + twice);
    EXPECT_EQ(c.server.CountOf(items + "TWO/children"), 1);
    EXPECT_EQ(c.server.CountOf(items + "TWO/page2"), 1);

    // Fails even though the page carries an item, because the link is checked as the page is read.
    EXPECT_EQ(FailureOf([&] { c.drive->ListChange(); }), "List changes failed." + twice);
    // A delta link handed out again is a new pass, not a repeat.
    std::unique_ptr<ChangeList> changes = c.drive->ListChange(c.server.Origin() + items + "D/delta");
    EXPECT_FALSE(changes->HasMore());
    EXPECT_FALSE(changes->HasMore());
    // One request comes from ListChange and one from each HasMore, which follows the delta link
    // again when no items are left: 1 + 1 + 1 = 3.
    EXPECT_EQ(c.server.CountOf(items + "D/delta"), 3);
}

TEST(HostileService, HugeJsonReplyFailsTheRequest) {
    HostileCloud c;
    // The fill alone is as long as the limit, so the 21 bytes of head and 2 of tail carry the
    // reply past it. Read whole it would be valid JSON, so the failure can only come from its
    // size.
    c.server.Script(R"([{"path": "/v1.0/me/drive/items/H",
        "reply": {"head": "{\"id\": \"H\", \"name\": \"", "fill": "n", "count": )" +
                    std::to_string(HttpClient::kMaxBodyBytes) + R"(, "tail": "\"}"}}])");
    EXPECT_EQ(FailureOf([&] { c.drive->GetFileInfo("H"); }),
              "Reply body larger than " + std::to_string(HttpClient::kMaxBodyBytes) + " bytes.");
}

// Used space is total minus remaining, kept between 0 and the int64_t maximum. With 1000 and 400
// it is 600; with 100 and 250 the difference of -150 becomes 0 while the free space stays 250.
// Integers too large for int64_t become its maximum, but 1e300, a quoted number and null all count
// as 0.
TEST(HostileService, HostileQuotaFiguresAreClamped) {
    HostileCloud c;
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    struct {
        // Kept as JSON text, so a row can hold figures that no int64_t can.
        const char *total, *remaining;
        int64_t quota, used, free;
    } cases[] = {
        {"-9223372036854775808", "1", 0, 0, 1},
        {"9223372036854775807", "-9223372036854775808", kMax, kMax, 0},
        {"18446744073709551615", "5", kMax, kMax - 5, 5},
        {"1e300", "-1e300", 0, 0, 0},
        {"\"5\"", "null", 0, 0, 0},
        {"100", "250", 100, 0, 250},
        {"1000", "400", 1000, 600, 400},
    };
    for (const auto &k : cases) {
        std::string reply = std::string(R"({"driveType": "personal", "quota": {"total": )") + k.total +
                            R"(, "remaining": )" + k.remaining + "}}";
        c.server.Script(R"([{"method": "GET", "path": "/v1.0/me/drive", "times": 1, "reply": {"body": )" +
                        Json(reply).ToJsonString() + "}}]");
        // A fresh drive for each row, so nothing a drive may have kept from an earlier reply can
        // show up in this one.
        OneDrive drive(*c.auth, c.dir / "temp");
        Json info = drive.GetUserInfo();
        EXPECT_EQ(info.Get("quota").ToInt64(), k.quota) << k.total << " " << k.remaining;
        // The used space comes back under "normal" and the free space under "available".
        EXPECT_EQ(info.Get("normal").ToInt64(), k.used) << k.total << " " << k.remaining;
        EXPECT_EQ(info.Get("available").ToInt64(), k.free) << k.total << " " << k.remaining;
    }
}

// Sends four secrets through failed calls: three under JSON keys and one in a body that is not
// JSON. The session call must fail and be logged although its reply has status 201 and an https
// address.
TEST(HostileService, FailedRepliesReachTheLogRedacted) {
    HostileCloud c;
    std::string items = kItems;
    c.server.Script(R"([
        {"method": "POST", "path": ")" + items + R"(root:/big.bin:/createUploadSession",
         "reply": {"status": 201, "json": {"uploadUrl": "https://up.example/SECRET-SESSION-0001"}}},
        {"method": "POST", "path": ")" + items + R"(root/children",
         "reply": {"status": 500, "json": {"@microsoft.graph.downloadUrl": "https://dl.example/SECRET-DL-0002"}}},
        {"method": "GET", "path": ")" + items + R"(G", "reply": {"status": 403, "json": {"access_token": "SECRET-AT-0003"}}},
        {"method": "PATCH", "path": ")" + items + R"(G", "reply": {"status": 500, "body": "SECRET-TEXT-0004 plain"}}])");
    File_Media big(c.LocalFile("big.bin", OneDrive::i64SmallUploadMax + 1), File_Media::Upload);
    // The EXPECT_THROW checks below do not leave the test when they fail, so the capture is ended
    // in every case.
    testing::internal::CaptureStderr();
    EXPECT_THROW(c.drive->PutFile(big, "big.bin", "root"), std::runtime_error);
    EXPECT_THROW(c.drive->CreatFolder("n", "root"), std::runtime_error);
    EXPECT_THROW(c.drive->GetFileInfo("G"), std::runtime_error);
    EXPECT_THROW(c.drive->UpdateFileTime("G", 1, 2), std::runtime_error);
    std::string log = testing::internal::GetCapturedStderr();
    for (const char *secret : {"SECRET-SESSION-0001", "SECRET-DL-0002", "SECRET-AT-0003", "SECRET-TEXT-0004"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    // Shows that the reply was logged with its key kept and its value replaced; an empty log would
    // pass the loop above.
    EXPECT_NE(log.find("\"uploadUrl\": \"<redacted>\""), std::string::npos) << log;
    // The body "SECRET-TEXT-0004 plain" has 16 + 6 = 22 bytes. Text that cannot be parsed is
    // logged by length alone.
    EXPECT_NE(log.find("<22 bytes, not JSON>"), std::string::npos) << log;
}

// Listings and changes skip an item with an unusable name and go on, while a lookup of a single
// item throws.
TEST(HostileService, UnusableNamesNeverBecomeItems) {
    HostileCloud c;
    std::string items = kItems;
    std::string listing = "[";
    const char *names[] = {R"("")", R"(".")", R"("..")", R"("a/b")", R"("x\u0000y")", R"("ok.txt")"};
    // The 6 is the length of names. Another unusable name needs this bound and the 5 expected
    // below raised together.
    for (int i = 0; i < 6; ++i) listing += (i ? ", " : "") + FileItem("N" + std::to_string(i), names[i], 1);
    listing += "]";
    c.server.Script(R"([
        {"path": ")" + items + R"(DIR/children", "reply": {"body": )" +
                    Json("{\"value\": " + listing + "}").ToJsonString() + R"(}},
        {"path": ")" + items + R"(root/delta", "reply": {"body": )" +
                    Json("{\"value\": [" + FileItem("C1", "\"..\"", 1) + ", " + FileItem("C2", "\"fine\"", 1) +
                         R"(, {"id": "C3", "name": "..", "deleted": {}}], "@odata.deltaLink": "{origin}/d"})")
                        .ToJsonString() + R"(}},
        {"path": ")" + items + R"(DOTS", "reply": {"body": )" + Json(FileItem("DOTS", "\"..\"", 1)).ToJsonString() +
                    R"(}}])");

    testing::internal::CaptureStderr();
    std::unique_ptr<FileList> list = c.drive->ListFolder("DIR");
    std::vector<std::string> seen;
    while (list->HasMore()) seen.push_back(list->Next()->GetName());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, std::vector<std::string>{"ok.txt"});
    size_t lines = 0;
    // Counts the occurrences of the phrase, which comes once for each item dropped; starting again
    // at at + 1 moves past the last match.
    for (size_t at = log.find("left out"); at != std::string::npos; at = log.find("left out", at + 1)) ++lines;
    EXPECT_EQ(lines, 5u) << log;

    std::unique_ptr<ChangeList> changes = c.drive->ListChange();
    std::vector<std::string> ids;
    while (changes->HasNext()) ids.push_back(changes->Next()->GetFileID());
    // C1 is dropped for its name. C3 has the same name but is marked deleted, and a deletion must
    // still be reported by its id.
    EXPECT_EQ(ids, (std::vector<std::string>{"C2", "C3"}));

    EXPECT_EQ(FailureOf([&] { c.drive->GetFileInfo("DOTS"); }), "Unusable item name.");
}
