/*
 * Exercises OneDriveOAuth, which holds one account's access and refresh tokens, from parsing a
 * service reply through the token file to sign-in and refresh requests. Tokens enter through
 * parse_json, Login or an existing file, and the tests judge the result by the saved file's bytes,
 * mode and owner, by the requests a local fake service logged, or by the exception's text and
 * errno. The service settings are static members shared by the whole process, so a test that
 * changes them has to put them back; SignIn does this through a guard member. Expiry and lock
 * waits run on settable clocks instead of real time. Tests that act as another account need root
 * and skip themselves without it.
 */
#include "oauth.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_settings_guard.h"
#include "fake_graph_fixture.h"
#include "manual_clock.h"
#include "json_object.h"
#include "errno_of_call.h"
#include "temp_dir.h"
#include "throwaway_user.h"
#include "tools.h"
#include "wall_clock.h"

namespace {

// Goes by the effective user, the one file access is checked against. The fallback name is used
// when that id has no passwd entry, because the holder's constructor throws for a name it cannot
// look up.
std::string CurrentUserName() {
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// Uses lstat so that a symbolic link is reported as a link and not as its target. An existing file
// has non-zero type bits, so the tests read a result of 0 as "nothing at this path".
mode_t ModeOf(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

}  // namespace

// The constructor looks the account up at once, so a bad name fails there and not at the first
// file access.
TEST(OneDriveOAuth, UnknownUserFails) {
    try {
        OneDriveOAuth holder("no_such_user_vostrel_xyz", "/tmp/none/auth.json");
        FAIL() << "built for an unknown user";
    } catch (const std::runtime_error &e) {
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test; the rest of the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("getpwnam error. :", 0), 0u) << e.what();
        // A lookup that finds no such user is not a system error, so the exception has to carry 0
        // and not some stale errno.
        EXPECT_EQ(ErrnoOf(e), 0);
    }
}

TEST(OneDriveOAuth, ParseJsonRules) {
    TempDir dir;
    // No file exists yet in the fresh folder, so the holder starts without tokens and each field
    // seen below comes from parse_json.
    OneDriveOAuth holder(CurrentUserName(), dir / "auth.json");
    // "expires_at" wins over "expires_in".
    holder.parse_json(Json::ParseString(R"({"access_token": "A1", "refresh_token": "R1", "expires_in": 10, "expires_at": 0})"));
    // Saving is how the test sees the held fields: the file is compared byte for byte, spacing and
    // key order included.
    holder.save_auth_file();
    EXPECT_EQ(ReadFileBytes(dir / "auth.json"), R"({ "access_token": "A1", "refresh_token": "R1", "expires_at": 0 })");
    // An absent refresh token keeps the held one.
    holder.parse_json(Json::ParseString(R"({"access_token": "A2", "expires_at": 1234567890123})"));
    holder.save_auth_file();
    // R1 survives from the first reply. The expiry 1234567890123 is above 2^32 (4294967296), so it
    // would come back changed if it passed through a 32-bit integer.
    EXPECT_EQ(ReadFileBytes(dir / "auth.json"),
              R"({ "access_token": "A2", "refresh_token": "R1", "expires_at": 1234567890123 })");

    // The first two replies are errors reported by the service, whose exact text is checked with
    // and without a description. The last two lack a usable access token: one has none, one has a
    // number in its place.
    struct {
        const char *reply;
        const char *message;  // nullptr: any failure
    } failures[] = {
        {R"({"error": "invalid_grant"})", "error: invalid_grant"},
        {R"({"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret."})",
         "error: invalid_client\nerror_description: AADSTS7000215: Invalid client secret."},
        {R"({"refresh_token": "R"})", nullptr},
        {R"({"access_token": 5})", nullptr},
    };
    for (auto &f : failures) {
        try {
            holder.parse_json(Json::ParseString(f.reply));
            ADD_FAILURE() << "accepted " << f.reply;
        } catch (const std::runtime_error &e) {
            if (f.message) {
                EXPECT_STREQ(e.what(), f.message);
            }
        }
    }
}

// The first holder is gone before the second is built, so the token can reach the second one only
// through the file.
TEST(OneDriveOAuth, TokenFileSavedPrivatelyAndReloaded) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    {
        OneDriveOAuth holder(CurrentUserName(), path);
        holder.parse_json(Json::ParseString(R"({"access_token": "AT", "refresh_token": "RT", "expires_at": 0})"));
        holder.save_auth_file();
    }
    // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type, which
    // the next check looks at separately.
    EXPECT_EQ(ModeOf(path) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(ModeOf(path)));
    EXPECT_EQ(ModeOf(path + ".lock") & 07777, 0600u);
    // The temporary name is the token path, the process id and ".tmp", for example
    // "auth.json4711.tmp" for process 4711. It has to follow the naming in the save code, or this
    // check would pass without looking at the right file.
    EXPECT_EQ(ModeOf(path + std::to_string(getpid()) + ".tmp"), 0u) << "temporary file left behind";

