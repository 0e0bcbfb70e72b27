/*
 * Presents a folder tree on the local disk as items whose ids are slash-separated paths below a
 * root, and reports changes in it through inotify. An id is split into names and walked to a
 * folder descriptor without following symbolic links, and the file operations then work relative
 * to that descriptor. Listing a folder also watches it, so changes inside it are seen from that
 * point on. A reader thread turns kernel events into LocalChange objects in a queue, and HasChange
 * and GetChange hand them out from the front after a cool-down. The watch maps are guarded by
 * mutex and the queue with its counts by change_mutex, while iBrokenErrno carries a reader failure
 * over to HasChange.
 */
#include "local_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nas_platform.h"
#include "recycle_bin.h"
#include "tools.h"

namespace {

// A name shorter than two characters compares unequal here, so the empty name of an event on a
// watched folder itself is not hidden. ".@tmp" is hidden, ".git" is not.
bool IsHiddenName(const std::string &name) { return name.compare(0, 2, ".@") == 0; }

// Names that would reach outside their folder, or that no folder can hold.
void CheckName(const std::string &name) {
    // A std::string can hold a NUL, but the system calls get c_str() and would stop at it, so
    // "a\0b" would act on "a". The message is cut at the NUL for the same reason.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        ThrowSystem(EINVAL, "Invalid name \"" + std::string(name.c_str()) + "\"");
}

// The names of an id from the root down ("/" and "" have none). An id that
// holds NUL or a "." or ".." name is refused before the disk is touched.
std::vector<std::string> IdNames(const std::string &id) {
    if (id.find('\0') != std::string::npos)
        ThrowSystem(EINVAL, "Invalid id \"" + std::string(id.c_str()) + "\"");
    std::vector<std::string> names;
    size_t start = 0;
    while (start < id.size()) {
        size_t end = id.find('/', start);
        if (end == std::string::npos) end = id.size();
        // Empty pieces are skipped, so "/a//b/" and "a/b" both give the names "a" and "b".
        if (end > start) {
            std::string name = id.substr(start, end - start);
            // Refusing ".." here lets the joined path in OpenWithoutLinks and the walk in
            // OpenFolderAt go downwards without testing each name again.
            if (name == "." || name == "..") ThrowSystem(EINVAL, "Invalid id \"" + id + "\"");
            names.push_back(std::move(name));
        }
        start = end + 1;
    }
    return names;
}

// One call that opens the path below the root reached through the first
// `depth` names when no symbolic link lies anywhere on it (openat2, Linux
// 5.6 on); -1 on any failure, which the caller then walks to find out.
int OpenWithoutLinks(const std::string &root, const std::vector<std::string> &names, size_t depth, int flags) {
    // Shared by all threads and never reset. Relaxed order is enough because the flag guards no
    // other data: a thread that sees it late makes one more failing call and falls back like the
    // others.
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) return -1;
    std::string path = root;
    // With depth 0 the path stays the root itself.
    for (size_t i = 0; i < depth; ++i) path += "/" + names[i];
    struct open_how how;
    // The kernel refuses the call when fields that do not apply, such as mode without O_CREAT, are
    // not zero.
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    // The ban on links covers the root part of the path as well, not just the names below it. This
    // is one reason why the LocalFS constructor resolves the root with Realpath first.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    // A system call filter may answer EPERM for a call it does not know, so this is taken like
    // ENOSYS. Other errors concern this one path and leave the flag alone.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) unsupported = true;
    return fd < 0 ? -1 : static_cast<int>(fd);
}

// Opens the folder reached through the first `depth` names below the root,
// one name at a time, never through a symbolic link: a link or a non-folder
// on the way gives ENOTDIR. The last folder is opened with lastFlags (O_PATH
// to work inside it, O_RDONLY to read it). The descriptor, or -errno.
int OpenFolderAt(const std::string &root, const std::vector<std::string> &names, size_t depth,
                 int lastFlags) {
    // O_DIRECTORY matters beside O_NOFOLLOW: with O_PATH and O_NOFOLLOW alone, a link would be
    // opened as itself instead of failing.
    const int kDir = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // A failure here is not reported. The walk below repeats the work and yields the error that
    // the caller gets.
    int quick = OpenWithoutLinks(root, names, depth, lastFlags | kDir);
    if (quick >= 0) return quick;
    // Folders on the way are opened with O_PATH, which needs search permission but no read
    // permission. For depth 2 and O_RDONLY, the root and the first name use O_PATH and the second
    // name uses O_RDONLY.
    int fd = open(root.c_str(), (depth == 0 ? lastFlags : O_PATH) | kDir);
    if (fd < 0) return -errno;
    for (size_t i = 0; i < depth; ++i) {
        int next = openat(fd, names[i].c_str(), (i + 1 == depth ? lastFlags : O_PATH) | kDir);
        // Saved at once, because close may overwrite errno. The parent is closed on success and
        // failure alike, so at most one descriptor of the walk is kept.
        int err = errno;
        close(fd);
        if (next < 0) return -(err == ELOOP ? ENOTDIR : err);
        fd = next;
    }
    return fd;
}

// The folder that holds the entry of a non-root id, open to work in; throws
// the walk's system error.
int OpenParentOf(const std::string &root, const std::string &id, const std::vector<std::string> &names) {
    // The id must have at least one name, otherwise size() - 1 wraps around. The callers refuse
    // the root before they come here.
    int fd = OpenFolderAt(root, names, names.size() - 1, O_PATH);
    if (fd < 0) ThrowSystem(-fd, "The folder of " + id + " cannot be reached");
    return fd;
}

// Opens a folder for reading; throws the walk's system error.
int OpenListedFolder(const std::string &root, const std::string &dirID) {
    std::vector<std::string> names = IdNames(dirID);
    int fd = OpenFolderAt(root, names, names.size(), O_RDONLY);
    if (fd < 0) ThrowSystem(-fd, dirID + " cannot be listed");
    return fd;
}

// A path that reaches exactly what fd names, for calls that take paths.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Opens the regular file at a non-root id for reading, without following a
// link and without blocking on a special file.
int OpenRegularFile(const std::string &root, const std::string &id) {
    std::vector<std::string> names = IdNames(id);
    if (names.empty()) ThrowSystem(EISDIR, id + " is not a regular file");
    const int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The short way and the walk below use the same flags, so both give an equal descriptor. The
    // walk also supplies the precise error.
    int fd = OpenWithoutLinks(root, names, names.size(), kFlags);
    if (fd < 0) {
        ScopedFd parent(OpenParentOf(root, id, names));
        fd = openat(parent.get(), names.back().c_str(), kFlags);
        if (fd < 0) {
            int err = errno;
            // ELOOP means that the last name is a link. It is reported as EINVAL, like any other
            // entry that is neither a file nor a folder.
            ThrowSystem(err == ELOOP ? EINVAL : err, id + " cannot be opened");
        }
    }
    struct stat st;
    // The type is read from the open descriptor, so it belongs to the file that will be read even
    // if the name has been replaced meanwhile. A folder gives EISDIR, a fifo or device EINVAL.
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (err != 0) {
        close(fd);
        ThrowSystem(err, id + " is not a regular file");
    }
    return fd;
}

