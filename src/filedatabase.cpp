/*
 * Keeps the state of a two-sided file sync in one SQLite database: a row table for each side, a
 * table pairing local rows with remote ones, and a queue of events for what changed. A reported
 * item enters UpdateFileInfo, which compares it with the stored rows, writes the difference and
 * pushes events; deletions run through DeleteRowTree, which keeps a paired row marked until its
 * counterpart is gone too. Calls share one connection behind a recursive mutex, and
 * SqliteBeginGuard joins several of them into one transaction. SetRoot must have stored row 1
 * before remote paths can be resolved, since the climb through the parents ends there.
 */
#include "filedatabase.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <sqlite3.h>

#include "filesystem.h"
#include "tools.h"

// ---- Sync events -----------------------------------------------------------

const char *const FileTableName[3] = {"Local", "Remote", "Other"};
const char *const SyncStateName[6] = {"NoChanged", "New", "Changed", "Moved", "Deleted", "Error"};

// Any value but Local, Other included, gives Local, so the result is one of the two real sides
// whatever comes in.
FileTableType GetNextType(FileTableType side) {
    return side == FileTableType::Local ? FileTableType::Remote : FileTableType::Local;
}

SyncEvent::SyncEvent(FileTableType side, SyncState state, const std::string &fid)
    : tableType(side), syncState(state), str_fid(fid) {
    Log_Print("Creat Event %s %s fid %s\n", NameOf(side), NameOf(state), str_fid.c_str());
}

// Writes the number as plain decimal text, the form in which SendQuery returns a FID. Events from
// a fresh insert and events from a row that was read thus meet under the same key in EventQueue's
// index.
SyncEvent::SyncEvent(FileTableType side, SyncState state, int64_t fid)
    : SyncEvent(side, state, std::to_string(static_cast<long long>(fid))) {}

void EventQueue::push_back(const SyncEvent &event) {
    // Runs before this call takes the queue lock, and for each pushed event, also one that is
    // dropped below as a duplicate. When the push comes from UpdateFileInfo or DeleteRowTree, the
    // database mutex is held and the transaction is still open at this point.
    if (event_callback) event_callback(event);
    std::lock_guard<std::recursive_mutex> lock(event_mutex);
    Log_Print("Event in %s %s fid %s\n", NameOf(event.tableType), NameOf(event.syncState),
              event.str_fid.c_str());
    // At the size limit the backlog is thrown away and one Other/Error event with fid "0" takes
    // its place, so a reader learns that single events were lost. That event gets no entry in
    // fid_sets.
    if (bIsOverflow || event_queue.size() >= MaxEventQueueSize) {
        Log_Print("Event Overflow\n");
        bIsOverflow = true;
        clear();
        event_queue.push_back(SyncEvent(FileTableType::Other, SyncState::Error, "0"));
        return;
    }
    // The index is kept per table because both tables number their rows on their own: fid 12 in
    // Local and fid 12 in Remote are different items. It stores iterators into the queue, so the
    // queue's container must keep them valid while other elements are inserted or erased.
    std::map<std::string, EventList::iterator> &index = fid_sets[event.tableType];
    auto found = index.find(event.str_fid);
    if (found == index.end()) {
        index[event.str_fid] = event_queue.insert(event_queue.end(), event);
        return;
    }
    Log_Print("Find dup event\n");
    // At most one indexed event per row waits at a time. With New pending for fid 12, a Changed is
    // dropped and New stands; a Deleted replaces New and goes to the end of the queue. With
    // Deleted pending, a later New or Changed replaces it in the same way.
    const SyncEvent &old = *found->second;
    if (old.syncState == event.syncState) {
        Log_Print("Find same event drop new\n");
    } else if (old.syncState == SyncState::Deleted || event.syncState == SyncState::Deleted) {
        Log_Print("Find deleted event drop old\n");
        event_queue.erase(found->second);
        found->second = event_queue.insert(event_queue.end(), event);
    } else {
        Log_Print("Find event drop new\n");
    }
}

SyncEvent EventQueue::pop_front() {
    std::lock_guard<std::recursive_mutex> lock(event_mutex);
    // An empty queue does not block or throw: the caller gets an Other/NoChanged event with fid
    // "0" and has to recognise it.
    if (event_queue.empty()) return SyncEvent(FileTableType::Other, SyncState::NoChanged, "0");
    bIsOverflow = false;
    SyncEvent event = event_queue.front();
    // The index entry has to go before the element does. Left behind, it would hold an iterator to
    // a removed element, and the next event for the same fid would read through it.
    auto side = fid_sets.find(event.tableType);
    if (side != fid_sets.end()) {
        auto found = side->second.find(event.str_fid);
        // The overflow event has no index entry; an indexed one of the same
        // key points elsewhere.
        if (found != side->second.end() && found->second == event_queue.begin())
            side->second.erase(found);
    }
    event_queue.pop_front();
    Log_Print("Event Left %zu\n", event_queue.size());
    return event;
}

bool EventQueue::empty() {
    std::lock_guard<std::recursive_mutex> lock(event_mutex);
    return event_queue.empty();
}

size_t EventQueue::size() {
    std::lock_guard<std::recursive_mutex> lock(event_mutex);
    return event_queue.size();
}

void EventQueue::clear() {
    // Queue and index are emptied together, since an index entry without its queue element would
    // dangle. The recursive mutex lets push_back call this while it already holds the lock.
    std::lock_guard<std::recursive_mutex> lock(event_mutex);
    bIsOverflow = false;
    event_queue.clear();
    fid_sets.clear();
}

// ---- Rows ------------------------------------------------------------------

const std::string &RowValue(const TableRow &row, const std::string &column) {
    // A missing column reads as an empty string, just as a NULL does after SetTable, so callers
    // can't tell the two apart. The static gives the returned reference something that outlives
    // the call; a reference to a found value lives only as long as the row does.
    static const std::string empty;
    auto found = row.find(column);
    return found == row.end() ? empty : found->second;
}

namespace {

// A missing, empty or non-numeric value becomes 0, because strtoll then converts nothing.
int64_t RowInt(const TableRow &row, const char *column) {
    return static_cast<int64_t>(strtoll(RowValue(row, column).c_str(), nullptr, 10));
}

bool IsFolderRow(const TableRow &row) { return RowValue(row, "ISFOLDER") == "1"; }

}  // namespace

// Two folders match whatever their times are, and a file never matches a folder. For files the
// hashes decide when both sides have one, even if the times are equal; otherwise the times decide.
// With an empty local hash and MTIME 1700 on both sides the result is true. A row with no usable
// ISFOLDER matches nothing.
bool IsFileMatch(const TableRow &lFile, const TableRow &rFild) {
    const std::string &lFolder = RowValue(lFile, "ISFOLDER");
    if (lFolder != RowValue(rFild, "ISFOLDER")) return false;
    if (lFolder == "1") return true;
    if (lFolder != "0") return false;
    const std::string &lHash = RowValue(lFile, "HASH");
    const std::string &rHash = RowValue(rFild, "HASH");
    if (!lHash.empty() && !rHash.empty()) return lHash == rHash;
    return RowValue(lFile, "MTIME") == RowValue(rFild, "MTIME");
}