    // A new holder reads the file; with no expiry recorded it uses the token
    // as it is, without any request (the token endpoint is unreachable here).
    std::string saved = OneDriveOAuth::str_token_url;
    // The URL is a static member, so this affects every holder in the process until the former
    // value is put back below.
    OneDriveOAuth::str_token_url = "http://127.0.0.1:1/common/oauth2/v2.0/token";
    OneDriveOAuth again(CurrentUserName(), path);
    EXPECT_EQ(again.Get_AccessToken(), "AT");
    OneDriveOAuth::str_token_url = saved;
}

TEST(OneDriveOAuth, LoadFailuresCarryErrno) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    // The constructor tries the same load but lets a failure pass, so an account that has not
    // signed in yet can still get a holder. Calling load_auth_file directly reports the cause.
    OneDriveOAuth holder(CurrentUserName(), path);  // no file: no tokens, no failure
    EXPECT_EQ(ErrnoOfCall([&] { holder.load_auth_file(); }), ENOENT);
    EXPECT_TRUE(S_ISREG(ModeOf(path + ".lock"))) << "the load creates the lock file";

    // Each text can be read from disk but gives no usable access token: broken JSON, an error
    // reply, a missing token and a token of the wrong type. All map to the one errno EPERM, apart
    // from ENOENT for no file.
    const char *unusable[] = {"not json", R"({"error": "x"})", R"({"refresh_token": "r"})", R"({"access_token": 1})"};
    for (const char *text : unusable) {
        WriteFileBytes(path, text);
        EXPECT_EQ(ErrnoOfCall([&] { holder.load_auth_file(); }), EPERM) << text;
    }
}

// Links are planted at both names a save touches, the final path and the temporary file beside it.
// Writing through either would overwrite the victim.
TEST(OneDriveOAuth, SaveNeverWritesThroughALink) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    const std::string victim = dir / "victim";
    // This must match the name the save builds, process id included, or the planted link would not
    // be in the way of anything.
    const std::string tmp = path + std::to_string(getpid()) + ".tmp";
    WriteFileBytes(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);

    OneDriveOAuth holder(CurrentUserName(), path);
    holder.parse_json(Json::ParseString(R"({"access_token": "A", "refresh_token": "R", "expires_at": 0})"));
    holder.save_auth_file();
    EXPECT_EQ(ReadFileBytes(victim), "keep me");
    // The link itself was replaced by a regular file. ModeOf does not follow links, so a surviving
    // link would fail here even if its target were a regular file.
    EXPECT_TRUE(S_ISREG(ModeOf(path)));
    EXPECT_EQ(ReadFileBytes(path), R"({ "access_token": "A", "refresh_token": "R", "expires_at": 0 })");
    // The planted link at the temporary name is gone as well.
    EXPECT_EQ(ModeOf(tmp), 0u);

    // A longer left-over temporary file leaves no trailing bytes.
    WriteFileBytes(tmp, std::string(500, 'x'));
    // The left-over holds 500 bytes and the new content 62, so reusing the file without emptying
    // it would leave 438 bytes of 'x' behind the JSON.
    holder.save_auth_file();
    EXPECT_EQ(ReadFileBytes(path), R"({ "access_token": "A", "refresh_token": "R", "expires_at": 0 })");

    // A lock file that is a link is refused.
    unlink((path + ".lock").c_str());
    ASSERT_EQ(symlink(victim.c_str(), (path + ".lock").c_str()), 0);
    // ELOOP is what open reports for a link when told not to follow one. The lock comes before the
    // write, so the save stops here.
    EXPECT_EQ(ErrnoOfCall([&] { holder.save_auth_file(); }), ELOOP);
    EXPECT_EQ(ReadFileBytes(victim), "keep me");
}

// A save has to be all or nothing: when it fails, the file from the last good save stays as it
// was, and the newer tokens stay in memory for another try.
TEST(OneDriveOAuth, FailedSaveKeepsTheFormerFile) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);
    holder.parse_json(Json::ParseString(R"({"access_token": "OLD", "refresh_token": "R", "expires_at": 0})"));
    holder.save_auth_file();
    const std::string before = ReadFileBytes(path);

    // The rename cannot replace a folder: the save fails with its errno.
    const std::string blocked = dir / "sub";
    // A folder is put where the token file should go, with a file inside it. The temporary file
    // can still be written beside it, so the failure comes at the last step, the rename.
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((blocked + "/auth.json").c_str(), 0700), 0);
    WriteFileBytes(blocked + "/auth.json/x", "");
    // Changing the path leaves the held tokens alone, which is why the final save below can still
    // write them to the first path.
    holder.Set_Auth_File_Path(blocked + "/auth.json");
    holder.parse_json(Json::ParseString(R"({"access_token": "NEW", "expires_at": 0})"));
    // Any errno will do here, since what counts is that the failure is reported as a system error
    // and not swallowed.
    EXPECT_NE(ErrnoOfCall([&] { holder.save_auth_file(); }), 0);
    // The temporary file is removed on the failure path too, so tokens are not left lying in a
    // stray file.
    EXPECT_EQ(ModeOf(blocked + "/auth.json" + std::to_string(getpid()) + ".tmp"), 0u);

    // A missing folder: ENOENT, the first file untouched.
    holder.Set_Auth_File_Path(dir / "missing/auth.json");
    EXPECT_EQ(ErrnoOfCall([&] { holder.save_auth_file(); }), ENOENT);
    EXPECT_EQ(ReadFileBytes(path), before);

    // Back on the first path the held fields are written.
    holder.Set_Auth_File_Path(path);
    holder.save_auth_file();
    // The token parsed while the path was blocked is written now, so neither failed save dropped
    // it.
    EXPECT_NE(ReadFileBytes(path).find("\"NEW\""), std::string::npos);
}