// Waits for events on fd: 1 when ready, 0 at the deadline (monotonic
// microseconds), -1 with errno on a failure.
int WaitFd(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - Now_Monotonic_Us();
        if (left <= 0) return 0;
        // Rounded up, so that a rest of 1 to 999 microseconds waits 1 ms instead of spinning with
        // a zero timeout; 1500 microseconds gives 2 ms. Waits are cut into slices of at most 100
        // ms, after which the deadline is tested again.
        int ms = static_cast<int>(std::min<int64_t>(100, (left + 999) / 1000));
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int r = poll(&p, 1, ms);
        // A hang-up or error on fd also counts as ready. The caller's next send or recv then finds
        // out what happened.
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

const char *YesNo(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- LocalFile -------------------------------------------------------------

std::string LocalFile::str_hash_type;

// Looks the item up at once. An entry that does not exist gives an object marked deleted, while
// other failures throw, so callers must ask IsDeleted before they use the rest.
LocalFile::LocalFile(std::string id, std::string root) : str_id(std::move(id)), str_root(std::move(root)) {
    std::vector<std::string> names = IdNames(str_id);
    struct stat st;
    if (names.empty()) {
        // The root has no parent folder to look in, so it is opened and examined itself. Here even
        // ENOENT throws: a missing root is an error, not a deleted item.
        int fd = OpenFolderAt(str_root, names, 0, O_PATH);
        int err = fd < 0 ? -fd : 0;
        if (fd >= 0) {
            ScopedFd self(fd);
            if (fstat(fd, &st) != 0) err = errno;
        }
        if (err != 0) {
            Log_Print("stat file error\n");
            ThrowSystem(err);
        }
    } else {
        int fd = OpenFolderAt(str_root, names, names.size() - 1, O_PATH);
        int err = fd < 0 ? -fd : 0;
        if (fd >= 0) {
            ScopedFd parent(fd);
            // The status is that of the entry itself, so a dangling link still counts as existing.
            if (fstatat(fd, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
        }
        // ENOENT may come from the entry or from a folder on the way, and both mean that the item
        // is gone. A link or a file in place of a folder on the way gives ENOTDIR and throws
        // below.
        if (err == ENOENT) {
            MarkMissing();
            return;
        }
        if (err != 0) {
            Log_Print("stat file error\n");
            ThrowSystem(err, str_id + " cannot be read");
        }
    }
    Fill(st);
}

// Used by the folder listing, which already has the status: no second walk is made, and the item
// shows what the listing saw.
LocalFile::LocalFile(const std::string &folderID, const std::string &name, const std::string &root,
                     const struct stat &st)
    : str_id(Path_Join(folderID, name)), str_name(name), str_root(root) {
    vParents.push_back(folderID);
    SetStatus(st);
}

void LocalFile::Fill(const struct stat &st) {
    str_name = Basename(str_id);
    if (str_id != "/") vParents.push_back(Dirname(str_id));
    SetStatus(st);
}

void LocalFile::SetStatus(const struct stat &st) {
    // The whole status is kept, because IsSameStatus needs the inode and the nanosecond times that
    // the separate fields do not hold.
    stStatus = st;
    bHasStatus = true;
    i64Size = static_cast<int64_t>(st.st_size);
    i64ModifiedTime = static_cast<int64_t>(st.st_mtime);
    i64CreatedTime = static_cast<int64_t>(st.st_atime);
    // A link is never followed: it is an Other item whatever it names.
    if (S_ISDIR(st.st_mode))
        ftType = Folder;
    else if (S_ISREG(st.st_mode))
        ftType = File;
    else
        ftType = Other;
}

// The id and parent are kept so that a deletion can still be placed in the tree, but name, size
// and times are not filled in. The type reads as File, which says nothing about what was there.
void LocalFile::MarkMissing() {
    bDeleted = true;
    ftType = File;
    if (str_id != "/") vParents.push_back(Dirname(str_id));
}

LocalFile::~LocalFile() = default;

std::string LocalFile::GetID() { return str_id; }
std::string LocalFile::GetName() { return str_name; }
int64_t LocalFile::GetSize() { return i64Size; }
int64_t LocalFile::GetCreatedTime() { return i64CreatedTime; }
int64_t LocalFile::GetModifiedTime() { return i64ModifiedTime; }
std::list<std::string> LocalFile::GetParents() { return vParents; }
bool LocalFile::IsDeleted() { return bDeleted; }
FileInfo::FileType LocalFile::GetFileType() { return ftType; }
void LocalFile::SetDeleted(bool deleted) { bDeleted = deleted; }

// Device and inode reveal a file replaced under the same name. The change time reveals a write
// whose modification time was set back afterwards, and it also moves on a chmod or a rename, so
// those count as a difference too.
bool LocalFile::IsSameStatus(const struct stat &st) const {
    if (!bHasStatus || bDeleted) return false;
    const struct stat &was = stStatus;
    return st.st_dev == was.st_dev && st.st_ino == was.st_ino &&
           (st.st_mode & S_IFMT) == (was.st_mode & S_IFMT) && st.st_size == was.st_size &&
           st.st_mtim.tv_sec == was.st_mtim.tv_sec && st.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == was.st_ctim.tv_sec && st.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
}
// One setting for all LocalFile objects. It has to be made before the first GetHashValue, which
// throws on a value other than "QXOR" or "SHA1".
void LocalFile::SetDefaultHashType(std::string kind) { str_hash_type = std::move(kind); }

std::string LocalFile::GetHashValue() {
    // A computed hash is kept for the life of the object, so a later write to the file does not
    // show in it; a new LocalFile is needed for that. Folders, other kinds and deleted items are
    // not read.
    if (!str_hash.empty() || ftType != File || bDeleted) return str_hash;
    std::string (*hash)(int) = nullptr;
    if (str_hash_type == "QXOR")
        hash = Get_Fd_QXor_Hash;
    else if (str_hash_type == "SHA1")
        hash = Get_Fd_Sha1_Hash;
    else
        ThrowRuntime("Unknown Hash Type " + str_hash_type);
    // The file at the id itself, reached without following any link.
    ScopedFd file(OpenRegularFile(str_root, str_id));
    str_hash = hash(file.get());
    return str_hash;
}

// ---- LocalFileList ---------------------------------------------------------

LocalFileList::LocalFileList(std::string dirID, std::string root)
    : LocalFileList(dirID, root, OpenListedFolder(root, dirID)) {}

// Takes ownership of dirFd: it is closed here when fdopendir fails and belongs to the directory
// stream afterwards. The caller must not close it once this constructor has been entered.
LocalFileList::LocalFileList(std::string dirID, std::string root, int dirFd)
    : str_dir_id(std::move(dirID)), str_root(std::move(root)) {
    DIR *dir = fdopendir(dirFd);
    if (dir == nullptr) {
        int err = errno;
        close(dirFd);
        ThrowSystem(err);
    }
    upDir.reset(dir);
    // Loads the first item into upFile. The null that this first call returns is dropped.
    Next();
}

LocalFileList::~LocalFileList() = default;

// Needs no disk access, because the next item has already been read. A folder without visible
// entries answers false from the start.
bool LocalFileList::HasNext() { return upFile != nullptr; }
bool LocalFileList::HasMore() { return upFile != nullptr; }
std::string LocalFileList::GetCursor() { return std::string(); }

std::unique_ptr<FileInfo> LocalFileList::Next() {
    // Hands out the item held ready and reads one further. At the end of the folder both are null.
    std::unique_ptr<FileInfo> result = std::move(upFile);
    upFile = ReadAhead();
    return result;
}

std::unique_ptr<FileInfo> LocalFileList::ReadAhead() {
    for (;;) {
        // readdir returns null at the end and on failure alike. Just errno tells them apart, so it
        // must be zero before the call.
        errno = 0;
        struct dirent *ent = readdir(upDir.get());
        if (ent == nullptr) {
            if (errno != 0) ThrowSystem(errno);
            return nullptr;
        }
        std::string name = ent->d_name;
        if (name == "." || name == ".." || IsHiddenName(name)) continue;
        unsigned char type = ent->d_type;
        // Fifos, sockets and devices are left out without a stat when the file system reports the
        // type. DT_UNKNOWN passes here and is sorted out by the mode further down.
        if (type != DT_REG && type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
        struct stat st;
        // Looked up relative to the open folder, so the result stays right even if the folder is
        // renamed while it is being read.
        if (fstatat(dirfd(upDir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            if (err == ENOENT) continue;  // gone since the folder was read
            // Never an item that reads as gone: the folder cannot be listed.
            Log_Print("stat file error\n");
            ThrowSystem(err, Path_Join(str_dir_id, name) + " cannot be read");
        }
        if (type == DT_UNKNOWN && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        return std::unique_ptr<FileInfo>(new LocalFile(str_dir_id, name, str_root, st));
    }
}

namespace {
// id is folderID itself or lies under it.
bool IsAtOrUnder(const std::string &id, const std::string &folderID) {
    // The added slash keeps siblings apart: "/a/bc" does not start with "/a/b/", so it is not
    // under "/a/b". The root is its own prefix, since "//" would match nothing.
    if (id == folderID) return true;
    std::string prefix = folderID == "/" ? folderID : folderID + "/";
    return id.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

// ---- LocalChange -----------------------------------------------------------

LocalChange::LocalChange(std::string id, std::string root, bool deleted)
    : str_id(std::move(id)), str_root(std::move(root)), bDeleted(deleted), i64Time(Now_Wall_Seconds()) {
    // Both ids start equal. str_id stays as it is and is the key for the queue's counts, while
    // str_new_id follows moves and says where the item is now.
    str_new_id = str_id;
    Log_Print("LocalChange %s deleted %s\n", str_id.c_str(), YesNo(bDeleted));
}

// Turns the change into a rename to newID. The time starts anew, so the cool-down runs from the
// move.
void LocalChange::Update(std::string newID, bool deleted) {
    str_new_id = std::move(newID);
    bMoved = true;
    bDeleted = deleted;
    i64Time = Now_Wall_Seconds();
    Log_Print("LocalChange update %s deleted %s\n", str_new_id.c_str(), YesNo(bDeleted));
}

// Called for changes still in the queue when their item or a folder above it moves. For a move
// from "/a" to "/b", "/a/x.txt" keeps its tail "/x.txt" and becomes "/b/x.txt". Without this,
// GetFileInfo would look at the old place and find nothing.
void LocalChange::FollowMove(const std::string &oldID, const std::string &newID) {
    if (!IsAtOrUnder(str_new_id, oldID)) return;
    str_new_id = newID + str_new_id.substr(oldID.size());
    // A deletion takes the new path too, but its waiting time is not extended.
    if (bDeleted) return;
    i64Time = Now_Wall_Seconds();
    Log_Print("LocalChange %s follows to %s\n", str_id.c_str(), str_new_id.c_str());
}

LocalChange::~LocalChange() = default;

// Still the old id after a rename, which is what HasChange and GetChange need to find the matching
// count.
std::string LocalChange::GetFileID() { return str_id; }
bool LocalChange::IsDeleted() { return bDeleted; }
int64_t LocalChange::GetTime() { return i64Time; }

std::unique_ptr<FileInfo> LocalChange::GetFileInfo() {
    // For a change that is not a deletion, the item is looked up when asked for, not when the
    // event came. It may therefore be newer than the event, or be marked deleted if it has gone
    // since.
    if (bDeleted) return nullptr;
    return std::make_unique<LocalFile>(str_new_id, str_root);
}

// ---- LocalChangeList -------------------------------------------------------

LocalChangeList::LocalChangeList(LocalFS &fs) : localFS(fs) {}
LocalChangeList::~LocalChangeList() = default;
// May throw when the reader has stopped on an error, as HasChange does.
bool LocalChangeList::HasNext() { return localFS.HasChange(); }
bool LocalChangeList::HasMore() { return localFS.HasChange(); }
// Takes the front change without testing its cool-down, so HasNext has to be asked first.
std::unique_ptr<FileChange> LocalChangeList::Next() { return localFS.GetChange(); }

// ---- LocalFS: life, listing, watches --------------------------------------

LocalFS::LocalFS(std::string root) {
    Log_Print("LocalFS constructor\n");
    // The functions that open the root refuse a link as its last part, so a root given through a
    // link is resolved once here.
    str_root = Realpath(root);
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        // Listing then fails on its watch, and HasChange reports the loss.
        int err = errno;
        Log_Print("inotify_init fail %s\n", strerror(err));
        iBrokenErrno = err;
    }
    // Set before the reader starts, because a negative value is what tells the reader to stop.
    iInotifyFD = fd;
    try {
        // The async policy is needed: a deferred task would not run until the destructor waits for
        // it, and no event would be read before that.
        reader = std::async(std::launch::async, &LocalFS::DoReadInotify, this);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed here.
        if (fd >= 0) close(fd);
        throw;
    }
}

LocalFS::~LocalFS() {
    Log_Print("LocalFS destructor\n");
    // The order matters. The -1 asks the reader to stop, which it notices after a wait of about
    // 100 ms or between two events, and only then is the descriptor closed. Closed earlier, its
    // number could be reused while the reader still reads from it.
    int fd = iInotifyFD.exchange(-1);
    if (reader.valid()) reader.wait();
    if (fd >= 0) close(fd);
}

std::unique_ptr<FileList> LocalFS::ListFolder(std::string folderID) {
    // The root gets one spelling, so that it has a single key in the watch maps.
    if (folderID.empty()) folderID = "/";
    // One walk to the folder: the watch and the listing are both of what it
    // opened.
    int fd = OpenListedFolder(str_root, folderID);
    try {
        // Watched before it is read: an entry created in between is seen by the watch, the listing
        // or both. The other way round it could be missed by both.
        WatchFolder(folderID, fd);
    } catch (...) {
        close(fd);
        throw;
    }
    // The list takes over fd.
    return std::unique_ptr<FileList>(new LocalFileList(folderID, str_root, fd));
}

std::unique_ptr<ChangeList> LocalFS::ListChange() { return std::make_unique<LocalChangeList>(*this); }

void LocalFS::WatchFolder(const std::string &folderID, int folderFd) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // A folder already known is not watched again, so listing it repeatedly is cheap.
    if (mapWDByID.count(folderID) != 0) return;
    Log_Print("inotify_add_watch %s\n", Path_Join(str_root, folderID).c_str());
    // Watching through the descriptor's path makes the kernel watch the very folder that was
    // opened, even if the id names something else by now.
    int wd = inotify_add_watch(iInotifyFD.load(), FdPath(folderFd).c_str(), Inotify_Mask | IN_ONLYDIR);
    if (wd < 0) ThrowSystem(errno);
    // inotify returns the same number for a folder that it already watches. If wd 3 stood for "/a"
    // and the folder is now listed as "/b", the entry for "/a" is dropped, so both maps keep
    // describing the same pairs.
    auto old = mapIDByWD.find(wd);
    if (old != mapIDByWD.end() && old->second != folderID) mapWDByID.erase(old->second);
    mapWDByID[folderID] = wd;
    mapIDByWD[wd] = folderID;
}

// Changes just the maps. It is called after IN_DELETE_SELF, when the kernel removes the watch by
// itself.
void LocalFS::UnWatchFolder(std::string folderID) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = mapWDByID.find(folderID);
    if (it == mapWDByID.end()) return;
    auto back = mapIDByWD.find(it->second);
    // The number may have passed to another id since; that entry must stay.
    if (back != mapIDByWD.end() && back->second == folderID) mapIDByWD.erase(back);
    mapWDByID.erase(it);
}

// For a folder moved to where it cannot be followed. It still exists, so the kernel would go on
// reporting it under its old id; the watches of the whole subtree are removed. Events still
// waiting with these numbers are dropped, since FolderOfWatch no longer finds them.
void LocalFS::ForgetWatches(const std::string &folderID) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (auto it = mapWDByID.begin(); it != mapWDByID.end();) {
        if (!IsAtOrUnder(it->first, folderID)) {
            ++it;
            continue;
        }
        Log_Print("UnWatchFolder %d\n", it->second);
        inotify_rm_watch(iInotifyFD.load(), it->second);
        mapIDByWD.erase(it->second);
        it = mapWDByID.erase(it);
    }
}

// The kernel's watches stay with the folders when these move, so just the names in the maps
// change.
void LocalFS::ReKeyWatches(const std::string &oldID, const std::string &newID) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // New keys are gathered here and inserted after the loop, so that the loop meets the old keys
    // alone.
    std::map<std::string, int> moved;
    for (auto it = mapWDByID.begin(); it != mapWDByID.end();) {
        if (it->first == oldID) {
            moved[newID] = it->second;
        } else if (it->first.compare(0, oldID.size() + 1, oldID + "/") == 0) {
            // For "/a" to "/b", the key "/a/x" loses its first three characters and becomes
            // "/b/x". The slash in the test leaves "/ab" untouched.
            moved[newID + "/" + it->first.substr(oldID.size() + 1)] = it->second;
        } else {
            ++it;
            continue;
        }
        it = mapWDByID.erase(it);
    }
    for (const auto &entry : moved) {
        mapWDByID[entry.first] = entry.second;
        mapIDByWD[entry.second] = entry.first;
    }
}

bool LocalFS::IsWatched(const std::string &folderID) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return mapWDByID.count(folderID) != 0;
}

// Copies the id out under the lock, because the map may change as soon as the lock is released.
bool LocalFS::FolderOfWatch(int wd, std::string &folderID) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = mapIDByWD.find(wd);
    if (it == mapIDByWD.end()) return false;
    folderID = it->second;
    return true;
}

// ---- LocalFS: the reader ---------------------------------------------------

void LocalFS::DoReadInotify(LocalFS *fs) {
    // The destructor just waits for the future and never asks for its result, so an exception left
    // to it would go unnoticed. It is recorded here for HasChange instead.
    try {
        fs->ReadInotify();
    } catch (const std::exception &e) {
        Log_Print("Reader Catched Exception %s\n", e.what());
        int err = ErrnoOf(e);
        int none = 0;
        // The first recorded error stays. An exception without an error number becomes EIO,
        // because 0 means that the reader is not broken.
        fs->iBrokenErrno.compare_exchange_strong(none, err != 0 ? err : EIO);
    }
}

void LocalFS::ReadInotify() {
    // Outlives one round of reading because PairMove may take events from it or add more while an
    // earlier one is handled.
    EventBatch batch;
    for (;;) {
        int fd = iInotifyFD.load();
        if (fd < 0) return;
        if (!IS_FD_Readable(fd, 100)) continue;
        // Read again, because the destructor may have taken the descriptor during the wait.
        fd = iInotifyFD.load();
        if (fd < 0) return;
        ReadEvents(fd, batch);
        while (!batch.empty()) {
            InotifyEvent event = std::move(batch.front());
            batch.pop_front();
            try {
                HandleEvent(event, batch);
            } catch (const std::exception &e) {
                // A failure while handling one event costs just that event. Once iBrokenErrno is
                // set, going on is pointless and the reader ends.
                if (iBrokenErrno.load() != 0) throw;  // the descriptor failed
                Log_Print("InotifyEvent %s wd %d failed: %s\n", event.name.c_str(), event.wd, e.what());
            }
            if (iInotifyFD.load() < 0) return;
        }
    }
}

// Blocks when nothing is waiting, so both callers check first that the descriptor is readable.
void LocalFS::ReadEvents(int fd, EventBatch &batch) {
    // Room for one event with the longest name.
    alignas(struct inotify_event) char buf[sizeof(struct inotify_event) + 256];
    memset(buf, 0, sizeof buf);
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        // Recorded before the throw, so that ReadInotify can tell this from an ordinary event
        // failure.
        iBrokenErrno = err;
        ThrowSystem(err);
    }
    size_t off = 0;
    while (off + sizeof(struct inotify_event) <= static_cast<size_t>(n)) {
        const struct inotify_event *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
        // The kernel pads the name with zero bytes up to len, so the text ends at the first of
        // them.
        std::string name = ev->len != 0 ? std::string(ev->name, strnlen(ev->name, ev->len)) : std::string();
        // Advanced before the hidden name is skipped; otherwise the loop would read the same event
        // forever.
        off += sizeof(struct inotify_event) + ev->len;
        // A move into a hidden name thus looks like a deletion, and a move out of one like a
        // creation, because the other half is missing.
        if (IsHiddenName(name)) continue;  // never synced
        batch.push_back(InotifyEvent{ev->wd, ev->mask, ev->cookie, std::move(name)});
    }
}

void LocalFS::HandleEvent(const InotifyEvent &event, EventBatch &batch) {
    // Tested before the lookup: an overflow belongs to no watch, so FolderOfWatch would discard
    // it.
    if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: only a rescan of everything finds them.
        Log_Print("InotifyEvent overflow\n");
        AddChange(std::make_unique<LocalChange>("/", str_root, false), false);
        return;
    }
    std::string folderID;
    if (!FolderOfWatch(event.wd, folderID)) return;  // a forgotten watch
    std::string id = Path_Join(folderID, event.name);
    Log_Print("InotifyEvent %s wd %d\n", id.c_str(), event.wd);
    uint32_t mask = event.mask;
    if (mask & IN_IGNORED) return;
    if (mask & IN_DELETE_SELF) {
        Log_Print("UnWatchFolder %d\n", event.wd);
        UnWatchFolder(folderID);
        return;
    }
    if (mask & IN_MOVED_FROM) {
        // Begins as a deletion and stays one unless PairMove finds the other half and turns it
        // into a rename.
        auto change = std::make_unique<LocalChange>(id, str_root, true);
        bool paired = PairMove(event, *change, batch);
        std::string newID = change->ItemID();
        // Queued after PairMove, which updates the changes already in the queue. Queued earlier,
        // this one would be adjusted together with them.
        AddChange(std::move(change), false);
        if (!paired) {
            ForgetWatches(id);  // moved out of sight
            return;
        }
        // A new folder moved on before it was watched: walked and watched
        // under its new name, as a new one is.
        LocalFile item(newID, str_root);
        // A folder that was already watched keeps its watch through ReKeyWatches and needs no new
        // walk.
        if (!item.IsDeleted() && item.GetFileType() == FileInfo::Folder && !IsWatched(newID)) WatchAndList(newID);
        return;
    }
    if (mask & IN_DELETE) {
        AddChange(std::make_unique<LocalChange>(id, str_root, true), false);
        return;
    }
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
        // Queued before the look at the item, so a folder comes ahead of its contents and the
        // change is kept even if that look fails.
        AddChange(std::make_unique<LocalChange>(id, str_root, false), false);
        LocalFile item(id, str_root);
        if (!item.IsDeleted() && item.GetFileType() == FileInfo::Folder) WatchAndList(id);
        return;
    }
    if (mask & (IN_MODIFY | IN_ATTRIB)) {
        auto change = std::make_unique<LocalChange>(id, str_root, false);
        bool folderModify = false;
        // The type matters just for leaving out repeated folder changes. If it cannot be read, the
        // change is queued as if for a file.
        try {
            auto info = change->GetFileInfo();
            folderModify = info && !info->IsDeleted() && info->GetFileType() == FileInfo::Folder;
        } catch (const std::exception &e) {
            Log_Print("InotifyEvent %s not inspected: %s\n", id.c_str(), e.what());
        }
        AddChange(std::move(change), folderModify);
    }
}

