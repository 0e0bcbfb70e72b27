#include "oauth.h"

#include <pwd.h>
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
#include "json_object.h"
#include "temp_dir.h"
#include "tools.h"
#include "wall_clock.h"

namespace {

std::string CurrentUserName() {
    struct passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

mode_t ModeOf(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

int ErrnoOfCall(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return ErrnoOf(e) ? ErrnoOf(e) : -1;
    }
    return 0;
}

// Runs a command line of fixed words (no outside input) and gives its status.
int RunQuiet(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

TEST(OneDriveOAuth, UnknownUserFails) {
    try {
        OneDriveOAuth holder("no_such_user_vostrel_xyz", "/tmp/none/auth.json");
        FAIL() << "built for an unknown user";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("getpwnam error. :", 0), 0u) << e.what();
        EXPECT_EQ(ErrnoOf(e), 0);
    }
}

TEST(OneDriveOAuth, ParseJsonRules) {
    TempDir dir;
    OneDriveOAuth holder(CurrentUserName(), dir / "auth.json");
    // "expires_at" wins over "expires_in".
    holder.parse_json(Json::ParseString(R"({"access_token": "A1", "refresh_token": "R1", "expires_in": 10, "expires_at": 0})"));
    holder.save_auth_file();
    EXPECT_EQ(ReadFileBytes(dir / "auth.json"), R"({ "access_token": "A1", "refresh_token": "R1", "expires_at": 0 })");
    // An absent refresh token keeps the held one.
    holder.parse_json(Json::ParseString(R"({"access_token": "A2", "expires_at": 1234567890123})"));
    holder.save_auth_file();
    EXPECT_EQ(ReadFileBytes(dir / "auth.json"),
              R"({ "access_token": "A2", "refresh_token": "R1", "expires_at": 1234567890123 })");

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

TEST(OneDriveOAuth, TokenFileSavedPrivatelyAndReloaded) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    {
        OneDriveOAuth holder(CurrentUserName(), path);
        holder.parse_json(Json::ParseString(R"({"access_token": "AT", "refresh_token": "RT", "expires_at": 0})"));
        holder.save_auth_file();
    }
    EXPECT_EQ(ModeOf(path) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(ModeOf(path)));
    EXPECT_EQ(ModeOf(path + ".lock") & 07777, 0600u);
    EXPECT_EQ(ModeOf(path + std::to_string(getpid()) + ".tmp"), 0u) << "temporary file left behind";

    // A new holder reads the file; with no expiry recorded it uses the token
    // as it is, without any request (the token endpoint is unreachable here).
    std::string saved = OneDriveOAuth::str_token_url;
    OneDriveOAuth::str_token_url = "http://127.0.0.1:1/common/oauth2/v2.0/token";
    OneDriveOAuth again(CurrentUserName(), path);
    EXPECT_EQ(again.Get_AccessToken(), "AT");
    OneDriveOAuth::str_token_url = saved;
}

TEST(OneDriveOAuth, LoadFailuresCarryErrno) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);  // no file: no tokens, no failure
    EXPECT_EQ(ErrnoOfCall([&] { holder.load_auth_file(); }), ENOENT);
    EXPECT_TRUE(S_ISREG(ModeOf(path + ".lock"))) << "the load creates the lock file";

    const char *unusable[] = {"not json", R"({"error": "x"})", R"({"refresh_token": "r"})", R"({"access_token": 1})"};
    for (const char *text : unusable) {
        WriteFileBytes(path, text);
        EXPECT_EQ(ErrnoOfCall([&] { holder.load_auth_file(); }), EPERM) << text;
    }
}

