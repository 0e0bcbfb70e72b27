// filedatabase: the SQLite store of both trees and their pairing, and the
// queue of sync events it feeds.
//
// FileDB keeps one connection to "db.sqlite" for the whole daemon. The
// tables LocalFiles and RemoteFiles hold one row per item and parent; the
// MapTable pairs a local row with a remote row. Every statement runs under
// one recursive mutex; a SqliteBeginGuard holds that mutex for its whole life
// and, when it is the thread's outermost guard, one transaction, so nested
// operations join their caller's transaction. A guard left by an exception
// still commits what ran before it. A caller that must know whether its rows
// were saved ends the guard with Commit(), which throws when the COMMIT fails
// (the transaction is then rolled back).
//
// Rows travel as maps from column name to text (NULL reads as empty text);
// FIDs and MIDs are decimal text and are refused when they are not. Every
// text value reaches SQL through SQLite's %q quoting.
//
// UpdateFileInfo classifies one item as a side reports it against its stored
// rows, brings the rows in line and queues New, Changed, Moved and Deleted
// events. Deletion is two-step: a paired row is only marked (DELETED = 1)
// until its counterparts are gone too.
//
// EventQueue holds at most one event per side and row id, lets a deletion
// replace what is queued, and turns into one error event once it would hold
// more than 10240 events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class FileInfo;
struct sqlite3;

// ---- Sync events -----------------------------------------------------------

enum class FileTableType { Local = 0, Remote = 1, Other = 2 };
enum class SyncState { NoChanged = 0, New = 1, Changed = 2, Moved = 3, Deleted = 4, Error = 5 };

extern const char *const FileTableName[3];
extern const char *const SyncStateName[6];

inline const char *NameOf(FileTableType t) { return FileTableName[static_cast<int>(t)]; }
inline const char *NameOf(SyncState s) { return SyncStateName[static_cast<int>(s)]; }

// The other side: Local gives Remote; Remote and Other give Local.
FileTableType GetNextType(FileTableType side);

struct SyncEvent {
    SyncEvent(FileTableType side, SyncState state, const std::string &fid);
    SyncEvent(FileTableType side, SyncState state, int64_t fid);

    FileTableType tableType;
    SyncState syncState;
    std::string str_fid;  // row FID, or an error's message ("0": queue overflow)
};

class EventQueue {
public:
    static constexpr size_t MaxEventQueueSize = 10240;

    EventQueue() = default;
    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;

    void push_back(const SyncEvent &event);
    // The oldest event, or (Other, NoChanged, "0") when the queue is empty.
    SyncEvent pop_front();
    bool empty();
    size_t size();
    void clear();

    // Observer called with every pushed event, outside the lock.
    std::function<void(const SyncEvent &)> event_callback;

private:
    typedef std::list<SyncEvent> EventList;

    EventList event_queue;
    std::map<FileTableType, std::map<std::string, EventList::iterator>> fid_sets;
    std::recursive_mutex event_mutex;
    bool bIsOverflow = false;
};

// ---- Rows ------------------------------------------------------------------

typedef std::map<std::string, std::string> TableRow;
typedef std::vector<TableRow> TableResult;

// A column of a row; empty text when the row does not hold it.
const std::string &RowValue(const TableRow &row, const std::string &column);

// Whether a local row and a remote row hold the same kind and content.
bool IsFileMatch(const TableRow &lFile, const TableRow &rFild);

// ---- The database ----------------------------------------------------------

class FileDB {
public:
    static const char *const LocalFileTable;   // "LocalFiles"
    static const char *const RemoteFileTable;  // "RemoteFiles"
    static const char *const MapTable;         // "MapTable"

    // Holds the database lock; the thread's outermost guard also holds the
    // transaction and commits it when it ends.
    class SqliteBeginGuard {
    public:
        SqliteBeginGuard(SqliteBeginGuard &&other) noexcept;
        SqliteBeginGuard(const SqliteBeginGuard &) = delete;
        SqliteBeginGuard &operator=(const SqliteBeginGuard &) = delete;
        SqliteBeginGuard &operator=(SqliteBeginGuard &&) = delete;
        // Commits (outermost guard) and releases the lock; a failed commit is
        // logged and rolled back, nothing is thrown.
        ~SqliteBeginGuard();

        // Ends the guard now. The outermost guard commits; a failed commit is
        // rolled back and thrown. An inner guard only releases its lock.
        void Commit();

    private:
        friend class FileDB;
        explicit SqliteBeginGuard(FileDB *db);