// ---- Connection and schema -------------------------------------------------

const char *const FileDB::LocalFileTable = "LocalFiles";
const char *const FileDB::RemoteFileTable = "RemoteFiles";
const char *const FileDB::MapTable = "MapTable";

FileDB::FileDB(const std::string &str_db_path) {
    int rc = sqlite3_open(str_db_path.c_str(), &pDB);
    if (rc != SQLITE_OK) {
        // sqlite3_open normally leaves a handle even when it fails. The message has to be copied
        // from it before the handle is closed, and the close is needed to free it. Without memory
        // for a handle pDB is null, and the text comes from the result code.
        std::string msg = pDB ? sqlite3_errmsg(pDB) : sqlite3_errstr(rc);
        sqlite3_close(pDB);
        pDB = nullptr;
        ThrowRuntime(msg);
    }
    // The destructor doesn't run for an object whose constructor throws, so the connection has to
    // be closed here.
    try {
        InitTable();
    } catch (...) {
        sqlite3_close(pDB);
        pDB = nullptr;
        throw;
    }
}

FileDB::~FileDB() {
    if (pDB == nullptr) return;
    // SQLite refuses to close a connection that still has unfinished statements and answers
    // SQLITE_BUSY; the handle stays valid then, so the close can be tried again.
    while (sqlite3_close(pDB) == SQLITE_BUSY) {
        Log_Print("close sqlite busy. waiting\n");
        Sleep_Ms(1000);
    }
}

int FileDB::SetTable(void *pResult, int argc, char **argv, char **azColName) {
    // SQLite's C code calls this once per result row, and a C++ exception must not pass through
    // it. A failure such as lack of memory becomes a nonzero return, which makes sqlite3_exec stop
    // with an error, and SendQuery turns that back into an exception.
    try {
        TableRow row;
        for (int i = 0; i < argc; i++) {
            std::string key = (azColName && azColName[i]) ? azColName[i] : std::to_string(i);
            // NULL is stored as an empty string, so the root row's PARENT reads as "".
            row[key] = (argv && argv[i]) ? argv[i] : "";
        }
        static_cast<TableResult *>(pResult)->push_back(std::move(row));
        return 0;
    } catch (const std::exception &e) {
        Log_Print("exception SetTable %s\n", e.what());
        return -1;
    }
}

// The format is SQLite's own: %q doubles single quotes but adds none around the value, so the
// caller writes them. A name it's given to '%q' becomes 'it''s', while %s passes text through as
// it is. Values come back as text keyed by column name. An SQL error throws, and the rows read up
// to then are dropped.
TableResult FileDB::SendQuery(const char *pszSqlFmt, ...) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    va_list ap;
    va_start(ap, pszSqlFmt);
    char *sql = sqlite3_vmprintf(pszSqlFmt, ap);
    va_end(ap);
    if (sql == nullptr) ThrowRuntime("Out of memory formatting SQL.");
    // Frees the statement text on the throwing paths as well; memory from sqlite3_vmprintf has to
    // go back through sqlite3_free.
    std::unique_ptr<char, void (*)(void *)> sqlHolder(sql, sqlite3_free);

    TableResult result;
    char *err = nullptr;
    int rc = sqlite3_exec(pDB, sql, SetTable, &result, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        Log_Print("SQL error: %s\n", msg.c_str());
        Log_Print("%s\n", sql);
        ThrowRuntime(msg);
    }
    return result;
}

void FileDB::InitTable() {
    CreateFileTable(LocalFileTable);
    CreateFileTable(RemoteFileTable);
    CreateMapTable(MapTable);
}

void FileDB::CreateFileTable(const std::string &str_table_name) {
    const char *name = str_table_name.c_str();
    if (SendQuery("SELECT name FROM sqlite_master WHERE type='table' AND name='%q';", name).empty()) {
        // ID is not unique, since an item with several parents has a row for each, so FID is the
        // key that pairs and events use. AUTOINCREMENT keeps SQLite from giving a removed row's
        // FID to a later one, so a stale FID finds no row instead of a wrong one.
        SendQuery("CREATE TABLE %s(FID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,ID \t\tTEXT NOT NULL,"
                  "NAME\t\tTEXT\tNOT NULL,PARENT\tTEXT\t,SIZE\t\tINT\t\tDEFAULT 0 NOT NULL,"
                  "MTIME\t\tINT\t\tDEFAULT 0 NOT NULL,ISFOLDER\tBOOLEAN\t\tNOT NULL,"
                  "CHANGED\tBOOLEAN\t\tDEFAULT 1 NOT NULL,DELETED\tBOOLEAN\t\tDEFAULT 0 NOT NULL,"
                  "HASH\t\tTEXT\tDEFAULT '' NOT NULL);",
                  name);
    } else {
        // A table that is already there keeps its rows and gets the columns it lacks. SQLite
        // accepts a NOT NULL column in ADD COLUMN only with a non-null default, and existing rows
        // then read as not deleted and without a hash.
        bool bHasDeleted = false, bHasHash = false;
        for (const TableRow &column : SendQuery("PRAGMA table_info('%q');", name)) {
            if (RowValue(column, "name") == "DELETED") bHasDeleted = true;
            if (RowValue(column, "name") == "HASH") bHasHash = true;
        }
        if (!bHasDeleted) {
            Log_Print("Upgrad table\n");
            SendQuery("ALTER TABLE %q ADD COLUMN DELETED BOOLEAN DEFAULT 0 NOT NULL;", name);
        }
        if (!bHasHash) {
            Log_Print("Upgrad table\n");
            SendQuery("ALTER TABLE %q ADD COLUMN HASH TEXT NOT NULL DEFAULT '';", name);
        }
    }
    if (SendQuery("SELECT name FROM sqlite_master WHERE type='index' AND name='%q_ID';", name).empty())
        SendQuery("CREATE INDEX %q_ID ON %q ('ID');", name, name);
    if (SendQuery("SELECT name FROM sqlite_master WHERE type='index' AND name='%q_PARENT';", name)
            .empty())
        SendQuery("CREATE INDEX %q_PARENT ON %q ('PARENT');", name, name);
}

void FileDB::CreateMapTable(const std::string &str_table_name) {
    const char *name = str_table_name.c_str();
    if (SendQuery("SELECT name FROM sqlite_master WHERE type='table' AND name='%q';", name).empty())
        SendQuery("CREATE TABLE %s(MID\tINTEGER\tPRIMARY\tKEY\tAUTOINCREMENT,LFID\tINTEGER\tNOT NULL,"
                  "RFID\tINTEGER\tNOT NULL);",
                  name);
    if (SendQuery("SELECT name FROM sqlite_master WHERE type='index' AND name='%q_LFID';", name)
            .empty())
        SendQuery("CREATE INDEX %q_LFID ON %q ('LFID');", name, name);
    if (SendQuery("SELECT name FROM sqlite_master WHERE type='index' AND name='%q_RFID';", name)
            .empty())
        SendQuery("CREATE INDEX %q_RFID ON %q ('RFID');", name, name);
}