TEST(OneDriveOAuth, NoTokenRequestWithoutClientSettings) {
    TempDir dir;
    // Both settings are static, so the former values are kept to be put back at the end for the
    // tests that follow.
    std::string id = OneDriveOAuth::str_client_id, secret = OneDriveOAuth::str_client_secret;
    OneDriveOAuth::str_client_id = "id";
    OneDriveOAuth::str_client_secret = "";
    OneDriveOAuth holder(CurrentUserName(), dir / "auth.json");
    try {
        holder.Login("code");
        FAIL() << "signed in without a client secret";
    } catch (const std::runtime_error &e) {
        // Only a fragment of the message is required: it has to name the setting that is absent.
        EXPECT_NE(std::string(e.what()).find("client secret"), std::string::npos) << e.what();
    }
    OneDriveOAuth::str_client_id = id;
    OneDriveOAuth::str_client_secret = secret;
}

// When the process runs as root, token files in a user's folder are read and written as that user.
// This checks the owner of the results and that the process is root again after success and after
// failure.
TEST(OneDriveOAuth, FileAccessAsTheAccountOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "switching the effective user needs root";
    ThrowawayUser account("vtok");
    // The flag is set as the last step of the constructor, so it also covers an account that was
    // added but could not be looked up.
    if (!account.made) GTEST_SKIP() << "useradd is not available";
    const std::string &user = account.name;
    uid_t uid = account.uid;
    ASSERT_NE(uid, static_cast<uid_t>(-1));
    {
        TempDir dir;
        // This mirrors a private folder in a user's home: mode 0700 and owned by the account. The
        // group id -1 tells chown to leave the group unchanged.
        const std::string hidden = dir / ".vostrel-onedrive";
        ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
        ASSERT_EQ(chown(hidden.c_str(), uid, static_cast<gid_t>(-1)), 0);
        // The account must be able to pass through the outer folder to reach its own one; without
        // this, each access as the owner could fail with EACCES.
        chmod(dir.path().c_str(), 0755);
        const std::string path = hidden + "/auth.json";

        OneDriveOAuth holder(user, path);
        holder.parse_json(Json::ParseString(R"({"access_token": "A", "refresh_token": "R", "expires_at": 0})"));
        holder.save_auth_file();
        EXPECT_EQ(geteuid(), 0u);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The test itself runs as root, so a file created without the switch would belong to uid
        // 0.
        EXPECT_EQ(st.st_uid, uid);
        ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(ModeOf(hidden) & 07777, 0700u) << "the folder is not widened";

        // A failed save as the owner (a folder the owner cannot write) still
        // switches back.
        const std::string locked = dir / "root_only";
        // Root could write into this folder, so EACCES below proves that the save really ran as
        // the account.
        ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
        holder.Set_Auth_File_Path(locked + "/auth.json");
        EXPECT_EQ(ErrnoOfCall([&] { holder.save_auth_file(); }), EACCES);
        // The switch back has to happen on the error path as well, or the rest of the process
        // would go on with the account's rights.
        EXPECT_EQ(geteuid(), 0u);

        OneDriveOAuth reader(user, path);
        holder.Set_Auth_File_Path(path);
        // ErrnoOfCall gives 0 when the call does not throw, so this line asserts a successful
        // load.
        EXPECT_EQ(ErrnoOfCall([&] { reader.load_auth_file(); }), 0);
        EXPECT_EQ(geteuid(), 0u);
    }
}

