// oauth: OneDriveOAuth, the OAuth 2.0 token holder of one NAS user.
//
// The holder keeps the access and refresh tokens of the user's OneDrive
// account and the token file "auth.json" that carries them between processes.
// It builds the browser sign-in address (authorization-code flow), exchanges
// a code for tokens, and refreshes the access token when fewer than 300
// seconds of it remain. Every operation but the constructor and
// Get_Login_Url runs under the holder's recursive mutex, the token requests
// included, so one refresh at a time runs and the other callers wait for it.
//
// The token file is read under a shared flock and written under an exclusive
// one on "<file>.lock"; a write goes to "<file><pid>.tmp" (mode 0600, never
// through a symbolic link) and is renamed over the file. Both happen as the
// account's owner: a process running as another user switches its effective
// user, gid and groups (EffectiveUserSwitch, tools.h) for the moment of the
// file access. The file is read only when it is a regular file owned by the
// account's owner and no larger than kMaxTokenFileBytes (never through a link,
// never blocking on a FIFO; otherwise EPERM); the lock is waited for at most
// kTokenLockTimeoutMs (then ETIMEDOUT).
//
// Token replies and the token file are checked before anything is applied:
// a token holding a control character is refused (a failed sign-in or
// refresh; the file counts as unusable, EPERM); "expires_in" is clamped into
// [0, kMaxTokenLifetime] seconds and "expires_at" must lie in
// [0, kMaxExpiresAt]; a value that is not a finite number is refused.
//
// The deployment settings (identity addresses, redirect address, client id
// and secret) are class-wide and set once, before the first holder is used;
// a missing client id or secret makes every token request fail. No token,
// code or secret is ever written to the log or into an error text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

class Json;

class OneDriveOAuth {
public:
    // Fails only when the user does not exist; a missing or unreadable token
    // file leaves the holder without tokens.
    OneDriveOAuth(std::string user, std::string path);
    ~OneDriveOAuth();
    OneDriveOAuth(const OneDriveOAuth &) = delete;
    OneDriveOAuth &operator=(const OneDriveOAuth &) = delete;

    // The browser sign-in address; callers append their own "&state=...".
    static std::string Get_Login_Url();
    // The two token requests; each returns the reply body, status unjudged.
    std::string auth_grant(std::string code);
    std::string refresh_token();
    void save_auth_file();
    // Applies a code-grant reply or the token file's content.
    void parse_json(Json reply);
    void load_auth_file();
    // Exchanges an authorization code for tokens and saves them.
    void Login(std::string code);
    // Refreshes the access token and saves the token file.
    void Refresh_Token();
    void Set_Auth_File_Path(std::string path);
    // The access token, refreshed first when none is held or when its
    // recorded expiry is less than 300 seconds away.
    std::string Get_AccessToken();
    // The service refused `token` (401): when it is still the held one, the
    // next Get_AccessToken renews it instead of waiting for its recorded
    // expiry. The caller's own request still fails.
    void Refused_AccessToken(const std::string &token);

    // Points both identity endpoints at an origin ("https://host[:port]").
    static void Set_Identity_Origin(const std::string &origin);

    // Deployment settings.
    static std::string str_oauth_url;
    static std::string str_token_url;
    static std::string str_redirect_url;
    static const std::string str_scopes;
    static std::string str_client_id;
    static std::string str_client_secret;

    static const char *const kDefaultIdentityOrigin;
    // Seconds before the recorded expiry at which the token is renewed.
    static const int64_t kRefreshMargin = 300;
    // Limit for each token request, in seconds.
    static const long kTokenRequestTimeout = 60;
    // Longest token lifetime believed (7 days; the service gives about one hour).
    static constexpr int64_t kMaxTokenLifetime = 604800;
    // Latest expiry accepted (2^62 seconds: beyond any real time, with room
    // left for arithmetic on it).
    static constexpr int64_t kMaxExpiresAt = INT64_C(1) << 62;
    // Largest token file read (1 MiB; a real one holds a few KiB).
    static constexpr int64_t kMaxTokenFileBytes = 1048576;
    // Longest wait for another process's lock on the token file, and the
    // interval at which it is tried again (through the replaceable clock).
    static constexpr int64_t kTokenLockTimeoutMs = 15000;
    static constexpr int64_t kTokenLockPollMs = 50;

private:
    std::string post_token_form(const std::string &form);
    std::string form_base(const char *grant) const;

    std::recursive_mutex mMutex;
    int64_t tExpireTime;
    std::string strFilePath;
    std::string str_access_token;
    std::string str_refresh_token;
    std::string str_user_name;
    uid_t u_uid;
};
