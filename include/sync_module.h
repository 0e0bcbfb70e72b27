// sync_module: the daemon's sync engine, one SyncModule per sync run.
//
// The module owns the file database, both storage sides, the token holder,
// the event queue, the task manager, the two bandwidth limiters, the
// settings and the error manager, and runs its workers around them: the
// task monitor, the status server, the local and remote index updaters and
// the settings watcher. Construction brings these up in a fixed order
// (settings and paths, status server, local folder, database, token holder
// and cloud side, size cap, roots, local updater, hash repair on personal
// drives, remote updater, failure callback, settings watcher); any failure
// stops and joins every started worker before a member is released, then
// propagates. Stop() ends every worker (updaters, watcher, status server,
// then the task manager, whose running transfers finish first) and returns
// the first worker failure; the destructor runs it too, then releases the
// storage sides before the rest.
//
// Where construction finds the user's files and the two sides is a
// SyncEnvironment: the daemon uses the default (the effective user's hidden
// folder, a LocalFS and a OneDrive); tests hand in their own sides.
//
// Threads: the owner's thread builds the module, runs Sync() (the sync loop,
// which also reconciles, handles events and changes items) and takes it
// apart; the workers run on their own threads. The flags and the two side
// maps are single atomic values, each written by one thread; nothing relies
// on an order between them. The database lock comes before an event queue's
// lock; the task manager's locks before the error manager's.
//
// Units: construction, workers and teardown in sync_module.cpp; the index
// updaters in index_updater.cpp; the status replies in status_server.cpp;
// transfers, folder operations, decisions and the loop in the sync_*.cpp
// units.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "filedatabase.h"
#include "filesystem.h"
#include "json_object.h"
#include "task_manager.h"
#include "tools.h"
#include "user_setting.h"

class OneDriveOAuth;

// The daemon's per-user file names, under the hidden folder (the temporary
// folder under the local root).
extern const char *const Setting_Folder_Name;  // ".vostrel-onedrive"
extern const char *const Lock_File_Name;       // "lock"
extern const char *const Log_File_Name;        // "log.txt"
extern const char *const Setting_File_Name;    // "sync_setting"
extern const char *const Oauth_File_Name;      // "auth.json"
extern const char *const Local_Socket_Name;    // "local_socket"
extern const char *const Sqlite_File_Name;     // "db.sqlite"
extern const char *const Temp_Folder_Name;     // ".@vostrel_temp"
extern const char *const Cursor_File_Name;     // "cursor.json"
extern const char *const Full_Listing_File_Name;  // "full_listing"
extern const char *const Pid_File_Name;        // "pid"

// Where a module finds the user's files and its two storage sides. The
// default is the daemon's: the effective user's hidden folder, a LocalFS on
// the settings' folder and a OneDrive over the user's token file. Every
// call may throw; construction treats that as the step's failure.
class SyncEnvironment {
public:
    virtual ~SyncEnvironment();
    // The user the module runs for.
    virtual std::string UserName();
    // The hidden folder: the user's home share + ".vostrel-onedrive".
    virtual std::string ConfFolder();
    virtual std::unique_ptr<FileSystem> OpenLocal(const std::string &root);
    virtual std::unique_ptr<OneDriveOAuth> OpenAuth(const std::string &user, const std::string &path);
    // The cloud side over the token holder (which outlives it).
    virtual std::unique_ptr<FileSystem> OpenRemote(OneDriveOAuth &auth, const std::string &tempPath);
};

// One atomic flag per side (Local, Remote); Other reads as Remote.
class SideFlags {
public:
    std::atomic<bool> &operator[](FileTableType side) {
        return side == FileTableType::Local ? local : remote;
    }

private:
    std::atomic<bool> local{false};
    std::atomic<bool> remote{false};
};

class SyncModule {
public:
    // The daemon's module.
    SyncModule();
    // A module over the given environment (tests); the same steps in the
    // same order.
    explicit SyncModule(std::unique_ptr<SyncEnvironment> env);
    // Stop(), then releases the storage sides, then the rest.
    ~SyncModule();
    SyncModule(const SyncModule &) = delete;
    SyncModule &operator=(const SyncModule &) = delete;