// Everything that isn't Local, Other included, maps to the remote table; MapColumn splits the
// values the same way, so table and column always agree.
std::string FileDB::GetFileTableName(FileTableType tableType) {
    return tableType == FileTableType::Local ? LocalFileTable : RemoteFileTable;
}

std::string FileDB::GetNextFileTableName(FileTableType tableType) {
    return GetFileTableName(GetNextType(tableType));
}

const char *FileDB::MapColumn(FileTableType type) {
    return type == FileTableType::Local ? "LFID" : "RFID";
}

const char *FileDB::NextMapColumn(FileTableType type) { return MapColumn(GetNextType(type)); }

void FileDB::CheckKey(const std::string &key) {
    // Accepts 1 to 19 decimal digits, and 19 is the length of the largest 64-bit integer. So ""
    // and "-1" and "12a" all throw. Several queries insert a key without quotes around it, where
    // %q alone would let other text change the statement.
    bool ok = !key.empty() && key.size() <= 19;
    for (char c : key)
        if (c < '0' || c > '9') ok = false;
    if (!ok) ThrowRuntime("Bad row key " + key);
}

int64_t FileDB::LastInsertId() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // SQLite keeps this value per connection, so an insert from another thread would replace it.
    // AddMap and UpdateFileInfo hold a guard, and with it the mutex, from the insert to this call.
    return static_cast<int64_t>(sqlite3_last_insert_rowid(pDB));
}

void FileDB::SetRoot(std::string str_local_id, FileTableType tableType) {
    std::string table = GetFileTableName(tableType);
    TableResult rows = SendQuery("SELECT * FROM %q WHERE FID = 1;", table.c_str());
    // The root is pinned to FID 1, which GetPathByID and SetRootMap rely on. It starts with
    // CHANGED 0 and a NULL parent. A repeated call with the same id does nothing; a different id
    // throws, because the stored rows belong to the tree under the old root.
    if (rows.empty()) {
        Log_Print("Insert %s root = %s\n", table.c_str(), str_local_id.c_str());
        SendQuery("INSERT INTO %q (FID, ID, NAME, PARENT, SIZE, MTIME, ISFOLDER, CHANGED, DELETED) "
                  "VALUES (1, '%q', 'root', NULL, 0, 0, 1 ,0 ,0);",
                  table.c_str(), str_local_id.c_str());
        return;
    }
    const std::string &stored = RowValue(rows.front(), "ID");
    if (stored == str_local_id) return;
    Log_Print("Insert root error %s\n", stored.c_str());
    ThrowRuntime("root_id is changed.");
}

void FileDB::SetRootMap() {
    // Pairs row 1 of both tables under MID 1, once. The fixed MID makes the pair easy to find
    // again on later starts.
    if (SendQuery("SELECT * FROM %q WHERE MID = 1;", MapTable).empty())
        SendQuery("INSERT INTO %q (MID, LFID, RFID) VALUES (1, 1 ,1);", MapTable);
}

// ---- Transactions ----------------------------------------------------------

FileDB::SqliteBeginGuard::SqliteBeginGuard(FileDB *db) : pFileDB(db), uplock(db->mutex) {
    // Guards nest: UpdateFileInfo holds one while DeleteByFID opens more. SQLite refuses a BEGIN
    // inside a transaction, so an inner guard just adds a level to the recursive lock. Reading
    // bInBegin is sound because uplock already holds the mutex.
    if (pFileDB->bInBegin) return;  // an outer guard of this thread owns the transaction
    pFileDB->SendQuery("BEGIN;");   // on failure the lock holder releases the mutex
    pFileDB->bInBegin = true;
    bRelease = true;
}

FileDB::SqliteBeginGuard::SqliteBeginGuard(SqliteBeginGuard &&other) noexcept
    : pFileDB(other.pFileDB), bRelease(other.bRelease), uplock(std::move(other.uplock)) {
    // The new object has taken over both the lock and the duty to commit. Cleared here, the
    // source's destructor does nothing and the transaction is committed once.
    other.bRelease = false;
}

// A guard that ends without Commit, by an exception too, commits what ran so far instead of
// undoing it. A failure at this point is logged only, since a destructor must not throw during
// unwinding; code that needs to know about it has to call Commit itself.
FileDB::SqliteBeginGuard::~SqliteBeginGuard() {
    if (!bRelease) return;
    try {
        Commit();
    } catch (const std::exception &e) {
        Log_Print("Commit at guard end failed: %s\n", e.what());
    }
}

void FileDB::SqliteBeginGuard::Commit() {
    if (!uplock.owns_lock()) return;
    // Moving the lock into a local releases this guard's level on return and on a throw alike, and
    // makes a second Commit return at once. For an inner guard that is all that happens: the outer
    // one still holds the mutex and the open transaction.
    std::unique_lock<std::recursive_mutex> lock(std::move(uplock));
    if (!bRelease) return;
    // Cleared before the call, so that after a failed commit the destructor doesn't try again.
    bRelease = false;
    pFileDB->CommitTransaction();
}

FileDB::SqliteBeginGuard FileDB::GetBeginGuard() { return SqliteBeginGuard(this); }

// Called with the lock held by the outermost guard.
void FileDB::CommitTransaction() {
    // Reset before anything can throw. Left true after a failure, it would make later guards skip
    // BEGIN, and their statements would run outside a transaction.
    bInBegin = false;
    // SQLite rolls a transaction back by itself after some failures (disk
    // full, I/O error); what ran before is then lost and must not pass as saved.
    if (sqlite3_get_autocommit(pDB)) ThrowRuntime("Transaction was rolled back before COMMIT.");
    // A COMMIT can fail, with a busy database for example, and leave the transaction open. Unless
    // it is rolled back, the next BEGIN on this connection fails too.
    try {
        SendQuery("COMMIT;");
    } catch (...) {
        RollbackIfOpen();
        throw;
    }
}

void FileDB::RollbackIfOpen() {
    if (sqlite3_get_autocommit(pDB)) return;
    char *err = nullptr;
    // Goes to SQLite directly because SendQuery throws on errors, and this runs while the COMMIT
    // error is waiting to be rethrown. A failed ROLLBACK is logged so that the first error is the
    // one the caller sees.
    if (sqlite3_exec(pDB, "ROLLBACK;", nullptr, nullptr, &err) != SQLITE_OK)
        Log_Print("ROLLBACK failed: %s\n", err ? err : "");
    sqlite3_free(err);
}

// ---- Row and pair look-ups -------------------------------------------------

bool FileDB::FindFileInfoByFID(const std::string &str_fid, FileTableType type, TableRow &row) {
    CheckKey(str_fid);
    TableResult rows = SendQuery("SELECT * FROM %q WHERE FID = '%q';",
                                 GetFileTableName(type).c_str(), str_fid.c_str());
    // FID is the primary key, so there is at most one row. When there is none, the caller's row is
    // left as it was.
    if (rows.empty()) return false;
    row = std::move(rows.front());
    return true;
}

TableRow FileDB::GetFileInfoByFID(std::string str_fid, FileTableType type) {
    TableRow row;
    if (!FindFileInfoByFID(str_fid, type, row)) ThrowRuntime("FileInfo isn't in table.");
    return row;
}