TEST(OneDriveOAuth, SaveNeverWritesThroughALink) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    const std::string victim = dir / "victim";
    const std::string tmp = path + std::to_string(getpid()) + ".tmp";
    WriteFileBytes(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);

    OneDriveOAuth holder(CurrentUserName(), path);
    holder.parse_json(Json::ParseString(R"({"access_token": "A", "refresh_token": "R", "expires_at": 0})"));
    holder.save_auth_file();
    EXPECT_EQ(ReadFileBytes(victim), "keep me");
    EXPECT_TRUE(S_ISREG(ModeOf(path)));
    EXPECT_EQ(ReadFileBytes(path), R"({ "access_token": "A", "refresh_token": "R", "expires_at": 0 })");
    EXPECT_EQ(ModeOf(tmp), 0u);

    // A longer left-over temporary file leaves no trailing bytes.
    WriteFileBytes(tmp, std::string(500, 'x'));
    holder.save_auth_file();
    EXPECT_EQ(ReadFileBytes(path), R"({ "access_token": "A", "refresh_token": "R", "expires_at": 0 })");

    // A lock file that is a link is refused.
    unlink((path + ".lock").c_str());
    ASSERT_EQ(symlink(victim.c_str(), (path + ".lock").c_str()), 0);
    EXPECT_EQ(ErrnoOfCall([&] { holder.save_auth_file(); }), ELOOP);
    EXPECT_EQ(ReadFileBytes(victim), "keep me");
}

TEST(OneDriveOAuth, FailedSaveKeepsTheFormerFile) {
    TempDir dir;
    const std::string path = dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);
    holder.parse_json(Json::ParseString(R"({"access_token": "OLD", "refresh_token": "R", "expires_at": 0})"));
    holder.save_auth_file();
    const std::string before = ReadFileBytes(path);

    // The rename cannot replace a folder: the save fails with its errno.
    const std::string blocked = dir / "sub";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((blocked + "/auth.json").c_str(), 0700), 0);
    WriteFileBytes(blocked + "/auth.json/x", "");
    holder.Set_Auth_File_Path(blocked + "/auth.json");
    holder.parse_json(Json::ParseString(R"({"access_token": "NEW", "expires_at": 0})"));
    EXPECT_NE(ErrnoOfCall([&] { holder.save_auth_file(); }), 0);
    EXPECT_EQ(ModeOf(blocked + "/auth.json" + std::to_string(getpid()) + ".tmp"), 0u);

    // A missing folder: ENOENT, the first file untouched.
    holder.Set_Auth_File_Path(dir / "missing/auth.json");
    EXPECT_EQ(ErrnoOfCall([&] { holder.save_auth_file(); }), ENOENT);
    EXPECT_EQ(ReadFileBytes(path), before);

    // Back on the first path the held fields are written.
    holder.Set_Auth_File_Path(path);
    holder.save_auth_file();
    EXPECT_NE(ReadFileBytes(path).find("\"NEW\""), std::string::npos);
}

TEST(OneDriveOAuth, NoTokenRequestWithoutClientSettings) {
    TempDir dir;
    std::string id = OneDriveOAuth::str_client_id, secret = OneDriveOAuth::str_client_secret;
    OneDriveOAuth::str_client_id = "id";
    OneDriveOAuth::str_client_secret = "";
    OneDriveOAuth holder(CurrentUserName(), dir / "auth.json");
    try {
        holder.Login("code");
        FAIL() << "signed in without a client secret";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("client secret"), std::string::npos) << e.what();
    }
    OneDriveOAuth::str_client_id = id;
    OneDriveOAuth::str_client_secret = secret;
}

namespace {

// A throwaway NAS account for the test's lifetime (needs root and useradd).
struct ThrowawayUser {
    explicit ThrowawayUser(const std::string &suffix)
        : name("vtok" + suffix + std::to_string(getpid() % 100000)) {
        if (RunQuiet("useradd -M -N -s /usr/sbin/nologin " + name) != 0) return;
        struct passwd *pw = getpwnam(name.c_str());
        if (pw != nullptr) uid = pw->pw_uid;
        made = true;
    }
    ~ThrowawayUser() {
        if (made) RunQuiet("userdel " + name);
    }
    std::string name;
    uid_t uid = static_cast<uid_t>(-1);
    bool made = false;
};

}  // namespace