// Looks for the second half of a move and returns false when the item went out of the watched
// folders. The caller then keeps the change as a deletion.
bool LocalFS::PairMove(const InotifyEvent &from, LocalChange &change, EventBatch &batch) {
    // The read buffer may hold just the first half, so one more read is made if something is
    // waiting. The poll has a zero timeout: a partner that has not arrived yet is not waited for.
    if (batch.empty()) {
        int fd = iInotifyFD.load();
        struct pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        if (fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) ReadEvents(fd, batch);
    }
    Log_Print("qInotifyEvents.size() %u\n", static_cast<unsigned>(batch.size()));
    if (batch.empty()) return false;
    Log_Print("Cookie %u %u\n", batch.front().cookie, from.cookie);
    // The next event belongs to something else. It stays in the batch and ReadInotify handles it
    // in turn.
    if (batch.front().cookie != from.cookie) return false;
    InotifyEvent partner = std::move(batch.front());
    batch.pop_front();
    std::string folderID;
    // The target folder is no longer watched, so the new id cannot be named. The partner is
    // already used up and the change remains a deletion.
    if (!FolderOfWatch(partner.wd, folderID)) return false;
    std::string newID = Path_Join(folderID, partner.name);
    ReKeyWatches(change.GetFileID(), newID);
    FollowMoveInQueue(change.GetFileID(), newID);
    change.Update(newID, false);
    return true;
}