TableRow FileDB::GetFileInfoByIDParents(std::string str_id, std::string str_parent,
                                        FileTableType type) {
    // An id alone can name several rows, one per parent, so the parent is needed to single one
    // out. The root can't be found this way: its PARENT is NULL, and a comparison with NULL is
    // never true in SQL.
    TableResult rows = SendQuery("SELECT * FROM %q WHERE ID = '%q' AND PARENT = '%q';",
                                 GetFileTableName(type).c_str(), str_id.c_str(), str_parent.c_str());
    if (rows.empty()) ThrowRuntime("FileInfo isn't in table.");
    if (rows.size() > 1) ThrowRuntime("Dup FileInfo.");
    return rows.front();
}

TableResult FileDB::GetInfoByParentID(std::string str_id, FileTableType type) {
    return SendQuery("SELECT * FROM %q WHERE PARENT = '%q';", GetFileTableName(type).c_str(),
                     str_id.c_str());
}

// Local ids are paths: a folder marked deleted can share its id with a live
// folder made at its path since. The live rows under that id are the live
// folder's children, never the deleted one's.
TableResult FileDB::ChildRows(const std::string &table, const std::string &str_parent_fid,
                              bool bChangedOrFolder) {
    CheckKey(str_parent_fid);
    // PARENT holds the parent's ID, not its FID, hence the join. Say FID 5 (deleted) and FID 9
    // (live) both have ID /a: a live child of /a is listed for 9 only, a deleted child for both.
    // Just FID and NAME come back, so a caller needing more has to read the row. The %d switch
    // turns the changed-or-folder filter off when it is 0.
    return SendQuery("SELECT c.FID, c.NAME FROM %q c JOIN %q p ON c.PARENT = p.ID WHERE p.FID = %q "
                     "AND (%d = 0 OR c.CHANGED = 1 OR c.ISFOLDER = 1) "
                     "AND NOT (c.DELETED = 0 AND p.DELETED <> 0 AND EXISTS "
                     "(SELECT 1 FROM %q t WHERE t.ID = p.ID AND t.FID <> p.FID AND t.DELETED = 0));",
                     table.c_str(), table.c_str(), str_parent_fid.c_str(), bChangedOrFolder ? 1 : 0,
                     table.c_str());
}

TableResult FileDB::ListByParentsFID(std::string str_parent_fid, FileTableType tableType) {
    return ChildRows(GetFileTableName(tableType), str_parent_fid, false);
}

TableResult FileDB::ListChangedByParentsFID(std::string str_parent_fid, FileTableType tableType) {
    // Unchanged folders are included, because a folder's own CHANGED flag says nothing about rows
    // deeper down; a caller walking the tree would otherwise stop above them.
    return ChildRows(GetFileTableName(tableType), str_parent_fid, true);
}

TableResult FileDB::GetMapInfoByFID(std::string str_fid, FileTableType type) {
    CheckKey(str_fid);
    return SendQuery("SELECT * FROM %q WHERE %q = %q;", MapTable, MapColumn(type), str_fid.c_str());
}

std::map<FileTableType, TableRow> FileDB::ListByMID(std::string str_mid) {
    CheckKey(str_mid);
    // The result holds no entry for a side whose row is gone and is empty for an unknown MID, so
    // callers have to test for each side before using it.
    std::map<FileTableType, TableRow> pair;
    TableResult maps = SendQuery("SELECT * FROM %q WHERE MID = %q;", MapTable, str_mid.c_str());
    if (maps.empty()) return pair;
    const TableRow &map = maps.front();
    for (FileTableType side : {FileTableType::Local, FileTableType::Remote}) {
        const std::string &fid = RowValue(map, MapColumn(side));
        CheckKey(fid);
        TableResult rows = SendQuery("SELECT * FROM %q WHERE FID = %q;",
                                     GetFileTableName(side).c_str(), fid.c_str());
        if (!rows.empty()) pair[side] = rows.front();
    }
    return pair;
}

bool FileDB::IsMapedbyID(std::string str_lfid, std::string str_rfid) {
    return !SendQuery("SELECT * FROM MapTable where LFID in (SELECT FID FROM LocalFiles where ID = "
                      "'%q') and RFID in (SELECT FID FROM RemoteFiles where ID = '%q');",
                      str_lfid.c_str(), str_rfid.c_str())
                .empty();
}

TableResult FileDB::GetMapedFileInfobyFID(std::string str_FID, FileTableType tableType) {
    TableResult result;
    std::string other = GetNextFileTableName(tableType);
    for (const TableRow &map : GetMapInfoByFID(str_FID, tableType)) {
        // A pair whose other row no longer exists adds nothing to the result. The MID put into
        // each row below is not a column of the file table; it tells the caller which pair led
        // there.
        TableResult rows = SendQuery("SELECT * FROM %q WHERE FID = '%q';", other.c_str(),
                                     RowValue(map, NextMapColumn(tableType)).c_str());
        for (TableRow &row : rows) {
            row["MID"] = RowValue(map, "MID");
            result.push_back(std::move(row));
        }
    }
    return result;
}

TableResult FileDB::GetMapedFileInfobyID(std::string str_parentID, FileTableType tableType) {
    TableResult result;
    std::string own = GetFileTableName(tableType);
    std::string other = GetNextFileTableName(tableType);
    // Works by item id, which can name several rows, and follows the pairs of each. Unlike the
    // look-up by FID, the rows returned carry no MID.
    for (const TableRow &row :
         SendQuery("SELECT * FROM %q WHERE ID = '%q';", own.c_str(), str_parentID.c_str())) {
        TableResult maps = SendQuery("SELECT * FROM %q WHERE %q = '%q';", MapTable,
                                     MapColumn(tableType), RowValue(row, "FID").c_str());
        for (const TableRow &map : maps) {
            TableResult rows = SendQuery("SELECT * FROM %q WHERE FID = '%q';", other.c_str(),
                                         RowValue(map, NextMapColumn(tableType)).c_str());
            result.insert(result.end(), rows.begin(), rows.end());
        }
    }
    return result;
}

TableResult FileDB::GetParentMapedFileInfoByFID(std::string str_fid, FileTableType type) {
    CheckKey(str_fid);
    std::string own = GetFileTableName(type);
    // Read it from the inside out: the row's PARENT, the own-side rows with that ID, their pairs,
    // and then the rows on the other side. The root has a NULL parent, which matches nothing, so
    // its result is empty.
    return SendQuery("SELECT * FROM %q WHERE FID IN (SELECT %q From MapTable WHERE %q IN (SELECT FID "
                     "FROM %q WHERE ID IN (SELECT PARENT FROM %q WHERE FID = %q)));",
                     GetNextFileTableName(type).c_str(), NextMapColumn(type), MapColumn(type),
                     own.c_str(), own.c_str(), str_fid.c_str());
}