TEST(OneDriveOAuth, FileAccessAsTheAccountOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "switching the effective user needs root";
    ThrowawayUser account("");
    if (!account.made) GTEST_SKIP() << "useradd is not available";
    const std::string &user = account.name;
    uid_t uid = account.uid;
    ASSERT_NE(uid, static_cast<uid_t>(-1));
    {
        TempDir dir;
        const std::string hidden = dir / ".vostrel-onedrive";
        ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
        ASSERT_EQ(chown(hidden.c_str(), uid, static_cast<gid_t>(-1)), 0);
        chmod(dir.path().c_str(), 0755);
        const std::string path = hidden + "/auth.json";

        OneDriveOAuth holder(user, path);
        holder.parse_json(Json::ParseString(R"({"access_token": "A", "refresh_token": "R", "expires_at": 0})"));
        holder.save_auth_file();
        EXPECT_EQ(geteuid(), 0u);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(ModeOf(hidden) & 07777, 0700u) << "the folder is not widened";

        // A failed save as the owner (a folder the owner cannot write) still
        // switches back.
        const std::string locked = dir / "root_only";
        ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
        holder.Set_Auth_File_Path(locked + "/auth.json");
        EXPECT_EQ(ErrnoOfCall([&] { holder.save_auth_file(); }), EACCES);
        EXPECT_EQ(geteuid(), 0u);

        OneDriveOAuth reader(user, path);
        holder.Set_Auth_File_Path(path);
        EXPECT_EQ(ErrnoOfCall([&] { reader.load_auth_file(); }), 0);
        EXPECT_EQ(geteuid(), 0u);
    }
}

// Two holders of one account in one process save at the same time: each
// file access runs as the owner, never as the user the other switched to
// or from.
TEST(OneDriveOAuth, ParallelHoldersEachSaveAsTheOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "switching the effective user needs root";
    ThrowawayUser account("p");
    if (!account.made) GTEST_SKIP() << "useradd is not available";
    ASSERT_NE(account.uid, static_cast<uid_t>(-1));
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string hidden = dir / ".vostrel-onedrive";
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    ASSERT_EQ(chown(hidden.c_str(), account.uid, static_cast<gid_t>(-1)), 0);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = hidden + "/auth" + std::to_string(t) + ".json";
            OneDriveOAuth holder(account.name, path);
            holder.parse_json(Json::ParseString(R"({"access_token": "A", "refresh_token": "R", "expires_at": 0})"));
            for (int i = 0; i < 200; ++i) {
                struct stat st;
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
    explicit SignIn(const std::vector<std::string> &args = {})
        : fake(args) {
        OneDriveOAuth::Set_Identity_Origin(fake.Origin());
        OneDriveOAuth::str_redirect_url = kRedirect;
        OneDriveOAuth::str_client_id = kClientId;
        OneDriveOAuth::str_client_secret = kSecret;
    }

    // The token requests the fake received, oldest first.
    std::vector<Json> TokenRequests() const {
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
        return fake.Request("GET", "/v1.0/me", "", {"Authorization: Bearer " + token}).status == 200;
    }

    static constexpr const char *kRedirect = "https://nas.example/redirect.cgi?x=1&y=2";
    static constexpr const char *kClientId = "11111111-2222-3333-4444-555555555555";
    static constexpr const char *kSecret = "FakeClientSecret1234567";

    FakeGraph fake;
    TempDir dir;

private:
    CloudSettingsGuard settings_;
};

Json TokenFile(const std::string &path) { return Json::ParseString(ReadFileBytes(path)); }

}  // namespace

TEST(OneDriveOAuthSignIn, CodeGrantSavesTokensAndAFreshHolderReloadsThem) {
    SignIn s({"--redirect-uri", SignIn::kRedirect});
    SettableWallClock clock(1800000000);
    // Codes come from a browser and may hold characters that need encoding.
    const std::string code = s.fake.RegisterAuthCode("M.C5+/=&x y%");
    const std::string path = s.dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);
    holder.Login(code);

    Json file = TokenFile(path);
    EXPECT_EQ(file.Get("expires_at").ToInt64(), 1800000000 + 3599);
    const std::string access = file.Get("access_token").ToString();
    EXPECT_TRUE(s.GraphAccepts(access));
    EXPECT_FALSE(file.Get("refresh_token").ToString().empty());
    EXPECT_EQ(ModeOf(path) & 07777, 0600u);

    std::vector<Json> sent = s.TokenRequests();
    ASSERT_EQ(sent.size(), 1u);
    Json form = sent[0].Get("form");
    EXPECT_EQ(form.Get("grant_type").ToString(), "authorization_code");
    EXPECT_EQ(form.Get("code").ToString(), code);
    EXPECT_EQ(form.Get("redirect_uri").ToString(), SignIn::kRedirect);
    EXPECT_EQ(form.Get("client_id").ToString(), SignIn::kClientId);
    EXPECT_TRUE(form.Get("client_secret_ok").ToBoolean());
    EXPECT_EQ(sent[0].Get("status").ToInt(), 200);

    OneDriveOAuth reloaded(CurrentUserName(), path);
    EXPECT_EQ(reloaded.Get_AccessToken(), access);
    EXPECT_EQ(holder.Get_AccessToken(), access);
    EXPECT_EQ(s.TokenRequests().size(), 1u) << "a valid token needs no request";
}

