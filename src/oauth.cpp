#include "oauth.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <json-c/json.h>

#include "http.h"
#include "json_object.h"
#include "tools.h"

const char *const OneDriveOAuth::kDefaultIdentityOrigin = "https://login.microsoftonline.com";
std::string OneDriveOAuth::str_oauth_url =
    std::string(OneDriveOAuth::kDefaultIdentityOrigin) + "/common/oauth2/v2.0/authorize";
std::string OneDriveOAuth::str_token_url =
    std::string(OneDriveOAuth::kDefaultIdentityOrigin) + "/common/oauth2/v2.0/token";
std::string OneDriveOAuth::str_redirect_url;
const std::string OneDriveOAuth::str_scopes =
    "offline_access%20Files.ReadWrite%20Files.Read%20Sites.Read.All%20User.Read";
std::string OneDriveOAuth::str_client_id;
std::string OneDriveOAuth::str_client_secret;

namespace {

// Runs the enclosing scope as another effective user when the process is
// not already that user; switches back on leaving. The effective user is the
// whole process's: switched spans are serialised, so two holders never see
// each other's switch as the user to return to.
class EffectiveUserSwitch {
public:
    explicit EffectiveUserSwitch(uid_t uid) : lock_(SwitchMutex()), old_(geteuid()) {
        if (old_ == uid) return;
        if (seteuid(uid) != 0) {
            error_ = errno;
            return;
        }
        switched_ = true;
    }
    ~EffectiveUserSwitch() {
        if (switched_ && seteuid(old_) != 0) Log_Print("seteuid back to %u failed: %s\n", (unsigned)old_, strerror(errno));
    }
    EffectiveUserSwitch(const EffectiveUserSwitch &) = delete;
    EffectiveUserSwitch &operator=(const EffectiveUserSwitch &) = delete;
    int Error() const { return error_; }

private:
    static std::mutex &SwitchMutex() {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> lock_;
    uid_t old_;
    bool switched_ = false;
    int error_ = 0;
};

// The token file's lock: opened (created 0600, never through a link) and
// flocked; closing the descriptor releases it.
class TokenFileLock {
public:
    TokenFileLock(const std::string &path, int how) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (flock(fd_, how) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return;
        }
    }
    ~TokenFileLock() {
        if (fd_ >= 0) close(fd_);
    }
    TokenFileLock(const TokenFileLock &) = delete;
    TokenFileLock &operator=(const TokenFileLock &) = delete;
    int Error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// Writes text into a fresh file at path (mode 0600, refusing a link or any
// left-over entry it could not remove); returns 0 or the errno.
int WriteFreshFile(const std::string &path, const std::string &text) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = 0;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 && err == 0) err = errno;
    return err;
}

// Runs body as the account's owner while holding the token file's lock
// ("<file>.lock", shared or exclusive); returns the first errno on the way.
template <class Body>
int AsOwnerUnderLock(uid_t owner, const std::string &file, int how, Body body) {
    EffectiveUserSwitch as_owner(owner);
    if (as_owner.Error() != 0) return as_owner.Error();
    TokenFileLock lock_file(file + ".lock", how);
    if (lock_file.Error() != 0) return lock_file.Error();
    return body();
}

struct JsonCDeleter {
    void operator()(json_object *o) const { json_object_put(o); }
};

}  // namespace

void OneDriveOAuth::Set_Identity_Origin(const std::string &origin) {
    str_oauth_url = origin + "/common/oauth2/v2.0/authorize";
    str_token_url = origin + "/common/oauth2/v2.0/token";
}

OneDriveOAuth::OneDriveOAuth(std::string user, std::string path)
    : tExpireTime(0), strFilePath(std::move(path)), str_user_name(std::move(user)), u_uid(0) {
    struct passwd pw;
    struct passwd *found = nullptr;
    std::vector<char> buf(16384);
    int rc = getpwnam_r(str_user_name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (found == nullptr) {
        // No entry sets no error code; report it as a missing entry.
        ThrowRuntime(std::string("getpwnam error. :") + strerror(rc != 0 ? rc : ENOENT));
    }
    u_uid = pw.pw_uid;
    try {
        load_auth_file();
    } catch (const std::exception &) {
        // Not signed in yet, or an unreadable file: start without tokens.
    }
}

OneDriveOAuth::~OneDriveOAuth() = default;

std::string OneDriveOAuth::Get_Login_Url() {
    if (str_client_id.empty()) ThrowRuntime("Sign-in is not configured: the client id is missing.");
    return str_oauth_url + "?display=popup" + "&response_type=code" + "&client_id=" + str_client_id +
           "&scope=" + str_scopes + "&redirect_uri=" + str_redirect_url + "&response_mode=query";
}

std::string OneDriveOAuth::form_base(const char *grant) const {
    return std::string("&grant_type=") + grant + "&client_id=" + HttpClient::Encode(str_client_id) +
           "&client_secret=" + HttpClient::Encode(str_client_secret) +
           "&redirect_uri=" + HttpClient::Encode(str_redirect_url);
}

std::string OneDriveOAuth::post_token_form(const std::string &form) {
    HttpClient client(str_token_url);
    std::string body = form;
    client.SetPostData(body);
    client.SetTimeOut(kTokenRequestTimeout);
    client.Perform();
    return client.GetStringResponse();
}

std::string OneDriveOAuth::auth_grant(std::string code) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (strFilePath.empty()) ThrowRuntime("Auth file path is not settle.");
    if (str_client_id.empty() || str_client_secret.empty())
        ThrowRuntime("Sign-in is not configured: the client id or client secret is missing.");
    return post_token_form(form_base("authorization_code") + "&code=" + HttpClient::Encode(code));
}