std::vector<std::string> FileDB::GetParentMidByFID(std::string str_fid, FileTableType type) {
    CheckKey(str_fid);
    std::string own = GetFileTableName(type);
    std::vector<std::string> mids;
    for (const TableRow &row :
         SendQuery("SELECT MID From MapTable WHERE %q IN (SELECT FID FROM %q WHERE ID IN (SELECT "
                   "PARENT FROM %q WHERE FID = %q));",
                   MapColumn(type), own.c_str(), own.c_str(), str_fid.c_str()))
        mids.push_back(RowValue(row, "MID"));
    return mids;
}

// ---- Pair changes ----------------------------------------------------------

std::string FileDB::AddMap(std::string &str_lfid, std::string &str_rfid) {
    Log_Print("AddMap %s %s\n", str_lfid.c_str(), str_rfid.c_str());
    CheckKey(str_lfid);
    CheckKey(str_rfid);
    // One transaction covers the search and the insert, and the held mutex keeps another thread
    // from adding the same pair in between.
    SqliteBeginGuard guard = GetBeginGuard();
    std::string mid;
    for (const char *column : {"LFID", "RFID"}) {
        const std::string &fid = column[0] == 'L' ? str_lfid : str_rfid;
        bool bExist = false;
        for (const TableRow &map :
             SendQuery("SELECT * FROM %q WHERE %q = %q;", MapTable, column, fid.c_str())) {
            // Once the exact pair has been met, rows read after it in the same pass are deleted.
            // If the pair 7 and 3 is stored as MID 4 and then as MID 6, AddMap keeps and returns 4
            // and removes 6.
            if (bExist) {
                SendQuery("DELETE FROM %q WHERE MID = '%q';", MapTable, RowValue(map, "MID").c_str());
            } else if (RowValue(map, "LFID") == str_lfid && RowValue(map, "RFID") == str_rfid) {
                mid = RowValue(map, "MID");
                bExist = true;
            }
        }
    }
    // Reached with an empty mid only if no row held exactly this pair, so pairing the same two
    // rows again returns the old MID and adds nothing.
    if (mid.empty()) {
        SendQuery("INSERT INTO %q (LFID, RFID) VALUES (%q, %q);", MapTable, str_lfid.c_str(),
                  str_rfid.c_str());
        mid = std::to_string(static_cast<long long>(LastInsertId()));
    }
    guard.Commit();
    return mid;
}

std::string FileDB::AddMap(FileTableType type1, std::string str_fid1, std::string str_fid2) {
    if (type1 == FileTableType::Local) return AddMap(str_fid1, str_fid2);
    return AddMap(str_fid2, str_fid1);
}

void FileDB::DeleteMID(std::string str_mid) {
    CheckKey(str_mid);
    // Removes just the link; both file rows stay. An unknown MID is no error, as the DELETE then
    // matches nothing.
    SendQuery("DELETE FROM %q WHERE MID = '%q';", MapTable, str_mid.c_str());
}

void FileDB::ClearMid() {
    Log_Print("Clear Mid\n");
    Timer timer;
    // The outer joins give NULL for a missing row, and a pair goes only when both sides are
    // missing. A pair with one row left stays: DeleteRowTree still needs it to see that the
    // counterpart is gone.
    SendQuery("DELETE FROM %q WHERE MID IN (SELECT m.mid FROM %q m LEFT OUTER JOIN %q l ON m.LFID = "
              "l.FID LEFT OUTER JOIN %q r ON m.RFID = r.FID WHERE l.FID IS NULL and r.FID IS NULL);",
              MapTable, MapTable, LocalFileTable, RemoteFileTable);
    timer.print("Clear Mid\n");
}

// Settles a pair after a sync step: if both rows exist and match, CHANGED is cleared on both. A
// missing row or a mismatch leaves the flags set and returns false, so the pair still shows as
// changed.
bool FileDB::UpdateChangedState(std::string str_mid) {
    SqliteBeginGuard guard = GetBeginGuard();
    std::map<FileTableType, TableRow> pair = ListByMID(str_mid);
    bool bMatch = false;
    if (pair.count(FileTableType::Local) && pair.count(FileTableType::Remote)) {
        const TableRow &l = pair[FileTableType::Local];
        const TableRow &r = pair[FileTableType::Remote];
        if (IsFileMatch(l, r)) {
            SendQuery("UPDATE %q SET CHANGED = 0 WHERE FID = '%q';", LocalFileTable,
                      RowValue(l, "FID").c_str());
            SendQuery("UPDATE %q SET CHANGED = 0 WHERE FID = '%q';", RemoteFileTable,
                      RowValue(r, "FID").c_str());
            bMatch = true;
        } else {
            Log_Print("LFID %s RFID %s is not match\n", RowValue(l, "FID").c_str(),
                      RowValue(r, "FID").c_str());
        }
    }
    guard.Commit();
    return bMatch;
}

std::string FileDB::GetPathByID(std::string str_id, FileTableType type) {
    if (type == FileTableType::Local) return str_id;
    SqliteBeginGuard guard = GetBeginGuard();
    std::vector<std::string> names;  // from the item up to the root's child
    std::set<std::string> seen;
    std::string id = str_id;
    for (;;) {
        // Climbs from the item through PARENT until it reaches row 1. For b.txt inside folder a,
        // names becomes b.txt, a, and reading it backwards gives the path from the root down. The
        // root itself ends the loop at once and yields "/". If an id has several rows, the first
        // one returned decides the path.
        TableResult rows = SendQuery("SELECT * FROM %q WHERE ID = '%q';", RemoteFileTable, id.c_str());
        if (rows.empty()) ThrowRuntime("Path error " + id);
        if (RowValue(rows.front(), "FID") == "1") break;
        // Without the set, a cycle in the PARENT links would keep this loop running while names
        // grows. An id met twice throws instead.
        if (!seen.insert(id).second) ThrowRuntime("Path error: parent loop at " + id);
        names.push_back(RowValue(rows.front(), "NAME"));
        id = RowValue(rows.front(), "PARENT");
    }
    std::string path = "/";
    for (auto name = names.rbegin(); name != names.rend(); ++name) path = Path_Join(path, *name);
    guard.Commit();
    return path;
}

// ---- Change classification -------------------------------------------------

int64_t FileDB::InsertRow(const std::string &table, FileInfo &fileInfo, const std::string &parent,
                          int iIsFolder) {
    // New rows start with CHANGED 1, so ListChangedByParentsFID shows them until
    // UpdateChangedState finds their pair matching. The caller must hold the mutex for the
    // returned FID to belong to this insert.
    SendQuery("INSERT INTO %q (ID, NAME, PARENT, SIZE, MTIME, ISFOLDER, CHANGED, DELETED, HASH) "
              "VALUES ('%q', '%q', '%q', %lld, %lld, %d , 1, 0, '%q');",
              table.c_str(), fileInfo.GetID().c_str(), fileInfo.GetName().c_str(), parent.c_str(),
              (long long)fileInfo.GetSize(), (long long)fileInfo.GetModifiedTime(), iIsFolder,
              fileInfo.GetHashValue().c_str());
    return LastInsertId();
}