// Two holders of one account in one process save at the same time: each
// file access runs as the owner, never as the user the other switched to
// or from.
TEST(OneDriveOAuth, ParallelHoldersEachSaveAsTheOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "switching the effective user needs root";
    ThrowawayUser account("vtokp");
    if (!account.made) GTEST_SKIP() << "useradd is not available";
    ASSERT_NE(account.uid, static_cast<uid_t>(-1));
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string hidden = dir / ".vostrel-onedrive";
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    ASSERT_EQ(chown(hidden.c_str(), account.uid, static_cast<gid_t>(-1)), 0);

    // Atomic because all four threads may count failures at the same time; the total is judged
    // once they have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while the thread starts. Each
        // thread gets its own file, auth0.json to auth3.json, so the threads share no token file
        // or lock file, just the effective user.
        threads.emplace_back([&, t] {
            const std::string path = hidden + "/auth" + std::to_string(t) + ".json";
            OneDriveOAuth holder(account.name, path);
            holder.parse_json(Json::ParseString(R"({"access_token": "A", "refresh_token": "R", "expires_at": 0})"));
            // Four threads with 200 saves each make 800 switches to the owner and back, enough to
            // give an overlap a chance to show.
            for (int i = 0; i < 200; ++i) {
                struct stat st;
                // The stat may run while another thread has the account's identity. That does no
                // harm, as both root and the owner can look into the folder.
                if (ErrnoOfCall([&] { holder.save_auth_file(); }) != 0 || stat(path.c_str(), &st) != 0 ||
                    st.st_uid != account.uid)
                    ++wrong;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(geteuid(), 0u);
}

// ---- Against the fake sign-in service --------------------------------------

namespace {

// Points the token holder's settings at a fake and restores them afterwards.
class SignIn {
public:
    // The arguments go on to the fake. The guard member is built before this body runs, so it sees
    // the former settings before they are overwritten here.
    explicit SignIn(const std::vector<std::string> &args = {})
        : fake(args) {
        OneDriveOAuth::Set_Identity_Origin(fake.Origin());
        OneDriveOAuth::str_redirect_url = kRedirect;
        OneDriveOAuth::str_client_id = kClientId;
        OneDriveOAuth::str_client_secret = kSecret;
    }

    // The token requests the fake received, oldest first.
    std::vector<Json> TokenRequests() const {
        // Filters the fake's full request log by route, keeping its order. The type is checked
        // before the text, so an entry without a string route is skipped.
        std::vector<Json> out;
        Json log = fake.RequestLog().Get("requests");
        for (int i = 0; i < log.GetArraySize(); ++i) {
            if (log[i]["route"].GetType() == Json::Type_String && log[i]["route"].ToString() == "token")
                out.push_back(log[i]);
        }
        return out;
    }
    // Whether Graph accepts a bearer token.
    bool GraphAccepts(const std::string &token) const {
        // Asks the fake itself, which shows that a token is live there and not merely well-formed
        // text in a file.
        return fake.Request("GET", "/v1.0/me", "", {"Authorization: Bearer " + token}).status == 200;
    }

    // The query part contains '?', '=' and '&', so sending this unencoded in a form body would cut
    // it off at the '&'.
    static constexpr const char *kRedirect = "https://nas.example/redirect.cgi?x=1&y=2";
    static constexpr const char *kClientId = "11111111-2222-3333-4444-555555555555";
    static constexpr const char *kSecret = "FakeClientSecret1234567";

    FakeGraph fake;
    TempDir dir;

private:
    // Declared last, so it is destroyed first: the settings are restored while the fake and the
    // folder still exist.
    CloudSettingsGuard settings_;
};

// Parses the file so that tests can compare single fields when the token text is not known in
// advance.
Json TokenFile(const std::string &path) { return Json::ParseString(ReadFileBytes(path)); }

}  // namespace

TEST(OneDriveOAuthSignIn, CodeGrantSavesTokensAndAFreshHolderReloadsThem) {
    // The fake is given the same redirect address that the constructor puts into the holder's
    // settings.
    SignIn s({"--redirect-uri", SignIn::kRedirect});
    SettableWallClock clock(1800000000);
    // Codes come from a browser and may hold characters that need encoding.
    const std::string code = s.fake.RegisterAuthCode("M.C5+/=&x y%");
    const std::string path = s.dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);
    holder.Login(code);

    Json file = TokenFile(path);
    // The fake's lifetime of 3599 seconds is turned into an absolute time on the test clock:
    // 1800000000 + 3599 = 1800003599. Only the absolute form is stored, so it stays right after a
    // reload.
    EXPECT_EQ(file.Get("expires_at").ToInt64(), 1800000000 + 3599);
    const std::string access = file.Get("access_token").ToString();
    EXPECT_TRUE(s.GraphAccepts(access));
    EXPECT_FALSE(file.Get("refresh_token").ToString().empty());
    EXPECT_EQ(ModeOf(path) & 07777, 0600u);

    std::vector<Json> sent = s.TokenRequests();
    ASSERT_EQ(sent.size(), 1u);
    Json form = sent[0].Get("form");
    EXPECT_EQ(form.Get("grant_type").ToString(), "authorization_code");
    // The fake logs the decoded form, so equality shows that '+', '/', '=', '&', the space and '%'
    // all survived the encoding.
    EXPECT_EQ(form.Get("code").ToString(), code);
    EXPECT_EQ(form.Get("redirect_uri").ToString(), SignIn::kRedirect);
    EXPECT_EQ(form.Get("client_id").ToString(), SignIn::kClientId);
    EXPECT_TRUE(form.Get("client_secret_ok").ToBoolean());
    EXPECT_EQ(sent[0].Get("status").ToInt(), 200);

    OneDriveOAuth reloaded(CurrentUserName(), path);
    // The clock has not moved, so 3599 seconds are left and both holders answer from what they
    // hold.
    EXPECT_EQ(reloaded.Get_AccessToken(), access);
    EXPECT_EQ(holder.Get_AccessToken(), access);
    EXPECT_EQ(s.TokenRequests().size(), 1u) << "a valid token needs no request";
}

// The margin is 300 seconds: a token with less time left is renewed before it is handed out, so a
// caller does not get one about to expire.
TEST(OneDriveOAuthSignIn, RefreshesInsideTheMarginAndKeepsTheRotatedRefreshToken) {
    SignIn s;
    SettableWallClock clock(1800000000);
    const std::string path = s.dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);
    holder.Login(s.fake.RegisterAuthCode());
    const Json first = TokenFile(path);
    // With the clock at 1800000000 this is 1800003599, so the two steps below put the clock at
    // 1800003299 and 1800003300, one second on each side of the limit.
    const int64_t expiry = first.Get("expires_at").ToInt64();

    clock.Set(expiry - 300);  // exactly 300 seconds left: no refresh
    EXPECT_EQ(holder.Get_AccessToken(), first.Get("access_token").ToString());
    EXPECT_EQ(s.TokenRequests().size(), 1u);

    clock.Set(expiry - 299);  // 299 seconds left: refresh first
    const std::string renewed = holder.Get_AccessToken();
    EXPECT_NE(renewed, first.Get("access_token").ToString());
    EXPECT_TRUE(s.GraphAccepts(renewed));
    std::vector<Json> sent = s.TokenRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].Get("form").Get("grant_type").ToString(), "refresh_token");
    // The first refresh spends the token received at sign-in.
    EXPECT_EQ(sent[1].Get("form").Get("refresh_token").ToString(), first.Get("refresh_token").ToString());

    Json second = TokenFile(path);
    EXPECT_EQ(second.Get("access_token").ToString(), renewed);
    // The new expiry counts from the moment of the refresh, not from the old expiry: 1800003300 +
    // 3599 = 1800006899.
    EXPECT_EQ(second.Get("expires_at").ToInt64(), expiry - 299 + 3599);
    const std::string rotated = second.Get("refresh_token").ToString();
    EXPECT_NE(rotated, first.Get("refresh_token").ToString()) << "the rotated refresh token is kept";

    // The next refresh sends the rotated token, also from a fresh holder.
    s.fake.ExpireTokens(true, false);
    // This is 1800013599, well past the second expiry of 1800006899, so the fresh holder has to
    // refresh with what it read from the file.
    clock.Set(expiry + 10000);
    OneDriveOAuth fresh(CurrentUserName(), path);
    EXPECT_TRUE(s.GraphAccepts(fresh.Get_AccessToken()));
    sent = s.TokenRequests();
    ASSERT_EQ(sent.size(), 3u);
    // Sending the first refresh token here would mean that the rotated one was lost between the
    // reply and the file.
    EXPECT_EQ(sent[2].Get("form").Get("refresh_token").ToString(), rotated);
}

