#include "oauth.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "json_object.h"
#include "temp_dir.h"
#include "tools.h"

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

TEST(OneDriveOAuth, FileAccessAsTheAccountOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "switching the effective user needs root";
    std::string user = "vtok" + std::to_string(getpid() % 100000);
    if (RunQuiet("useradd -M -N -s /usr/sbin/nologin " + user) != 0) GTEST_SKIP() << "useradd is not available";
    struct Remove {
        std::string name;
        ~Remove() { RunQuiet("userdel " + name); }
    } remove_user{user};
    struct passwd *pw = getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    uid_t uid = pw->pw_uid;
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