// Gives the rows below a moved local folder their new paths. The old prefix
// is compared exactly (no pattern matching, no case folding).
void FileDB::MoveDescendants(const std::string &str_old, const std::string &str_new) {
    // Nothing below has to change when the path stayed the same, and the root can't take part in a
    // prefix swap on either side.
    if (str_old == str_new || str_old == "/" || str_old.empty() || str_new == "/") return;
    // The slash at the end keeps a move of /a from touching /ab.
    std::string oldPrefix = str_old + "/";
    std::string newPrefix = str_new + "/";
    // Moving /a to /b turns row /a/x/y with PARENT /a/x into /b/x/y with PARENT /b/x. A direct
    // child has PARENT /a, which is shorter than the prefix /a/, so the CASE handles it apart; the
    // other branch would give /b/ with a stray slash. FIDs, pairs and CHANGED stay as they are,
    // and no events are pushed.
    SendQuery("UPDATE %q SET "
              "PARENT = CASE WHEN PARENT = '%q' THEN '%q' "
              "ELSE '%q' || substr(PARENT, length('%q') + 1) END, "
              "ID = '%q' || substr(ID, length('%q') + 1) "
              "WHERE substr(ID, 1, length('%q')) = '%q';",
              LocalFileTable, str_old.c_str(), str_new.c_str(), newPrefix.c_str(), oldPrefix.c_str(),
              newPrefix.c_str(), oldPrefix.c_str(), oldPrefix.c_str(), oldPrefix.c_str());
}

void FileDB::UpdateFileInfo(FileInfo &fileInfo, FileTableType tableType, EventQueue *pEventQueue) {
    UpdateFileInfo(fileInfo.GetID(), fileInfo, tableType, pEventQueue);
}