TEST(OneDriveOAuthSignIn, ServiceRefusalsBecomeErrorTexts) {
    SignIn s;
    const std::string path = s.dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);
    try {
        holder.Login("never-registered");
        FAIL() << "unknown code accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(),
                     "error: invalid_grant\nerror_description: AADSTS70000: The provided authorization code "
                     "or refresh token has expired due to inactivity.");
    }
    // A refused sign-in throws before the save, so no token file appears.
    EXPECT_EQ(ModeOf(path), 0u) << "nothing saved";

    holder.Login(s.fake.RegisterAuthCode());
    s.fake.ExpireTokens(true, true);  // the refresh token is refused too
    // The reply has no refresh token, so the one from the sign-in stays held, and Get_AccessToken
    // has to send it to get a usable token.
    holder.parse_json(Json::ParseString(R"({"access_token": "", "expires_at": 0})"));
    try {
        holder.Get_AccessToken();
        FAIL() << "refresh with a refused token succeeded";
    } catch (const std::runtime_error &e) {
        // The refresh path words its errors differently from Login: the text is the error value as
        // JSON, quotes included, without a description.
        EXPECT_STREQ(e.what(), "\"invalid_grant\"");
    }

    OneDriveOAuth::str_client_secret = "WrongSecret";
    try {
        holder.Login(s.fake.RegisterAuthCode());
        FAIL() << "wrong client secret accepted";
    } catch (const std::runtime_error &e) {
        // Only the beginning is fixed; the description that follows is the service's own text and
        // may vary.
        EXPECT_EQ(std::string(e.what()).rfind("error: invalid_client\nerror_description: ", 0), 0u) << e.what();
    }

    // A token endpoint that answers something other than JSON.
    OneDriveOAuth::str_client_secret = SignIn::kSecret;
    // The HTML body cannot be parsed, and the refresh reports this as a missing token instead of
    // passing on a parser error.
    s.fake.InjectFault(R"({"route": "token", "status": 502, "body": "<html>bad gateway</html>"})");
    try {
        holder.Refresh_Token();
        FAIL() << "non-JSON refresh reply accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "miss access_token.");
    }
}

// Threads that find the token expired together must not each send a refresh: the refresh token
// rotates, so a second request could carry one that has just been replaced.
TEST(OneDriveOAuthSignIn, ManyThreadsShareOneRefresh) {
    SignIn s;
    SettableWallClock clock(1800000000);
    OneDriveOAuth holder(CurrentUserName(), s.dir / "auth.json");
    holder.Login(s.fake.RegisterAuthCode());
    clock.Set(1800000000 + 3599);  // expired
    // The delay keeps the first refresh open for 400 ms, so the other threads arrive while it is
    // still running and have to wait for its result.
    s.fake.InjectFault(R"({"route": "token", "delay_ms": 400})");

    // Sized before the threads start, and each thread writes only its own element, so the results
    // need no lock.
    std::vector<std::string> got(12);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = holder.Get_AccessToken(); });
    for (auto &t : threads) t.join();

    std::vector<Json> sent = s.TokenRequests();
    // Twelve threads ask for a token, yet the log holds two requests: the code exchange and one
    // refresh.
    ASSERT_EQ(sent.size(), 2u) << "one sign-in, exactly one refresh";
    EXPECT_EQ(sent[1].Get("form").Get("grant_type").ToString(), "refresh_token");
    for (const std::string &token : got) EXPECT_EQ(token, got[0]);
    EXPECT_TRUE(s.GraphAccepts(got[0]));
}