    // Stops and joins every worker (updaters, settings watcher, status
    // server, task manager) and returns the first worker failure (in that
    // order), or null. Idempotent: later calls return the same failure.
    std::exception_ptr Stop();
    // Throws the failure of a worker that ended on one (a local updater
    // whose watcher stopped); the sync loop calls it every turn so the
    // module is rebuilt instead of running blind.
    void ThrowIfWorkerFailed();

    // ---- construction, workers and teardown (sync_module.cpp) ----
    // Paths from the user and the settings; loads the settings ("Load
    // Setting Error."), makes the temporary folder, sets both limiters.
    void InitPath();
    // upLFS for Local, upRFS otherwise.
    FileSystem *GetFileSystem(FileTableType side);
    // A separately owned copy of a row.
    static std::unique_ptr<TableRow> Copy_Map(const TableRow &row);
    // Re-reads remote rows whose hash is neither empty nor 40 long; an item
    // that is gone loses its rows (with events); one that keeps failing is
    // tried 5 times, then its stored hash is cleared.
    void FixHash();
    // The task-failure callback: records the failure, queues an error event.
    void OnTaskFailure(const std::runtime_error &e, Task::TaskType type, std::string id, std::string msg,
                       int64_t size);
    // The settings watcher: re-applies the bandwidth limits when
    // "sync_setting" changes; ends when bRunning is cleared.
    void ConfigMonitor();

    static constexpr int kHashRepairAttempts = 5;
    static constexpr int kHashRepairPauseSeconds = 5;
    static constexpr int kNoFolderPauseSeconds = 10;

    // ---- index updaters (index_updater.cpp) ----
    // Thread body: UpdateFileTable(side) until bRunning is cleared, with a
    // back-off of 1, 2, 4 ... 32 s after each failure (never reset). A
    // local side whose watcher stopped ends the thread with that failure.
    static void DoUpdate(SyncModule *module, FileTableType side);
    // One run of a side's updater: re-scan (local), then the change list
    // page by page, one transaction per page, the cursor saved after each
    // committed page; returns when bRunning is cleared, throws on failure.
    void UpdateFileTable(FileTableType side);
    // Re-scans one item, and for a folder its subtree, against the side's
    // table. A folder that cannot be listed keeps its rows, is recorded
    // under its path and is tried again on a later pass.
    void TreeUpdate(FileInfo &item, FileTableType side, bool bUpdate);
    // The stored remote cursor ("cursor.json"); empty for Local or when the
    // file holds no JSON string.
    std::string GetCursor(FileTableType side);
    // Saves the remote cursor (temporary file and rename); nothing for Local.
    void SetCursor(FileTableType side, std::string cursor);
    // A remote listing from an empty cursor shows every item of the drive;
    // once it is read to its end, rows of items it never showed (deleted
    // while no cursor followed the drive) are deleted, with their events.
    // Rows written after the listing began are left alone. A marker file
    // ("full_listing") lives while such a listing runs: a module that finds
    // it without a listing of its own starts the listing over.
    struct RemoteSweep {
        int64_t i64MaxFid = 0;
        std::set<std::string> seen;
    };
    void BeginRemoteSweep();
    void FinishRemoteSweep();

    static constexpr int kLocalWaitSeconds = 1;
    static constexpr int kRemoteWaitSeconds = 30;
    static constexpr int kMaxBackoffExponent = 5;
    static constexpr int kTreeUpdateAttempts = 6;
    static constexpr int kTreeUpdatePauseSeconds = 5;
    // A pass re-tries folders that failed on an earlier pass at most this often.
    static constexpr int kRescanFailedSeconds = 60;

    // ---- status (status_server.cpp) ----
    // The status server loop (thread of fStatus); returns once bRunning is
    // cleared and every connection has been answered; throws a system error
    // when the socket cannot be set up or served.
    void Status_Repeater();
    // The reply to one request (bytes up to the first NUL of a zero-filled
    // 4096-byte buffer): the status, the error list or "Not such action.".
    std::string Status_Reply(const char *request);
    // The status list: NoFolder, Init, LocalIndex, RemoteIndex, transfers
    // (at most 7 entries in all), Check or Idle.
    Json GetStatusJson();

