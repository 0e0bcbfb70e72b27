/*
 * Keeps one account's OAuth tokens in memory and in a JSON file, and gets new ones from the
 * identity service's token endpoint. Construction looks up the account's uid and tries the file;
 * Login trades a sign-in code for tokens, and Get_AccessToken renews them shortly before they
 * expire. Both of these paths end in save_auth_file. File access runs as the account's owner under
 * a lock on a separate ".lock" file, which keeps processes apart, while mMutex keeps threads
 * apart. That mutex is recursive because the locked methods call one another. The endpoint
 * addresses and client credentials are static, so every object shares them.
 */
#include "oauth.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
// Already percent-encoded, and Get_Login_Url pastes it in as it stands. Encoding it again would
// turn %20 into %2520.
const std::string OneDriveOAuth::str_scopes =
    "offline_access%20Files.ReadWrite%20Files.Read%20Sites.Read.All%20User.Read";
std::string OneDriveOAuth::str_client_id;
std::string OneDriveOAuth::str_client_secret;

namespace {

struct JsonCDeleter {
    void operator()(json_object *o) const { json_object_put(o); }
};

// The token file's lock: opened (created 0600, never through a link, never
// blocking on a special file) and flocked, polling through the system clock
// for at most the holder's lock time-out. Closing the descriptor releases it.
class TokenFileLock {
public:
    // `how` is LOCK_SH or LOCK_EX. If the body throws, fd_ is already a complete member, so its
    // destructor still runs.
    TokenFileLock(const std::string &path, int how)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600)) {
        if (fd_.get() < 0) ThrowSystem(errno);
        struct stat st;
        if (fstat(fd_.get(), &st) != 0) ThrowSystem(errno);
        if (!S_ISREG(st.st_mode)) ThrowSystem(EPERM, "The token lock " + path + " is not a regular file");
        const int64_t deadline = Now_Monotonic_Us() + OneDriveOAuth::kTokenLockTimeoutMs * 1000;
        // LOCK_NB makes flock return at once, so this loop decides how long to wait. The deadline
        // is looked at only after a failed try, so a free lock is taken even with a time-out of
        // zero.
        while (flock(fd_.get(), how | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) ThrowSystem(errno);
            if (Now_Monotonic_Us() >= deadline)
                ThrowSystem(ETIMEDOUT, "The token lock " + path + " stayed held by another process for " +
                                           std::to_string(OneDriveOAuth::kTokenLockTimeoutMs / 1000) + " s");
            Sleep_Ms(OneDriveOAuth::kTokenLockPollMs);
        }
    }
    // A copy would share the descriptor, and the first of the two to go would release the lock
    // under the other.
    TokenFileLock(const TokenFileLock &) = delete;
    TokenFileLock &operator=(const TokenFileLock &) = delete;

private:
    ScopedFd fd_;
};

// The token file's text. Opened without following a link and without
// blocking on a FIFO, then taken only when it is a regular file of the
// account's owner of at most kMaxTokenFileBytes; anything else is EPERM.
std::string ReadTokenFile(const std::string &path, uid_t owner) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because building the message below may change errno.
        int err = errno;
        // With O_NOFOLLOW, open reports a link as the last path component with ELOOP.
        if (err == ELOOP) ThrowSystem(EPERM, "The token file " + path + " is a symbolic link");
        ThrowSystem(err);
    }
    ScopedFd guard(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) ThrowSystem(errno);
    // The checks use the open descriptor, not the path, so the file checked is the file read even
    // if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode) || st.st_uid != owner)
        ThrowSystem(EPERM, "The token file " + path + " is not a regular file of its account's owner");
    int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK was wanted only for the open; the reads below expect ordinary blocking behaviour.
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) ThrowSystem(errno);
    std::string text;
    char block[4096];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowSystem(errno);
        if (n == 0) return text;
        text.append(block, static_cast<size_t>(n));
        // Tested after each block, so the text passes the limit by at most one block before the
        // throw. A file of exactly the limit is accepted.
        if (static_cast<int64_t>(text.size()) > OneDriveOAuth::kMaxTokenFileBytes)
            ThrowSystem(EPERM, "The token file " + path + " is too large");
    }
}