void LocalFS::FollowMoveInQueue(const std::string &oldID, const std::string &newID) {
    std::lock_guard<std::recursive_mutex> lock(change_mutex);
    // A file changed and then moved with its folder thus keeps its queued change at the new place.
    for (auto &queued : dqChangesQueue) queued->FollowMove(oldID, newID);
}

// inotify does not cover subfolders, and entries made before the watch was set produce no event.
// The folder is therefore watched first and its present contents are queued as changes. An entry
// seen both ways is queued twice, and HasChange drops the earlier one.
void LocalFS::WatchAndList(std::string folderID) {
    auto list = ListFolder(folderID);
    while (list->HasNext()) {
        // Lets the destructor end a long walk early.
        if (iInotifyFD.load() < 0) return;
        std::unique_ptr<FileInfo> item = list->Next();
        std::string id = item->GetID();
        AddChange(std::make_unique<LocalChange>(id, str_root, false), false);
        if (item->IsDeleted() || item->GetFileType() != FileInfo::Folder) continue;
        try {
            // A subfolder that fails is logged and its siblings go on. A failure of the first
            // folder goes to the caller.
            WatchAndList(id);
        } catch (const std::exception &e) {
            Log_Print("WatchAndList %s failed: %s\n", id.c_str(), e.what());
        }
    }
}