    // ---- sync loop (sync_loop.cpp) ----
    // The main loop: full passes until both sides were indexed once, then
    // event handling; leaves only by throwing.
    void Sync();

    // ---- reconciliation (sync_tree.cpp) ----
    // Reconciles one paired folder and, recursively, the pairs beneath it.
    void TreeSync(std::string str_mid, bool bRecursive);
    // Part of every full pass once both sides were indexed: unpaired items
    // whose parent has no row (written into a forgotten folder; their event
    // may have been dropped) are copied as the event handling copies them.
    // A failure is logged and left to the next full pass.
    void CopyItemsInForgottenFolders();

    // ---- decision for one pair (sync_decision.cpp) ----
    // Decides and carries out what one pair needs.
    void MapedSync(std::string str_mid);

    // ---- event handling (sync_event.cpp) ----
    // Handles queued events one by one until the queue is empty or an error
    // event turns event handling off.
    void EventSync();

    // ---- transfers (sync_transfer.cpp) ----
    // Queues the copy of a file that exists on one side only into the
    // destination folder of the other side.
    void SyncNewFile(TableRow &mFileInfo, FileTableType srcType, std::string &str_dest_parent);
    // Queues the copy of a changed file's content over its counterpart. The
    // copy replaces only the content the counterpart's row held when this
    // was decided (pDestSeen: that row; its current row otherwise).
    void SyncUpdateFile(FileTableType srcType, std::string str_src_id, std::string str_dest_id,
                        const TableRow *pDestSeen = nullptr);

    // ---- folder creation, moves and deletions (sync_folder.cpp) ----
    // Creates the folder's counterpart on the other side, records and pairs
    // it; returns the pair's MID.
    std::string SyncNewFolder(TableRow &mFileInfo, FileTableType srcType, std::string &str_dest_parent);
    // Moves or renames an item on a side and updates its row; false when the
    // key is blocked or the target name is taken (then *pTaken is set). A
    // refused folder move whose target lies inside the folder as the side
    // shows it now (a move there the index has not seen yet) throws EAGAIN
    // unrecorded; the drive's rows on the way are refreshed from what was
    // read.
    bool SynMoveFile(FileTableType tableType, std::string strID, std::string strName, std::string strParent,
                     std::string strPath, bool *pTaken = nullptr);
    // Deletes one file on a side, as the settings allow.
    void DeleteFile(std::string str_id, FileTableType tableType);
    // Deletes one folder on a side, as the settings allow.
    void DeleteFolder(std::string str_id, FileTableType tableType);

    // ---- members, in the order they come up ----
    std::unique_ptr<FileDB> upDB;
    std::unique_ptr<FileSystem> upLFS;
    std::unique_ptr<FileSystem> upRFS;
    std::future<void> configMointer;
    std::future<void> updater;
    std::future<void> updater2;
    EventQueue event_queue;
    std::atomic<int> iDoneEvent{0};
    std::atomic<bool> bRunning{false};
    std::atomic<bool> bSyncing{false};
    std::atomic<bool> bNoFolder{false};
    std::atomic<bool> bEventSync{false};
    SideFlags mTableIndexed;
    BandwidthLimiter downloadBL;
    BandwidthLimiter uploadBL;
    TaskManager taskManager;
    SideFlags mTableIsIndexing;
    Sync_Setting setting;
    std::future<void> fStatus;
    std::string strSocketPath;
    std::string strTempPath;
    std::string strSqlitePath;
    std::string strLocalRoot;
    std::string strSettingPath;
    std::string str_conf_folder;
    std::string str_oauth_path;
    ErrorManager errorManager;
    std::unique_ptr<OneDriveOAuth> upAuth;

    // ---- reconciliation helpers (sync_*.cpp) ----
    // What a deletion did: the item is gone; something stayed (a child with
    // unsynced content, an excluded or unknown child, a symbolic link), so
    // the folder stayed too; or nothing was tried (switches off, blocked key).
    enum class DeleteOutcome { Deleted, Kept, Skipped };

