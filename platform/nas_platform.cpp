/*
 * Translates between absolute paths, virtual paths, shares and user homes of a NAS tree under one
 * root folder, and offers named locks, bounded file reads, file replacement and JSON helpers. A
 * path query splits the text into components, strips the volume prefix, looks the next component
 * up in the share table and joins the pieces again. Root and share table are worked out anew on
 * each query, so a changed setting takes effect on the next call. Registry updates hold a named
 * lock from the read of the JSON document until its replacement is renamed into place. Internal
 * helpers report failure mostly as a negative errno, which the public functions pass on.
 */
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
#include <signal.h>

namespace {

using Parts = std::vector<std::string>;

// Doubles as the folder name under the volume and as the name of the built-in share, so virtual
// paths to homes resolve without an entry in the share file.
const char kHomes[] = "homes";

// ---- Path pieces ---------------------------------------------------------

// Splits an absolute path into its components. False for a null, relative
// or over-long path and for "." or ".." components.
bool SplitAbsolute(const char *path, Parts *parts) {
    // A false result can leave leading components behind, so the list is usable only after true.
    // The path "/" gives true with an empty list.
    parts->clear();
    if (path == nullptr || path[0] != '/' || strlen(path) >= PATH_MAX) return false;
    const char *p = path;
    while (*p) {
        while (*p == '/') ++p;
        const char *end = p;
        while (*end && *end != '/') ++end;
        // Only slashes were left, so a trailing slash adds no component: "/a//b/" gives "a" and
        // "b".
        if (end == p) break;
        std::string part(p, end);
        // Prefix checks compare components as text only. Accepting ".." would let a path pass the
        // volume check and still point outside its share.
        if (part == "." || part == "..") return false;
        parts->push_back(std::move(part));
        p = end;
    }
    return true;
}

// Gives "/" when no component is left, so a caller that appends the result to a folder must handle
// the empty case itself.
std::string JoinParts(const Parts &parts, size_t from) {
    std::string text;
    for (size_t i = from; i < parts.size(); ++i) text += "/" + parts[i];
    return text.empty() ? "/" : text;
}

// Compares whole components, so "/volume10/x" does not count as lying under "/volume1" as it would
// in a plain string comparison.
bool HasPrefix(const Parts &parts, const Parts &prefix) {
    if (parts.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (parts[i] != prefix[i]) return false;
    }
    return true;
}

// A single path component from outside: a share or user name.
bool ValidName(const char *name, size_t max) {
    // The name is later joined into a path as one component. An empty name, a slash or a dot name
    // would make that path mean another folder.
    if (name == nullptr || name[0] == '\0') return false;
    size_t n = strlen(name);
    if (n > max || strchr(name, '/') != nullptr) return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Copies text into the caller's buffer; its length, or a negative errno.
int PutText(const std::string &text, int size, char *buf) {
    if (buf == nullptr || size <= 0) return -EINVAL;
    // The terminator needs its own byte: a text of 12 characters needs a size of 13. A text that
    // does not fit is never cut short; the buffer becomes empty instead.
    if (text.size() + 1 > static_cast<size_t>(size)) {
        buf[0] = '\0';
        return -ENAMETOOLONG;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

// Public functions call this before checking their other arguments, so an early failure leaves an
// empty text in the buffer and not the caller's old bytes.
void ClearBuffer(int size, char *buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
}

// ---- Root and volume -----------------------------------------------------

// R as given (trailing slashes dropped, a relative name taken from the
// working folder) and as resolved when it exists.
void RootForms(std::string *given, std::string *resolved) {
    const char *env = getenv("VOSTREL_NAS_ROOT");
    // A variable that is set but empty counts as unset.
    std::string root = env && env[0] ? env : "/";
    // With the working folder /srv, the value "nas/" becomes "/srv/nas" once the trailing slash is
    // dropped.
    if (root[0] != '/') {
        char cwd[PATH_MAX];
        root = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + root;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    *given = root;
    // realpath fails while the folder does not exist yet. Both forms are then the same text.
    char buf[PATH_MAX];
    *resolved = realpath(root.c_str(), buf) ? std::string(buf) : root;
}

// Components of R/volume1, in both forms of R.
void VolumeParts(Parts *given, Parts *resolved) {
    // Both forms are needed because callers may spell a path through a symbolic link to the root
    // or through the link's target.
    std::string g, r;
    RootForms(&g, &r);
    // SplitAbsolute never produces an empty component, so this marker cannot be a prefix of a real
    // path. It stands in when the root itself is refused, for example because it contains "..".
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
    // sysconf gives -1 when the system names no limit, hence the fallback size.
    std::vector<char> buf(max > 0 ? static_cast<size_t>(max) : 16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    // ERANGE means the buffer was too small for the account's texts. Doubling stops once the size
    // reaches 1 MiB: starting from 16384 bytes that is six doublings, with one last try at the
    // full size.
    while (getpwnam_r(user, &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    // Covers both an unknown account and a failed lookup; callers cannot tell them apart.
    if (found == nullptr) return false;
    if (uid) *uid = static_cast<int>(pw.pw_uid);
    if (gid) *gid = static_cast<int>(pw.pw_gid);
    return true;
}

// Builds the path from the name alone after checking that the account exists. The folder itself
// may be absent; callers that care must test for it.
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
        // A missing recycle_bin means false, but one of the wrong type rejects the entry, and with
        // it the whole table.
        if (!json_object_is_type(bin, json_type_boolean)) return false;
        share->recycle_bin = json_object_get_boolean(bin) != 0;
    }
    return true;
}

// The shares of the table: 0, or a negative errno when the file is unusable.
int LoadShares(std::vector<Share> *shares) {
    // "homes" must stay at index 0, because an entry of that name in the file only changes the
    // flag of that element and adds no second share.
    shares->assign(1, Share{kHomes, true});
    std::string path = Nas_Path("/etc/nas/shares.json");
    // Only a file that does not exist means "no extra shares". Other access failures go on to the
    // parse, which then reports -EINVAL.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
    json_object *doc = json_object_from_file(path.c_str());
    json_object *list = nullptr;
    int rc = 0;
    if (doc == nullptr || !json_object_object_get_ex(doc, "shares", &list) ||
        !json_object_is_type(list, json_type_array)) {
        rc = -EINVAL;
    }
    // Testing rc first keeps the loop from touching list when the document had no usable array.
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

// A broken table fails the lookup of every name, "homes" included. If the file lists a name twice,
// the first entry wins.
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
    // Works on the text of the path and resolves no links in it. With R as "/",
    // "/volume1/homes/alice/x" leaves "homes", "alice" and "x".
    Parts parts, given, resolved;
    if (!SplitAbsolute(abs_path, &parts)) return -EINVAL;
    VolumeParts(&given, &resolved);
    const Parts *volume = HasPrefix(parts, resolved) ? &resolved
                          : HasPrefix(parts, given)  ? &given
                                                     : nullptr;
    // The volume folder itself belongs to no share. This check also guarantees that rest has a
    // first component to look up.
    if (volume == nullptr || parts.size() == volume->size()) return -ENOENT;
    rest->assign(parts.begin() + static_cast<long>(volume->size()), parts.end());
    Share share;
    // Only the result code matters here: the path counts as inside a share only if its first
    // component is in the table.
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
    // Uses malloc because callers of the public functions release these texts with free.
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
        // EEXIST is normal for folders already there or just made by another process. Mode 0755
        // gives no write access to group or others, which Get_File_Lock demands of its folder.
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    }
    return 0;
}

// Lock file name: the lock name with "%" and "/" escaped.
std::string LockFileName(const char *name) {
    // A name may be a whole path, as in Register, but a file name cannot hold "/". Escaping "%"
    // too keeps names apart: "a/b" becomes "a%2Fb" while "a%2Fb" becomes "a%252Fb".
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
    // Keeps the result within the usual 255-byte limit for file names: 180 characters, "~", 16 hex
    // digits and ".lock" make 202. The hash covers the whole unescaped name, so long names with
    // the same beginning still normally differ.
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

// Reads a regular file of at most kConfFileMaxBytes, never through a link
// in its last component and never blocking on a special file. 0 or -errno.
int ReadSmallFile(const char *path, std::string *content) {
    if (path == nullptr || content == nullptr) return -EINVAL;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -errno;
    struct stat st;
    int rc = 0;
    // Checks the open descriptor and not the path, so the file examined is the one that gets read
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        rc = -errno;
    } else if (!S_ISREG(st.st_mode)) {
        rc = -EINVAL;
    } else if (st.st_size > kConfFileMaxBytes) {
        rc = -EFBIG;
    }
    char block[4096];
    while (rc == 0) {
        ssize_t n = read(fd, block, sizeof block);
        if (n > 0) {
            content->append(block, static_cast<size_t>(n));
            // The size is tested again while reading because the file can grow after fstat, and
            // some special file systems report a size of 0.
            if (static_cast<long long>(content->size()) > kConfFileMaxBytes) rc = -EFBIG;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            rc = -errno;
        }
    }
    close(fd);
    return rc;
}

// Writes all of text to fd; 0 or -errno.
int WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        // write may accept only part of the data, so the next round continues after the bytes
        // already written.
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Used for lock deadlines, since a change of the wall clock must not lengthen or shorten the wait.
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
    // PutText returns a length, but this function promises 0 on success.
    return rc < 0 ? rc : 0;
}

int Get_Virtual_Path_From_Abs_Path(int /*kind*/, const char *abs_path, int size, char *buf) {
    ClearBuffer(size, buf);
    Parts rest;
    int rc = SharePartsOfAbsolute(abs_path, &rest);
    if (rc < 0) return rc;
    // With R as "/", "/volume1/homes//alice/" gives "/homes/alice" and the result 12.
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
    // The share must be in the table, but nothing is checked on disk. With R as "/",
    // "/homes/alice/x" becomes "/volume1/homes/alice/x".
    return PutText(VolumePath() + JoinParts(parts, 0), size, buf);
}

int Get_Abs_Path_From_Unsubstituted_Home_Path(const char *path, const char *user, int size,
                                              char *buf) {
    ClearBuffer(size, buf);
    if (path == nullptr) return -EINVAL;
    // The character after "/Home" decides: "/Home/docs" is a home path, "/Homework" is not. A
    // result of 0 leaves the buffer empty and is no failure.
    if (strncmp(path, "/Home", 5) != 0 || (path[5] != '\0' && path[5] != '/')) return 0;
    Parts rest;
    if (!SplitAbsolute(path[5] ? path + 5 : "/", &rest)) return -EINVAL;
    std::string home;
    int rc = HomeOf(user, &home);
    if (rc < 0) return rc;
    // JoinParts would turn an empty rest into "/", so a plain "/Home" must skip it to avoid a
    // trailing slash on the home folder.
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
    // Tested before the allocation, so this failure has nothing to release and the copy into
    // szPath below always fits.
    if (path.size() >= sizeof(_smb_share_::szPath)) return -ENAMETOOLONG;
    auto *record = static_cast<_smb_share_ *>(calloc(1, sizeof(_smb_share_)));
    if (record == nullptr) return -ENOMEM;
    memcpy(record->szName, found.name.c_str(), found.name.size() + 1);
    memcpy(record->szPath, path.c_str(), path.size() + 1);
    record->bRecycleBin = found.recycle_bin ? 1 : 0;
    *share = record;
    return 0;
}

// The record is a single calloc block with its texts stored inside, so one free releases all of
// it.
void Release_Share_List(_smb_share_ *share) { free(share); }

// ---- Users and volume ----------------------------------------------------

int Obrix_Get_User_Ids(const char *user, int *uid, int *gid) {
    if (uid == nullptr || gid == nullptr) return -EINVAL;
    return LookupUser(user, uid, gid) ? 0 : -ENOENT;
}

int Is_Volume_Readonly(int /*kind*/) {
    struct stat sw;
    // The switch file counts by its existence alone, whatever its content, and is tested before
    // the real mount state.
    if (lstat(Nas_Path("/etc/nas/volume_readonly").c_str(), &sw) == 0) return 1;
    struct statvfs st;
    if (statvfs(VolumePath().c_str(), &st) != 0) return -errno;
    return (st.f_flag & ST_RDONLY) ? 1 : 0;
}

int Obrix_Is_Home_Share_Available_For_User(int /*flags*/, int auth_type, const char *user) {
    if (auth_type != 0) return -EOPNOTSUPP;
    std::string home;
    int rc = HomeOf(user, &home);
    if (rc < 0) return rc;
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of the home folder is reported as
    // -ENOENT even if it leads to a folder.
    if (lstat(home.c_str(), &st) != 0) return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOENT;
}

std::vector<std::string> Nas_Child_Environment() {
    // Starts from a fixed list, so other variables of this process do not reach the child.
    std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    const char *root = getenv("VOSTREL_NAS_ROOT");
    if (root != nullptr && root[0] != '\0') env.push_back(std::string("VOSTREL_NAS_ROOT=") + root);
    return env;
}

// ---- Named locks and files -----------------------------------------------

int Get_File_Lock(const char *name, int timeout_ms, int &fd) {
    if (name == nullptr || name[0] == '\0') return -EINVAL;
    std::string dir = Nas_Path("/var/lock/nas");
    int rc = MakeDirs(dir);
    if (rc < 0) return rc;
    // Nobody else may plant or swap lock files.
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return -errno;
    // The mask 022 selects the write bits of group and others: mode 0755 passes, 0775 fails.
    // Because of lstat above, a link in place of the folder fails the directory test.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) return -EPERM;
    std::string path = dir + "/" + LockFileName(name);
    int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (lock < 0) return -errno;
    // A timeout of zero or less gives a deadline of now, which means exactly one attempt.
    int64_t deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        // flock has no timeout, so the lock is polled without blocking every 10 ms. Each call
        // opens the file anew, so threads of one process exclude each other too, and a holder
        // asking again for the same name waits until the timeout.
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
            return -ENOLCK;
        }
        usleep(10000);
    }
}

int Release_File_Lock(int &fd) {
    if (fd < 0) return -EBADF;
    // The explicit unlock frees the lock even if a forked child still holds a copy of the
    // descriptor. The lock file stays on disk: removing it could let two callers lock different
    // files under one name.
    flock(fd, LOCK_UN);
    int rc = close(fd) == 0 ? 0 : -errno;
    fd = -1;
    return rc;
}

int Cache_Conf_File(const char *path, char **text) {
    std::string content;
    // A null text is passed on as a null target, so ReadSmallFile refuses it before opening
    // anything.
    int rc = ReadSmallFile(path, text == nullptr ? nullptr : &content);
    if (rc < 0) {
        errno = -rc;
        return rc;
    }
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
    // Resolving links first means the later rename replaces the file a link points to and leaves
    // the link in place.
    if (realpath(path, buf) != nullptr) {
        resolved = buf;
        if (stat(buf, &st) == 0) mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        // A new file: its folder must exist.
        std::string dir(path), base;
        size_t slash = dir.rfind('/');
        base = slash == std::string::npos ? dir : dir.substr(slash + 1);
        // "a.json" gives folder "." and "/a.json" gives "/", while "/x/a.json" gives "/x". A path
        // ending in a slash has an empty base and is refused.
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (base.empty() || base == "." || base == "..") return -EINVAL;
        if (realpath(dir.c_str(), buf) == nullptr) return -errno;
        resolved = std::string(buf) + (strcmp(buf, "/") == 0 ? "" : "/") + base;
    } else {
        return -errno;
    }
    size_t slash = resolved.rfind('/');
    // The temporary file must share the target's folder, because rename works only within one file
    // system. "/etc/nas/a.json" gives "/etc/nas/.a.json." plus six characters filled in by
    // mkostemp.
    std::string tmpl = resolved.substr(0, slash + 1) + "." + resolved.substr(slash + 1) + ".XXXXXX";
    // mkostemp writes the chosen name back into its argument, so it needs a writable, terminated
    // copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    // mkostemp creates the file with mode 0600; without this step the rename would give the target
    // that mode.
    fchmod(fd, mode);
    close(fd);
    real = Duplicate(resolved);
    temp = Duplicate(name.data());
    // Either copy may have failed alone. free accepts null, so both can be released without a
    // test.
    if (real == nullptr || temp == nullptr) {
        unlink(name.data());
        free(real);
        free(temp);
        real = temp = nullptr;
        return -ENOMEM;
    }
    return 0;
}

// ---- Share registry ------------------------------------------------------

namespace {

json_object *TextList(int count, const char **names) {
    json_object *list = json_object_new_array();
    for (int i = 0; names != nullptr && i < count; ++i) {
        json_object_array_add(list, json_object_new_string(names[i] ? names[i] : ""));
    }
    return list;
}

// Applies one registration to the tag's record under the registry's lock.
int Register(const char *tag, const char *member, json_object *list) {
    if (tag == nullptr || tag[0] == '\0') {
        json_object_put(list);
        return -EINVAL;
    }
    std::string path = Nas_Path("/etc/nas/share_register.json");
    int rc = MakeDirs(Nas_Path("/etc/nas"));
    int lock = -1;
    if (rc == 0) rc = Get_File_Lock(path.c_str(), 15000, lock);
    if (rc < 0) {
        json_object_put(list);
        return rc;
    }
    // Read only once the lock is held; otherwise two registrations could start from the same
    // document and the later write would drop the earlier one.
    json_object *doc = Json_From_File(path.c_str());
    if (!json_object_is_type(doc, json_type_object)) {
        json_object_put(doc);
        doc = json_object_new_object();
    }
    json_object *record = nullptr;
    // The record belongs to doc in both cases, so it is never released separately.
    if (!json_object_object_get_ex(doc, tag, &record) || !json_object_is_type(record, json_type_object)) {
        record = json_object_new_object();
        json_object_object_add(doc, tag, record);
    }
    // Replaces only this member, so the tag's "shares" and "paths" lists live side by side and
    // share one count.
    json_object_object_add(record, member, list);
    json_object *count = nullptr;
    // A tag without a count starts at 0, so its first registration stores 1.
    int64_t n = json_object_object_get_ex(record, "count", &count) ? json_object_get_int64(count) : 0;
    json_object_object_add(record, "count", json_object_new_int64(n + 1));
    rc = Json_To_File(path.c_str(), doc);
    json_object_put(doc);
    Release_File_Lock(lock);
    return rc;
}

}  // namespace

int Set_Share_Register(const char *tag, int count, const char **names) {
    if (count < 0 || (count > 0 && names == nullptr)) return -EINVAL;
    return Register(tag, "shares", TextList(count, names));
}

int Set_Share_Register(const char *tag, int old_count, const char **old_list, int new_count,
                       const char **new_list) {
    if (old_count < 0 || new_count < 0 || (new_count > 0 && new_list == nullptr)) return -EINVAL;
    (void)old_list;  // the new list replaces whatever was registered
    return Register(tag, "paths", TextList(new_count, new_list));
}

// ---- JSON documents ------------------------------------------------------

json_object *Json_From_File(const char *path) {
    std::string text;
    if (ReadSmallFile(path, &text) < 0) return nullptr;
    return Json_From_String(text.c_str());
}

json_object *Json_From_String(const char *text) {
    if (text == nullptr) return nullptr;
    return json_tokener_parse(text);
}

int Json_To_File(const char *path, json_object *obj) {
    if (path == nullptr || obj == nullptr) {
        errno = EINVAL;
        return -EINVAL;
    }
    char *real = nullptr, *temp = nullptr;
    int rc = Prepare_Update_Paths(path, real, temp);
    if (rc != 0) {
        errno = rc < 0 ? -rc : EIO;
        return rc < 0 ? rc : -EIO;
    }
    int fd = open(temp, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) rc = -errno;
    if (rc == 0) {
        // A write past a file-size limit must fail, not end the process.
        struct sigaction ignore = {}, old = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old);
        // The text belongs to obj; WriteAll receives a copy of it as a std::string.
        rc = WriteAll(fd, json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN));
        sigaction(SIGXFSZ, &old, nullptr);
        // Data must reach the disk before the rename, so that a crash does not leave the real path
        // naming an incomplete file.
        if (rc == 0 && fsync(fd) != 0) rc = -errno;
    }
    // close can report a late write error, which must stop the rename, but it does not hide an
    // earlier error.
    if (fd >= 0 && close(fd) != 0 && rc == 0) rc = -errno;
    if (rc == 0 && rename(temp, real) != 0) rc = -errno;
    if (rc != 0) unlink(temp);
    free(real);
    free(temp);
    // Set last because unlink and the calls before it may change errno.
    if (rc != 0) errno = -rc;
    return rc;
}