// ---- Hostile token data ------------------------------------------------------

// "now + 2^63-1" once overflowed; "1e300" and NaN went through an unchecked
// conversion. Lifetimes are clamped, expiries out of range refused.
TEST(OneDriveOAuth, HostileExpiryNumbersAreClampedOrRefused) {
    TempDir dir;
    const int64_t now = 1800000000, week = OneDriveOAuth::kMaxTokenLifetime;
    SettableWallClock clock(now);
    struct Case {
        const char *fields;
        int64_t expiry;  // -1: the reply is refused
    };
    // Lifetimes are cut to the range 0 to the maximum, so -5 gives "now" and 2^63-1 gives now +
    // week; 3599.9 loses its fraction. A null lifetime counts as absent and keeps the held expiry
    // of 77. NaN, text and booleans are refused. For absolute expiries 2^62 (4611686018427387904)
    // is the largest value taken, and one more is refused. In the last case the valid lifetime
    // does not rescue the bad "expires_at", which has precedence.
    const Case cases[] = {
        {R"("expires_in": 3599)", now + 3599},
        {R"("expires_in": 9223372036854775807)", now + week},
        {R"("expires_in": 18446744073709551615)", now + week},
        {R"("expires_in": 1e300)", now + week},
        {R"("expires_in": 3599.9)", now + 3599},
        {R"("expires_in": -5)", now},
        {R"("expires_in": -9223372036854775808)", now},
        {R"("expires_in": -1e300)", now},
        {R"("expires_in": null)", 77},
        {R"("expires_in": NaN)", -1},
        {R"("expires_in": "3599")", -1},
        {R"("expires_in": true)", -1},
        {R"("expires_at": 4611686018427387904)", 4611686018427387904},
        {R"("expires_at": 4611686018427387905)", -1},
        {R"("expires_at": 9223372036854775807)", -1},
        {R"("expires_at": -1)", -1},
        {R"("expires_at": 1e300)", -1},
        {R"("expires_in": 60, "expires_at": 1e300)", -1},
    };
    const std::string path = dir / "auth.json";
    for (const Case &c : cases) {
        OneDriveOAuth holder(CurrentUserName(), path);
        // The new holder has loaded whatever the case before left in the file, so the fields are
        // first set to known values: token OLD, expiry 77.
        holder.parse_json(Json::ParseString(R"({"access_token": "OLD", "refresh_token": "R", "expires_at": 77})"));
        bool refused = false;
        try {
            holder.parse_json(Json::ParseString(std::string(R"({"access_token": "NEW", )") + c.fields + "}"));
        } catch (const std::runtime_error &) {
            refused = true;
        }
        holder.save_auth_file();
        Json file = TokenFile(path);
        EXPECT_EQ(refused, c.expiry < 0) << c.fields;
        // A refused reply must change nothing. Storing the new token before checking the expiry
        // would leave NEW paired with the old expiry.
        EXPECT_EQ(file.Get("access_token").ToString(), refused ? "OLD" : "NEW") << c.fields;
        EXPECT_EQ(file.Get("expires_at").ToInt64(), refused ? 77 : c.expiry) << c.fields;
    }

    // The token file goes through the same checks: out of range is unusable.
    for (const char *text : {R"({"access_token": "A", "expires_at": 1e300})",
                             R"({"access_token": "A", "expires_at": 9223372036854775807})"}) {
        WriteFileBytes(path, text);
        OneDriveOAuth holder(CurrentUserName(), path);
        EXPECT_EQ(ErrnoOfCall([&] { holder.load_auth_file(); }), EPERM) << text;
    }
    WriteFileBytes(path, R"({"access_token": "A", "expires_in": 9223372036854775807})");
    // The constructor loads the file, and a relative lifetime found there counts from the time of
    // loading. Saving then writes it as an absolute expiry, clamped like one from a reply.
    OneDriveOAuth clamped(CurrentUserName(), path);
    clamped.save_auth_file();
    EXPECT_EQ(TokenFile(path).Get("expires_at").ToInt64(), now + week);
}