    // Names a remote item may carry that are no local name ("", ".", "..",
    // or holding "/" or NUL).
    static bool IsValidLocalName(const std::string &name);
    // The user's name rules, and on the remote side an invalid local name.
    bool IsNameExcluded(const std::string &name, FileTableType side);
    // Name or path (and for files the size) of a row excluded; the path is
    // the row's local-style path.
    bool IsRowExcluded(const TableRow &row, FileTableType side, bool bTestSize);
    // The item as the side shows it now is still what its row says (type,
    // and for files size and time, or on the remote side the hash).
    static bool IsItemAsIndexed(FileInfo &item, const TableRow &row, FileTableType side);
    // Two rows of one item hold the same content (a remote hash decides
    // when both have one; size and time otherwise).
    static bool IsRowAsSeen(const TableRow &row, const TableRow &seen, FileTableType side);

private:
    struct ScanState;
    // TreeUpdate with the re-scan's visited folders.
    void ScanItem(FileInfo &item, FileTableType side, bool bUpdate, ScanState &state);
    // Lists a folder (retried); false, rows untouched, when it cannot be
    // listed (a local failure is recorded) or is gone.
    bool ListChildren(FileInfo &folder, FileTableType side,
                      std::map<std::string, std::unique_ptr<FileInfo>> &children);
    void RecordFolderFailure(const std::string &id, const std::string &msg);
    // Re-scans the local folders that failed on an earlier pass.
    void RescanFailedFolders();

    void Construct();
    // Stops the workers and releases the sides (destructor, failed build).
    void Teardown();
    // Waits for one worker; keeps its failure when it is the first.
    void CollectWorker(std::future<void> &worker, const char *name);
    // The local root still lies on the device it had at construction.
    void CheckLocalDevice();

    std::unique_ptr<SyncEnvironment> upEnv;
    std::atomic<dev_t> devLocalRoot{0};
    std::atomic<bool> bHaveLocalDevice{false};
    std::atomic<bool> bWorkerFailed{false};
    std::mutex stopMutex;
    bool bStopped = false;
    std::exception_ptr firstWorkerFailure;
    // Local folders whose listing failed, tried again on a later pass
    // (local updater thread only).
    std::set<std::string> setFailedFolders;
    // The listing from an empty cursor in progress (remote updater only).
    std::unique_ptr<RemoteSweep> upRemoteSweep;
    int64_t i64LastFailedRescanUs = 0;
    // Folder pairs on the current reconciliation descent (sync loop thread
    // only): pairs crossed by moves on both sides can form a cycle, which
    // the descent must not follow.
    std::set<std::string> setTreeSyncDescent;

    friend class SyncModuleTestAccess;

