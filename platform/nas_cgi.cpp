/*
 * Turns the environment and standard input of a CGI process into a parameter map, and ties the
 * request's "sid" to a line of the login log. Request() builds the map on first use, and Param()
 * serves both the agent classes and the free functions from it. Lookups go through FindRecord,
 * while creating and removing sessions both go through RewriteLog. A successful revival also fills
 * the process-wide state that Obrix_Cgi_Get_User and Obrix_Cgi_Get_User_Auth_Type read, whichever
 * entry point made it.
 */
#include "nas_cgi.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "nas_platform.h"

namespace {

const char kLoginLog[] = "/var/run/login.log";
// Tied to the 64-byte sid buffer and the %63s in ParseRecord; change them together.
const size_t kMaxSessionId = 63;

// ---- Request -------------------------------------------------------------

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Decode(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            // The bound lets a sequence end the text: in "%41" i is 0 and 2 < 3, giving 4 * 16 + 1
            // = 65, "A". "%4" fails it and is copied as it stands.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
                   HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

using Params = std::map<std::string, std::string>;

void ParseInto(const std::string &text, Params *params) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(pos, end - pos);
        pos = end + 1;
        if (pair.empty()) continue;
        // Names and values are decoded only after the split, so an encoded "&" or "=" stays part
        // of its text.
        size_t eq = pair.find('=');
        std::string name = Decode(pair.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : Decode(pair.substr(eq + 1));
        if (name.empty() || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos) {
            continue;
        }
        // emplace leaves an existing entry alone, which is what gives the query precedence in
        // Request().
        params->emplace(name, value);  // the first occurrence wins
    }
}

bool IsFormPost() {
    const char *method = getenv("REQUEST_METHOD");
    const char *type = getenv("CONTENT_TYPE");
    if (method == nullptr || strcmp(method, "POST") != 0 || type == nullptr) return false;
    const char kForm[] = "application/x-www-form-urlencoded";
    // The prefix match ignores case; the character after it must end the type or start its
    // parameters, so "...urlencoded; charset=utf-8" passes and "...urlencodedx" does not.
    return strncasecmp(type, kForm, sizeof kForm - 1) == 0 &&
           (type[sizeof kForm - 1] == '\0' || type[sizeof kForm - 1] == ';');
}

// The body announced by CONTENT_LENGTH, when it is a sane size.
std::string ReadBody() {
    const char *len = getenv("CONTENT_LENGTH");
    if (len == nullptr || *len == '\0') return std::string();
    char *end = nullptr;
    // strtoll reports overflow only through errno, so an older value has to be cleared first.
    errno = 0;
    long long n = strtoll(len, &end, 10);
    if (errno != 0 || *end != '\0' || n <= 0 || n > kMaxCgiBody) return std::string();
    std::string body(static_cast<size_t>(n), '\0');
    size_t got = 0;
    // One read may return only part of the body, so it repeats until the announced length, end of
    // input or an error; the resize below then drops the unfilled tail.
    while (got < body.size()) {
        ssize_t r = read(STDIN_FILENO, &body[got], body.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    body.resize(got);
    return body;
}

const Params &Request() {
    static Params *params = nullptr;
    if (params == nullptr) {
        params = new Params;  // lives for the process
        const char *query = getenv("QUERY_STRING");
        if (query) ParseInto(query, params);
        if (IsFormPost()) ParseInto(ReadBody(), params);
    }
    return *params;
}

// The pointer stays good until the process ends, because the map is neither changed nor freed once
// built.
const char *Param(const char *name) {
    if (name == nullptr) return nullptr;
    const Params &params = Request();
    auto it = params.find(name);
    return it == params.end() ? nullptr : it->second.c_str();
}

// ---- Sessions ------------------------------------------------------------

bool ValidSessionId(const char *sid) {
    if (sid == nullptr || *sid == '\0' || strlen(sid) > kMaxSessionId) return false;
    for (const char *p = sid; *p; ++p) {
        // isalnum is undefined for negative values, hence the cast for bytes above 127.
        if (!isalnum(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

struct Record {
    std::string sid, user;
    int auth_type = 0;
    int64_t expiry = 0;
};

// One line of the log; false for a line that is not a record.
bool ParseRecord(const char *line, Record *rec) {
    char sid[64], user[128];
    int auth = 0;
    long long expiry = 0;
    // Field widths leave room for the terminating NUL. All four fields must convert before rec is
    // touched; text after the fourth is ignored.
    if (sscanf(line, "%63s %127s %d %lld", sid, user, &auth, &expiry) != 4) return false;
    rec->sid = sid;
    rec->user = user;
    rec->auth_type = auth;
    rec->expiry = expiry;
    return true;
}

bool StillValid(const Record &rec) {
    int uid, gid;
    // An expiry equal to the current second already counts as expired.
    if (rec.expiry != 0 && rec.expiry <= static_cast<int64_t>(time(nullptr))) return false;
    // Looking the user up at each check ends the sessions of an account that no longer exists.
    return Obrix_Get_User_Ids(rec.user.c_str(), &uid, &gid) == 0;
}

// The valid record of sid in the log at path.
bool FindRecord(const std::string &path, int max_line, const char *sid, Record *out) {
    if (!ValidSessionId(sid)) return false;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    // Two extra bytes hold the newline and the NUL: with max_line 256 the buffer is 258, and fgets
    // takes 256 characters plus the newline.
    std::vector<char> line(static_cast<size_t>(max_line > 0 ? max_line : 256) + 2);
    bool found = false;
    while (fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
        size_t n = strlen(line.data());
        // A last line without a newline is still taken, since fgets has then reached end of file.
        // Otherwise the rest is read away, so that it is not parsed as a line of its own.
        if (n > 0 && line[n - 1] != '\n' && !feof(f)) {  // over-long: skip it
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        Record rec;
        if (ParseRecord(line.data(), &rec) && rec.sid == sid) {
            found = StillValid(rec);
            if (found) *out = rec;
            // An expired first line therefore hides a later valid one with the same id.
            break;  // the first line of an id decides
        }
    }
    fclose(f);
    return found;
}

struct SessionState {
    std::string user;
    int auth_type = -1;
};

SessionState &Revived() {
    static SessionState state;
    return state;
}

int ReviveFromRequest(Record *rec) {
    // A request without "sid" passes null here, which ValidSessionId refuses. On failure the state
    // of an earlier revival stays.
    if (!FindRecord(Nas_Login_Log_Path(), 256, Param("sid"), rec)) return -1;
    Revived().user = rec->user;
    Revived().auth_type = rec->auth_type;
    return 0;
}

// Rewrites the log under an exclusive lock on it, keeping the lines that
// keep() accepts and appending extra.
int RewriteLog(bool (*keep)(const char *, const void *), const void *arg,
               const std::string &extra) {
    std::string path = Nas_Login_Log_Path();
    std::string dir = path.substr(0, path.rfind('/'));
    // Creates the parents from the top down: for "/a/b" it tries "/" and "/a", and the call after
    // the loop makes "/a/b".
    for (size_t slash = 1; slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    // O_NOFOLLOW makes the open fail when the log's own name is a symbolic link.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -errno;
    // Taken before reading, so that the copy written back includes lines another rewrite has just
    // added. The file is changed in place because the lock belongs to this open file; close
    // releases it.
    flock(fd, LOCK_EX);
    std::string content, kept;
    char block[4096];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) content.append(block, static_cast<size_t>(n));
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        // Every kept line gets a newline, so extra starts on its own line even when the log ended
        // without one.
        if (!line.empty() && keep(line.c_str(), arg)) kept += line + "\n";
        pos = end + 1;
    }
    kept += extra;
    int rc = 0;
    // Reading left the file offset at the old end, so pwrite names offset 0; a plain write would
    // leave a gap of NUL bytes in front.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, kept.data(), kept.size(), 0) !=
                                     static_cast<ssize_t>(kept.size())) {
        rc = -errno;
    }
    close(fd);
    return rc;
}

bool KeepAll(const char *, const void *) { return true; }

bool KeepOthers(const char *line, const void *sid) {
    Record rec;
    // Lines that do not parse are kept, so a removal drops nothing but records of this id,
    // duplicates included.
    return !ParseRecord(line, &rec) || rec.sid != static_cast<const char *>(sid);
}

}  // namespace

// ---- Classes -------------------------------------------------------------

O_TEXT_FILE::O_TEXT_FILE() : m_iMaxLine(256) {}
O_TEXT_FILE::~O_TEXT_FILE() {}

int O_TEXT_FILE::Attach(const char *path, int /*flags*/, int max_line) {
    // A refused call leaves the earlier path and limit in place; the file itself is first opened
    // by a lookup.
    if (path == nullptr || path[0] != '/' || max_line <= 0) return -EINVAL;
    m_strPath = Nas_Path(path);
    m_iMaxLine = max_line;
    return 0;
}

O_LOGIN_LOG::O_LOGIN_LOG() : m_szUser{}, m_iAuthType(-1) {}
O_LOGIN_LOG::~O_LOGIN_LOG() {}

int O_LOGIN_LOG::Check_Record(const char *sid) {
    Record rec;
    // Until Attach succeeds the path is empty and every check fails.
    if (m_strPath.empty() || !FindRecord(m_strPath, m_iMaxLine, sid, &rec)) return -1;
    snprintf(m_szUser, sizeof m_szUser, "%s", rec.user.c_str());
    m_iAuthType = rec.auth_type;
    return 0;
}

O_CGI_AGENT::O_CGI_AGENT(int /*flags*/) { Request(); }
O_CGI_AGENT::~O_CGI_AGENT() {}

const char *O_CGI_AGENT::Get_Param(const char *name) { return Param(name); }

void O_CGI_AGENT::Print_Content_Type_Header() {
    // The empty line ends the headers, so this must be printed before any of the reply's body.
    printf("Content-Type: application/json; charset=utf-8\r\n\r\n");
}

O_APP_CGI_AGENT::O_APP_CGI_AGENT(int flags) : O_CGI_AGENT(flags) {}
O_APP_CGI_AGENT::~O_APP_CGI_AGENT() {}

int O_APP_CGI_AGENT::Revive_Session(int /*flags*/, const char *app) {
    Record rec;
    // Reads the login log by its own path, so no Attach is needed; app is only tested for being
    // present.
    if (app == nullptr || *app == '\0' || ReviveFromRequest(&rec) != 0) return -1;
    snprintf(m_szUser, sizeof m_szUser, "%s", rec.user.c_str());
    m_iAuthType = rec.auth_type;
    return 0;
}

// ---- Free functions ------------------------------------------------------

int Obrix_Cgi_Revive_Session(int /*flags*/) {
    Record rec;
    return ReviveFromRequest(&rec);
}

// The pointer refers to the shared state, so a later revival can invalidate it.
const char *Obrix_Cgi_Get_User() { return Revived().user.c_str(); }

int Obrix_Cgi_Get_User_Auth_Type() { return Revived().auth_type; }

std::string Nas_Login_Log_Path() { return Nas_Path(kLoginLog); }

std::string Nas_Web_Session_Create(const char *user, int auth_type, int64_t ttl_seconds) {
    int uid, gid;
    if (Obrix_Get_User_Ids(user, &uid, &gid) != 0) return std::string();
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::string();
    char sid[33];
    // Each step writes two digits and a NUL that the next step overwrites: 16 bytes give 32
    // digits, and the last NUL fills sid[32].
    for (size_t i = 0; i < sizeof bytes; ++i) snprintf(sid + 2 * i, 3, "%02x", bytes[i]);
    // 0 is stored for no expiry, so a negative lifetime is stored as 1, a second after the epoch
    // and long past.
    int64_t expiry = ttl_seconds == 0 ? 0
                     : ttl_seconds < 0 ? 1
                                       : static_cast<int64_t>(time(nullptr)) + ttl_seconds;
    char line[256];
    snprintf(line, sizeof line, "%s %s %d %lld\n", sid, user, auth_type,
             static_cast<long long>(expiry));
    return RewriteLog(KeepAll, nullptr, line) == 0 ? std::string(sid) : std::string();
}

int Nas_Web_Session_Remove(const char *sid) {
    if (!ValidSessionId(sid)) return -EINVAL;
    // Also gives 0 when no line carries the id.
    return RewriteLog(KeepOthers, sid, std::string());
}