// Writes text into a fresh file at path (mode 0600, refusing a link or any
// left-over entry it could not remove); returns 0 or the errno.
int WriteFreshFile(const std::string &path, const std::string &text) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    // O_EXCL makes the open fail if an entry has appeared at this path since the unlink.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = 0;
    size_t done = 0;
    // write may take only part of the text: if 6 of 10 bytes go out, done becomes 6 and the next
    // call offers the last 4.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A failed close counts as a failed write, but does not hide an earlier error.
    if (close(fd) != 0 && err == 0) err = errno;
    return err;
}

// Runs body as the account's owner while holding the token file's lock
// ("<file>.lock", shared or exclusive). A failed switch or lock throws.
template <class Body>
void AsOwnerUnderLock(uid_t owner, const std::string &file, int how, Body body) {
    // The switch comes before the lock, so the lock file is opened and created as the owner.
    // Destruction runs in reverse, also when body throws: the lock goes first, then the switch
    // ends.
    EffectiveUserSwitch as_owner(owner);
    // The lock has its own file because save_auth_file replaces the token file by rename. A lock
    // on the token file itself would stay with the replaced file, and the next process would lock
    // a different one.
    TokenFileLock lock_file(file + ".lock", how);
    body();
}

// A token goes into an HTTP header as it is: a control character (CR and LF
// above all) would let its issuer add headers of its own.
void RequireHeaderSafe(const std::string &token, const char *what) {
    // Read as unsigned so that bytes from 0x80 up stay above 0x20. As a signed char, 0xC3 would be
    // -61 and pass for a control character.
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7f)
            ThrowRuntime(std::string("Refused the token reply: its ") + what + " holds control characters.");
    }
}

// The whole text of a string member (json-c keeps a NUL inside it).
std::string FullText(json_object *value) {
    // The value must already be known to be a JSON string: for other types the length does not
    // match the text.
    return std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
}

// The expiry an "expires_in" gives: the lifetime clamped into
// [0, kMaxTokenLifetime] and added to now. Not a finite number: refused.
int64_t ExpiryFromLifetime(json_object *value, int64_t now) {
    const int64_t most = OneDriveOAuth::kMaxTokenLifetime;
    int64_t lifetime;
    if (json_object_is_type(value, json_type_int)) {
        lifetime = std::max<int64_t>(0, std::min(json_object_get_int64(value), most));
    } else if (json_object_is_type(value, json_type_double) && std::isfinite(json_object_get_double(value))) {
        double d = json_object_get_double(value);
        // Compared as doubles before the cast, since casting a double outside the int64_t range is
        // undefined. So 1e300 gives the maximum, -2.5 gives 0, and a fraction within the range is
        // cut off.
        lifetime = d <= 0 ? 0 : d >= static_cast<double>(most) ? most : static_cast<int64_t>(d);
    } else {
        ThrowRuntime("Refused the token reply: its expires_in is not a number.");
    }
    return now + lifetime;
}

// An "expires_at": an integer in [0, kMaxExpiresAt]; anything else refused.
int64_t CheckedExpiresAt(json_object *value) {
    int64_t at = json_object_get_int64(value);
    // A whole number written as a double, such as 5.0, is refused too; save_auth_file writes an
    // integer.
    if (!json_object_is_type(value, json_type_int) || at < 0 || at > OneDriveOAuth::kMaxExpiresAt)
        ThrowRuntime("Refused the token data: its expires_at is not a time from 0 to " +
                     std::to_string(static_cast<long long>(OneDriveOAuth::kMaxExpiresAt)) + ".");
    return at;
}

// The member `key` of an object, or null when it is absent or JSON null.
json_object *Member(json_object *obj, const char *key) {
    // The result is borrowed from obj: don't release it, and don't use it after obj is gone. For
    // JSON null the lookup succeeds but leaves value null, so both cases look the same to callers.
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value)) return nullptr;
    return value;
}

}  // namespace