std::string OneDriveOAuth::refresh_token() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (strFilePath.empty()) ThrowRuntime("Auth file path is not settle.");
    if (str_refresh_token.empty()) load_auth_file();
    if (str_client_id.empty() || str_client_secret.empty())
        ThrowRuntime("Sign-in is not configured: the client id or client secret is missing.");
    return post_token_form(form_base("refresh_token") + "&refresh_token=" + HttpClient::Encode(str_refresh_token));
}

void OneDriveOAuth::parse_json(Json reply) {
    if (reply.Has("error")) {
        std::string msg = "error: " + reply.Get("error").ToString();
        if (reply.Has("error_description"))
            msg += "\nerror_description: " + reply.Get("error_description").ToString();
        ThrowRuntime(msg);
    }
    str_access_token = reply.Get("access_token").ToString();
    if (reply.Has("refresh_token")) str_refresh_token = reply.Get("refresh_token").ToString();
    if (reply.Has("expires_in")) {
        int64_t now = Now_Wall_Seconds();
        tExpireTime = now + reply.Get("expires_in").ToInt64();
    }
    if (reply.Has("expires_at")) tExpireTime = reply.Get("expires_at").ToInt64();
}

void OneDriveOAuth::save_auth_file() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    Json doc;
    doc.AddObject("access_token", Json(str_access_token));
    doc.AddObject("refresh_token", Json(str_refresh_token));
    doc.AddObject("expires_at", Json(static_cast<int64_t>(tExpireTime)));
    std::string text = doc.ToJsonString();
    std::string tmp = strFilePath + std::to_string(static_cast<long long>(getpid())) + ".tmp";

    int err = AsOwnerUnderLock(u_uid, strFilePath, LOCK_EX, [&] {
        int e = WriteFreshFile(tmp, text);
        if (e == 0 && rename(tmp.c_str(), strFilePath.c_str()) != 0) e = errno;
        unlink(tmp.c_str());
        return e;
    });
    if (err != 0) ThrowSystem(err);
}

void OneDriveOAuth::load_auth_file() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    int err = AsOwnerUnderLock(u_uid, strFilePath, LOCK_SH, [&] {
        try {
            parse_json(Json::ParseFromFile(strFilePath));
        } catch (const std::system_error &e) {
            return e.code().value();
        } catch (const std::exception &) {
            return EPERM;
        }
        return 0;
    });
    if (err != 0) ThrowSystem(err);
}

void OneDriveOAuth::Login(std::string code) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::string reply = auth_grant(code);
    parse_json(Json::ParseString(reply));
    save_auth_file();
}

void OneDriveOAuth::Refresh_Token() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::string reply = refresh_token();
    std::unique_ptr<json_object, JsonCDeleter> obj(json_tokener_parse(reply.c_str()));
    json_object *member = nullptr;
    if (obj && json_object_object_get_ex(obj.get(), "error", &member))
        ThrowRuntime(json_object_to_json_string(member));
    if (!obj || !json_object_object_get_ex(obj.get(), "access_token", &member) ||
        !json_object_is_type(member, json_type_string))
        ThrowRuntime("miss access_token.");
    str_access_token = json_object_get_string(member);
    if (json_object_object_get_ex(obj.get(), "expires_in", &member))
        tExpireTime = Now_Wall_Seconds() + json_object_get_int(member);
    // The service rotates refresh tokens: keep the newest one.
    if (json_object_object_get_ex(obj.get(), "refresh_token", &member) &&
        json_object_is_type(member, json_type_string) && json_object_get_string_len(member) > 0)
        str_refresh_token = json_object_get_string(member);
    save_auth_file();
}

void OneDriveOAuth::Set_Auth_File_Path(std::string path) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    strFilePath = std::move(path);
}

std::string OneDriveOAuth::Get_AccessToken() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (str_access_token.empty()) {
        Refresh_Token();
    } else if (tExpireTime != 0 && tExpireTime < Now_Wall_Seconds() + kRefreshMargin) {
        Refresh_Token();
    }
    return str_access_token;
}