// A token holding CR LF would have been sent as "Authorization: Bearer ..."
// with headers of the service's choosing after it.
TEST(OneDriveOAuthSignIn, TokensWithControlCharactersAreRefused) {
    SignIn s;
    SettableWallClock clock(1800000000);
    const std::string path = s.dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);
    holder.Login(s.fake.RegisterAuthCode());
    const std::string before = ReadFileBytes(path);

    // The escapes become real characters when the reply is parsed: CR LF, each of the two alone,
    // NUL, tab and DEL. The last reply has a good access token and a bad refresh token, so both
    // fields must be checked before either is kept.
    const char *replies[] = {
        R"({"access_token": "T\r\nX-Injected: 1", "expires_in": 3599})",
        R"({"access_token": "T\nX", "expires_in": 3599})",
        R"({"access_token": "T\rX", "expires_in": 3599})",
        R"({"access_token": "T\u0000X", "expires_in": 3599})",
        R"({"access_token": "T\tX", "expires_in": 3599})",
        R"({"access_token": "T\u007fX", "expires_in": 3599})",
        R"({"access_token": "GOOD", "refresh_token": "R\r\nX-Injected: 1", "expires_in": 3599})",
    };
    for (const char *reply : replies) {
        // Login and Refresh_Token read their replies separately, so each reply is tried on both.
        for (bool signIn : {true, false}) {
            // The fault is built as an object because the reply itself contains quotes and
            // backslashes, which have to be escaped to fit into the fault's body string.
            Json fault;
            fault.AddObject("route", Json("token"));
            fault.AddObject("status", Json(static_cast<int64_t>(200)));
            fault.AddObject("body", Json(reply));
            s.fake.InjectFault(fault.ToJsonString());
            try {
                if (signIn) {
                    holder.Login("code");
                } else {
                    holder.Refresh_Token();
                }
                ADD_FAILURE() << (signIn ? "sign-in" : "refresh") << " accepted " << reply;
            } catch (const std::runtime_error &e) {
                // The message may name the problem but, as the next check requires, must not
                // repeat the token text.
                EXPECT_NE(std::string(e.what()).find("control characters"), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find("X-Injected"), std::string::npos) << "token text in the error";
            }
            // Nothing of the reply was kept: saving writes the former tokens.
            holder.save_auth_file();
            EXPECT_EQ(ReadFileBytes(path), before) << reply;
        }
    }
    // The sign-in's token is still held and still valid on the unmoved clock, so all the refused
    // replies left the holder working.
    EXPECT_TRUE(s.GraphAccepts(holder.Get_AccessToken()));

    // A token file holding one is unusable.
    WriteFileBytes(path, R"({"access_token": "A\r\nB", "refresh_token": "R", "expires_at": 0})");
    EXPECT_EQ(ErrnoOfCall([&] { holder.load_auth_file(); }), EPERM);
}

// The refresh reply is read by its own code; its lifetime is clamped alike.
TEST(OneDriveOAuthSignIn, HostileRefreshLifetimesAreClamped) {
    SignIn s;
    const int64_t now = 1800000000, week = OneDriveOAuth::kMaxTokenLifetime;
    SettableWallClock clock(now);
    const std::string path = s.dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);
    holder.Login(s.fake.RegisterAuthCode());
    struct Case {
        const char *reply;
        int64_t expiry;  // -1: refused
    };
    // The same limits as for a sign-in reply: too large gives now + week, below zero gives now,
    // NaN is refused.
    const Case cases[] = {
        {R"({"access_token": "A1", "expires_in": 9223372036854775807})", now + week},
        {R"({"access_token": "A2", "expires_in": 1e300})", now + week},
        {R"({"access_token": "A3", "expires_in": -9223372036854775808})", now},
        {R"({"access_token": "A4", "expires_in": NaN})", -1},
    };
    for (const Case &c : cases) {
        // Taken anew for each case, because a successful refresh rewrites the file.
        const std::string before = ReadFileBytes(path);
        Json fault;
        fault.AddObject("route", Json("token"));
        fault.AddObject("status", Json(static_cast<int64_t>(200)));
        fault.AddObject("body", Json(c.reply));
        s.fake.InjectFault(fault.ToJsonString());
        if (c.expiry < 0) {
            EXPECT_THROW(holder.Refresh_Token(), std::runtime_error) << c.reply;
            EXPECT_EQ(ReadFileBytes(path), before);
        } else {
            holder.Refresh_Token();
            // There is no save call here: Refresh_Token writes the new tokens to the file by
            // itself.
            EXPECT_EQ(TokenFile(path).Get("expires_at").ToInt64(), c.expiry) << c.reply;
        }
    }
}

// ---- The token file in a hostile user's folder -------------------------------

// "auth.json" made a FIFO once blocked the open for ever.
TEST(OneDriveOAuth, TokenFileThatIsAFifoFailsAtOnce) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    // Opening a FIFO for reading normally waits until some process opens it for writing, and no
    // process does so here.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    OneDriveOAuth holder(CurrentUserName(), path);  // the load fails, quietly
    try {
        holder.load_auth_file();
        FAIL() << "a FIFO was read as the token file";
    } catch (const std::system_error &e) {
        // The errno matches that of an unusable token file, so the message is what tells the two
        // apart.
        EXPECT_EQ(e.code().value(), EPERM);
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }

    // A lock file that is a FIFO is refused too.
    const std::string other = dir / "other.json";
    ASSERT_EQ(mkfifo((other + ".lock").c_str(), 0600), 0);
    holder.Set_Auth_File_Path(other);
    EXPECT_EQ(ErrnoOfCall([&] { holder.save_auth_file(); }), EPERM);
    // The lock is taken before the token file is written, so a refused lock leaves no file behind.
    EXPECT_EQ(ModeOf(other), 0u);
}