const char *Json_To_String(json_object *obj) {
    // The text stays valid only until the document is changed, turned into text again or released.
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

void Json_Free(json_object *obj) { json_object_put(obj); }

json_object *Json_Dict_Init() { return json_object_new_object(); }

json_object *Json_List_Init() { return json_object_new_array(); }

int Json_Dict_Add_Bool(json_object *obj, const char *key, bool value) {
    return Json_Dict_Add_Dict(obj, key, json_object_new_boolean(value ? 1 : 0));
}

int Json_Dict_Add_Int(json_object *obj, const char *key, long long value) {
    return Json_Dict_Add_Dict(obj, key, json_object_new_int64(static_cast<int64_t>(value)));
}

int Json_Dict_Add_Str(json_object *obj, const char *key, const char *value) {
    return Json_Dict_Add_Dict(obj, key, json_object_new_string(value ? value : ""));
}

// The other Json_Dict_Add functions all end here. A wrong target or null key releases value as
// well, so the caller must not free it after -EINVAL.
int Json_Dict_Add_Dict(json_object *obj, const char *key, json_object *value) {
    if (!json_object_is_type(obj, json_type_object) || key == nullptr) {
        json_object_put(value);
        return -EINVAL;
    }
    return json_object_object_add(obj, key, value) == 0 ? 0 : -ENOMEM;
}

int Json_Dict_Add_List(json_object *obj, const char *key, json_object *value) {
    return Json_Dict_Add_Dict(obj, key, value);
}

int Json_Dict_Find_List(json_object *obj, const char *key, json_object **list) {
    json_object *found = nullptr;
    if (!json_object_is_type(obj, json_type_object) || key == nullptr ||
        !json_object_object_get_ex(obj, key, &found) || !json_object_is_type(found, json_type_array)) {
        return -ENOENT;
    }
    // list may be null when the caller only wants to know whether the array exists.
    if (list) *list = found;
    return 0;
}

int Json_List_Size(json_object *list) {
    if (!json_object_is_type(list, json_type_array)) return 0;
    return static_cast<int>(json_object_array_length(list));
}

json_object *Json_List_Child(json_object *list, int i) {
    // Json_List_Size gives 0 for null or a non-array, so this one range test covers those cases
    // too.
    if (i < 0 || i >= Json_List_Size(list)) return nullptr;
    return json_object_array_get_idx(list, static_cast<size_t>(i));
}

int Json_List_Add_Str(json_object *list, const char *text) {
    return Json_List_Add_Dict(list, json_object_new_string(text ? text : ""));
}

// As with dictionaries, value is released when the target is not an array, so the caller gives it
// up in that case too.
int Json_List_Add_Dict(json_object *list, json_object *value) {
    if (!json_object_is_type(list, json_type_array)) {
        json_object_put(value);
        return -EINVAL;
    }
    return json_object_array_add(list, value) == 0 ? 0 : -ENOMEM;
}

const char *Json_Get_String(json_object *elem) {
    // json_object_get_string would turn a number or an object into text; the type test keeps such
    // elements from passing as strings.
    if (!json_object_is_type(elem, json_type_string)) return nullptr;
    return json_object_get_string(elem);
}
