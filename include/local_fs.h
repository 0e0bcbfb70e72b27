// local_fs: the local side of the storage interface, over one folder of the
// NAS (the sync root).
//
// Ids are paths relative to the root with a leading "/"; "/" is the root.
// An id holding NUL or a "." or ".." name is refused with EINVAL before the
// disk is touched. Every id is reached from the root one folder at a time
// (openat with O_NOFOLLOW), and every operation acts on the folder so
// opened: nothing is read or written outside the root or through a
// symbolic link, and a link on the way to an id fails it with ENOTDIR. A
// symbolic link itself is an Other item, whatever it names. Calls that take
// a path (the transfer medium, the hashes, inotify) get /proc/self/fd/N of
// what was opened, so /proc must be mounted.
// LocalFile is a snapshot of one path taken when it is made (only its hash
// is computed later, on first request). LocalFileList reads one folder in
// directory order, one entry ahead, leaving out ".", ".." and names that
// begin with ".@", and entries gone before they were read. An entry that
// cannot be read fails the listing (a system error with its errno), so an
// unreadable item never reads as a deleted one.
//
// LocalFS watches every folder it lists, and every folder that appears in a
// watched one, with inotify, read by one reader thread per object. Observed
// changes wait in a queue: a change is handed out only once it is more than
// ten seconds old (Now_Wall_Seconds); an older change of an id is dropped
// when it reaches the front while a newer change of that id waits behind it
// (a rename never is); a folder's own modify or attribute change is not
// queued while a change of that folder waits; the two halves of a move within the watched tree are
// one rename whose file id is the old path and whose item is at the new
// one (a folder moved on before it was watched is walked and watched under
// its new name, as a new one is); a change still queued follows a later
// move of its item or of a folder above it and is stamped anew, so it is
// read where the item is (and handed out with the move), never as a
// deletion. A lost kernel event queue queues a change of "/" (rescan
// everything).
// A failure while handling one event is logged and the reader goes on; only
// a failed read of the inotify descriptor stops it, and HasChange then
// throws once the queue is drained, so the loss is never silent.
//
// Names given to CreatFolder, MoveFile and PutFile that are empty, "." or
// "..", or hold "/" or NUL, are refused with EINVAL before the disk is
// touched. PutFile and CreatFolder choose the first free name under the
// object's name lock; MoveFile never replaces an existing item (EEXIST).
// Delete removes empty folders, and sends files and links (as themselves) to
// the recycle bin of their share when it keeps one; it never follows a link.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "filesystem.h"

class LocalFS;

class LocalFile : public FileInfo {
public:
    // A snapshot of the item at the id; a missing path gives a File marked
    // deleted. Fails when the path exists but cannot be examined, or is
    // reached through a link (ENOTDIR).
    LocalFile(std::string id, std::string root);

    std::string GetID() override;
    std::string GetName() override;
    int64_t GetSize() override;
    // The last access time: the NAS keeps the created time there.
    int64_t GetCreatedTime() override;
    int64_t GetModifiedTime() override;
    std::list<std::string> GetParents() override;
    bool IsDeleted() override;
    FileType GetFileType() override;
    ~LocalFile() override;
    // Computed once, in the process-wide kind ("QXOR" or "SHA1").
    std::string GetHashValue() override;

    void SetDeleted(bool deleted);
    // The status is of the very entry this snapshot was taken of, untouched
    // since: same inode and type, size, modify and change times to the
    // nanosecond. Never true for a snapshot of a missing path.
    bool IsSameStatus(const struct stat &st) const;
    // Set once by the sync engine before any hash is asked for.
    static void SetDefaultHashType(std::string kind);

private:
    friend class LocalFileList;
    // The entry name of a folder, whose status the listing has read.
    LocalFile(const std::string &folderID, const std::string &name, const std::string &root, const struct stat &st);
    // Name, parent, then SetStatus.
    void Fill(const struct stat &st);
    // Size, times and type.
    void SetStatus(const struct stat &st);
    void MarkMissing();