// A lock held on "auth.json.lock" once blocked the holder for ever.
TEST(OneDriveOAuth, LockHeldByAnotherProcessTimesOut) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    {
        // This first save also creates the lock file, which the child opens below without O_CREAT.
        OneDriveOAuth writer(CurrentUserName(), path);
        writer.parse_json(Json::ParseString(R"({"access_token": "A", "refresh_token": "R", "expires_at": 0})"));
        writer.save_auth_file();
    }
    const std::string before = ReadFileBytes(path);

    // The other process holds the lock until the test closes the pipe.
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(locked[0]);
        // The child must close its own copy of the write end, or its read below would not see the
        // end of the pipe when the parent closes its copy.
        close(release[1]);
        int fd = open((path + ".lock").c_str(), O_RDWR);
        // The result goes to the parent as 'y' or 'n', so a child that could not take the lock
        // stops the test at once instead of letting it go on without a held lock.
        char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        if (write(locked[1], &c, 1) != 1) _exit(1);
        // Blocks until the parent closes its end, when read returns 0. The lock is held all this
        // time because the descriptor stays open.
        if (read(release[0], &c, 1) < 0) _exit(1);
        // _exit leaves without running exit handlers or flushing buffers inherited from the test
        // process.
        _exit(0);
    }
    // With the parent's copy closed, a child that dies early makes the read below return 0 instead
    // of waiting for ever.
    close(locked[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    {
        ManualClock clock;  // the waits pass at once
        // The constructor's own load runs into the held lock too and gives up quietly. Its waiting
        // is not counted, as the slept time is noted afterwards for each call.
        OneDriveOAuth holder(CurrentUserName(), path);
        for (bool save : {false, true}) {
            int64_t slept = clock.Slept();
            try {
                if (save) {
                    holder.save_auth_file();
                } else {
                    holder.load_auth_file();
                }
                ADD_FAILURE() << "went past a held lock";
            } catch (const std::system_error &e) {
                EXPECT_EQ(e.code().value(), ETIMEDOUT);
                EXPECT_NE(std::string(e.what()).find("held by another process"), std::string::npos) << e.what();
            }
            // Slept is compared in microseconds and the limit is in milliseconds, hence the factor
            // 1000. The check shows that the holder kept trying for the full time before it gave
            // up.
            EXPECT_GE(clock.Slept() - slept, OneDriveOAuth::kTokenLockTimeoutMs * 1000);
        }
        EXPECT_EQ(ReadFileBytes(path), before);
    }

    // Closing the write end ends the child's read; the child exits, and the system drops its lock
    // with the descriptor.
    close(release[1]);
    close(locked[0]);
    int status = 0;
    // Waiting for the child comes before the next load, which could otherwise still meet the lock.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    OneDriveOAuth after(CurrentUserName(), path);
    EXPECT_EQ(ErrnoOfCall([&] { after.load_auth_file(); }), 0);
}

// A user once linked "auth.json" to a root-group-readable file and had its
// content written back into their own token file.
TEST(OneDriveOAuth, TokenFileLinkedElsewhereGivesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as a throwaway user needs root";
    ThrowawayUser account("vtokl");
    if (!account.made) GTEST_SKIP() << "useradd is not available";
    ASSERT_NE(account.uid, static_cast<uid_t>(-1));
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string secret = dir / "root_group_secret";
    WriteFileBytes(secret, R"({"access_token": "SECRET", "refresh_token": "SECRET", "expires_at": 0})");
    // Owner and group are set to root explicitly, since the cases depend on the account being
    // neither the owner nor in the group.
    ASSERT_EQ(chown(secret.c_str(), 0, 0), 0);
    const std::string hidden = dir / ".vostrel-onedrive";
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    ASSERT_EQ(chown(hidden.c_str(), account.uid, account.gid), 0);
    const std::string path = hidden + "/auth.json";

    // A link is refused as such; a hard link to the root-group file cannot
    // be opened as the user; one to a world-readable root file is refused
    // for its owner.
    struct Case {
        bool hard;
        mode_t mode;
        int err;
    };
    // With mode 0640 the hard link fails at the open itself, hence EACCES. With 0644 the open
    // succeeds and the file is regular, so the owner check is what is left to refuse it.
    const Case cases[] = {{false, 0640, EPERM}, {true, 0640, EACCES}, {true, 0644, EPERM}};
    for (const Case &c : cases) {
        ASSERT_EQ(chmod(secret.c_str(), c.mode), 0);
        // Clears what the case before left at the path: its save put a regular file there, which
        // would make the new link fail with EEXIST.
        unlink(path.c_str());
        ASSERT_EQ(c.hard ? link(secret.c_str(), path.c_str()) : symlink(secret.c_str(), path.c_str()), 0);
        OneDriveOAuth holder(account.name, path);
        EXPECT_EQ(ErrnoOfCall([&] { holder.load_auth_file(); }), c.err) << c.hard << " " << c.mode;
        // Saving after the refused load shows what the holder took in: had the secret been read,
        // it would now land in the user's own file.
        holder.save_auth_file();
        EXPECT_EQ(ReadFileBytes(path).find("SECRET"), std::string::npos);
        EXPECT_NE(ReadFileBytes(secret).find("SECRET"), std::string::npos) << "the linked file is untouched";
        EXPECT_EQ(geteuid(), 0u);
        // The group has to be switched back along with the user, since the secret is guarded by
        // its group permission.
        EXPECT_EQ(getegid(), 0u);
    }
}
