/*
 * Keeps the app's users, their sync daemons and their sign-in state on the NAS. What belongs to
 * one user (pid file, token file, settings, status socket) lies in a hidden folder below that
 * user's home, while the lists shared by the whole app are JSON files in its etc folder, rewritten
 * under a named lock. Starting runs from the enabled list through the sign-in check to the service
 * starter; signing out undoes this and removes the hidden folder last. GetStatus asks a running
 * daemon for its state over a Unix socket in that folder.
 */
#include "vostrel_lib.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <json-c/json.h>

#include "c_owners.h"
#include "nas_platform.h"
#include "oauth.h"
#include "tools.h"
#include "user_setting.h"

// Text of the last failed sign-in, set in Login's catch block. A later success does not clear it,
// so it means something only straight after Login has failed.
std::string g_str_errnomsg;

namespace {

const char kStartStopDaemon[] = "/sbin/start-stop-daemon";
const char kMkdir[] = "/bin/mkdir";
const char kHiddenFolder[] = ".vostrel-onedrive";
const char kAppFolder[] = "/usr/local/Pelorum/vostrelOnedrive";
const char kAppTag[] = "vostrelOnedrive";
// A pid file holds one decimal number and a line end.
const long long kPidFileMaxBytes = 64;
// Folder depth past which the sign-out removal stops descending.
const int kMaxRemoveDepth = 256;

// A named platform lock held for the enclosing scope.
class NamedLock {
public:
    NamedLock(const std::string &name, int timeoutMs) : rc_(Get_File_Lock(name.c_str(), timeoutMs, fd_)) {}
    ~NamedLock() {
        if (fd_ >= 0) Release_File_Lock(fd_);
    }
    NamedLock(const NamedLock &) = delete;
    NamedLock &operator=(const NamedLock &) = delete;
    int Result() const { return rc_; }

private:
    // Must stay declared before rc_. Members are initialised in declaration order and rc_'s
    // initialiser hands fd_ to Get_File_Lock; the other way round, the -1 would overwrite the
    // descriptor just obtained and the destructor would release nothing.
    int fd_ = -1;
    int rc_;
};

// Bridges to the C-style Get_Home_By_User: the malloc'd text is copied into the string and freed
// here. On failure *home keeps its old value.
int HomePath(const char *user, std::string *home) {
    char *text = nullptr;
    int rc = Get_Home_By_User(user, &text);
    if (rc != 0) return rc;
    *home = text;
    free(text);
    return 0;
}

std::string HiddenPath(const std::string &home, const char *name) {
    return home + "/" + kHiddenFolder + "/" + name;
}

// Reads <home>/.vostrel-onedrive/<name> as root: no link followed on the
// way in, regular files only, at most cap bytes. 0 or minus errno.
int ReadHiddenFile(const std::string &home, const char *name, long long cap, std::string *out) {
    // O_NOFOLLOW guards only the last component of a path, so home, hidden folder and file are
    // opened one by one, the later two relative to the descriptor before them. Renaming a folder
    // midway cannot lead the walk elsewhere.
    ScopedFd homeFd(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (homeFd.get() < 0) return -errno;
    ScopedFd dirFd(openat(homeFd.get(), kHiddenFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.get() < 0) return -errno;
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the type check
    // below then turns it away.
    ScopedFd fd(openat(dirFd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    if (st.st_size > cap) return -EFBIG;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return 0;
        out->append(buf, static_cast<size_t>(n));
        // Counted again because the file can grow after fstat. On this error, or after a failed
        // read, *out is left partly filled.
        if (static_cast<long long>(out->size()) > cap) return -EFBIG;
    }
}

// A pid as the service starter writes it: decimal digits, an optional line
// end, a value above 1 that fits an int.
bool ParsePid(const std::string &text, int *pid) {
    // "1234\n" gives 1234; only one line end is taken off, so "1234\r\n" and "1234\n\n" fail at
    // the digit test. *pid is written only on success.
    std::string digits = text;
    if (!digits.empty() && digits.back() == '\n') digits.pop_back();
    // Ten digits are enough for INT_MAX, 2147483647, and keep the sum below 10^10, which a long
    // long holds without overflow.
    if (digits.empty() || digits.size() > 10) return false;
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value <= 1 || value > INT_MAX) return false;
    *pid = static_cast<int>(value);
    return true;
}

// The service starter run as the user with one action's options.
int RunServiceStarter(const char *user, const std::string &home, const char *options) {
    // -x and -p together make start-stop-daemon act only on the process named in the pid file, and
    // only if it runs this daemon program, so a pid reused by another program does not match. With
    // -t it only tests: 0 means a match, a positive status none.
    std::string daemon = Daemon_Program_Path();
    std::string pidFile = Path_Join(home, std::string(kHiddenFolder) + "/pid");
    return Execute_By(true, user, kStartStopDaemon, "start-stop-daemon", options, "-x", daemon.c_str(), "-p",
                      pidFile.c_str());
}

// The "user" array of userlist.json, read under its lock.
struct EnabledUsers {
    JsonDoc doc;
    json_object *list = nullptr;
};

// Takes no lock of its own: the caller must already hold the one for userlist.json, as Start_All
// and Stop_All do. An unreadable file and a missing "user" array both give -17.
int ReadEnabledUsers(EnabledUsers *users) {
    users->doc.reset(Json_From_File(App_Etc_Path("userlist.json").c_str()));
    if (!users->doc || Json_Dict_Find_List(users->doc.get(), "user", &users->list) != 0) return -17;
    return 0;
}

bool ListHas(json_object *list, const char *name) {
    for (int i = 0; i < Json_List_Size(list); ++i) {
        const char *elem = Json_Get_String(Json_List_Child(list, i));
        if (elem != nullptr && strcmp(elem, name) == 0) return true;
    }
    return false;
}

// A new array of the list's elements other than name, in their order.
json_object *ListWithout(json_object *list, const char *name) {
    json_object *kept = Json_List_Init();
    for (int i = 0; i < Json_List_Size(list); ++i) {
        json_object *elem = Json_List_Child(list, i);
        const char *text = Json_Get_String(elem);
        if (text != nullptr && strcmp(text, name) == 0) continue;
        // The new array releases its elements when it is freed, just as the old one does, so the
        // shared element needs a further reference.
        Json_List_Add_Dict(kept, json_object_get(elem));
    }
    return kept;
}

// Wait status of a child that reports an errno as its exit status, turned
// into 0 or minus errno.
int ChildErrno(int status) {
    // A child that returns 13 ends with wait status 3328 (13 * 256) and comes out as -13. A child
    // ended by a signal has no exit status and is reported as -EINTR; values of 0 or below pass
    // through.
    if (status <= 0) return status;
    if (WIFEXITED(status)) return -WEXITSTATUS(status);
    return -EINTR;
}

// In a child that is the user: writes text to a new file created
// exclusively in dir and renames it over name. 0 or the errno.
int WriteReplacing(const std::string &dir, const std::string &tmpName, const char *name, const std::string &text) {
    ScopedFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.get() < 0) return errno;
    if (unlinkat(dirFd.get(), tmpName.c_str(), 0) != 0 && errno != ENOENT) return errno;
    int fd = openat(dirFd.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = 0;
    size_t done = 0;
    while (err == 0 && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) err = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an empty or partial file.
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    // The rename swaps the file in one step: a reader opening name gets the old text or the new
    // one, no mixture.
    if (err == 0 && renameat(dirFd.get(), tmpName.c_str(), dirFd.get(), name) != 0) err = errno;
    if (err != 0) unlinkat(dirFd.get(), tmpName.c_str(), 0);
    return err;
}

// Removes the entry name of the folder parentFd and, for a folder,
// everything in it; links are removed, never followed.
void RemoveTree(int parentFd, const char *name, int depth) {
    struct stat st;
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Each level of descent keeps a directory open, so the depth is bounded. A folder at depth 256
    // is neither entered nor removed, and the folders above it then stay as well because they are
    // not empty.
    if (S_ISDIR(st.st_mode) && depth < kMaxRemoveDepth) {
        int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
        // fdopendir takes the descriptor over only when it succeeds, and closedir then closes it;
        // after a failure it still has to be closed here.
        if (dir == nullptr && fd >= 0) close(fd);
        if (dir != nullptr) {
            while (struct dirent *entry = readdir(dir)) {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
                RemoveTree(dirfd(dir), entry->d_name, depth + 1);
            }
            closedir(dir);
        }
        unlinkat(parentFd, name, AT_REMOVEDIR);
    } else if (!S_ISDIR(st.st_mode)) {
        unlinkat(parentFd, name, 0);
    }
}

// Deletes the user's hidden folder in a child that is the user. A hidden
// "folder" that is a link or no folder is left alone.
void RemoveHiddenFolder(const char *user, const std::string &home) {
    UserIdentity who;
    if (Get_User_Identity(user, &who) != 0) {
        Log_Print("No identity for %s: hidden folder kept\n", user);
        return;
    }
    int status = Run_As_Child(&who, false, [&]() -> int {
        ScopedFd homeFd(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (homeFd.get() < 0) return errno;
        struct stat st;
        if (fstatat(homeFd.get(), kHiddenFolder, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISDIR(st.st_mode)) return ELOOP;
        RemoveTree(homeFd.get(), kHiddenFolder, 0);
        return 0;
    });
    if (status != 0) Log_Print("Remove hidden folder of %s: status %d\n", user, status);
}

}  // namespace

// ---- Paths and users -------------------------------------------------------

std::string Daemon_Program_Path() { return Nas_Path(std::string(kAppFolder) + "/bin/vostrel_onedrived"); }

std::string App_Etc_Path(const char *name) { return Nas_Path(std::string(kAppFolder) + "/etc/" + name); }

// On success the caller owns *ppszHome and must release it with free, hence malloc and not new. On
// failure it is not written, and an exception becomes minus its errno, or -EINVAL when it carries
// none.
int Get_Home_By_User(const char *pszUser, char **ppszHome) {
    if (pszUser == nullptr || ppszHome == nullptr) return -EINVAL;
    try {
        std::string home = Get_Home_Path(pszUser);
        char *copy = static_cast<char *>(malloc(home.size() + 1));
        if (copy == nullptr) return -ENOMEM;
        memcpy(copy, home.c_str(), home.size() + 1);
        *ppszHome = copy;
        Log_Print("Home '%s'\n", copy);
        return 0;
    } catch (const std::exception &e) {
        int err = ErrnoOf(e);
        return err > 0 ? -err : -EINVAL;
    }
}

// ---- Daemons -----------------------------------------------------------------

bool Is_Daemon_Enabled(const char *pszUser, int *piPid) {
    // The pid file must parse and the service starter must also confirm a matching process, since
    // the file can outlive its daemon. False covers errors too, such as an unreadable file, and
    // *piPid is then left alone.
    std::string home;
    if (HomePath(pszUser, &home) != 0) {
        Log_Print("Get home error\n");
        return false;
    }
    std::string text;
    int rc = ReadHiddenFile(home, "pid", kPidFileMaxBytes, &text);
    if (rc < 0) {
        Log_Print("Get cache file error %s\n", strerror(-rc));
        return false;
    }
    int pid = 0;
    if (!ParsePid(text, &pid)) {
        Log_Print("Bad pid file of %s\n", pszUser);
        return false;
    }
    if (RunServiceStarter(pszUser, home, "-qtK") != 0) {
        Log_Print("test daemon not exist.\n");
        return false;
    }
    Log_Print("Get pid %d\n", pid);
    if (piPid != nullptr) *piPid = pid;
    return true;
}

// The signal is sent anew in each round, then the test asks whether the process is gone. With
// iTimeout 5000 there are at most 50 rounds with a pause of 100 ms, not counting the time the
// commands take; 0 still gives one round.
int Stop_Daemon(const char *pszUser, int iTimeout) {
    std::string home;
    int rc = HomePath(pszUser, &home);
    if (rc != 0) return rc;
    for (;;) {
        RunServiceStarter(pszUser, home, "-qK");
        // Only a positive status counts as stopped: 0 means a process still matches, and a
        // negative result is not taken as proof.
        if (RunServiceStarter(pszUser, home, "-qtK") > 0) return 0;
        Log_Print("Stop daemon error.\n");
        Sleep_Ms(100);
        iTimeout -= 100;
        if (iTimeout <= 0) return -1;
    }
}

int Start_Daemon(const char *pszUser) {
    std::string home;
    int rc = HomePath(pszUser, &home);
    if (rc != 0) return rc;
    if (Is_Daemon_Enabled(pszUser, nullptr)) {
        Log_Print("Daemon is running.\n");
        return 0;
    }
    std::string daemon = Daemon_Program_Path();
    std::string pidFile = HiddenPath(home, "pid");
    std::string logFile = HiddenPath(home, "log.txt");
    // -b sends the daemon to the background and -m writes its pid file, which later tests and
    // stops rely on. "--" ends the starter's own options, so the log path reaches the daemon as
    // its argument.
    if (Execute_By(false, pszUser, kStartStopDaemon, "start-stop-daemon", "-mqbS", "-x", daemon.c_str(), "-p",
                   pidFile.c_str(), "--", logFile.c_str()) != 0) {
        Log_Print("Start daemon error.\n");
        return -1;
    }
    return 0;
}

// Holds the userlist lock for the whole walk, while Check_Login may take the loginlist lock inside
// it. Code that holds the loginlist lock must therefore not ask for the userlist lock, and nothing
// called from this loop may do so.
int Start_All() {
    NamedLock lock(App_Etc_Path("userlist.json"), kListLockTimeoutMs);
    if (lock.Result() != 0) {
        Log_Print("Error %d\n", -37);
        return -37;
    }
    EnabledUsers users;
    int rc = ReadEnabledUsers(&users);
    if (rc != 0) {
        Log_Print("Error %d\n", rc);
        return rc;
    }
    int count = Json_List_Size(users.list);
    Log_Print("User number %d\n", count);
    for (int i = 0; i < count; ++i) {
        const char *elem = Json_Get_String(Json_List_Child(users.list, i));
        if (elem == nullptr) continue;
        std::string name = elem;
        bool login = false;
        Check_Login(name.c_str(), &login);
        Log_Print("User %s %s\n", name.c_str(), login ? "true" : "false");
        std::string home;
        if (login && HomePath(name.c_str(), &home) == 0 && !Is_Daemon_Enabled(name.c_str(), nullptr)) {
            Start_Daemon(name.c_str());
        }
    }
    return 0;
}

// Sends one stop signal per running daemon and does not wait, unlike Stop_Daemon; 0 therefore does
// not mean the daemons have ended.
int Stop_All() {
    NamedLock lock(App_Etc_Path("userlist.json"), kListLockTimeoutMs);
    if (lock.Result() != 0) return -37;
    EnabledUsers users;
    int rc = ReadEnabledUsers(&users);
    if (rc != 0) return rc;
    for (int i = 0; i < Json_List_Size(users.list); ++i) {
        const char *elem = Json_Get_String(Json_List_Child(users.list, i));
        if (elem == nullptr) continue;
        std::string name = elem;
        std::string home;
        // The stop signal goes out as the user, so it reaches only what the
        // user could signal.
        if (Is_Daemon_Enabled(name.c_str(), nullptr) && HomePath(name.c_str(), &home) == 0) {
            RunServiceStarter(name.c_str(), home, "-qK");
        }
    }
    return 0;
}

// ---- App-wide lists ------------------------------------------------------------

int Check_User(const char *pszUser, bool *pbEnable) {
    // Once past this check, *pbEnable is false unless the name is found, error returns included. A
    // file without a "user" array means nobody is enabled and is no error.
    if (pbEnable == nullptr) return -EINVAL;
    *pbEnable = false;
    if (pszUser == nullptr) return -1;
    std::string path = App_Etc_Path("userlist.json");
    NamedLock lock(path, kListLockTimeoutMs);
    if (lock.Result() != 0) {
        Log_Print("Get userlist lock error %s %s\n", path.c_str(), strerror(-lock.Result()));
        return lock.Result();
    }
    JsonDoc doc(Json_From_File(path.c_str()));
    if (!json_object_is_type(doc.get(), json_type_object)) return -12;
    json_object *list = nullptr;
    if (Json_Dict_Find_List(doc.get(), "user", &list) != 0) return 0;
    *pbEnable = ListHas(list, pszUser);
    return 0;
}

// Adds a missing "user" array but not a missing file: a document that is no object gives -12. A
// name already listed is not added twice, though the file is written again.
int Add_User(const char *pszUser) {
    if (pszUser == nullptr) return -1;
    std::string path = App_Etc_Path("userlist.json");
    NamedLock lock(path, kListLockTimeoutMs);
    if (lock.Result() != 0) {
        Log_Print("Get_File_Lock error\n");
        return -37;
    }
    JsonDoc doc(Json_From_File(path.c_str()));
    if (!json_object_is_type(doc.get(), json_type_object)) return -12;
    json_object *list = nullptr;
    if (Json_Dict_Find_List(doc.get(), "user", &list) != 0) {
        list = Json_List_Init();
        Json_Dict_Add_List(doc.get(), "user", list);
    }
    if (!ListHas(list, pszUser)) Json_List_Add_Str(list, pszUser);
    return Json_To_File(path.c_str(), doc.get());
}

// Writes a fresh object that holds only the "user" array, so other keys of the old file do not
// survive a removal.
int Remove_User(const char *pszUser) {
    if (pszUser == nullptr) return -1;
    std::string path = App_Etc_Path("userlist.json");
    NamedLock lock(path, kListLockTimeoutMs);
    if (lock.Result() != 0) return -37;
    JsonDoc doc(Json_From_File(path.c_str()));
    if (!json_object_is_type(doc.get(), json_type_object)) return -1;
    json_object *list = nullptr;
    Json_Dict_Find_List(doc.get(), "user", &list);
    JsonDoc fresh(Json_Dict_Init());
    Json_Dict_Add_List(fresh.get(), "user", ListWithout(list, pszUser));
    int rc = Json_To_File(path.c_str(), fresh.get());
    if (rc != 0) Log_Print("Write %s failed: %s\n", path.c_str(), strerror(-rc));
    return rc;
}

// loginlist.json is a bare array, not an object like userlist.json. A missing file or other
// content is replaced by a new array. Check_Login comes through here after each success, so a name
// already present returns before the write.
int Add_Login_User(const char *pszUser) {
    if (pszUser == nullptr) return -1;
    std::string path = App_Etc_Path("loginlist.json");
    NamedLock lock(path, kListLockTimeoutMs);
    if (lock.Result() != 0) {
        Log_Print("Get_File_Lock error\n");
        return -37;
    }
    JsonDoc doc(Json_From_File(path.c_str()));
    if (!json_object_is_type(doc.get(), json_type_array)) doc.reset(Json_List_Init());
    if (ListHas(doc.get(), pszUser)) return 0;
    Json_List_Add_Str(doc.get(), pszUser);
    int rc = Json_To_File(path.c_str(), doc.get());
    return rc < 0 ? rc : rc != 0 ? -1 : 0;
}

int Remove_Login_User(const char *pszUser) {
    if (pszUser == nullptr) return -1;
    std::string path = App_Etc_Path("loginlist.json");
    NamedLock lock(path, kListLockTimeoutMs);
    if (lock.Result() != 0) {
        Log_Print("Get_File_Lock error\n");
        return -37;
    }
    JsonDoc doc(Json_From_File(path.c_str()));
    if (!json_object_is_type(doc.get(), json_type_array) || !ListHas(doc.get(), pszUser)) return 0;
    JsonDoc kept(ListWithout(doc.get(), pszUser));
    int rc = Json_To_File(path.c_str(), kept.get());
    return rc < 0 ? rc : rc != 0 ? -1 : 0;
}

// Maps pszUser to the share that holds pszPath, or drops the user's entry when pszPath is null.
// The whole set is then registered with the platform before the file is replaced, so a refused
// registration leaves the file as it was.
int RegisterShareFolder(const char *pszUser, const char *pszPath) {
    if (pszUser == nullptr) {
        Log_Print("EINVAL\n");
        return -22;
    }
    std::string path = App_Etc_Path("reg_share.json");
    NamedLock lock(path, kListLockTimeoutMs);
    if (lock.Result() != 0) {
        Log_Print("Get_File_Lock %d\n", lock.Result());
        Log_Print("Get_File_Lock getuid %d\n", (int)geteuid());
        return -37;
    }
    JsonDoc doc(Json_From_File(path.c_str()));
    if (!json_object_is_type(doc.get(), json_type_object)) doc.reset(Json_Dict_Init());
    if (pszPath != nullptr) {
        char share[4096];
        int rc = Get_Share_Name_From_Path(0, pszPath, sizeof share, share);
        if (rc < 0) {
            Log_Print("Get_Share_Name_From_Path error %s\n", pszPath);
            return rc;
        }
        Log_Print("Get_Share_Name_From_Path  %s\n", share);
        json_object *old = nullptr;
        if (json_object_object_get_ex(doc.get(), pszUser, &old) && Json_Get_String(old) != nullptr &&
            strcmp(Json_Get_String(old), share) == 0) {
            return 0;
        }
        Json_Dict_Add_Str(doc.get(), pszUser, share);
    } else {
        json_object_object_del(doc.get(), pszUser);
    }
    std::string tag = std::string("app#") + kAppTag;
    std::vector<std::string> shares{"Home"};
    json_object_object_foreach(doc.get(), key, value) {
        (void)key;
        shares.push_back(Json_Get_String(value) ? Json_Get_String(value) : "");
    }
    std::vector<const char *> names;
    // The pointers refer to the strings in shares, so shares must not change from here until
    // Set_Share_Register has returned.
    for (const std::string &s : shares) names.push_back(s.c_str());
    int rc = Set_Share_Register(tag.c_str(), static_cast<int>(names.size()), names.data());
    if (rc != 0) {
        Log_Print("Set_Share_Register\n");
        return rc;
    }
    char *real = nullptr, *temp = nullptr;
    rc = Prepare_Update_Paths(path.c_str(), real, temp);
    if (rc != 0) {
        Log_Print("Prepare_Update_Paths\n");
        return rc;
    }
    CText realHolder(real), tempHolder(temp);
    if (json_object_to_file_ext(temp, doc.get(), JSON_C_TO_STRING_PLAIN) != 0) {
        Log_Print("json_object_to_file\n");
        unlink(temp);
        return -1;
    }
    if (rename(temp, real) != 0) {
        int err = errno;
        Log_Print("rename\n");
        unlink(temp);
        return -err;
    }
    return 0;
}

int SaveConf(Sync_Setting *pSetting, const char *pszUser, const char *pszHome) {
    if (pszUser == nullptr || pszHome == nullptr) return -22;
    Sync_Setting defaults;
    if (pSetting == nullptr) {
        defaults.SetDefault(pszUser);
        pSetting = &defaults;
    }
    std::string lockName = std::string(pszUser) + "-" + kHiddenFolder + "/sync_setting";
    // The fixed part of the name is 31 characters long, so user names of up to 223 characters
    // pass.
    if (lockName.size() > 254) return -22;
    NamedLock lock(lockName, kListLockTimeoutMs);
    if (lock.Result() != 0) {
        Log_Print("Get lock timeout\n");
        return -37;
    }
    json_object *obj = nullptr;
    if (pSetting->GetJson(&obj) != 0 || obj == nullptr) {
        Log_Print("Get Json error\n");
        return -37;
    }
    JsonDoc doc(obj);
    std::string text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY);
    UserIdentity who;
    int rc = Get_User_Identity(pszUser, &who);
    if (rc != 0) return rc < 0 ? rc : -ENOENT;
    std::string dir = std::string(pszHome) + "/" + kHiddenFolder;
    std::string tmpName = ".sync_setting." + std::to_string(static_cast<long long>(getpid())) + ".tmp";
    rc = ChildErrno(Run_As_Child(&who, false, [&] { return WriteReplacing(dir, tmpName, "sync_setting", text); }));
    if (rc != 0) Log_Print("Save Json error %s\n", strerror(-rc));
    return rc;
}

int Load_User_Setting(const char *pszHome, Sync_Setting *pSetting) {
    if (pszHome == nullptr || pSetting == nullptr) return -22;
    std::string text;
    // Takes no lock: WriteReplacing renames a finished file into place, so an open yields a whole
    // one. Read and parse failures alike come back as -2.
    if (ReadHiddenFile(pszHome, "sync_setting", kConfFileMaxBytes, &text) != 0) return -2;
    JsonDoc doc(Json_From_String(text.c_str()));
    if (!doc || !json_object_is_type(doc.get(), json_type_object)) return -2;
    return pSetting->SetJson(doc.get());
}

// ---- Sign-in and sign-out ---------------------------------------------------------

int Check_Login(const char *pszUser, bool *pbLogin) {
    // Being signed in means that an access token can be obtained. A full, read-only or over-quota
    // disk is returned as an error; other failures just leave *pbLogin false with result 0.
    if (pbLogin == nullptr) return -22;
    *pbLogin = false;
    if (pszUser == nullptr) return 0;
    try {
        std::string path = Path_Join(Get_Home_Path(pszUser), std::string(kHiddenFolder) + "/auth.json");
        OneDriveOAuth holder(pszUser, path);
        holder.Get_AccessToken();
        *pbLogin = true;
    } catch (const std::exception &e) {
        int err = ErrnoOf(e);
        if (err == ENOSPC || err == EROFS || err == EDQUOT) return -err;
        return 0;
    }
    Add_Login_User(pszUser);
    return 0;
}

int Login(const char *pszUser, const char *pszCode) {
    if (pszUser == nullptr || pszCode == nullptr) return -22;
    std::string home;
    int rc = HomePath(pszUser, &home);
    if (rc != 0) {
        Log_Print("Get User Home Path Error\n");
        return rc;
    }
    std::string hidden = home + "/" + kHiddenFolder;
    // Comes first because the token file's path lies in this folder. A failed mkdir does not stop
    // the sign-in, but its status becomes the return value at the end.
    int made = Execute_By(true, pszUser, kMkdir, "mkdir", "-p", "-m", "0700", hidden.c_str());
    try {
        OneDriveOAuth holder(pszUser, HiddenPath(home, "auth.json"));
        holder.Login(pszCode);
    } catch (const std::exception &e) {
        g_str_errnomsg = e.what();
        return -1;
    }
    Add_Login_User(pszUser);
    return made;
}

int Logout(const char *pszUser) {
    if (pszUser == nullptr) {
        Log_Print("pszUser is NULL\n");
        return -22;
    }
    std::string home;
    int rc = HomePath(pszUser, &home);
    if (rc != 0) {
        Log_Print("Get_Home_By_User error\n");
        return rc;
    }
    // The order matters: off the enabled list first, so that Start_All does not start the daemon
    // again, and the hidden folder last, since it holds the pid file that Stop_Daemon works with.
    // Failures of these steps do not end the sign-out.
    Remove_User(pszUser);
    Stop_Daemon(pszUser, 5000);
    Remove_Login_User(pszUser);
    RemoveHiddenFolder(pszUser, home);
    return 0;
}

int Logout_All_Users() {
    std::string path = App_Etc_Path("loginlist.json");
    // The loop walks this copy in memory while Logout rewrites the file through Remove_Login_User,
    // which takes the file's lock itself; holding that lock here would make it wait.
    JsonDoc doc(Json_From_File(path.c_str()));
    if (!doc) return 0;
    for (int i = 0; i < Json_List_Size(doc.get()); ++i) {
        const char *name = Json_Get_String(Json_List_Child(doc.get(), i));
        if (name == nullptr) continue;
        int rc = Logout(name);
        if (rc != 0) Log_Print("Logout %s error %d\n", name, rc);
    }
    unlink(path.c_str());
    return 0;
}

// ---- Status socket client ---------------------------------------------------

namespace {

// The peer must be root or the user the socket belongs to.
bool PeerIsRootOr(int fd, const char *user) {
    // SO_PEERCRED is filled in by the kernel, not by the peer, so the answer does not depend on
    // what the peer sends. A failed lookup counts as a refusal.
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    int uid = -1, gid = -1;
    if (Obrix_Get_User_Ids(user, &uid, &gid) != 0) return false;
    return cred.uid == 0 || cred.uid == static_cast<uid_t>(uid);
}

// Reads until the peer closes, within the reply time-out and size cap.
int ReadReply(int fd, std::string *reply) {
    // One deadline covers the whole reply, so a peer that sends a byte now and then cannot stretch
    // it; the monotonic clock ignores changes of the wall time.
    int64_t deadline = Now_Monotonic_Us() + static_cast<int64_t>(kStatusReplyTimeoutSec) * 1000000;
    char buf[4096];
    for (;;) {
        int64_t left = deadline - Now_Monotonic_Us();
        if (left <= 0) return -ETIMEDOUT;
        struct pollfd p = {fd, POLLIN, 0};
        // Rounded up: with 500 microseconds left, plain division would give 0 and the loop would
        // spin until the deadline.
        int ready = poll(&p, 1, static_cast<int>(left / 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -errno;
        if (ready == 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return 0;  // closed, or an error: the bytes so far are the reply
        reply->append(buf, static_cast<size_t>(n));
        if (static_cast<long long>(reply->size()) > kStatusReplyMaxBytes) return -EMSGSIZE;
    }
}

}  // namespace

// One connection carries one request and one reply. *ppszStatus is null unless 0 is returned; then
// it is a malloc'd text that the caller has to free.
int GetStatus(const char *pszUser, const char *pszAct, char **ppszStatus) {
    if (pszUser == nullptr || pszAct == nullptr || ppszStatus == nullptr) return -22;
    *ppszStatus = nullptr;
    std::string home;
    int rc = HomePath(pszUser, &home);
    if (rc != 0) {
        Log_Print("Get Home Path error \n");
        return rc;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string path = HiddenPath(home, "local_socket");
    // The path and its NUL must fit sun_path, 108 bytes on Linux, so 107 characters are the limit.
    if (path.size() >= sizeof addr.sun_path) {
        Log_Print("connect error :%s\n", strerror(ENAMETOOLONG));
        return -ENAMETOOLONG;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        int err = errno;
        Log_Print("create socket error :%s\n", strerror(err));
        return -err;
    }
    struct timeval tv = {kStatusReplyTimeoutSec, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd.get(), reinterpret_cast<struct sockaddr *>(&addr),
                static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size())) != 0) {
        int err = errno;
        Log_Print("connect error :%s\n", strerror(err));
        return -err;
    }
    if (!PeerIsRootOr(fd.get(), pszUser)) {
        Log_Print("status socket of %s is served by another user\n", pszUser);
        return -EACCES;
    }
    size_t len = strlen(pszAct) + 1;
    ssize_t sent = send(fd.get(), pszAct, len, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(len)) {
        int err = sent < 0 ? errno : 0;
        Log_Print("exit_getstatus failed :%s\n", strerror(err));
        return err != 0 ? -err : -22;
    }
    std::string reply;
    rc = ReadReply(fd.get(), &reply);
    if (rc != 0) {
        Log_Print("status reply error :%s\n", strerror(-rc));
        return rc;
    }
    std::string text(reply.c_str());  // up to the first NUL
    Log_Print("status:%.512s\n", text.c_str());
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy == nullptr) return -ENOMEM;
    memcpy(copy, text.c_str(), text.size() + 1);
    *ppszStatus = copy;
    return 0;
}