void LocalFS::AddChange(std::unique_ptr<LocalChange> change, bool folderModify) {
    std::lock_guard<std::recursive_mutex> lock(change_mutex);
    std::string id = change->GetFileID();
    // Work inside a folder changes the folder's own status again and again. One change waiting for
    // that id is enough, so further ones are left out.
    if (folderModify && mapCountByID.count(id) != 0) return;
    Log_Print("dqChangesQueue add %s\n", id.c_str());
    // Counts how many queued changes carry this id. HasChange uses it to find outdated ones and
    // IsQueued to answer without a search.
    ++mapCountByID[id];
    dqChangesQueue.push_back(std::move(change));
}

bool LocalFS::HasChange() {
    std::lock_guard<std::recursive_mutex> lock(change_mutex);
    while (!dqChangesQueue.empty()) {
        LocalChange &front = *dqChangesQueue.front();
        auto count = mapCountByID.find(front.GetFileID());
        // A later change for the same id is still queued, so this one is dropped: with a count of
        // 3, two can go and the last one stays. A rename is kept, because it alone links the old
        // id to the new one.
        if (count != mapCountByID.end() && count->second >= 2 && !front.IsRename()) {
            --count->second;
            dqChangesQueue.pop_front();
            continue;
        }
        // Just the front is tested, so a fresh change there holds back those behind it. An age of
        // exactly ChangeCoolDownTime still waits.
        return Now_Wall_Seconds() - front.GetTime() > ChangeCoolDownTime;
    }
    // Reached with an empty queue, so changes gathered before the failure are handed out first.
    // The error is not cleared, and later calls throw again.
    int broken = iBrokenErrno.load();
    if (broken != 0) ThrowSystem(broken, "Local change watching stopped");
    return false;
}