        FileDB *pFileDB;
        bool bRelease = false;
        std::unique_lock<std::recursive_mutex> uplock;
    };

    // Opens or creates the database file and brings the schema up to date.
    explicit FileDB(const std::string &str_db_path);
    ~FileDB();
    FileDB(const FileDB &) = delete;
    FileDB &operator=(const FileDB &) = delete;

    // Formats one SQL text with SQLite's printf (%q doubles quotes) and runs
    // it under the lock; returns every result row. Throws SQLite's message.
    TableResult SendQuery(const char *pszSqlFmt, ...);
    static int SetTable(void *pResult, int argc, char **argv, char **azColName);

    SqliteBeginGuard GetBeginGuard();

    void InitTable();
    void CreateFileTable(const std::string &str_table_name);
    void CreateMapTable(const std::string &str_table_name);

    static std::string GetFileTableName(FileTableType tableType);
    static std::string GetNextFileTableName(FileTableType tableType);

    // Row FID 1 of the side's table is the root with this id; another stored
    // root id throws "root_id is changed.".
    void SetRoot(std::string str_local_id, FileTableType tableType);
    // Map row MID 1 pairs the two roots.
    void SetRootMap();

    // Row look-ups.
    TableRow GetFileInfoByFID(std::string str_fid, FileTableType type);
    TableRow GetFileInfoByIDParents(std::string str_id, std::string str_parent,
                                    FileTableType type);
    TableResult GetInfoByParentID(std::string str_id, FileTableType type);
    TableResult ListByParentsFID(std::string str_parent_fid, FileTableType tableType);
    TableResult ListChangedByParentsFID(std::string str_parent_fid, FileTableType tableType);

    // Pair look-ups.
    TableResult GetMapInfoByFID(std::string str_fid, FileTableType type);
    std::map<FileTableType, TableRow> ListByMID(std::string str_mid);
    bool IsMapedbyID(std::string str_lfid, std::string str_rfid);
    TableResult GetMapedFileInfobyFID(std::string str_FID, FileTableType tableType);
    TableResult GetMapedFileInfobyID(std::string str_parentID, FileTableType tableType);
    TableResult GetParentMapedFileInfoByFID(std::string str_fid, FileTableType type);
    std::vector<std::string> GetParentMidByFID(std::string str_fid, FileTableType type);

    // Pair changes and state.
    std::string AddMap(std::string &str_lfid, std::string &str_rfid);
    std::string AddMap(FileTableType type1, std::string str_fid1, std::string str_fid2);
    void DeleteMID(std::string str_mid);
    void ClearMid();
    bool UpdateChangedState(std::string str_mid);
    // Path of an item relative to the root, with a leading "/".
    std::string GetPathByID(std::string str_id, FileTableType type);

    // Change classification of one item known under str_id.
    void UpdateFileInfo(std::string str_id, FileInfo &fileInfo, FileTableType tableType,
                        EventQueue *pEventQueue = nullptr);
    void UpdateFileInfo(FileInfo &fileInfo, FileTableType tableType,
                        EventQueue *pEventQueue = nullptr);

    // Deletion and unpairing.
    void DeleteByFID(std::string str_fid, FileTableType tableType, EventQueue *pEventQueue);
    void DeleteByFileID(std::string str_id, FileTableType tableType, EventQueue *pEventQueue);
    void DeleteMIDTree(std::string str_mid);

private:
    typedef std::set<std::pair<FileTableType, std::string>> RowSet;

    static void CheckKey(const std::string &key);
    static const char *MapColumn(FileTableType type);
    static const char *NextMapColumn(FileTableType type);

    void CommitTransaction();
    void RollbackIfOpen();
    int64_t LastInsertId();

    bool FindFileInfoByFID(const std::string &str_fid, FileTableType type, TableRow &row);
    int64_t InsertRow(const std::string &table, FileInfo &fileInfo, const std::string &parent,
                      int iIsFolder);
    void MoveDescendants(const std::string &str_old, const std::string &str_new);
    TableResult ChildRows(const std::string &table, const std::string &str_parent_fid,
                          bool bChangedOrFolder);
    void DeleteRowTree(const std::string &str_fid, FileTableType tableType,
                       EventQueue *pEventQueue, RowSet &walking);
    void DeleteMIDTreeWalk(const std::string &str_mid, std::set<std::string> &walking);

    sqlite3 *pDB = nullptr;
    bool bInBegin = false;
    std::recursive_mutex mutex;
};