void FileDB::UpdateFileInfo(std::string str_id, FileInfo &fileInfo, FileTableType tableType,
                            EventQueue *pEventQueue) {
    // str_id is the id the rows are stored under, while fileInfo may already carry a new one after
    // a rename or move. The guard spans the whole comparison, so rows can't change between the
    // read and the writes. pEventQueue may be null, and then only the tables are updated.
    SqliteBeginGuard guard = GetBeginGuard();
    const std::string table = GetFileTableName(tableType);
    const bool bLocal = tableType == FileTableType::Local;
    auto push = [&](SyncState state, const std::string &fid) {
        if (pEventQueue) pEventQueue->push_back(SyncEvent(tableType, state, fid));
    };
    auto pushNew = [&](int64_t fid) {
        if (pEventQueue) pEventQueue->push_back(SyncEvent(tableType, SyncState::New, fid));
    };

    TableResult result = SendQuery("SELECT * FROM %q WHERE ID='%q';", table.c_str(), str_id.c_str());
    if (fileInfo.GetFileType() == FileInfo::Other) {
        Log_Print("Skip Other FileInfo\n");
        guard.Commit();
        return;
    }
    const int iIsFolder = fileInfo.GetFileType() == FileInfo::Folder ? 1 : 0;
    const std::string itemId = fileInfo.GetID();
    const std::list<std::string> parents = fileInfo.GetParents();

    // Nothing is stored under str_id. A deletion of an unknown item is ignored, and a new item
    // gets one row and one New event per parent. If the ids differ, the item may be known under
    // its new id, so the call repeats with that; both ids are then equal, so it repeats once at
    // most.
    if (result.empty()) {
        if (fileInfo.IsDeleted()) {
            Log_Print("Skip Deleted FileInfo\n");
        } else if (str_id == itemId) {
            for (const std::string &parent : parents)
                pushNew(InsertRow(table, fileInfo, parent, iIsFolder));
        } else {
            UpdateFileInfo(itemId, fileInfo, tableType, pEventQueue);
        }
        guard.Commit();
        return;
    }

    if (fileInfo.IsDeleted()) {
        // One item can have several rows, one per parent, and each has its own pair, so each is
        // deleted on its own.
        for (const TableRow &row : result) DeleteByFID(RowValue(row, "FID"), tableType, pEventQueue);
        guard.Commit();
        return;
    }

    // A file moved or renamed onto an id that already has its rows (its new
    // folder was listed first, or it replaced a file there): those rows
    // stand for it, the old ones are gone. Taking them over would leave two
    // rows with one id, each with its own pair.
    if (str_id != itemId && fileInfo.GetFileType() == FileInfo::File &&
        !SendQuery("SELECT FID FROM %q WHERE ID='%q';", table.c_str(), itemId.c_str()).empty()) {
        Log_Print("%s moved onto the rows of %s\n", str_id.c_str(), itemId.c_str());
        for (const TableRow &row : result) DeleteByFID(RowValue(row, "FID"), tableType, pEventQueue);
        UpdateFileInfo(itemId, fileInfo, tableType, pEventQueue);
        guard.Commit();
        return;
    }

    auto sameKind = [&](const TableRow &row) { return RowInt(row, "ISFOLDER") == iIsFolder; };

    // A paired item whose kind changed keeps its old row (marked) beside the
    // row of its new kind under the same parent. There the row of the other
    // kind goes through DeleteByFID, never taken for a duplicate of the
    // other one, so the live row keeps its FID and pair and no New repeats.
    std::set<std::string> sSameKindParents;
    // Say a folder is reported, and under parent P there are FID 3, a marked file, and FID 8, a
    // folder. P enters the set because of 8, so 3 is sent to DeleteByFID and 8 is kept. If 3 were
    // alone, it would stay in the list and be handled as a change of kind further down.
    for (const TableRow &row : result)
        if (sameKind(row)) sSameKindParents.insert(RowValue(row, "PARENT"));
    TableResult kept;
    std::string otherKindFids;  // left out of the refresh below
    for (const TableRow &row : result) {
        if (!sameKind(row) && sSameKindParents.count(RowValue(row, "PARENT"))) {
            const std::string &fid = RowValue(row, "FID");
            // The fid goes into a NOT IN list through %s, which escapes nothing, so it has to be
            // plain digits.
            CheckKey(fid);
            DeleteByFID(fid, tableType, pEventQueue);
            otherKindFids += (otherKindFids.empty() ? "" : ",") + fid;
            continue;
        }
        kept.push_back(row);
    }
    result.swap(kept);

    // A second row under the same parent is a duplicate: dropped.
    std::set<std::string> sOldParents, sNewparents, sNoChange;
    TableResult rows;
    for (const TableRow &row : result) {
        const std::string &parent = RowValue(row, "PARENT");
        if (sOldParents.count(parent)) {
            Log_Print("Dup fileinfo %s %s\n", RowValue(row, "ID").c_str(), parent.c_str());
            Log_Print("Dup FID %s\n", RowValue(row, "FID").c_str());
            for (const TableRow &each : result)
                Log_Print("Fileinfos %s %s %s %s\n", RowValue(each, "FID").c_str(),
                          RowValue(each, "ID").c_str(), RowValue(each, "NAME").c_str(),
                          RowValue(each, "PARENT").c_str());
            SendQuery("DELETE FROM %q WHERE FID = '%q';", table.c_str(), RowValue(row, "FID").c_str());
            continue;
        }
        // A row with an empty parent, such as the root, stays in rows but not in sOldParents. It
        // is therefore never taken for a row whose parent went away, and so not deleted below.
        if (!parent.empty()) sOldParents.insert(parent);
        rows.push_back(row);
    }

    for (const std::string &parent : parents) {
        // erase returns 1 if the parent was stored, so what is left in sOldParents are the parents
        // that went away. With stored A, B and reported B, C, B lands in sNoChange, A stays in
        // sOldParents and C enters sNewparents, which makes a move from A to C.
        if (sOldParents.erase(parent))
            sNoChange.insert(parent);
        else
            sNewparents.insert(parent);
    }
    Log_Print("sOldParents.size() %zu  sNewparents.size() %zu  sNoChange.size() %zu \n",
              sOldParents.size(), sNewparents.size(), sNoChange.size());

    // One parent gone and one added: a move.
    if (sOldParents.size() == 1 && sNewparents.size() == 1) {
        const std::string &strOldParent = *sOldParents.begin();
        const std::string &strNewParent = *sNewparents.begin();
        for (const TableRow &row : rows) {
            if (RowValue(row, "PARENT") != strOldParent) continue;
            // A move updates the row in place, so it keeps its FID and with it its pair. If the
            // kind changed as well, both sets stay filled, and the loops below delete the old row
            // and insert a new one instead. MTIME isn't written here, so a different time still
            // counts as a change at the next report.
            if (sameKind(row)) {
                // An item reported live is not deleted, whatever marked it.
                SendQuery("UPDATE %q SET NAME = '%q', CHANGED = 1, DELETED = 0, ID = '%q', PARENT = '%q', "
                          "SIZE = %lld, HASH = '%q' WHERE FID = %q;",
                          table.c_str(), fileInfo.GetName().c_str(), itemId.c_str(),
                          strNewParent.c_str(), (long long)fileInfo.GetSize(),
                          fileInfo.GetHashValue().c_str(), RowValue(row, "FID").c_str());
                // Local rows below carry this folder's path in ID and PARENT, and ChildRows finds
                // children by it. Without the new prefix they would no longer belong to the
                // folder.
                if (iIsFolder && bLocal) MoveDescendants(str_id, itemId);
                push(SyncState::Moved, RowValue(row, "FID"));
                // Emptied so that the loops below neither delete nor insert for this move. This
                // also ends the life of strOldParent and strNewParent, which refer into the sets,
                // so the loop has to be left right after.
                sOldParents.clear();
                sNewparents.clear();
            }
            break;
        }
    }

    for (const std::string &parent : sOldParents)
        for (const TableRow &row : rows)
            if (RowValue(row, "PARENT") == parent)
                DeleteByFID(RowValue(row, "FID"), tableType, pEventQueue);

    // Each added parent gets a row of its own with the same ID, and thus its own FID, pair and New
    // event.
    for (const std::string &parent : sNewparents) {
        Log_Print("INSERT WHERE ID = '%s' AND PARENT = '%s';\n", itemId.c_str(), parent.c_str());
        pushNew(InsertRow(table, fileInfo, parent, iIsFolder));
    }

    for (const TableRow &row : rows) {
        if (!sNoChange.count(RowValue(row, "PARENT"))) continue;
        const std::string &fid = RowValue(row, "FID");
        // A file that became a folder, or the reverse, can't keep its row, since a pair joins two
        // items of one kind. The old row is removed, or just marked if it is paired, and the new
        // kind starts as a New row.
        if (!sameKind(row)) {
            Log_Print("File Type changed\n");
            DeleteByFID(fid, tableType, pEventQueue);
            pushNew(InsertRow(table, fileInfo, RowValue(row, "PARENT"), iIsFolder));
            continue;
        }
        if (RowValue(row, "NAME") != fileInfo.GetName()) {
            Log_Print("File Renamed %s %s\n", RowValue(row, "NAME").c_str(),
                      fileInfo.GetName().c_str());
            SendQuery("UPDATE %q SET NAME = '%q', CHANGED = 1, DELETED = 0, ID = '%q', SIZE = %lld, "
                      "HASH = '%q' WHERE FID = %q;",
                      table.c_str(), fileInfo.GetName().c_str(), itemId.c_str(),
                      (long long)fileInfo.GetSize(), fileInfo.GetHashValue().c_str(), fid.c_str());
            // The stored path of a renamed local folder changes as it does in a move, so the rows
            // below need the same treatment.
            if (iIsFolder && bLocal) MoveDescendants(str_id, itemId);
            push(SyncState::Moved, fid);
            continue;
        }

        const bool bRowDeleted = RowValue(row, "DELETED") == "1";
        const bool bFile = iIsFolder == 0;
        const bool bSizeDiff = fileInfo.GetSize() != RowInt(row, "SIZE");
        const bool bTimeDiff = fileInfo.GetModifiedTime() != RowInt(row, "MTIME");
        // Only the remote side compares hashes; a local hash costs a full read.
        std::string hash;
        const std::string &rowHash = RowValue(row, "HASH");
        if (!bLocal && bFile) hash = fileInfo.GetHashValue();
        const bool bHashDiff = !bLocal && !hash.empty() && hash != rowHash;
        // bUpdate decides whether the row is written, bEvent whether anyone is told. A remote row
        // with an empty HASH that now gets abc, with size and time unchanged, is written without
        // an event, because the hash was merely unknown before. A remote size difference alone is
        // also stored silently. A row marked deleted that is reported again always gives both.
        const bool bUpdate = bRowDeleted || (bFile && (bSizeDiff || bTimeDiff || bHashDiff));
        const bool bEvent = bRowDeleted || (bFile && ((bLocal && bSizeDiff) || bTimeDiff ||
                                                      (bHashDiff && !rowHash.empty())));
        // Writes by ID, so it reaches the item's rows under other parents too. The loop goes on
        // comparing with the values read at the start, so a second row with the same difference
        // still pushes its own event.
        auto refresh = [&]() {
            if (otherKindFids.empty())
                SendQuery("UPDATE %q SET NAME = '%q', SIZE = %lld, MTIME = %lld, ISFOLDER = %d, "
                          "CHANGED = 1, DELETED = 0, HASH= '%q'  WHERE ID = '%q';",
                          table.c_str(), fileInfo.GetName().c_str(), (long long)fileInfo.GetSize(),
                          (long long)fileInfo.GetModifiedTime(), iIsFolder,
                          fileInfo.GetHashValue().c_str(), itemId.c_str());
            else  // the rows of the old kind stay as DeleteByFID left them
                SendQuery("UPDATE %q SET NAME = '%q', SIZE = %lld, MTIME = %lld, ISFOLDER = %d, "
                          "CHANGED = 1, DELETED = 0, HASH= '%q'  WHERE ID = '%q' AND FID NOT IN (%s);",
                          table.c_str(), fileInfo.GetName().c_str(), (long long)fileInfo.GetSize(),
                          (long long)fileInfo.GetModifiedTime(), iIsFolder,
                          fileInfo.GetHashValue().c_str(), itemId.c_str(), otherKindFids.c_str());
        };
        if (bUpdate) {
            Log_Print("File changed\n");
            refresh();
            if (bEvent) push(SyncState::Changed, fid);
        } else if (!bFile && bTimeDiff) {
            refresh();
            push(SyncState::Changed, fid);
        } else {
            Log_Print("File No changed\n");
        }
    }
    guard.Commit();
}