bool LocalFS::IsQueued(const std::string &id) {
    std::lock_guard<std::recursive_mutex> lock(change_mutex);
    // Holds because GetChange erases a count that reaches zero, and HasChange lowers just counts
    // of 2 or more.
    return mapCountByID.count(id) != 0;
}

std::unique_ptr<FileChange> LocalFS::GetChange() {
    std::lock_guard<std::recursive_mutex> lock(change_mutex);
    if (dqChangesQueue.empty()) return nullptr;
    std::unique_ptr<LocalChange> change = std::move(dqChangesQueue.front());
    dqChangesQueue.pop_front();
    auto count = mapCountByID.find(change->GetFileID());
    // Keeps the count equal to the number of changes left in the queue for this id.
    if (count != mapCountByID.end() && --count->second <= 0) mapCountByID.erase(count);
    return change;
}

// ---- LocalFS: file operations ----------------------------------------------

namespace {
struct statvfs RootStats(const std::string &root) {
    struct statvfs st;
    if (statvfs(root.c_str(), &st) != 0) ThrowSystem(errno);
    return st;
}
}  // namespace

int64_t LocalFS::GetQuotaSpace() {
    struct statvfs st = RootStats(str_root);
    // Blocks are counted in units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<int64_t>(st.f_frsize) * static_cast<int64_t>(st.f_blocks);
}

int64_t LocalFS::GetFreeSpace() {
    struct statvfs st = RootStats(str_root);
    // f_bavail leaves out blocks reserved for root, so this is what an ordinary user can still
    // write.
    return static_cast<int64_t>(st.f_frsize) * static_cast<int64_t>(st.f_bavail);
}

int64_t LocalFS::GetUsedSpace() {
    struct statvfs st = RootStats(str_root);
    // Reserved blocks count as used, so used and free space add up to the quota. With 1000 blocks,
    // of which 250 are available, 750 are used.
    return static_cast<int64_t>(st.f_frsize) *
           (static_cast<int64_t>(st.f_blocks) - static_cast<int64_t>(st.f_bavail));
}

// A missing item does not throw here; it comes back with IsDeleted true.
std::unique_ptr<FileInfo> LocalFS::GetFileInfo(std::string id) {
    return std::make_unique<LocalFile>(id, str_root);
}

std::unique_ptr<FileInfo> LocalFS::GetRootInfo() { return GetFileInfo("/"); }