    // ---- reconciliation helpers (sync_*.cpp) ----
    // Copies a new item (a folder with its content, or a file) under one
    // counterpart parent on the other side; false when its error key is
    // blocked and nothing was done.
    bool CopyNewItemUnder(TableRow &row, FileTableType side, std::string &str_dest_parent);
    // The item behind a row, unless it changed since it was indexed (EAGAIN
    // then; a drive item's row is refreshed from what was read, so the next
    // pass sees the change). Null when the item is gone. With pSeen (the row as a queued
    // step's decision saw it), the row must still hold that content too.
    std::unique_ptr<FileInfo> ReadUnchangedItem(const std::string &str_id, FileTableType side,
                                                const TableRow *pSeen = nullptr);
    // Deletes a file whose row says it is synced and unchanged; bStrict
    // throws EAGAIN when it is not, otherwise the file is Kept.
    DeleteOutcome RemoveFile(const std::string &str_id, FileTableType tableType, bool bStrict);
    // Deletes what of a folder is synced and unchanged, and the folder when
    // that leaves it empty.
    DeleteOutcome RemoveFolder(const std::string &str_id, FileTableType tableType);
    DeleteOutcome RemoveItem(const TableRow &row, FileTableType side);
    // After an item was deleted here: its pairs dissolved and its rows gone,
    // so nothing re-creates it before the index reports the deletion.
    void ForgetRows(const std::string &str_fid, FileTableType side);
    // A folder whose counterpart is gone and whose deletion the settings do
    // not carry: its pairs dissolve, what was synced stays on this side
    // alone (rows forgotten), and what was not synced yet (unpaired or
    // changed rows, with the folders on their way) stays indexed, so the
    // next pass copies it over. False when nothing in it was unsynced.
    bool KeepUnsyncedOfUncarried(const std::string &str_mid, const TableRow &live, FileTableType side);
    // Re-creates a changed survivor on the side where it is gone.
    void RecreateItem(TableRow &row, FileTableType side);
    // The item as its side shows it now; nullptr when it is gone there
    // (not found, or reported deleted).
    std::unique_ptr<FileInfo> ReadLiveItem(FileTableType side, const std::string &str_id);
    // Dissolves the pair of a survivor whose counterpart `gone` is gone, and
    // the pairs beneath, but for those of its children moved in from outside
    // the gone item (their counterparts are moved in when it is re-created).
    void DissolveKeepingMovedIn(const std::string &str_mid, const TableRow &live, FileTableType liveSide,
                                const TableRow &gone);
    // Whether the item str_id lies at or below str_ancestor on a side, as
    // the rows' parent links say.
    bool IsRowWithin(const std::string &str_id, const std::string &str_ancestor, FileTableType side);
    // Whether the folder strParent lies at or below strID as the side shows
    // it now; the drive's rows on the way are refreshed when it does.
    bool MovesIntoItself(FileTableType side, const std::string &strID, const std::string &strParent);
    // A folder pair crossed by moves on both sides (carrying the changed
    // side's place would put the other side's folder into itself), or a
    // folder pair whose changed side took a name another item holds on the
    // other side: the other side's place is kept, the changed folder goes back to it, and
    // the pair is in sync. Where that place is taken too, the pair is only
    // marked in sync, as a move onto a taken name is.
    void KeepOtherPlace(const std::string &str_mid, const TableRow &ch, FileTableType chSide, const TableRow &other);
    // A file pair changed on both sides whose places differ (changed here,
    // moved there, or moved apart on both sides): once both parents are
    // paired, the pair is dissolved and each version is copied next to its
    // own place on the other side. Until then the pair waits.
    void KeepBothOfMovedApart(const std::string &str_mid, TableRow &L, TableRow &R);
    // Pairs whose new parent is not paired yet but will be: mend of the
    // move-out cases. True when the pair is to be left as it is.
    bool ParentWillPair(const TableRow &row, FileTableType side);
    // Deletes a copy a failed transfer just made, while it is still exactly
    // what the transfer made.
    void DiscardCopy(FileInfo &copy, FileTableType side);
    TableResult PairsWithOthers(const std::string &fid, FileTableType side, const std::string &id);
    // Pairs a new copy's row with its source's row (src as the decision saw
    // it), so that neither row pairs two items: what a row no longer holds
    // loses its pair and is queued to be looked at again.
    void PairCopy(const TableRow &src, FileTableType srcType, const TableRow &dest);
    void NewFileBody(Task *task, const TableRow &fileInfo, FileTableType srcType, const std::string &str_dest_parent);
    void UpdateFileBody(Task *task, FileTableType srcType, const std::string &str_src_id,
                        const std::string &str_dest_id, const TableRow &destSeen);
    // Handles one event of the queue (EventSync).
    void HandleEvent(const SyncEvent &event);
    void HandleExcludedMove(FileTableType side, const std::string &str_fid);
    void HandlePairedMove(const TableRow &row, FileTableType side, TableResult &counterparts);
    void HandleUnpaired(TableRow &row, FileTableType side, const std::string &str_fid);
    // An unpaired item inside folders the index forgot (an uncarried
    // deletion dropped their rows): those folders, themselves only, are
    // indexed again from their side, and the topmost is handled as a new
    // item, which copies the item along. False when the item's parent has a
    // row (or the chain cannot be read), so the ordinary handling applies.
    bool CopyWithForgottenParents(const TableRow &row, FileTableType side);

    static constexpr int kMaxFolderNameTries = 1000;
    static constexpr int kMaxForgottenDepth = 256;
    // Folder levels walked up from a move's target at most.
    static constexpr int kMaxFolderDepth = 4096;
};