TEST(OneDriveOAuthSignIn, RefreshesInsideTheMarginAndKeepsTheRotatedRefreshToken) {
    SignIn s;
    SettableWallClock clock(1800000000);
    const std::string path = s.dir / "auth.json";
    OneDriveOAuth holder(CurrentUserName(), path);
    holder.Login(s.fake.RegisterAuthCode());
    const Json first = TokenFile(path);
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
    EXPECT_EQ(sent[1].Get("form").Get("refresh_token").ToString(), first.Get("refresh_token").ToString());

    Json second = TokenFile(path);
    EXPECT_EQ(second.Get("access_token").ToString(), renewed);
    EXPECT_EQ(second.Get("expires_at").ToInt64(), expiry - 299 + 3599);
    const std::string rotated = second.Get("refresh_token").ToString();
    EXPECT_NE(rotated, first.Get("refresh_token").ToString()) << "the rotated refresh token is kept";

    // The next refresh sends the rotated token, also from a fresh holder.
    s.fake.ExpireTokens(true, false);
    clock.Set(expiry + 10000);
    OneDriveOAuth fresh(CurrentUserName(), path);
    EXPECT_TRUE(s.GraphAccepts(fresh.Get_AccessToken()));
    sent = s.TokenRequests();
    ASSERT_EQ(sent.size(), 3u);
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
    EXPECT_EQ(ModeOf(path), 0u) << "nothing saved";

    holder.Login(s.fake.RegisterAuthCode());
    s.fake.ExpireTokens(true, true);  // the refresh token is refused too
    holder.parse_json(Json::ParseString(R"({"access_token": "", "expires_at": 0})"));
    try {
        holder.Get_AccessToken();
        FAIL() << "refresh with a refused token succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "\"invalid_grant\"");
    }

    OneDriveOAuth::str_client_secret = "WrongSecret";
    try {
        holder.Login(s.fake.RegisterAuthCode());
        FAIL() << "wrong client secret accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("error: invalid_client\nerror_description: ", 0), 0u) << e.what();
    }

    // A token endpoint that answers something other than JSON.
    OneDriveOAuth::str_client_secret = SignIn::kSecret;
    s.fake.InjectFault(R"({"route": "token", "status": 502, "body": "<html>bad gateway</html>"})");
    try {
        holder.Refresh_Token();
        FAIL() << "non-JSON refresh reply accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "miss access_token.");
    }
}

TEST(OneDriveOAuthSignIn, ManyThreadsShareOneRefresh) {
    SignIn s;
    SettableWallClock clock(1800000000);
    OneDriveOAuth holder(CurrentUserName(), s.dir / "auth.json");
    holder.Login(s.fake.RegisterAuthCode());
    clock.Set(1800000000 + 3599);  // expired
    s.fake.InjectFault(R"({"route": "token", "delay_ms": 400})");

    std::vector<std::string> got(12);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = holder.Get_AccessToken(); });
    for (auto &t : threads) t.join();

    std::vector<Json> sent = s.TokenRequests();
    ASSERT_EQ(sent.size(), 2u) << "one sign-in, exactly one refresh";
    EXPECT_EQ(sent[1].Get("form").Get("grant_type").ToString(), "refresh_token");
    for (const std::string &token : got) EXPECT_EQ(token, got[0]);
    EXPECT_TRUE(s.GraphAccepts(got[0]));
}