namespace {
// Something (a link included) is at name in the folder.
bool EntryExists(int dirFd, const std::string &name) {
    struct stat st;
    // A failed lookup for another reason also counts as absent. The create or rename that follows
    // then reports the real error.
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opens the folder at id to work in; throws the walk's system error.
int OpenWorkFolder(const std::string &root, const std::string &id) {
    std::vector<std::string> names = IdNames(id);
    int fd = OpenFolderAt(root, names, names.size(), O_PATH);
    if (fd < 0) ThrowSystem(-fd, id + " cannot be reached");
    return fd;
}
}  // namespace

bool LocalFS::IsExist(std::string id) {
    // A malformed id throws, whereas a folder that cannot be reached below answers false.
    std::vector<std::string> names = IdNames(id);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (names.empty()) return true;
    int fd = OpenFolderAt(str_root, names, names.size() - 1, O_PATH);
    if (fd < 0) return false;
    ScopedFd parent(fd);
    return EntryExists(fd, names.back());
}

// The name is free just at the moment of the test. The mutex held by the callers here keeps them
// apart from each other, but not from other programs.
std::string LocalFS::FreeName(int dirFd, const std::string &name) {
    if (!EntryExists(dirFd, name)) return name;
    size_t dot = name.rfind('.');
    for (int64_t i = 1;; ++i) {
        std::string counter = " (" + std::to_string(i) + ")";
        // The counter goes before the last dot: "a.txt" becomes "a (1).txt", "a.tar.gz" becomes
        // "a.tar (1).gz", and "notes" becomes "notes (1)".
        std::string candidate =
            dot == std::string::npos ? name + counter : name.substr(0, dot) + counter + name.substr(dot);
        if (!EntryExists(dirFd, candidate)) return candidate;
    }
}

std::string LocalFS::GetNewName(std::string name, std::string parentID) {
    std::vector<std::string> names = IdNames(parentID);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    int fd = OpenFolderAt(str_root, names, names.size(), O_PATH);
    if (fd < 0) return name;  // every name counts as free; the create reports it
    ScopedFd parent(fd);
    return FreeName(fd, name);
}

std::unique_ptr<FileInfo> LocalFS::GetFile(File_Media &media, std::string id) {
    auto item = std::make_unique<LocalFile>(id, str_root);
    if (item->IsDeleted())
        ThrowSystem(ENOENT, id + " is deleted. (" + std::string(strerror(ENOENT)) + ")");
    if (item->GetFileType() != FileInfo::File)
        ThrowSystem(item->GetFileType() == FileInfo::Folder ? EISDIR : EINVAL, id + " is not a regular file");
    // The medium opens exactly the file opened here.
    ScopedFd file(OpenRegularFile(str_root, id));
    // The path is good just until this method returns, because file is closed then.
    media.SetPath(FdPath(file.get()), File_Media::Upload);
    return item;
}

std::unique_ptr<FileInfo> LocalFS::PutFile(File_Media &media, std::string name, std::string parentID) {
    // Both ids are checked before the lock is taken and before the disk is touched.
    CheckName(name);
    IdNames(parentID);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Log_Print("Put %s\n", name.c_str());
    static const char kForbidden[] = "<>:\"/\\|?*";
    // "a:b?.txt" becomes "a_b_.txt". The length leaves out the array's closing zero byte, which
    // memchr would otherwise also look for.
    for (char &c : name)
        if (memchr(kForbidden, c, sizeof kForbidden - 1) != nullptr) c = '_';
    ScopedFd parent(OpenWorkFolder(str_root, parentID));
    // Searched after the replacement, because different names can become equal: "a:b" and "a?b"
    // both give "a_b", and the second is stored as "a_b (1)".
    std::string free = FreeName(parent.get(), name);
    // The target is named through the open folder, so the file lands there even if the folder is
    // renamed meanwhile.
    media.MoveTo(FdPath(parent.get()) + "/" + free);
    return std::make_unique<LocalFile>(Path_Join(parentID, free), str_root);
}

// Keeps the name as it is, unlike PutFile, and looks for no free one.
std::unique_ptr<FileInfo> LocalFS::UpdateFile(File_Media &media, std::string id) {
    std::vector<std::string> names = IdNames(id);
    if (names.empty()) ThrowSystem(EISDIR, "The sync folder itself is never replaced");
    ScopedFd parent(OpenParentOf(str_root, id, names));
    // A link at the id is replaced itself, never written through.
    media.MoveTo(FdPath(parent.get()) + "/" + names.back());
    return std::make_unique<LocalFile>(id, str_root);
}

// An existing target is an error here and no free name is sought. The watch maps are not touched:
// the reader adjusts them when the kernel reports the move.
std::unique_ptr<FileInfo> LocalFS::MoveFile(std::string id, std::string name, std::string parentID) {
    CheckName(name);
    std::vector<std::string> names = IdNames(id);
    IdNames(parentID);
    if (names.empty()) ThrowSystem(EINVAL, "The sync folder itself is never moved");
    LocalFile source(id, str_root);
    if (source.IsDeleted()) ThrowSystem(ENOENT);
    ScopedFd from(OpenParentOf(str_root, id, names));
    ScopedFd to(OpenWorkFolder(str_root, parentID));
    // Answers the common case early with EEXIST. The rename flag below covers a target that
    // appears after this.
    if (EntryExists(to.get(), name)) ThrowSystem(EEXIST);
    // The target may appear after the test: it is never replaced.
    if (renameat2(from.get(), names.back().c_str(), to.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        Log_Print("rename fail %s\n", strerror(err));
        ThrowSystem(err);
    }
    Log_Print("rename success \n");
    return std::make_unique<LocalFile>(Path_Join(parentID, name), str_root);
}

std::unique_ptr<FileInfo> LocalFS::CreatFolder(std::string name, std::string parentID) {
    CheckName(name);
    IdNames(parentID);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    ScopedFd parent(OpenWorkFolder(str_root, parentID));
    std::string free = FreeName(parent.get(), name);
    // If another program takes the name after FreeName, this fails with EEXIST and throws. The
    // process's umask may narrow the mode 0770.
    if (mkdirat(parent.get(), free.c_str(), 0770) != 0) ThrowSystem(errno);
    return std::make_unique<LocalFile>(Path_Join(parentID, free), str_root);
}

// ---- LocalFS: deletion -------------------------------------------------------

std::unique_ptr<FileInfo> LocalFS::Delete(std::string id) { return Remove(id, nullptr); }

// Deletes just when the entry still matches seen; otherwise Remove throws EAGAIN and leaves it in
// place.
std::unique_ptr<FileInfo> LocalFS::DeleteAsSeen(std::string id, FileInfo &seen) { return Remove(id, &seen); }

namespace {
// The entry's status still shows the item as seen.
bool IsStatusAsSeen(const struct stat &st, FileInfo &seen) {
    // A LocalFile holds the full status and is compared exactly. Another FileInfo offers just
    // type, size and whole seconds, so the test below is coarser.
    if (auto *local = dynamic_cast<LocalFile *>(&seen)) return local->IsSameStatus(st);
    FileInfo::FileType type = S_ISDIR(st.st_mode) ? FileInfo::Folder : S_ISREG(st.st_mode) ? FileInfo::File
                                                                                          : FileInfo::Other;
    return !seen.IsDeleted() && type == seen.GetFileType() && (int64_t)st.st_size == seen.GetSize() &&
           (int64_t)st.st_mtime == seen.GetModifiedTime();
}
}  // namespace

std::unique_ptr<FileInfo> LocalFS::Remove(const std::string &id, FileInfo *seen) {
    Log_Print("Deleting %s\n", id.c_str());
    auto item = std::make_unique<LocalFile>(id, str_root);
    Log_Print("Get Deleting fileinfo \n");
    // Already gone counts as done, so deleting twice is not an error.
    if (item->IsDeleted()) return item;
    std::vector<std::string> names = IdNames(id);
    if (names.empty()) ThrowSystem(EINVAL, "The sync folder itself is never deleted");
    // Act on the entry itself, in its folder reached without any link.
    ScopedFd parent(OpenParentOf(str_root, id, names));
    const std::string &name = names.back();
    std::string path = Path_Join(str_root, id);
    // Asked before the last look, so that look is right before the unlink.
    bool bWasFolder = item->GetFileType() == FileInfo::Folder;
    // Folders are not recycled, so the question is skipped for them. If a file has taken the
    // folder's place by the last look, it is asked later, just before the unlink.
    bool recycle = !bWasFolder && Is_Recycle_Enable(path.c_str());
    struct stat st;
    if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        // An entry that vanished since the first look needs no more work and is reported as
        // deleted.
        if (err != ENOENT) ThrowSystem(err);
    } else if (seen != nullptr && !IsStatusAsSeen(st, *seen)) {
        // Written (or replaced) since it was looked at: it stays.
        Log_Print("%s changed since seen, kept\n", id.c_str());
        ThrowSystem(EAGAIN, id + " changed since indexed");
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        // A link goes as itself, like a file: its target is never touched.
        if (bWasFolder) recycle = Is_Recycle_Enable(path.c_str());
        int r = Unlink_File(parent.get(), name.c_str(), path.c_str(), recycle);
        // Gone in the meantime, by another program or through the recycle service: the goal is
        // reached.
        if (r != 0 && r != -ENOENT) {
            Log_Print("Unlink_File fail %d\n", r);
            ThrowSystem(-r);
        }
    } else {
        // A folder only when empty; a fifo, socket or device directly.
        int rc = unlinkat(parent.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
        if (rc != 0) {
            int err = errno;
            Log_Print("remove fail %s\n", strerror(err));
            ThrowSystem(err);
        }
    }
    Log_Print("remove success \n");
    item->SetDeleted(true);
    return item;
}

// Answers false when the share cannot be found, and the file is then unlinked directly.
bool LocalFS::Is_Recycle_Enable(const char *path) {
    char *name = nullptr;
    _smb_share_ *share = nullptr;
    bool enabled = false;
    int r = Get_Share_Name_From_Path(1, path, &name);
    if (r < 0) {
        Log_Print("Can't get the share name from path \"%s\". (%d)\n", path, r);
    } else {
        r = Get_Samba_Share(name, &share);
        if (r < 0)
            Log_Print("Can't get the share \"%s\". (%d)\n", name, r);
        else
            enabled = share->bRecycleBin != 0;
    }
    // Reached on success and failure alike, so that both results of the lookups are released on
    // each path.
    if (share != nullptr) Release_Share_List(share);
    free(name);
    return enabled;
}

// Returns 0 or a negative error number. keep tells Unlink_File that the file must stay where it is
// although the request failed; without it, several failures lead to a plain unlink.
int LocalFS::Recycle_Unlink(const char *path, bool &keep) {
    keep = false;
    char buf[4096];
    int len = snprintf(buf, sizeof buf, "1%s", path);
    // snprintf returns the length that the text needs, so a value of 4096 or more means that it
    // was cut. A shortened path would name a different file, so it is not sent.
    if (len < 0 || len >= static_cast<int>(sizeof buf)) {
        Log_Print("[Recycle_Unlink]: The path is too long. (%d)\n", -ENAMETOOLONG);
        keep = true;
        return -ENAMETOOLONG;
    }
    std::string name = Recycle_Bin_Socket_Name();
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The 2 stands for the zero bytes before and after the name, both supplied by the memset
    // above.
    if (name.size() + 2 > sizeof addr.sun_path) {
        Log_Print("[Recycle_Unlink]: Bad socket name. (%d)\n", -EINVAL);
        return -EINVAL;
    }
    // Abstract name: a zero byte, the name, and a zero byte that belongs to it.
    memcpy(addr.sun_path + 1, name.data(), name.size());
    // In the abstract namespace the bytes within this length are part of the name, so passing the
    // size of the whole structure would address a different socket.
    socklen_t addrLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size() + 2);

    // SOCK_SEQPACKET keeps message borders, so one send and one recv carry a whole request and a
    // whole answer. Without SOCK_NONBLOCK a call could wait past the deadline.
    ScopedFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) {
        int r = -errno;
        Log_Print("[Recycle_Unlink]: Can't open the IPC socket. (%d)\n", r);
        return r;
    }
    // One deadline covers connecting, sending and waiting for the answer together.
    int64_t deadline = Now_Monotonic_Us() + static_cast<int64_t>(RecycleTimeLimit) * 1000000;
    auto timedOut = [&keep]() {
        Log_Print("[Recycle_Unlink]: No answer in %d seconds. (%d)\n", RecycleTimeLimit, -ETIMEDOUT);
        // After a timeout the service may still carry out the request, so the file is kept instead
        // of being unlinked.
        keep = true;
        return -ETIMEDOUT;
    };
    while (connect(sock.get(), reinterpret_cast<struct sockaddr *>(&addr), addrLen) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {  // the service's backlog is full
            if (Now_Monotonic_Us() >= deadline) return timedOut();
            // A socket that is not connecting yet cannot be polled for a free backlog place, so
            // the connect is tried again every 10 ms.
            Sleep_Ms(10);
            continue;
        }
        Log_Print("[Recycle_Unlink]: Can't connect to the server. %s(%d)\n", strerror(err), -err);
        // keep stays false: when no service is listening, Unlink_File goes on to delete the file
        // itself.
        return -err;
    }
    // The abstract namespace has no permissions: only root or our own user
    // may stand behind the name.
    struct ucred cred;
    socklen_t credLen = sizeof cred;
    if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0) {
        int r = -errno;
        Log_Print("[Recycle_Unlink]: Can't read the server's credentials. (%d)\n", r);
        keep = true;
        return r;
    }
    if (cred.uid != 0 && cred.uid != geteuid()) {
        Log_Print("[Recycle_Unlink]: The server runs as user %u, refused. (%d)\n", static_cast<unsigned>(cred.uid),
                  -EPERM);
        keep = true;
        return -EPERM;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE, which
        // would end the process by default.
        if (send(sock.get(), buf, static_cast<size_t>(len), MSG_NOSIGNAL) >= 0) break;
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
            int w = WaitFd(sock.get(), POLLOUT, deadline);
            if (w == 0) return timedOut();
            if (w > 0) continue;
            err = errno;
        }
        Log_Print("[Recycle_Unlink]: Failed to send the msg. (%d)\n", -err);
        return -err;
    }
    ssize_t got;
    for (;;) {
        int w = WaitFd(sock.get(), POLLIN, deadline);
        if (w == 0) return timedOut();
        errno = 0;
        // One byte is left free for the closing zero that strtol needs.
        got = w > 0 ? recv(sock.get(), buf, sizeof buf - 1, 0) : -1;
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
    }
    if (got <= 0) {
        int err = got < 0 ? errno : 0;
        Log_Print("[Recycle_Unlink]: Failed to recv data. (%d, %d)\n", static_cast<int>(got), -err);
        // A connection closed without an answer gives -1. That equals -EPERM, so Unlink_File
        // treats it like a refusal and the file stays.
        return err != 0 ? -err : -1;
    }
    buf[got] = '\0';
    long number = strtol(buf, nullptr, 10);
    Log_Print("[Recycle_Unlink]: Recv the msg. (%s)\n", buf);
    // The answer is an error number: "0" returns 0 and "13" returns -13. Values that do not fit an
    // int become EIO, so the cast below cannot change them.
    if (number > INT_MAX || number < -INT_MAX) number = EIO;
    return static_cast<int>(-number);
}

int LocalFS::Unlink_File(int dirFd, const char *name, const char *path, bool recycle) {
    if (recycle) {
        bool keep = false;
        // The service is given the full path, while the plain unlink below works through dirFd and
        // name.
        int r = Recycle_Unlink(path, keep);
        // In the bin, refused, already gone, or not to be risked: no unlink.
        if (r == 0 || r == -EPERM || r == -ENOENT || keep) return r;
    }
    // Reached without recycling, or when the service failed in a way that leaves keep false, such
    // as nobody listening on the socket.
    if (unlinkat(dirFd, name, 0) == 0) return 0;
    return -errno;
}
