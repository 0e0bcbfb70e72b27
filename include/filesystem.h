// filesystem: the abstract storage interface shared by the cloud drive and
// the local folder.
//
// A FileSystem is one storage side. Its items (FileInfo), folder listings
// (FileList), changes (FileChange) and change streams (ChangeList) are made
// by the side and handed to the caller under sole ownership.
//
// Contract kept by every side:
// - ids, names, cursors and hashes are byte strings; sizes and times are
//   signed 64-bit (times in seconds since the epoch, UTC);
// - every failure is an exception; where callers must tell conditions apart
//   it is a system error carrying errno (ENOENT: item gone, EEXIST: name
//   taken, EAGAIN: content changed during a download);
// - a listing or change list refers to its side, which must outlive it;
// - any two operations of one side may run concurrently; items, listings
//   and changes are used by the thread that obtained them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class File_Media;

// One item of a side: a plain record, filled when made.
class FileInfo {
public:
    enum FileType { File = 0, Folder = 1, Other = 2 };

    virtual std::string GetID() = 0;
    virtual std::string GetName() = 0;
    virtual int64_t GetSize() = 0;
    virtual int64_t GetCreatedTime() = 0;
    virtual int64_t GetModifiedTime() = 0;
    // Ids of the folders holding the item: zero or one entry.
    virtual std::list<std::string> GetParents() = 0;
    virtual bool IsDeleted() = 0;
    virtual FileType GetFileType() = 0;
    virtual ~FileInfo();
    // Content hash text; empty for folders, Other and deleted items.
    virtual std::string GetHashValue() = 0;
};

// The children of one folder, page by page.
class FileList {
public:
    // An item of the current page is still to be handed out.
    virtual bool HasNext() = 0;
    // Moves on to the next page when the current one is used up.
    virtual bool HasMore() = 0;
    virtual std::unique_ptr<FileInfo> Next() = 0;
    virtual ~FileList();
    // Where ListFolder(id, cursor) continues; empty when nothing is left.
    virtual std::string GetCursor() = 0;
};

// One change on a side.
class FileChange {
public:
    // Id of the changed item; for a local rename the old path.
    virtual std::string GetFileID() = 0;
    virtual bool IsDeleted() = 0;
    virtual int64_t GetTime() = 0;
    // The item as it is now; empty for a deletion.
    virtual std::unique_ptr<FileInfo> GetFileInfo() = 0;
    // For a deletion read under a folder that moved before the change was
    // handed out: the id the item had at the folder's new place. Otherwise
    // the file id.
    virtual std::string GetMovedID() { return GetFileID(); }
    virtual ~FileChange();
};

// The changes of one side as a stream that never ends.
class ChangeList {
public:
    virtual bool HasNext() = 0;
    // True at once when HasNext(); otherwise asks the side for more.
    virtual bool HasMore() = 0;
    virtual std::unique_ptr<FileChange> Next() = 0;
    virtual ~ChangeList();
    // Where ListChange(cursor) continues; empty by default.
    virtual std::string GetCursor();
};

// One storage side.
class FileSystem {
public:
    virtual int64_t GetQuotaSpace() = 0;
    virtual int64_t GetFreeSpace() = 0;
    virtual int64_t GetUsedSpace() = 0;
    virtual ~FileSystem();
    virtual std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) = 0;
    virtual std::unique_ptr<FileInfo> GetFileInfo(std::string id) = 0;
    virtual std::unique_ptr<FileInfo> GetRootInfo() = 0;
    virtual std::unique_ptr<FileInfo> GetFile(File_Media &media, std::string id) = 0;
    virtual std::unique_ptr<FileInfo> PutFile(File_Media &media, std::string name,
                                              std::string parentID) = 0;
    virtual std::unique_ptr<FileInfo> UpdateFile(File_Media &media, std::string id) = 0;
    virtual std::unique_ptr<FileInfo> MoveFile(std::string id, std::string name,
                                               std::string parentID) = 0;
    virtual std::unique_ptr<FileList> ListFolder(std::string folderID) = 0;
    // Default: the cursor is ignored and the plain listing returned.
    virtual std::unique_ptr<FileList> ListFolder(std::string folderID, std::string cursor);
    virtual std::unique_ptr<ChangeList> ListChange() = 0;
    // Default: the cursor is ignored and the plain change list returned.
    virtual std::unique_ptr<ChangeList> ListChange(std::string cursor);
    // The deleted item, or empty.
    virtual std::unique_ptr<FileInfo> Delete(std::string id) = 0;
    // Deletes the item only while it is still as `seen` (this side's own
    // snapshot of it); one changed since fails with EAGAIN and stays.
    // Default: Delete, unchecked.
    virtual std::unique_ptr<FileInfo> DeleteAsSeen(std::string id, FileInfo &seen);
};