// Give origin without a trailing slash, as the paths start with one. This changes the addresses
// for every object and takes no lock, so call it before requests are under way.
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
    // Tests found rather than rc, because an unknown name returns 0 with found left null.
    if (found == nullptr) {
        // No entry sets no error code; report it as a missing entry.
        ThrowRuntime(std::string("getpwnam error. :") + strerror(rc != 0 ? rc : ENOENT));
    }
    // Must be set before load_auth_file, which switches to this uid and requires the file to
    // belong to it.
    u_uid = pw.pw_uid;
    try {
        load_auth_file();
    } catch (const std::exception &) {
        // Not signed in yet, or an unreadable file: start without tokens.
    }
}

OneDriveOAuth::~OneDriveOAuth() = default;

// The user opens this address. With response_mode=query the service puts the code in the query of
// the redirect address, and that code is what Login takes.
std::string OneDriveOAuth::Get_Login_Url() {
    if (str_client_id.empty()) ThrowRuntime("Sign-in is not configured: the client id is missing.");
    return str_oauth_url + "?display=popup" + "&response_type=code" + "&client_id=" + str_client_id +
           "&scope=" + str_scopes + "&redirect_uri=" + str_redirect_url + "&response_mode=query";
}

// Both grants append their own "&name=value" to this. The values are encoded because a secret such
// as "a&b" would otherwise be split into two fields.
std::string OneDriveOAuth::form_base(const char *grant) const {
    return std::string("&grant_type=") + grant + "&client_id=" + HttpClient::Encode(str_client_id) +
           "&client_secret=" + HttpClient::Encode(str_client_secret) +
           "&redirect_uri=" + HttpClient::Encode(str_redirect_url);
}

// Returns the reply without judging it; an error member is left for parse_json or Refresh_Token to
// find.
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
    // With no refresh token in memory, the file gets another chance, for instance when it was
    // written after construction. A failed load throws and no request is sent.
    if (str_refresh_token.empty()) load_auth_file();
    if (str_client_id.empty() || str_client_secret.empty())
        ThrowRuntime("Sign-in is not configured: the client id or client secret is missing.");
    return post_token_form(form_base("refresh_token") + "&refresh_token=" + HttpClient::Encode(str_refresh_token));
}

// Reads both the service's reply, which carries expires_in, and the token file, which carries
// expires_at. It takes no lock itself: Login and load_auth_file call it with mMutex held.
void OneDriveOAuth::parse_json(Json reply) {
    if (reply.Has("error")) {
        std::string msg = "error: " + reply.Get("error").ToString();
        if (reply.Has("error_description"))
            msg += "\nerror_description: " + reply.Get("error_description").ToString();
        ThrowRuntime(msg);
    }
    // Everything is checked before anything is applied. The wrapper gives
    // the missing-key and type errors; the texts are taken whole from json-c.
    std::unique_ptr<json_object, JsonCDeleter> node(reply.GetJsonC());
    // Called only for its check; the result is dropped. It ensures FullText gets a string.
    reply.Get("access_token").ToString();
    std::string accessText = FullText(Member(node.get(), "access_token"));
    RequireHeaderSafe(accessText, "access token");
    bool hasRefresh = reply.Has("refresh_token");
    std::string refreshText;
    if (hasRefresh) {
        reply.Get("refresh_token").ToString();
        refreshText = FullText(Member(node.get(), "refresh_token"));
        RequireHeaderSafe(refreshText, "refresh token");
    }
    // Stays as it was if neither member is present. If both are, expires_at wins because it is
    // read last.
    int64_t expiry = tExpireTime;
    if (json_object *in = Member(node.get(), "expires_in")) {
        int64_t now = Now_Wall_Seconds();
        expiry = ExpiryFromLifetime(in, now);
    }
    if (json_object *at = Member(node.get(), "expires_at")) expiry = CheckedExpiresAt(at);

    str_access_token = accessText;
    if (hasRefresh) str_refresh_token = refreshText;
    tExpireTime = expiry;
}