// ---- Deletion and unpairing ------------------------------------------------

void FileDB::DeleteByFID(std::string str_fid, FileTableType tableType, EventQueue *pEventQueue) {
    // The set starts empty for each top-level call and is shared by the whole recursion below it.
    RowSet walking;
    DeleteRowTree(str_fid, tableType, pEventQueue, walking);
}

// walking: the folders whose children are being deleted right now; meeting
// one of them again means the PARENT links form a loop.
void FileDB::DeleteRowTree(const std::string &str_fid, FileTableType tableType,
                           EventQueue *pEventQueue, RowSet &walking) {
    SqliteBeginGuard guard = GetBeginGuard();
    std::string table = GetFileTableName(tableType);
    TableRow fileInfo;
    if (!FindFileInfoByFID(str_fid, tableType, fileInfo)) {  // already gone
        guard.Commit();
        return;
    }

    if (IsFolderRow(fileInfo)) {
        // The table is part of the key because the walk can cross to the other side, where the
        // same FID number belongs to a different row.
        auto key = std::make_pair(tableType, str_fid);
        if (!walking.insert(key).second)
            ThrowRuntime("Parent loop at " + table + " FID " + str_fid);
        // Children go before their folder, since they are found through its row. The list was read
        // in advance, so a child may have been removed by an earlier step; the check at the top of
        // the call then just skips it.
        for (const TableRow &child : ChildRows(table, str_fid, false))
            DeleteRowTree(RowValue(child, "FID"), tableType, pEventQueue, walking);
        // Must happen before the pair handling: that part can call this method again for the same
        // row, which would otherwise be reported as a loop.
        walking.erase(key);
    }

    // Three cases follow. A row without a pair is removed. A live paired row is only marked, so
    // the pair can still lead to its counterpart. A row marked earlier is removed once its
    // counterparts are marked or gone too. The Deleted event goes out only if the row was live, so
    // repeated calls don't repeat it.
    bool bLive = RowValue(fileInfo, "DELETED") == "0";
    TableResult mInfo = GetMapInfoByFID(str_fid, tableType);
    if (mInfo.empty()) {
        SendQuery("DELETE FROM '%q' WHERE FID = %q;", table.c_str(), str_fid.c_str());
        Log_Print("Deleted the not maped fid %s.\n", str_fid.c_str());
        if (bLive && pEventQueue)
            pEventQueue->push_back(SyncEvent(tableType, SyncState::Deleted, str_fid));
    } else if (bLive) {
        SendQuery("UPDATE '%q' SET CHANGED = 1, DELETED = 1 WHERE FID = %q;", table.c_str(),
                  str_fid.c_str());
        if (pEventQueue) pEventQueue->push_back(SyncEvent(tableType, SyncState::Deleted, str_fid));
    } else {
        FileTableType other = GetNextType(tableType);
        const char *otherColumn = NextMapColumn(tableType);
        // Stays true if each pair leads to a missing or marked row. For paired files local 5 and
        // remote 9, the first delete of 5 marks it, a delete of 9 marks that, and another delete
        // of either one drops the pair and both rows, without further events.
        bool bDeleted = true;
        for (const TableRow &map : mInfo) {
            TableRow counterpart;
            if (FindFileInfoByFID(RowValue(map, otherColumn), other, counterpart) &&
                RowValue(counterpart, "DELETED") == "0")
                bDeleted = false;
        }
        if (bDeleted) {
            // The pairs have to go first. The calls below then find rows without a pair and remove
            // them; with the pairs still there, two marked files would keep calling each other.
            for (const TableRow &map : mInfo) DeleteMID(RowValue(map, "MID"));
            for (const TableRow &map : mInfo)
                DeleteRowTree(RowValue(map, otherColumn), other, pEventQueue, walking);
            DeleteRowTree(str_fid, tableType, pEventQueue, walking);
        }
    }
    guard.Commit();
}

void FileDB::DeleteByFileID(std::string str_id, FileTableType tableType, EventQueue *pEventQueue) {
    std::string table = GetFileTableName(tableType);
    // The outer guard puts all rows of the id into one transaction. Each is handled as in
    // DeleteByFID, so paired ones may just be marked.
    SqliteBeginGuard guard = GetBeginGuard();
    for (const TableRow &row :
         SendQuery("SELECT * FROM %q WHERE ID='%q';", table.c_str(), str_id.c_str()))
        DeleteByFID(RowValue(row, "FID"), tableType, pEventQueue);
    guard.Commit();
}

void FileDB::DeleteMIDTree(std::string str_mid) {
    // Dissolves a pair and those below it but keeps the file rows, flagged as changed so they are
    // compared again. It opens no transaction, so the statements commit one by one unless the
    // caller holds a guard.
    std::set<std::string> walking;
    DeleteMIDTreeWalk(str_mid, walking);
}

// walking: the pairs being dissolved right now; meeting one again means the
// PARENT links form a loop.
void FileDB::DeleteMIDTreeWalk(const std::string &str_mid, std::set<std::string> &walking) {
    CheckKey(str_mid);
    if (!walking.insert(str_mid).second) ThrowRuntime("Parent loop at MID " + str_mid);
    std::map<FileTableType, TableRow> pair = ListByMID(str_mid);
    // Both sides are walked, because a child may exist on one side only or be paired with a row in
    // another folder.
    for (FileTableType side : {FileTableType::Local, FileTableType::Remote}) {
        auto found = pair.find(side);
        if (found == pair.end()) continue;
        std::string table = GetFileTableName(side);
        const std::string &fid = RowValue(found->second, "FID");
        SendQuery("UPDATE %q SET CHANGED = 1 WHERE FID = '%q';", table.c_str(), fid.c_str());
        for (const TableRow &child : ListByParentsFID(fid, side)) {
            const std::string &childFid = RowValue(child, "FID");
            // Every child is looked at again, paired files too: a file that
            // is still the same pairs again instead of being copied twice.
            SendQuery("UPDATE %q SET CHANGED = 1 WHERE FID = '%q';", table.c_str(), childFid.c_str());
            // Read afresh for each child. If local 5 and remote 9 are a pair, walking the local
            // side removes it, and 9 finds none when the remote side is walked: it is flagged but
            // not followed a second time.
            TableResult maps = GetMapInfoByFID(childFid, side);
            if (maps.empty()) continue;
            // The child list carries only FID and NAME, so ISFOLDER has to be read from the full
            // row.
            bool bFolder = IsFolderRow(GetFileInfoByFID(childFid, side));
            for (const TableRow &map : maps) {
                if (bFolder)
                    DeleteMIDTreeWalk(RowValue(map, "MID"), walking);
                else
                    DeleteMID(RowValue(map, "MID"));
            }
        }
    }
    // Goes last, so if something below throws, this pair still exists and the walk can be started
    // from it again.
    DeleteMID(str_mid);
    // Only pairs on the current path may count as a loop; one that is finished has to leave the
    // set.
    walking.erase(str_mid);
}