    std::string str_id;
    std::string str_name;
    std::string str_root;
    std::string str_hash;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    bool bDeleted = false;
    FileType ftType = File;
    std::list<std::string> vParents;
    bool bHasStatus = false;
    struct stat stStatus {};

    static std::string str_hash_type;
};

class LocalFileList : public FileList {
public:
    // Opens the folder; fails when it is missing, is reached through a
    // symbolic link, or cannot be opened; reads the first entry ahead.
    LocalFileList(std::string dirID, std::string root);
    bool HasNext() override;
    bool HasMore() override;
    // The next item, or empty when the folder is exhausted.
    std::unique_ptr<FileInfo> Next() override;
    ~LocalFileList() override;
    std::string GetCursor() override;

private:
    friend class LocalFS;
    // Lists the folder open on dirFd, which the list takes over.
    LocalFileList(std::string dirID, std::string root, int dirFd);
    struct DirCloser {
        void operator()(DIR *dir) const { closedir(dir); }
    };
    std::unique_ptr<FileInfo> ReadAhead();

    std::string str_dir_id;
    std::string str_root;
    std::unique_ptr<DIR, DirCloser> upDir;
    std::unique_ptr<FileInfo> upFile;
};

class LocalChange : public FileChange {
public:
    // Stamped with Now_Wall_Seconds().
    LocalChange(std::string id, std::string root, bool deleted);
    // Turns a move-from into a rename to newID (stamped anew).
    void Update(std::string newID, bool deleted);
    // The item, or a folder above it, moved from oldID to newID before the
    // change was handed out: it is read at its new place (stamped anew). A
    // deletion stays as it is; only its moved id follows.
    void FollowMove(const std::string &oldID, const std::string &newID);
    // A move of the item itself (a change that only followed a move is none).
    bool IsRename() const { return bMoved && str_new_id != str_id; }
    // Where the item is read: the new id of a rename, else the file id.
    const std::string &ItemID() const { return str_new_id; }

    std::string GetFileID() override;
    bool IsDeleted() override;
    int64_t GetTime() override;
    // Empty for a deletion; else the item at the (new) id, read now.
    std::unique_ptr<FileInfo> GetFileInfo() override;
    std::string GetMovedID() override { return str_new_id; }
    ~LocalChange() override;

private:
    std::string str_id;
    std::string str_root;
    bool bDeleted;
    int64_t i64Time;
    std::string str_new_id;
    bool bMoved = false;
};

class LocalChangeList : public ChangeList {
public:
    explicit LocalChangeList(LocalFS &fs);
    bool HasNext() override;
    bool HasMore() override;
    std::unique_ptr<FileChange> Next() override;
    ~LocalChangeList() override;

private:
    LocalFS &localFS;
};

class LocalFS : public FileSystem {
public:
    // Resolves the root (a missing root fails here) and starts the reader.
    explicit LocalFS(std::string root);
    LocalFS(const LocalFS &) = delete;
    LocalFS &operator=(const LocalFS &) = delete;