void OneDriveOAuth::save_auth_file() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    Json doc;
    doc.AddObject("access_token", Json(str_access_token));
    doc.AddObject("refresh_token", Json(str_refresh_token));
    // Stored as an absolute time, since a lifetime would mean nothing to a later reader who
    // doesn't know when it began.
    doc.AddObject("expires_at", Json(static_cast<int64_t>(tExpireTime)));
    std::string text = doc.ToJsonString();
    // Next to the token file, so rename stays within one file system and replaces the old file in
    // one step. The process id keeps two processes from sharing a name.
    std::string tmp = strFilePath + std::to_string(static_cast<long long>(getpid())) + ".tmp";

    AsOwnerUnderLock(u_uid, strFilePath, LOCK_EX, [&] {
        int e = WriteFreshFile(tmp, text);
        if (e == 0 && rename(tmp.c_str(), strFilePath.c_str()) != 0) e = errno;
        // After a successful rename nothing is left here to remove; otherwise this clears the
        // partial file. The error is already held in e, so errno may change.
        unlink(tmp.c_str());
        if (e != 0) ThrowSystem(e);
    });
}

void OneDriveOAuth::load_auth_file() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // A shared lock lets several processes read at once but keeps out a writer, which takes
    // LOCK_EX.
    AsOwnerUnderLock(u_uid, strFilePath, LOCK_SH, [&] {
        std::string text = ReadTokenFile(strFilePath, u_uid);
        try {
            parse_json(Json::ParseString(text));
        } catch (const std::system_error &) {
            throw;
        } catch (const std::exception &) {
            ThrowSystem(EPERM, "The token file " + strFilePath + " holds no usable tokens");
        }
    });
}

// The mutex is held through the request, so other threads wait for its outcome. If saving throws,
// the new tokens are already in use in memory.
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
    // obj is null when the reply is not valid JSON, so that case ends here as well.
    if (!obj || !json_object_object_get_ex(obj.get(), "access_token", &member) ||
        !json_object_is_type(member, json_type_string))
        ThrowRuntime("miss access_token.");
    std::string access = FullText(member);
    RequireHeaderSafe(access, "access token");
    // The service rotates refresh tokens: keep the newest one.
    std::string refresh = str_refresh_token;
    // A missing, empty or non-string refresh token keeps the old one. Taking an empty one would
    // also overwrite the file's copy on saving, leaving nothing to renew with.
    if (json_object_object_get_ex(obj.get(), "refresh_token", &member) &&
        json_object_is_type(member, json_type_string) && json_object_get_string_len(member) > 0) {
        refresh = FullText(member);
        RequireHeaderSafe(refresh, "refresh token");
    }
    int64_t expiry = tExpireTime;
    if (json_object *in = Member(obj.get(), "expires_in")) expiry = ExpiryFromLifetime(in, Now_Wall_Seconds());

    // Everything that can refuse the reply has run by now, so a refused reply leaves the old
    // tokens in place.
    str_access_token = access;
    str_refresh_token = refresh;
    tExpireTime = expiry;
    save_auth_file();
}

// Only the path changes: tokens in memory stay, and the next save writes them to the new file.
void OneDriveOAuth::Set_Auth_File_Path(std::string path) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    strFilePath = std::move(path);
}

void OneDriveOAuth::Refused_AccessToken(const std::string &token) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // If another thread has already renewed the token, the refused one no longer matches and the
    // new one keeps its expiry.
    if (token.empty() || token != str_access_token) return;
    Log_Print("Access token refused, renewed before the next request\n");
    // 1 is a time long past, so Get_AccessToken renews. 0 would not do, as it stands there for an
    // unknown expiry and prevents renewal.
    tExpireTime = 1;
}

// Threads that arrive during a renewal wait on the mutex and then see the new expiry, so they
// don't each send a request. A failed renewal throws instead of returning the old token.
std::string OneDriveOAuth::Get_AccessToken() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (str_access_token.empty()) {
        Refresh_Token();
    } else if (tExpireTime != 0 && tExpireTime < Now_Wall_Seconds() + kRefreshMargin) {
        Refresh_Token();
    }
    return str_access_token;
}
