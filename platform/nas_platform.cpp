#include "nas_platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <json-c/json.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

using Parts = std::vector<std::string>;

const char kHomes[] = "homes";

// ---- Path pieces ---------------------------------------------------------

// Splits an absolute path into its components. False for a null, relative
// or over-long path and for "." or ".." components.
bool SplitAbsolute(const char *path, Parts *parts) {
    parts->clear();
    if (path == nullptr || path[0] != '/' || strlen(path) >= PATH_MAX) return false;
    const char *p = path;
    while (*p) {
        while (*p == '/') ++p;
        const char *end = p;
        while (*end && *end != '/') ++end;
        if (end == p) break;
        std::string part(p, end);
        if (part == "." || part == "..") return false;
        parts->push_back(std::move(part));
        p = end;
    }
    return true;
}

std::string JoinParts(const Parts &parts, size_t from) {
    std::string text;
    for (size_t i = from; i < parts.size(); ++i) text += "/" + parts[i];
    return text.empty() ? "/" : text;
}

bool HasPrefix(const Parts &parts, const Parts &prefix) {
    if (parts.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (parts[i] != prefix[i]) return false;
    }
    return true;
}

// A single path component from outside: a share or user name.
bool ValidName(const char *name, size_t max) {
    if (name == nullptr || name[0] == '\0') return false;
    size_t n = strlen(name);
    if (n > max || strchr(name, '/') != nullptr) return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Copies text into the caller's buffer; its length, or a negative errno.
int PutText(const std::string &text, int size, char *buf) {
    if (buf == nullptr || size <= 0) return -EINVAL;
    if (text.size() + 1 > static_cast<size_t>(size)) {
        buf[0] = '\0';
        return -ENAMETOOLONG;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

void ClearBuffer(int size, char *buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
}

// ---- Root and volume -----------------------------------------------------

// R as given (trailing slashes dropped, a relative name taken from the
// working folder) and as resolved when it exists.
void RootForms(std::string *given, std::string *resolved) {
    const char *env = getenv("VOSTREL_NAS_ROOT");
    std::string root = env && env[0] ? env : "/";
    if (root[0] != '/') {
        char cwd[PATH_MAX];
        root = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + root;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    *given = root;
    char buf[PATH_MAX];
    *resolved = realpath(root.c_str(), buf) ? std::string(buf) : root;
}

// Components of R/volume1, in both forms of R.
void VolumeParts(Parts *given, Parts *resolved) {
    std::string g, r;
    RootForms(&g, &r);
    if (!SplitAbsolute(g.c_str(), given)) *given = Parts{"", ""};  // never matches
    if (!SplitAbsolute(r.c_str(), resolved)) *resolved = Parts{"", ""};
    given->push_back("volume1");
    resolved->push_back("volume1");
}

std::string VolumePath() { return Nas_Path("/volume1"); }

// ---- Users ---------------------------------------------------------------

bool LookupUser(const char *user, int *uid, int *gid) {
    if (!ValidName(user, 127)) return false;
    long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(max > 0 ? static_cast<size_t>(max) : 16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    while (getpwnam_r(user, &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (found == nullptr) return false;
    if (uid) *uid = static_cast<int>(pw.pw_uid);
    if (gid) *gid = static_cast<int>(pw.pw_gid);
    return true;
}

int HomeOf(const char *user, std::string *home) {
    if (!ValidName(user, 127)) return -EINVAL;
    if (!LookupUser(user, nullptr, nullptr)) return -ENOENT;
    *home = VolumePath() + "/" + kHomes + "/" + user;
    return 0;
}

// ---- Share table ---------------------------------------------------------

struct Share {
    std::string name;
    bool recycle_bin;
};

bool ReadShareEntry(json_object *entry, Share *share) {
    json_object *name = nullptr, *bin = nullptr;
    if (!json_object_is_type(entry, json_type_object) ||
        !json_object_object_get_ex(entry, "name", &name) ||
        !json_object_is_type(name, json_type_string) ||
        !ValidName(json_object_get_string(name), 255)) {
        return false;
    }
    share->name = json_object_get_string(name);
    share->recycle_bin = false;
    if (json_object_object_get_ex(entry, "recycle_bin", &bin)) {
        if (!json_object_is_type(bin, json_type_boolean)) return false;
        share->recycle_bin = json_object_get_boolean(bin) != 0;
    }
    return true;
}

// The shares of the table: 0, or a negative errno when the file is unusable.
int LoadShares(std::vector<Share> *shares) {
    shares->assign(1, Share{kHomes, true});
    std::string path = Nas_Path("/etc/nas/shares.json");
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
    json_object *doc = json_object_from_file(path.c_str());
    json_object *list = nullptr;
    int rc = 0;
    if (doc == nullptr || !json_object_object_get_ex(doc, "shares", &list) ||
        !json_object_is_type(list, json_type_array)) {
        rc = -EINVAL;
    }
    for (size_t i = 0; rc == 0 && i < json_object_array_length(list); ++i) {
        Share share;
        if (!ReadShareEntry(json_object_array_get_idx(list, i), &share)) {
            rc = -EINVAL;
        } else if (share.name == kHomes) {
            (*shares)[0].recycle_bin = share.recycle_bin;
        } else {
            shares->push_back(share);
        }
    }
    json_object_put(doc);
    return rc;
}

int FindShare(const std::string &name, Share *out) {
    std::vector<Share> shares;
    int rc = LoadShares(&shares);
    if (rc < 0) return rc;
    for (const Share &share : shares) {
        if (share.name == name) {
            *out = share;
            return 0;
        }
    }
    return -ENOENT;
}

// Splits an absolute path inside a share into the share and the rest
// (the share's component first).
int SharePartsOfAbsolute(const char *abs_path, Parts *rest) {
    Parts parts, given, resolved;
    if (!SplitAbsolute(abs_path, &parts)) return -EINVAL;
    VolumeParts(&given, &resolved);
    const Parts *volume = HasPrefix(parts, resolved) ? &resolved
                          : HasPrefix(parts, given)  ? &given
                                                     : nullptr;
    if (volume == nullptr || parts.size() == volume->size()) return -ENOENT;
    rest->assign(parts.begin() + static_cast<long>(volume->size()), parts.end());
    Share share;
    return FindShare(rest->front(), &share);
}

int ShareNameOf(const char *path, std::string *name) {
    Parts rest;
    int rc = SharePartsOfAbsolute(path, &rest);
    if (rc < 0) return rc;
    *name = rest.front();
    return 0;
}

// ---- Files ---------------------------------------------------------------

char *Duplicate(const std::string &text) {
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

int MakeDirs(const std::string &dir) {
    std::string path;
    Parts parts;
    if (!SplitAbsolute(dir.c_str(), &parts)) return -EINVAL;
    for (const std::string &part : parts) {
        path += "/" + part;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    }
    return 0;
}

// Lock file name: the lock name with "%" and "/" escaped.
std::string LockFileName(const char *name) {
    std::string escaped;
    for (const char *p = name; *p; ++p) {
        if (*p == '%') {
            escaped += "%25";
        } else if (*p == '/') {
            escaped += "%2F";
        } else {
            escaped += *p;
        }
    }
    if (escaped.size() > 200) {
        uint64_t hash = 1469598103934665603ULL;  // FNV-1a
        for (const char *p = name; *p; ++p) {
            hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
        }
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        escaped = escaped.substr(0, 180) + "~" + hex;
    }
    return escaped + ".lock";
}

int64_t MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// ---- Root folder ---------------------------------------------------------

std::string Nas_Root() {
    std::string given, resolved;
    RootForms(&given, &resolved);
    return resolved;
}

std::string Nas_Path(const std::string &fixed) {
    std::string root = Nas_Root();
    if (root == "/") return fixed;
    return fixed.empty() || fixed[0] == '/' ? root + fixed : root + "/" + fixed;
}

// ---- Home shares and virtual paths ---------------------------------------

int Obrix_Get_Shared_Folder_Path(const char *kind, const char *user, int size, char *buf,
                                 int /*flags*/) {
    ClearBuffer(size, buf);
    if (kind == nullptr || strcmp(kind, "Home") != 0) return -EINVAL;
    std::string home;
    int rc = HomeOf(user, &home);
    if (rc < 0) return rc;
    rc = PutText(home, size, buf);
    return rc < 0 ? rc : 0;
}

int Get_Virtual_Path_From_Abs_Path(int /*kind*/, const char *abs_path, int size, char *buf) {
    ClearBuffer(size, buf);
    Parts rest;
    int rc = SharePartsOfAbsolute(abs_path, &rest);
    if (rc < 0) return rc;
    return PutText(JoinParts(rest, 0), size, buf);
}

int Obrix_Absolute_Path_To_Virtual_Path(int kind, const char *abs_path, int size, char *buf,
                                        int /*flags*/) {
    return Get_Virtual_Path_From_Abs_Path(kind, abs_path, size, buf);
}

int Get_Abs_Path_From_Virtual_Path(const char *virtual_path, int size, char *buf) {
    ClearBuffer(size, buf);
    Parts parts;
    if (!SplitAbsolute(virtual_path, &parts)) return -EINVAL;
    if (parts.empty()) return -ENOENT;
    Share share;
    int rc = FindShare(parts.front(), &share);
    if (rc < 0) return rc;
    return PutText(VolumePath() + JoinParts(parts, 0), size, buf);
}

int Get_Abs_Path_From_Unsubstituted_Home_Path(const char *path, const char *user, int size,
                                              char *buf) {
    ClearBuffer(size, buf);
    if (path == nullptr) return -EINVAL;
    if (strncmp(path, "/Home", 5) != 0 || (path[5] != '\0' && path[5] != '/')) return 0;
    Parts rest;
    if (!SplitAbsolute(path[5] ? path + 5 : "/", &rest)) return -EINVAL;
    std::string home;
    int rc = HomeOf(user, &home);
    if (rc < 0) return rc;
    std::string abs = rest.empty() ? home : home + JoinParts(rest, 0);
    return PutText(abs, size, buf);
}

// ---- Shares --------------------------------------------------------------

int Get_Share_Name_From_Path(int /*kind*/, const char *path, char **name) {
    if (name == nullptr) return -EINVAL;
    std::string share;
    int rc = ShareNameOf(path, &share);
    if (rc < 0) return rc;
    *name = Duplicate(share);
    return *name ? 0 : -ENOMEM;
}

int Get_Share_Name_From_Path(int /*kind*/, const char *path, int size, char *buf) {
    ClearBuffer(size, buf);
    std::string share;
    int rc = ShareNameOf(path, &share);
    if (rc < 0) return rc;
    rc = PutText(share, size, buf);
    return rc < 0 ? rc : 0;
}

int Get_Samba_Share(const char *name, _smb_share_ **share) {
    if (share == nullptr || !ValidName(name, 255)) return -EINVAL;
    Share found;
    int rc = FindShare(name, &found);
    if (rc < 0) return rc;
    std::string path = VolumePath() + "/" + found.name;
    if (path.size() >= sizeof(_smb_share_::szPath)) return -ENAMETOOLONG;
    auto *record = static_cast<_smb_share_ *>(calloc(1, sizeof(_smb_share_)));
    if (record == nullptr) return -ENOMEM;
    memcpy(record->szName, found.name.c_str(), found.name.size() + 1);
    memcpy(record->szPath, path.c_str(), path.size() + 1);
    record->bRecycleBin = found.recycle_bin ? 1 : 0;
    *share = record;
    return 0;
}

void Release_Share_List(_smb_share_ *share) { free(share); }

// ---- Users and volume ----------------------------------------------------

int Obrix_Get_User_Ids(const char *user, int *uid, int *gid) {
    if (uid == nullptr || gid == nullptr) return -EINVAL;
    return LookupUser(user, uid, gid) ? 0 : -ENOENT;
}

int Is_Volume_Readonly(int /*kind*/) {
    struct statvfs st;
    if (statvfs(VolumePath().c_str(), &st) != 0) return -errno;
    return (st.f_flag & ST_RDONLY) ? 1 : 0;
}

// ---- Named locks and files -----------------------------------------------

int Get_File_Lock(const char *name, int timeout_ms, int &fd) {
    if (name == nullptr || name[0] == '\0') return -EINVAL;
    std::string dir = Nas_Path("/var/lock/nas");
    int rc = MakeDirs(dir);
    if (rc < 0) return rc;
    std::string path = dir + "/" + LockFileName(name);
    int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock < 0) return -errno;
    int64_t deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
            fd = lock;
            return 0;
        }
        int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) {
            close(lock);
            return -err;
        }
        if (MonotonicMs() >= deadline) {
            close(lock);
            return -ETIMEDOUT;
        }
        usleep(10000);
    }
}

int Release_File_Lock(int &fd) {
    if (fd < 0) return -EBADF;
    flock(fd, LOCK_UN);
    int rc = close(fd) == 0 ? 0 : -errno;
    fd = -1;
    return rc;
}

int Cache_Conf_File(const char *path, char **text) {
    if (path == nullptr || text == nullptr) {
        errno = EINVAL;
        return -EINVAL;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    std::string content;
    char block[4096];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n > 0) {
            content.append(block, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int err = errno;
            close(fd);
            errno = err;
            return -err;
        }
    }
    close(fd);
    *text = Duplicate(content);
    if (*text == nullptr) {
        errno = ENOMEM;
        return -ENOMEM;
    }
    return 0;
}

int Prepare_Update_Paths(const char *path, char *&real, char *&temp) {
    if (path == nullptr || path[0] == '\0') return -EINVAL;
    char buf[PATH_MAX];
    std::string resolved;
    mode_t mode = 0644;
    struct stat st;
    if (realpath(path, buf) != nullptr) {
        resolved = buf;
        if (stat(buf, &st) == 0) mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        // A new file: its folder must exist.
        std::string dir(path), base;
        size_t slash = dir.rfind('/');
        base = slash == std::string::npos ? dir : dir.substr(slash + 1);
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (base.empty() || base == "." || base == "..") return -EINVAL;
        if (realpath(dir.c_str(), buf) == nullptr) return -errno;
        resolved = std::string(buf) + (strcmp(buf, "/") == 0 ? "" : "/") + base;
    } else {
        return -errno;
    }
    size_t slash = resolved.rfind('/');
    std::string tmpl = resolved.substr(0, slash + 1) + "." + resolved.substr(slash + 1) + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    fchmod(fd, mode);
    close(fd);
    real = Duplicate(resolved);
    temp = Duplicate(name.data());
    if (real == nullptr || temp == nullptr) {
        unlink(name.data());
        free(real);
        free(temp);
        real = temp = nullptr;
        return -ENOMEM;
    }
    return 0;
}