    int64_t GetQuotaSpace() override;
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override;
    // Stops the reader (within about 100 ms) before closing the descriptor.
    ~LocalFS() override;
    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override;
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override;
    std::unique_ptr<FileInfo> GetRootInfo() override;
    // Regular files only: anything else fails (EISDIR, EINVAL).
    std::unique_ptr<FileInfo> GetFile(File_Media &media, std::string id) override;
    std::unique_ptr<FileInfo> PutFile(File_Media &media, std::string name,
                                      std::string parentID) override;
    std::unique_ptr<FileInfo> UpdateFile(File_Media &media, std::string id) override;
    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string name,
                                       std::string parentID) override;
    // Watches the folder, then lists it ("" stands for the root).
    std::unique_ptr<FileList> ListFolder(std::string folderID) override;
    using FileSystem::ListFolder;
    std::unique_ptr<ChangeList> ListChange() override;
    using FileSystem::ListChange;
    std::unique_ptr<FileInfo> Delete(std::string id) override;
    // The status is compared right before the entry goes: a file written
    // since `seen` was taken stays (EAGAIN). A `seen` not made by this side
    // is compared by type, size and modified time.
    std::unique_ptr<FileInfo> DeleteAsSeen(std::string id, FileInfo &seen) override;

    // Whether the front change may be handed out now; drops superseded
    // changes from the front first. Throws once the reader has stopped on a
    // failure and nothing is left in the queue.
    bool HasChange();
    // Removes and returns the front change, whatever its age; empty when
    // the queue is empty.
    std::unique_ptr<FileChange> GetChange();
    // The reader stopped on a failure (its errno), or 0.
    int BrokenErrno() const { return iBrokenErrno.load(); }
    // A change of the id waits in the queue.
    bool IsQueued(const std::string &id);

    // The first name, of name, "name (1).ext", "name (2).ext", ..., that
    // is free in the parent folder.
    std::string GetNewName(std::string name, std::string parentID);
    // Something (a dangling link included) is at the id's path.
    bool IsExist(std::string id);

    static const uint32_t Inotify_Mask = 0x7C6;
    static const int ChangeCoolDownTime = 10;
    // Longest wait for the recycle-bin service, in seconds.
    static const int RecycleTimeLimit = 30;

private:
    struct InotifyEvent {
        int wd;
        uint32_t mask;
        uint32_t cookie;
        std::string name;
    };
    using EventBatch = std::deque<InotifyEvent>;

    // Watches the folder open on folderFd under the id.
    void WatchFolder(const std::string &folderID, int folderFd);
    void UnWatchFolder(std::string folderID);
    // Forgets (and removes from the kernel) the watches of a folder and of
    // everything under it.
    void ForgetWatches(const std::string &folderID);
    void ReKeyWatches(const std::string &oldID, const std::string &newID);
    bool FolderOfWatch(int wd, std::string &folderID);
    bool IsWatched(const std::string &folderID);
    void WatchAndList(std::string folderID);
    void ReadInotify();
    void ReadEvents(int fd, EventBatch &batch);
    void HandleEvent(const InotifyEvent &event, EventBatch &batch);
    bool PairMove(const InotifyEvent &from, LocalChange &change, EventBatch &batch);
    // Queued changes at or below oldID follow its move to newID.
    void FollowMoveInQueue(const std::string &oldID, const std::string &newID);
    // Queues a change; a folder modify is left out while a change of the
    // same id waits.
    void AddChange(std::unique_ptr<LocalChange> change, bool folderModify);
    static void DoReadInotify(LocalFS *fs);

    static bool Is_Recycle_Enable(const char *path);
    // 0 when the service took the file, else a negated errno. keep is set
    // when the file must stay whatever the result (time-out, refused
    // service, request too long).
    static int Recycle_Unlink(const char *path, bool &keep);
    // Recycles the entry by its path (when recycle), or unlinks it within
    // its folder.
    static int Unlink_File(int dirFd, const char *name, const char *path, bool recycle);
    // Deletes the id; with seen, only while the entry is still as seen.
    std::unique_ptr<FileInfo> Remove(const std::string &id, FileInfo *seen);
    // The first free name of GetNewName's sequence in the open folder.
    static std::string FreeName(int dirFd, const std::string &name);

    std::string str_root;
    std::atomic<int> iInotifyFD{-1};
    std::map<int, std::string> mapIDByWD;
    std::map<std::string, int> mapWDByID;
    std::recursive_mutex mutex;
    std::map<std::string, int> mapCountByID;
    std::recursive_mutex change_mutex;
    std::deque<std::unique_ptr<LocalChange>> dqChangesQueue;
    std::atomic<int> iBrokenErrno{0};
    std::future<void> reader;
};
