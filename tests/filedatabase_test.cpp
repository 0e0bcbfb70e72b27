/*
 * Drives FileDB on real SQLite files that hold one table of local items, one of remote items and a
 * map table that pairs their rows by number. The tests report made-up items through UpdateFileInfo
 * or delete rows, then compare rows, pairs and queued events, written as short strings. Expected
 * numbers follow insertion order: each side's root is row 1, so the first item added to a side
 * gets row 2. What has been committed is checked through a second connection, because FileDB's own
 * connection also sees its open transaction.
 */
#include "filedatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "filesystem.h"
#include "temp_dir.h"

namespace {

const FileTableType L = FileTableType::Local;
const FileTableType R = FileTableType::Remote;

// An item as a side would report it.
class Item : public FileInfo {
public:
    std::string GetID() override { return id; }
    std::string GetName() override { return name; }
    int64_t GetSize() override { return size; }
    int64_t GetCreatedTime() override { return mtime; }
    int64_t GetModifiedTime() override { return mtime; }
    std::list<std::string> GetParents() override { return parents; }
    bool IsDeleted() override { return deleted; }
    FileType GetFileType() override { return type; }
    // Counts the calls, so a test can prove that a hash was not asked for.
    std::string GetHashValue() override {
        hashReads++;
        return hash;
    }

    std::string id, name, hash;
    int64_t size = 0, mtime = 0;
    std::list<std::string> parents;
    bool deleted = false;
    FileType type = File;
    int hashReads = 0;
};

// For "/f" the slash is at 0 and cutting there would give an empty string, so the root is returned
// as "/". "/a/f" gives "/a".
std::string LocalParent(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Local items: the id is the path, the parent its folder.
Item LF(const std::string &path, int64_t size = 10, int64_t mtime = 100, std::string hash = "") {
    Item i;
    i.id = path;
    i.name = path.substr(path.rfind('/') + 1);
    i.parents = {LocalParent(path)};
    i.size = size;
    i.mtime = mtime;
    i.hash = hash;
    return i;
}
Item LD(const std::string &path, int64_t mtime = 5) {
    Item i = LF(path, 4096, mtime);
    i.type = FileInfo::Folder;
    return i;
}
// Works on a copy, so a builder call can be wrapped directly, as in Gone(LF("/f")).
Item Gone(Item i) {
    i.deleted = true;
    return i;
}
// Remote items: opaque ids.
Item RF(const std::string &id, const std::string &name, const std::string &parent,
        int64_t size = 10, int64_t mtime = 100, std::string hash = "") {
    Item i;
    i.id = id;
    i.name = name;
    i.parents = {parent};
    i.size = size;
    i.mtime = mtime;
    i.hash = hash;
    return i;
}
Item RD(const std::string &id, const std::string &name, const std::string &parent) {
    Item i = RF(id, name, parent, 0, 5);
    i.type = FileInfo::Folder;
    return i;
}

// Empties the queue as it reads it, so each call shows just the events since the one before. An
// event reads like "Local New 3": side, state, row number.
std::vector<std::string> Events(EventQueue &q) {
    std::vector<std::string> out;
    while (!q.empty()) {
        SyncEvent e = q.pop_front();
        out.push_back(std::string(NameOf(e.tableType)) + " " + NameOf(e.syncState) + " " + e.str_fid);
    }
    return out;
}

class FileDBTest : public ::testing::Test {
protected:
    void SetUp() override { Open(); }

    void Open() {
        // Closes the old connection before the new one opens the file. Assigning alone would build
        // the new FileDB while the old one was still open.
        db.reset();
        db = std::make_unique<FileDB>(path);
        db->SetRoot("/", L);
        db->SetRoot("ROOT", R);
        // Runs after both roots exist, and gives the pair 1:1-1 that the tests find in every fresh
        // database. Opening an existing file again adds no second pair.
        db->SetRootMap();
    }

    // Every row but the root: "FID ID <PARENT> NAME cCHANGED dDELETED".
    std::vector<std::string> Dump(FileTableType side) {
        std::vector<std::string> out;
        // The root row is left out because it is the same in each test. Expected lists are written
        // in FID order.
        for (const TableRow &r : db->SendQuery("SELECT * FROM %q WHERE FID > 1;",
                                               FileDB::GetFileTableName(side).c_str()))
            out.push_back(r.at("FID") + " " + r.at("ID") + " <" + r.at("PARENT") + "> " +
                          r.at("NAME") + " c" + r.at("CHANGED") + " d" + r.at("DELETED"));
        return out;
    }
    // Written as "MID:LFID-RFID", so "5:5-7" is pair 5 between local row 5 and remote row 7.
    std::vector<std::string> Maps() {
        std::vector<std::string> out;
        for (const TableRow &r : db->SendQuery("SELECT * FROM MapTable;"))
            out.push_back(r.at("MID") + ":" + r.at("LFID") + "-" + r.at("RFID"));
        return out;
    }
    // Takes the item by value because UpdateFileInfo needs an object it can refer to, while
    // callers pass temporaries. The null queue means that no events are recorded.
    void Add(FileTableType side, Item item) { db->UpdateFileInfo(item, side, nullptr); }
    // Puts both sides in the state of a finished sync. New rows start with CHANGED set, so without
    // this a flag seen later could come from the setup and not from the step under test.
    void AllInStep() {
        db->SendQuery("UPDATE LocalFiles SET CHANGED = 0;");
        db->SendQuery("UPDATE RemoteFiles SET CHANGED = 0;");
    }

    // The order of the members matters: path is built from dir, and db comes last so that the
    // database is closed before the folder goes.
    TempDir dir;
    std::string path = dir / "db.sqlite";
    std::unique_ptr<FileDB> db;
};

// A second connection, to see what has been committed.
class Peer {
public:
    explicit Peer(const std::string &path) { sqlite3_open(path.c_str(), &h); }
    ~Peer() { sqlite3_close(h); }
    long long Count(const std::string &sql) {
        sqlite3_stmt *st = nullptr;
        // Stays -1 when the statement can't be prepared or gives no row, which keeps a failure
        // apart from a count of 0.
        long long n = -1;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        // Ends the read at once; an unfinished statement could hold a lock that blocks FileDB's
        // next commit.
        sqlite3_finalize(st);
        return n;
    }
    int Exec(const std::string &sql) { return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr); }
    sqlite3 *h = nullptr;
};

}  // namespace

// ---- Schema, roots, statements --------------------------------------------

TEST_F(FileDBTest, NewFileHasTablesIndexesRootsAndRootPair) {
    Peer peer(path);
    EXPECT_EQ(peer.Count("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                         "('LocalFiles','RemoteFiles','MapTable');"),
              3);
    EXPECT_EQ(peer.Count("SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN "
                         "('LocalFiles_ID','LocalFiles_PARENT','RemoteFiles_ID',"
                         "'RemoteFiles_PARENT','MapTable_LFID','MapTable_RFID');"),
              6);
    TableRow root = db->GetFileInfoByFID("1", L);
    EXPECT_EQ(root.at("ID"), "/");
    EXPECT_EQ(root.at("NAME"), "root");
    EXPECT_EQ(root.at("PARENT"), "");  // NULL reads as empty text
    EXPECT_EQ(root.at("ISFOLDER"), "1");
    EXPECT_EQ(root.at("CHANGED"), "0");
    EXPECT_EQ(db->GetFileInfoByFID("1", R).at("ID"), "ROOT");
    EXPECT_EQ(Maps(), std::vector<std::string>{"1:1-1"});

    // Counts every schema object, including those SQLite makes itself, so anything that a second
    // opening creates again would show.
    long long objects = peer.Count("SELECT count(*) FROM sqlite_master;");
    Open();
    EXPECT_EQ(peer.Count("SELECT count(*) FROM sqlite_master;"), objects);
    EXPECT_EQ(Maps(), std::vector<std::string>{"1:1-1"});
}

TEST(FileDBSchema, OlderLayoutGainsColumnsAndKeepsRows) {
    TempDir dir;
    std::string path = dir / "db.sqlite";
    {
        Peer old(path);
        // LocalFiles without DELETED and HASH, RemoteFiles without HASH, no PARENT index.
        ASSERT_EQ(old.Exec("CREATE TABLE LocalFiles(FID INTEGER PRIMARY KEY AUTOINCREMENT, ID TEXT "
                           "NOT NULL, NAME TEXT NOT NULL, PARENT TEXT, SIZE INT DEFAULT 0 NOT NULL, "
                           "MTIME INT DEFAULT 0 NOT NULL, ISFOLDER BOOLEAN NOT NULL, CHANGED "
                           "BOOLEAN DEFAULT 1 NOT NULL);"
                           "CREATE TABLE RemoteFiles(FID INTEGER PRIMARY KEY AUTOINCREMENT, ID TEXT "
                           "NOT NULL, NAME TEXT NOT NULL, PARENT TEXT, SIZE INT DEFAULT 0 NOT NULL, "
                           "MTIME INT DEFAULT 0 NOT NULL, ISFOLDER BOOLEAN NOT NULL, CHANGED "
                           "BOOLEAN DEFAULT 1 NOT NULL, DELETED BOOLEAN DEFAULT 0 NOT NULL);"
                           "CREATE INDEX LocalFiles_ID ON LocalFiles ('ID');"
                           "INSERT INTO LocalFiles VALUES (1, '/', 'root', NULL, 0, 0, 1, 0);"
                           "INSERT INTO LocalFiles VALUES (2, '/a b', 'a b', '/', 7, 99, 0, 1);"
                           "INSERT INTO RemoteFiles VALUES (1, 'R', 'root', NULL, 0, 0, 1, 0, 0);"),
                  SQLITE_OK);
    }
    // Opening adds the missing columns. The old local row then reads DELETED as 0 and HASH as
    // empty text, and its other values are kept.
    FileDB db(path);
    db.SetRoot("/", L);
    db.SetRoot("R", R);
    TableRow row = db.GetFileInfoByFID("2", L);
    EXPECT_EQ(row.at("ID"), "/a b");
    EXPECT_EQ(row.at("SIZE"), "7");
    EXPECT_EQ(row.at("MTIME"), "99");
    EXPECT_EQ(row.at("CHANGED"), "1");
    EXPECT_EQ(row.at("DELETED"), "0");
    EXPECT_EQ(row.at("HASH"), "");
    EXPECT_EQ(db.GetFileInfoByFID("1", R).at("HASH"), "");
    Peer peer(path);
    // The old file had one named index, LocalFiles_ID. The other five, with those of MapTable, are
    // made on opening.
    EXPECT_EQ(peer.Count("SELECT count(*) FROM sqlite_master WHERE type='index';"), 6);
    // Numbers go on from the old rows.
    Item f = LF("/new");
    // Rows 1 and 2 survived the change of layout, so the new item has to get number 3.
    db.UpdateFileInfo(f, L, nullptr);
    EXPECT_EQ(db.GetFileInfoByIDParents("/new", "/", L).at("FID"), "3");
}

TEST_F(FileDBTest, AnotherDrivesDatabaseIsRefused) {
    db->SetRoot("ROOT", R);  // same drive: nothing happens
    try {
        // Ids stored for one drive mean nothing on another, so a different root is refused and the
        // stored one stays as it was.
        db->SetRoot("OTHER-DRIVE", R);
        FAIL() << "no throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "root_id is changed.");
    }
    EXPECT_EQ(db->GetFileInfoByFID("1", R).at("ID"), "ROOT");
}

TEST(FileDBOpen, UnopenableFileThrows) {
    TempDir dir;
    // SQLite creates a missing file but not a missing folder, so this path can't be opened.
    EXPECT_THROW(FileDB(dir / "missing/db.sqlite"), std::runtime_error);
}

TEST_F(FileDBTest, FailedStatementThrowsAndReleasesTheLock) {
    try {
        // MID 1 is already taken by the root pair, which makes this insert break the primary key.
        db->SendQuery("INSERT INTO MapTable (MID, LFID, RFID) VALUES (1, 1, 1);");
        FAIL() << "no throw";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos);
    }
    size_t rows = 0;
    // The query must come from another thread. The lock can be taken again by the thread that
    // holds it, so a lock left behind would go unnoticed here, while the other thread would hang.
    std::thread other([&] { rows = db->SendQuery("SELECT * FROM MapTable;").size(); });
    other.join();
    EXPECT_EQ(rows, 1u);
    EXPECT_TRUE(db->SendQuery("SELECT * FROM LocalFiles WHERE ID = 'none';").empty());
}

TEST_F(FileDBTest, KeysMustBeDecimal) {
    // Digits alone are accepted. A sign, a hex prefix, a leading space or an empty key is refused
    // just like text that carries SQL of its own, and the root pair is checked afterwards to be
    // still there.
    for (const char *bad : {"", "1 OR 1=1", "1; DROP TABLE MapTable", "-1", "0x10", " 1"}) {
        EXPECT_THROW(db->GetMapInfoByFID(bad, L), std::runtime_error) << bad;
        EXPECT_THROW(db->DeleteMID(bad), std::runtime_error) << bad;
        EXPECT_THROW(db->DeleteMIDTree(bad), std::runtime_error) << bad;
        EXPECT_THROW(db->ListByMID(bad), std::runtime_error) << bad;
    }
    EXPECT_EQ(Maps(), std::vector<std::string>{"1:1-1"});
}

// ---- Transactions -----------------------------------------------------------

TEST_F(FileDBTest, NestedGuardsShareOneTransaction) {
    Peer peer(path);
    {
        // Ends without Commit(), so its destructor has to commit. The peer sees 1 row, the root,
        // until then, and afterwards 3: the root, /one and /two.
        FileDB::SqliteBeginGuard outer = db->GetBeginGuard();
        {
            FileDB::SqliteBeginGuard inner = db->GetBeginGuard();
            Add(L, LF("/one"));
            inner.Commit();  // an inner guard does not commit
        }
        EXPECT_EQ(peer.Count("SELECT count(*) FROM LocalFiles;"), 1);
        Add(L, LF("/two"));  // takes and ends a guard of its own inside
        EXPECT_EQ(peer.Count("SELECT count(*) FROM LocalFiles;"), 1);
    }
    EXPECT_EQ(peer.Count("SELECT count(*) FROM LocalFiles;"), 3);
}

TEST_F(FileDBTest, AnotherThreadWaitsForTheOuterGuard) {
    std::atomic<bool> done{false};
    // Declared outside the guard's scope so that the join comes after the guard has ended. Joining
    // inside would deadlock, since the thread waits for that very guard.
    std::thread other;
    {
        FileDB::SqliteBeginGuard guard = db->GetBeginGuard();
        other = std::thread([&] {
            db->SendQuery("INSERT INTO MapTable (LFID, RFID) VALUES (5, 5);");
            done = true;
        });
        // Gives the other thread time to reach the lock. Without a working lock its insert would
        // very likely be done by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(done);
        // The thread that owns the guard can still run queries, and it sees the root pair alone
        // because the other insert has not happened.
        EXPECT_EQ(db->SendQuery("SELECT * FROM MapTable;").size(), 1u);
    }
    other.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(db->SendQuery("SELECT * FROM MapTable;").size(), 2u);
}

TEST_F(FileDBTest, ThreadsClassifyAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this, t] {
            for (int batch = 0; batch < 5; batch++) {
                FileDB::SqliteBeginGuard guard = db->GetBeginGuard();
                for (int i = 0; i < 40; i++) {
                    // Numbers run from 0 to 199 within a thread, and t separates the threads, so
                    // no two items share a path. 4 threads with 5 batches of 40 make 800 rows, and
                    // the root makes 801.
                    Item f = LF("/t" + std::to_string(t) + "_" + std::to_string(batch * 40 + i));
                    db->UpdateFileInfo(f, L, nullptr);
                }
                guard.Commit();
            }
        });
    for (std::thread &t : threads) t.join();
    Peer peer(path);
    EXPECT_EQ(peer.Count("SELECT count(*) FROM LocalFiles;"), 801);
}

TEST_F(FileDBTest, ExceptionInsideAGuardStillCommits) {
    try {
        // The guard is destroyed while the exception unwinds the stack and commits there, so what
        // was recorded before the failure is kept.
        FileDB::SqliteBeginGuard guard = db->GetBeginGuard();
        Add(L, LF("/kept"));
        throw std::runtime_error("later step failed");
    } catch (const std::runtime_error &) {
    }
    Peer peer(path);
    EXPECT_EQ(peer.Count("SELECT count(*) FROM LocalFiles WHERE ID = '/kept';"), 1);
}

TEST_F(FileDBTest, FailedCommitIsRolledBackAndReported) {
    db->SendQuery("PRAGMA foreign_keys = ON;"
                  "CREATE TABLE Owner(ID INTEGER PRIMARY KEY);"
                  "CREATE TABLE Owned(OID INTEGER REFERENCES Owner(ID) DEFERRABLE INITIALLY DEFERRED);");
    {
        FileDB::SqliteBeginGuard guard = db->GetBeginGuard();
        Add(L, LF("/lost"));
        db->SendQuery("INSERT INTO Owned VALUES (42);");
        try {
            // Owner is empty, so 42 refers to nothing and the commit is refused. The guard is
            // still destroyed after this, when its transaction has already been rolled back.
            guard.Commit();
            FAIL() << "commit did not fail";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
        }
    }
    // The good row goes with the bad one: a failed commit undoes the whole transaction.
    EXPECT_TRUE(db->SendQuery("SELECT * FROM LocalFiles WHERE ID = '/lost';").empty());

    // A guard that ends without Commit() logs the failure and rolls back too.
    {
        // A destructor can't report an error by throwing without risking the end of the process,
        // so here just the missing row shows that the commit failed.
        FileDB::SqliteBeginGuard guard = db->GetBeginGuard();
        db->SendQuery("INSERT INTO Owned VALUES (43);");
    }
    EXPECT_TRUE(db->SendQuery("SELECT * FROM Owned;").empty());

    // The next transaction begins and commits normally.
    {
        FileDB::SqliteBeginGuard guard = db->GetBeginGuard();
        Add(L, LF("/saved"));
        guard.Commit();
    }
    Peer peer(path);
    EXPECT_EQ(peer.Count("SELECT count(*) FROM LocalFiles WHERE ID = '/saved';"), 1);
}

TEST_F(FileDBTest, OperationReportsAFailedCommitOfItsOwnTransaction) {
    db->SendQuery("PRAGMA foreign_keys = ON;"
                  "CREATE TABLE Owner(ID INTEGER PRIMARY KEY);"
                  "CREATE TABLE Owned(OID INTEGER REFERENCES Owner(ID) DEFERRABLE INITIALLY DEFERRED);"
                  "CREATE TRIGGER Bad AFTER INSERT ON LocalFiles BEGIN INSERT INTO Owned VALUES (7); END;");
    // No guard is held, so UpdateFileInfo runs in a transaction of its own. The trigger adds a row
    // with no owner, the commit fails, and the caller must get that as an exception instead of a
    // success with no row stored.
    Item f = LF("/x");
    EXPECT_THROW(db->UpdateFileInfo(f, L, nullptr), std::runtime_error);
    EXPECT_TRUE(db->SendQuery("SELECT * FROM LocalFiles WHERE ID = '/x';").empty());
}

// ---- Rows, pairs, paths -----------------------------------------------------

TEST_F(FileDBTest, RowLookups) {
    Add(L, LD("/a"));
    Add(L, LF("/a/f"));
    Add(L, LD("/a/g"));
    AllInStep();
    // Only the file is marked, and the folder /a/g has CHANGED 0. ListChangedByParentsFID returns
    // it all the same, so that a walk can reach changes deeper down.
    db->SendQuery("UPDATE LocalFiles SET CHANGED = 1 WHERE ID = '/a/f';");
    EXPECT_EQ(db->GetFileInfoByIDParents("/a/f", "/a", L).at("FID"), "3");
    // In SQL a NULL parent does not equal empty text, even though it is read back as such, so the
    // root can't be found this way.
    EXPECT_THROW(db->GetFileInfoByIDParents("/", "", L), std::runtime_error);  // root: NULL parent
    EXPECT_EQ(db->GetInfoByParentID("/a", L).size(), 2u);
    EXPECT_EQ(db->ListByParentsFID("2", L).size(), 2u);
    TableResult changed = db->ListChangedByParentsFID("2", L);
    ASSERT_EQ(changed.size(), 2u);  // the changed file and the folder
    try {
        db->GetFileInfoByFID("99", L);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "FileInfo isn't in table.");
    }
    // Nothing in the table forbids a second row with the same id and parent, so the lookup has to
    // notice two hits and refuse to choose.
    db->SendQuery("INSERT INTO LocalFiles (ID, NAME, PARENT, ISFOLDER) VALUES ('/a/f', 'f', '/a', 0);");
    try {
        db->GetFileInfoByIDParents("/a/f", "/a", L);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Dup FileInfo.");
    }
}

TEST_F(FileDBTest, AddMapKeepsOnePairPerRows) {
    std::string l = "5", r = "6", x = "7", y = "8";
    db->SendQuery("INSERT INTO MapTable (MID, LFID, RFID) VALUES (5, 5, 7), (6, 5, 6), (7, 5, 8), (9, 5, 6);");
    // The pair 5-6 is stored as 6 and again as 9. The lower number is returned, and the later
    // pairs of local row 5, numbers 7 and 9, are removed, while the earlier pair 5 stays.
    EXPECT_EQ(db->AddMap(l, r), "6");
    EXPECT_EQ(Maps(), (std::vector<std::string>{"1:1-1", "5:5-7", "6:5-6"}));
    // This form takes the side first, then that side's row and then the other side's, so remote 6
    // with local 5 is the same pair 6.
    EXPECT_EQ(db->AddMap(R, "6", "5"), "6");

    std::string l2 = "20", r2 = "21";
    // The highest number left is 6, yet the new pair gets 10: numbers of deleted pairs are not
    // used again. Asking for the pair once more returns 10 and adds nothing.
    std::string mid = db->AddMap(l2, r2);
    EXPECT_EQ(mid, "10");
    EXPECT_EQ(db->AddMap(l2, r2), "10");
    std::string l3 = "20", r3 = "22";  // l2 paired with another row as well
    EXPECT_EQ(db->AddMap(l3, r3), "11");
    EXPECT_EQ(db->GetMapInfoByFID("20", L).size(), 2u);
    EXPECT_THROW(db->AddMap(l3 = "1'", r3), std::runtime_error);
}

TEST_F(FileDBTest, PairLookupsAndClearMid) {
    Add(L, LD("/a"));     // 2
    Add(L, LF("/a/f"));   // 3
    Add(R, RD("A", "a", "ROOT"));  // 2
    Add(R, RF("F", "f", "A"));     // 3
    Add(R, RF("G", "f", "A"));     // 4
    std::string l = "2", r = "2";
    EXPECT_EQ(db->AddMap(l, r), "2");
    l = "3";
    r = "3";
    EXPECT_EQ(db->AddMap(l, r), "3");
    // Local row 3 now has two counterparts, remote rows 3 and 4, for the lookups below.
    r = "4";
    EXPECT_EQ(db->AddMap(l, r), "4");

    std::map<FileTableType, TableRow> pair = db->ListByMID("3");
    EXPECT_EQ(pair[L].at("ID"), "/a/f");
    EXPECT_EQ(pair[R].at("ID"), "F");
    // An unknown pair gives an empty map and no exception, unlike a lookup of a single row that
    // isn't there.
    EXPECT_TRUE(db->ListByMID("77").empty());
    EXPECT_TRUE(db->IsMapedbyID("/a/f", "G"));
    EXPECT_FALSE(db->IsMapedbyID("/a", "G"));
    // Returns the rows of the other side, each with the number of its pair, so a row with two
    // pairs gives two results.
    TableResult twice = db->GetMapedFileInfobyFID("3", L);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].at("MID"), "3");
    EXPECT_EQ(twice[1].at("ID"), "G");
    EXPECT_TRUE(db->GetMapedFileInfobyFID("1", R).size() == 1);
    EXPECT_EQ(db->GetMapedFileInfobyID("/a/f", L).size(), 2u);
    // Goes from the row to its parent and then across: /a/f lies in /a, which is paired with A.
    EXPECT_EQ(db->GetParentMapedFileInfoByFID("3", L).at(0).at("ID"), "A");
    EXPECT_EQ(db->GetParentMidByFID("4", R), std::vector<std::string>{"2"});

    // MID 5: both rows gone; MID 6: one row left.
    db->SendQuery("INSERT INTO MapTable (LFID, RFID) VALUES (90, 91), (3, 91);");
    // Pair 6 stays because local row 3 still exists. A half-empty pair may stand for a deletion
    // that has yet to be passed on.
    db->ClearMid();
    EXPECT_EQ(Maps(), (std::vector<std::string>{"1:1-1", "2:2-2", "3:3-3", "4:3-4", "6:3-91"}));
}

TEST(FileDBRows, IsFileMatchTable) {
    auto row = [](const char *folder, const char *hash, const char *mtime, const char *size) {
        return TableRow{{"ISFOLDER", folder}, {"HASH", hash}, {"MTIME", mtime}, {"SIZE", size}};
    };
    // Two folders match whatever their times and sizes. For files, two hashes decide alone, so
    // equal hashes match with times 1 and 2, and different ones fail with equal times. When either
    // hash is empty the times decide, so 9 and 9 match even with sizes 1 and 2. Rows of another
    // kind or with no columns do not match.
    struct Case {
        TableRow l, r;
        bool match;
    } cases[] = {
        {row("1", "", "1", "0"), row("1", "", "2", "5"), true},
        {row("1", "", "1", "0"), row("0", "", "1", "0"), false},
        {row("0", "H", "1", "1"), row("0", "H", "2", "1"), true},
        {row("0", "H", "1", "1"), row("0", "K", "1", "1"), false},
        {row("0", "", "9", "1"), row("0", "K", "9", "2"), true},
        {row("0", "H", "9", "1"), row("0", "", "8", "1"), false},
        {row("2", "", "9", "1"), row("2", "", "9", "1"), false},
        {TableRow{}, TableRow{}, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(IsFileMatch(cases[i].l, cases[i].r), cases[i].match) << "case " << i;
}

TEST_F(FileDBTest, UpdateChangedState) {
    Add(L, LF("/f", 10, 100, "H"));
    Add(R, RF("F", "f", "ROOT", 10, 200, "H"));
    Add(R, RF("G", "g", "ROOT", 10, 200, "K"));
    std::string l = "2", r = "2";
    // Both hashes are H, so this pair matches although the times are 100 and 200. The pair with G
    // has H against K and does not.
    std::string same = db->AddMap(l, r);
    r = "3";
    std::string differ = db->AddMap(l, r);
    db->SendQuery("UPDATE LocalFiles SET CHANGED = 1;");
    // When the rows differ the flag has to stay, or a change not yet passed on would be forgotten.
    // When they match, both sides are cleared.
    EXPECT_FALSE(db->UpdateChangedState(differ));
    EXPECT_EQ(db->GetFileInfoByFID("2", L).at("CHANGED"), "1");
    EXPECT_TRUE(db->UpdateChangedState(same));
    EXPECT_EQ(db->GetFileInfoByFID("2", L).at("CHANGED"), "0");
    EXPECT_EQ(db->GetFileInfoByFID("2", R).at("CHANGED"), "0");
    // With one row missing there is nothing to compare, so the answer is false and not an
    // exception.
    db->SendQuery("DELETE FROM RemoteFiles WHERE FID = 2;");
    EXPECT_FALSE(db->UpdateChangedState(same));
}

// ---- Change classification --------------------------------------------------

// Each case: items recorded first (then marked in step), an optional
// preparation, then one classification; the rows of the side and the events
// it queued are compared. Every case runs once with a queue and once
// without, which must leave the same rows.
TEST_F(FileDBTest, ClassificationTable) {
    struct Case {
        const char *name;
        FileTableType side;
        std::vector<Item> setup;
        // Runs after the flags are cleared, so rows it marks or adds are seen by the
        // classification just as it leaves them.
        std::function<void(FileDB &)> prepare;
        // The id the item had before. It differs from the item's own id for local moves and
        // renames, because a local id is the path and changes with it. A remote id stays the same.
        std::string str_id;  // empty: the item's own id
        Item item;
        // The whole side in Dump's form, so a row touched by mistake fails the case too. A gap in
        // the numbers means a row was dropped: a changed kind takes a new number, as in 2 to 3,
        // while a move keeps its own.
        std::vector<std::string> rows;
        // A marked row doesn't imply an event. A remote size change, or a hash where none was
        // stored, sets c1 and queues nothing, while a new time or a different stored hash gives
        // Changed. A local size or time change is reported, but a local hash that differs alone
        // leaves the row at c0.
        std::vector<std::string> events;
    };
    auto none = [](FileDB &) {};
    // When a local folder moves, the ids and parents of its descendants are rewritten but their
    // flags stay 0, since one event for the folder covers them. In "local folder moved",
    // /a_b/x/a_b becomes /n/a_b/x/a_b: the leading part is replaced and the same text further on
    // is kept.
    std::vector<Case> cases = {
        {"new file", L, {LD("/a")}, none, "", LF("/a/f"),
         {"2 /a </> a c0 d0", "3 /a/f </a> f c1 d0"}, {"Local New 3"}},
        {"new folder", L, {}, none, "", LD("/d"), {"2 /d </> d c1 d0"}, {"Local New 2"}},
        {"unchanged file", L, {LF("/f")}, none, "", LF("/f"), {"2 /f </> f c0 d0"}, {}},
        {"unchanged folder", L, {LD("/d")}, none, "", LD("/d"), {"2 /d </> d c0 d0"}, {}},
        {"local size changed", L, {LF("/f", 10)}, none, "", LF("/f", 11),
         {"2 /f </> f c1 d0"}, {"Local Changed 2"}},
        {"local time only", L, {LF("/f", 10, 100)}, none, "", LF("/f", 10, 200),
         {"2 /f </> f c1 d0"}, {"Local Changed 2"}},
        {"local hash only", L, {LF("/f", 10, 100, "H1")}, none, "", LF("/f", 10, 100, "H2"),
         {"2 /f </> f c0 d0"}, {}},
        {"remote size only", R, {RF("x", "x", "ROOT", 10)}, none, "", RF("x", "x", "ROOT", 11),
         {"2 x <ROOT> x c1 d0"}, {}},
        {"remote hash, none stored", R, {RF("x", "x", "ROOT", 10, 100, "")}, none, "",
         RF("x", "x", "ROOT", 10, 100, "H"), {"2 x <ROOT> x c1 d0"}, {}},
        {"remote hash changed", R, {RF("x", "x", "ROOT", 10, 100, "H1")}, none, "",
         RF("x", "x", "ROOT", 10, 100, "H2"), {"2 x <ROOT> x c1 d0"}, {"Remote Changed 2"}},
        {"remote time only", R, {RF("x", "x", "ROOT", 10, 100)}, none, "",
         RF("x", "x", "ROOT", 10, 300), {"2 x <ROOT> x c1 d0"}, {"Remote Changed 2"}},
        {"folder time changed", L, {LD("/d", 5)}, none, "", LD("/d", 6), {"2 /d </> d c1 d0"},
         {"Local Changed 2"}},
        {"local file renamed", L, {LF("/f")}, none, "/f", LF("/g"), {"2 /g </> g c1 d0"},
         {"Local Moved 2"}},
        {"local folder renamed in place", L, {LD("/a"), LD("/a/d"), LF("/a/d/f")}, none, "/a/d",
         LD("/a/e"), {"2 /a </> a c0 d0", "3 /a/e </a> e c1 d0", "4 /a/e/f </a/e> f c0 d0"},
         {"Local Moved 3"}},
        // Only the exact old prefix moves: no wildcard, no case folding.
        {"local folder moved", L,
         {LD("/a_b"), LD("/a_b/x"), LF("/a_b/x/a_b"), LF("/aXb/c"), LF("/A_B/c"), LF("/a_bc"),
          LD("/n")},
         none, "/a_b", LD("/n/a_b"),
         {"2 /n/a_b </n> a_b c1 d0", "3 /n/a_b/x </n/a_b> x c0 d0",
          "4 /n/a_b/x/a_b </n/a_b/x> a_b c0 d0", "5 /aXb/c </aXb> c c0 d0",
          "6 /A_B/c </A_B> c c0 d0", "7 /a_bc </> a_bc c0 d0", "8 /n </> n c0 d0"},
         {"Local Moved 2"}},
        {"local folder moved and renamed", L, {LD("/a"), LD("/a/d"), LF("/a/d/f"), LD("/b")},
         none, "/a/d", LD("/b/e"),
         {"2 /a </> a c0 d0", "3 /b/e </b> e c1 d0", "4 /b/e/f </b/e> f c0 d0",
          "5 /b </> b c0 d0"},
         {"Local Moved 3"}},
        {"remote item moved", R, {RD("P", "p", "ROOT"), RD("Q", "q", "ROOT"), RF("x", "x", "P")},
         none, "", RF("x", "x", "Q"),
         {"2 P <ROOT> p c0 d0", "3 Q <ROOT> q c0 d0", "4 x <Q> x c1 d0"}, {"Remote Moved 4"}},
        {"kind changed in place", L, {LF("/k")}, none, "", LD("/k"), {"3 /k </> k c1 d0"},
         {"Local Deleted 2", "Local New 3"}},
        {"kind changed while moved", R, {RD("P", "p", "ROOT"), RD("Q", "q", "ROOT"), RF("x", "x", "P")},
         none, "", RD("x", "x", "Q"),
         {"2 P <ROOT> p c0 d0", "3 Q <ROOT> q c0 d0", "5 x <Q> x c1 d0"},
         {"Remote Deleted 4", "Remote New 5"}},
        {"deleted", L, {LF("/f")}, none, "", Gone(LF("/f")), {}, {"Local Deleted 2"}},
        {"deleted, no row", L, {}, none, "", Gone(LF("/f")), {}, {}},
        {"item of another kind", L, {}, none, "", [] { Item i = LF("/pipe"); i.type = FileInfo::Other; return i; }(),
         {}, {}},
        {"second row under one parent", R, {RF("x", "x", "P")},
         [](FileDB &d) {
             // Inserted directly, as row 3 beside row 2 with the same id and parent. Seeing the
             // item again must leave row 2 alone, without an event.
             d.SendQuery("INSERT INTO RemoteFiles (ID, NAME, PARENT, ISFOLDER, CHANGED) VALUES "
                         "('x', 'x', 'P', 0, 0);");
         },
         "", RF("x", "x", "P"), {"2 x <P> x c0 d0"}, {}},
        {"new id, old id without row", L, {}, none, "/old", LF("/new"), {"2 /new </> new c1 d0"},
         {"Local New 2"}},
        // A file moved onto an id that has its rows already (the new place
        // was listed first): the old rows are gone, never a second row there.
        {"local file moved onto a listed row", L, {LD("/a"), LF("/f"), LF("/a/g")},
         [](FileDB &d) { d.SendQuery("INSERT INTO MapTable (LFID, RFID) VALUES (3, 1);"); }, "/f",
         LF("/a/g", 10, 200), {"2 /a </> a c0 d0", "3 /f </> f c1 d1", "4 /a/g </a> g c1 d0"},
         {"Local Deleted 3", "Local Changed 4"}},
        {"local file renamed onto a listed row", L, {LF("/f"), LF("/g")}, none, "/f", LF("/g"),
         {"3 /g </> g c0 d0"}, {"Local Deleted 2"}},
        {"marked row listed again", L, {LF("/f")},
         [](FileDB &d) {
             // The pair is what makes the deletion mark the row instead of removing it. Listing
             // the item again must then clear the mark on the same row, so its number and pair
             // stay valid.
             d.SendQuery("INSERT INTO MapTable (LFID, RFID) VALUES (2, 1);");
             d.DeleteByFID("2", FileTableType::Local, nullptr);
         },
         "", LF("/f"), {"2 /f </> f c1 d0"}, {"Local Changed 2"}},
        // A paired row marked with its deleted folder, then seen live elsewhere.
        {"marked row reported moved", R, {RD("P", "p", "ROOT"), RF("x", "x", "P")},
         [](FileDB &d) {
             // Row 3 is paired with the local root just so that it is marked and not removed. The
             // report under ROOT brings it back under its old number, as a move and not as a new
             // item.
             d.SendQuery("INSERT INTO MapTable (LFID, RFID) VALUES (1, 3);");
             d.DeleteByFID("3", FileTableType::Remote, nullptr);
         },
         "", RF("x", "x", "ROOT"), {"2 P <ROOT> p c0 d0", "3 x <ROOT> x c1 d0"}, {"Remote Moved 3"}},
        {"marked row reported renamed", L, {LF("/f")},
         [](FileDB &d) {
             // Here the old id leads to a marked row. It must be brought back and renamed in one
             // step, with its number kept.
             d.SendQuery("INSERT INTO MapTable (LFID, RFID) VALUES (2, 1);");
             d.DeleteByFID("2", FileTableType::Local, nullptr);
         },
         "/f", LF("/g"), {"2 /g </> g c1 d0"}, {"Local Moved 2"}},
        // Exclusions are decided by the reconciliation; the index records everything.
        {"item under an excluded path", L, {}, none, "", LF("/a/#tmp/~f"),
         {"2 /a/#tmp/~f </a/#tmp> ~f c1 d0"}, {"Local New 2"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> rowsWithQueue;
        for (bool withQueue : {true, false}) {
            // A new file for each run makes numbering start over, which the expected rows rely on.
            // The connection is closed before its file is removed.
            db.reset();
            remove(path.c_str());
            Open();
            for (Item item : c.setup) Add(c.side, item);
            AllInStep();
            c.prepare(*db);
            EventQueue q;
            // UpdateFileInfo takes the item by reference, so each run gets its own copy of the
            // constant case.
            Item item = c.item;
            db->UpdateFileInfo(c.str_id.empty() ? item.id : c.str_id, item, c.side,
                               withQueue ? &q : nullptr);
            std::vector<std::string> rows = Dump(c.side);
            if (withQueue) {
                EXPECT_EQ(rows, c.rows) << c.name;
                EXPECT_EQ(Events(q), c.events) << c.name;
                rowsWithQueue = rows;
            } else {
                EXPECT_EQ(rows, rowsWithQueue) << c.name << " (no queue)";
            }
        }
    }
}

TEST_F(FileDBTest, UnchangedLocalFileIsNotHashed) {
    Add(L, LF("/f", 10, 100, "H"));
    // A named object, so its counter can be read after the call. Size and time equal the stored
    // row, which is enough to call the file unchanged without asking for its hash.
    Item again = LF("/f", 10, 100, "H");
    db->UpdateFileInfo(again, L, nullptr);
    EXPECT_EQ(again.hashReads, 0);
}

// A paired file that becomes a folder keeps its marked row until the pair is
// resolved; listing the folder again must not drop and re-insert its row.
TEST_F(FileDBTest, KindChangeOfAPairedItemIsReportedOnce) {
    Add(L, LF("/k", 10, 100));     // 2
    Add(R, RF("K", "k", "ROOT"));  // 2
    std::string l = "2", r = "2";
    db->AddMap(l, r);
    AllInStep();
    EventQueue q;
    Item folder = LD("/k");
    // Row 2 is paired and can only be marked, so the folder needs a row of its own. For a while
    // two rows share one id and parent, and they differ in kind and in the DELETED flag.
    db->UpdateFileInfo(folder, L, &q);
    EXPECT_EQ(Dump(L), (std::vector<std::string>{"2 /k </> k c1 d1", "3 /k </> k c1 d0"}));
    EXPECT_EQ(Events(q), (std::vector<std::string>{"Local Deleted 2", "Local New 3"}));

    Add(R, RD("K2", "k (1)", "ROOT"));  // 3, the folder made for it
    std::string l3 = "3", r3 = "3";
    db->AddMap(l3, r3);
    // Listing twice also catches a first pass that quietly alters something and shows it only on
    // the next.
    for (int listing = 0; listing < 2; ++listing) {
        Item again = LD("/k");
        db->UpdateFileInfo(again, L, &q);
        EXPECT_EQ(Dump(L), (std::vector<std::string>{"2 /k </> k c1 d1", "3 /k </> k c1 d0"}));
        EXPECT_TRUE(Events(q).empty());
    }
    EXPECT_EQ(Maps(), (std::vector<std::string>{"1:1-1", "2:2-2", "3:3-3"}));

    // Back to a file before the pair was resolved: the folder row goes, the
    // file row lives again.
    Item file = LF("/k", 10, 200);
    // Row 3 is paired by now, so it is marked and not removed. Row 2 loses its mark and takes the
    // new time, which is why it counts as changed.
    db->UpdateFileInfo(file, L, &q);
    EXPECT_EQ(Dump(L), (std::vector<std::string>{"2 /k </> k c1 d0", "3 /k </> k c1 d1"}));
    EXPECT_EQ(Events(q), (std::vector<std::string>{"Local Deleted 3", "Local Changed 2"}));
}

// A file moved into a new folder whose re-scan recorded it at its new place
// before the move was seen: its old place is gone and the row at the new
// place stays the item's, never two rows on one path.
TEST_F(FileDBTest, MoveOntoTheRowAReScanRecordedMarksTheOldPlaceGone) {
    Add(L, LF("/f5.txt", 10, 100));              // 2
    Add(R, RF("F", "f5.txt", "ROOT", 10, 100));  // 2
    std::string l = "2", r = "2";
    db->AddMap(l, r);
    Add(L, LD("/d0"));                  // 3
    Add(L, LF("/d0/f7.txt", 10, 100));  // 4, the re-scan's row
    AllInStep();
    EventQueue q;
    Item moved = LF("/d0/f7.txt", 10, 100);
    // The old id leads to row 2 and the new one to row 4. Row 4 already matches the item, so it
    // stays c0 without an event. Row 2 is marked, and pair 2 stays so that the deletion can still
    // reach the remote file.
    db->UpdateFileInfo("/f5.txt", moved, L, &q);
    EXPECT_EQ(Dump(L), (std::vector<std::string>{"2 /f5.txt </> f5.txt c1 d1", "3 /d0 </> d0 c0 d0",
                                                 "4 /d0/f7.txt </d0> f7.txt c0 d0"}));
    EXPECT_EQ(Events(q), std::vector<std::string>{"Local Deleted 2"});
    EXPECT_EQ(Maps(), (std::vector<std::string>{"1:1-1", "2:2-2"}));
}

// ---- Deletion and unpairing -------------------------------------------------

TEST_F(FileDBTest, DeletionIsTwoStepWhilePaired) {
    EventQueue q;
    db->DeleteByFID("99", L, &q);  // no row: nothing
    EXPECT_TRUE(q.empty());

    Add(L, LF("/lone"));  // 2
    // With no pair there is no other side to wait for, so the row is removed in a single step.
    db->DeleteByFID("2", L, &q);
    EXPECT_TRUE(Dump(L).empty());
    EXPECT_EQ(Events(q), std::vector<std::string>{"Local Deleted 2"});

    // The number 2 was freed above but is not given out again, so a stale event can't point at a
    // different item.
    Add(L, LF("/f"));              // 3
    Add(R, RF("F", "f", "ROOT"));  // 2
    std::string l = "3", r = "2";
    db->AddMap(l, r);
    AllInStep();
    db->DeleteByFID("3", L, &q);
    EXPECT_EQ(Dump(L), std::vector<std::string>{"3 /f </> f c1 d1"});
    EXPECT_EQ(Events(q), std::vector<std::string>{"Local Deleted 3"});
    db->DeleteByFID("3", L, &q);  // counterpart still live: stays marked
    EXPECT_EQ(Dump(L), std::vector<std::string>{"3 /f </> f c1 d1"});
    EXPECT_TRUE(q.empty());

    // The local row is marked already, yet this call still stops at marking the remote row and
    // reporting it. The purge takes one more call.
    db->DeleteByFileID("F", R, &q);  // marks the remote row
    EXPECT_EQ(Events(q), std::vector<std::string>{"Remote Deleted 2"});
    db->DeleteByFID("2", R, &q);  // both marked: pair and rows purged
    EXPECT_TRUE(Dump(L).empty());
    EXPECT_TRUE(Dump(R).empty());
    EXPECT_EQ(Maps(), std::vector<std::string>{"1:1-1"});
    EXPECT_TRUE(q.empty());
}

TEST_F(FileDBTest, MarkedRowWithMissingCounterpartIsPurged) {
    Add(L, LF("/f"));  // 2
    // Remote row 50 does not exist. A missing counterpart counts as deleted, otherwise the marked
    // row would wait for it forever.
    db->SendQuery("INSERT INTO MapTable (LFID, RFID) VALUES (2, 50);");
    db->SendQuery("UPDATE LocalFiles SET DELETED = 1 WHERE FID = 2;");
    EventQueue q;
    db->DeleteByFID("2", L, &q);
    EXPECT_TRUE(Dump(L).empty());
    EXPECT_EQ(Maps(), std::vector<std::string>{"1:1-1"});
    // The deletion was reported when the row was marked, so the purge itself is silent.
    EXPECT_TRUE(q.empty());
}

TEST_F(FileDBTest, FolderDescendantsGoFirst) {
    Add(L, LD("/a"));          // 2
    Add(L, LD("/a/b"));        // 3
    Add(L, LD("/a/b/c"));      // 4
    Add(L, LF("/a/b/c/f"));    // 5
    Add(L, LF("/a/g"));        // 6, paired
    Add(R, RF("G", "g", "ROOT"));
    std::string l = "6", r = "2";
    db->AddMap(l, r);
    EventQueue q;
    // The walk finishes a folder's content before the folder: f, c and b along the first branch,
    // then g, then /a. The paired /a/g stays as a marked row although its parent's row is gone.
    db->DeleteByFID("2", L, &q);
    EXPECT_EQ(Events(q), (std::vector<std::string>{"Local Deleted 5", "Local Deleted 4",
                                                   "Local Deleted 3", "Local Deleted 6",
                                                   "Local Deleted 2"}));
    EXPECT_EQ(Dump(L), std::vector<std::string>{"6 /a/g </a> g c1 d1"});
}

// A folder deleted here, another folder moved to its path, and a folder made
// in that one: purging the deleted folder's pair leaves the live folder's
// children alone (they share the path as their parent id).
TEST_F(FileDBTest, PurgingADeletedFolderSparesTheLiveFolderAtItsPath) {
    Add(L, LD("/d2"));                    // 2
    Add(L, LF("/d2/f1.txt"));             // 3
    Add(L, LD("/d4"));                    // 4
    Add(R, RD("D2", "d2", "ROOT"));       // 2
    Add(R, RF("F1", "f1.txt", "D2"));     // 3
    Add(R, RD("D4", "d4", "ROOT"));       // 4
    for (std::string fid : {"2", "3", "4"}) db->AddMap(fid, fid);
    AllInStep();
    EventQueue q;
    // Rows 2 and 3 are both paired, so they stay in the table as marked rows under /d2 and
    // /d2/f1.txt.
    db->DeleteByFileID("/d2", L, &q);
    Item moved = LD("/d2");
    // Row 4 takes the path /d2, so two rows now have that id: row 2, marked, and row 4, live. A
    // search by parent id alone would mix their children.
    db->UpdateFileInfo("/d4", moved, L, &q);
    Add(L, LD("/d2/d3"));                 // 5
    Add(L, LF("/d2/d3/f0.txt"));          // 6
    // For a marked folder the marked children are listed, here row 3, and the live /d2/d3 belongs
    // to row 4.
    EXPECT_EQ(db->ListByParentsFID("2", L).size(), 1u);  // the deleted file only
    q.clear();
    db->DeleteByFileID("D2", R, &q);  // gone there too: the old pair goes
    // Both sides are marked now, so this call purges the folder's pair and that of the file below
    // it. Rows 4 to 6 and pair 4 must come through untouched.
    db->DeleteByFID("2", L, &q);
    EXPECT_EQ(Dump(L), (std::vector<std::string>{"4 /d2 </> d2 c1 d0", "5 /d2/d3 </d2> d3 c1 d0",
                                                 "6 /d2/d3/f0.txt </d2/d3> f0.txt c1 d0"}));
    EXPECT_EQ(Maps(), (std::vector<std::string>{"1:1-1", "4:4-4"}));
}

TEST_F(FileDBTest, DeleteByFileIdHandlesEveryParent) {
    Add(R, RF("x", "x", "P"));
    // The same item under a second parent.
    db->SendQuery("INSERT INTO RemoteFiles (ID, NAME, PARENT, ISFOLDER) VALUES ('x', 'x', 'Q', 0);");
    Add(R, RF("y", "y", "P"));
    EventQueue q;
    db->DeleteByFileID("none", R, &q);
    EXPECT_TRUE(q.empty());
    // Neither row is paired, so both go at once, each with an event of its own. y shares the
    // parent P and must stay.
    db->DeleteByFileID("x", R, &q);
    EXPECT_EQ(Dump(R), std::vector<std::string>{"4 y <P> y c1 d0"});
    EXPECT_EQ(Events(q), (std::vector<std::string>{"Remote Deleted 2", "Remote Deleted 3"}));
}

TEST_F(FileDBTest, DeletionStopsOnAParentLoop) {
    // Row 2 is the parent of row 3 and the other way round, so the descent would go on until the
    // stack ran out. It has to end in an exception, also for a folder that is its own parent.
    db->SendQuery("INSERT INTO LocalFiles (FID, ID, NAME, PARENT, ISFOLDER) VALUES "
                  "(2, '/x', 'x', '/y', 1), (3, '/y', 'y', '/x', 1);");
    EXPECT_THROW(db->DeleteByFID("2", L, nullptr), std::runtime_error);
    db->SendQuery("INSERT INTO LocalFiles (FID, ID, NAME, PARENT, ISFOLDER) VALUES "
                  "(4, '/self', 'self', '/self', 1);");
    EXPECT_THROW(db->DeleteByFID("4", L, nullptr), std::runtime_error);
}

TEST_F(FileDBTest, DeletionPassesOnDatabaseErrors) {
    Add(L, LF("/f"));
    // With the table gone every statement on it fails. That must not be mistaken for a row that
    // isn't there, which is ignored without a word.
    db->SendQuery("ALTER TABLE LocalFiles RENAME TO Moved;");
    EXPECT_THROW(db->DeleteByFID("2", L, nullptr), std::runtime_error);
}

TEST_F(FileDBTest, DeleteMIDTreeDissolvesASubtree) {
    // Local /d with file /d/f and folder /d/s; remote D with F and S; all paired.
    Add(L, LD("/d"));      // 2
    Add(L, LF("/d/f"));    // 3
    Add(L, LD("/d/s"));    // 4
    Add(L, LF("/d/s/g"));  // 5
    Add(L, LF("/d/u"));    // 6, unpaired
    Add(R, RD("D", "d", "ROOT"));  // 2
    Add(R, RF("F", "f", "D"));     // 3
    Add(R, RD("S", "s", "D"));     // 4
    Add(R, RF("G", "g", "S"));     // 5
    Add(R, RF("U", "u", "D"));     // 6, unpaired
    std::vector<std::string> mids;
    for (std::string fid : {"2", "3", "4", "5"}) {
        std::string l = fid, r = fid;
        mids.push_back(db->AddMap(l, r));
    }
    AllInStep();
    // Given the folder's pair, it removes the pairs of everything below as well. Each row on
    // either side gets CHANGED, including the unpaired /d/u and U, so the next comparison looks at
    // the whole subtree again.
    db->DeleteMIDTree(mids[0]);
    EXPECT_EQ(Maps(), std::vector<std::string>{"1:1-1"});
    // Paired local files are marked too, so an unchanged file pairs again.
    EXPECT_EQ(Dump(L), (std::vector<std::string>{"2 /d </> d c1 d0", "3 /d/f </d> f c1 d0",
                                                 "4 /d/s </d> s c1 d0", "5 /d/s/g </d/s> g c1 d0",
                                                 "6 /d/u </d> u c1 d0"}));
    EXPECT_EQ(Dump(R), (std::vector<std::string>{"2 D <ROOT> d c1 d0", "3 F <D> f c1 d0",
                                                 "4 S <D> s c1 d0", "5 G <S> g c1 d0",
                                                 "6 U <D> u c1 d0"}));

    db->DeleteMIDTree("77");  // no such pair: nothing
    EXPECT_EQ(Maps(), std::vector<std::string>{"1:1-1"});

    // A pair whose remote row is gone: the local side is walked, the pair removed.
    std::string l = "2", r = "40";
    std::string lonely = db->AddMap(l, r);
    db->DeleteMIDTree(lonely);
    EXPECT_EQ(Maps(), std::vector<std::string>{"1:1-1"});
}

TEST_F(FileDBTest, DeleteMIDTreeStopsOnAParentLoop) {
    db->SendQuery("INSERT INTO LocalFiles (FID, ID, NAME, PARENT, ISFOLDER) VALUES "
                  "(2, '/x', 'x', '/x', 1);");
    db->SendQuery("INSERT INTO RemoteFiles (FID, ID, NAME, PARENT, ISFOLDER) VALUES "
                  "(2, 'X', 'x', 'ROOT', 1);");
    // The local folder lists itself as its own child, so walking down from this pair must be
    // stopped by an exception.
    std::string l = "2", r = "2";
    EXPECT_THROW(db->DeleteMIDTree(db->AddMap(l, r)), std::runtime_error);
}

// ---- Names that SQL text must carry unchanged -------------------------------

TEST_F(FileDBTest, AwkwardNamesSurviveEveryStatement) {
    // A quote ends an SQL string, % and _ are wildcards in LIKE, and %q, %s and %n mean something
    // to a printf-style formatter. Each name goes through every step below, so a statement that
    // pastes or formats it wrongly fails for at least one of them.
    const std::vector<std::string> names = {"it's", "100%", "a_b", "line\nbreak", "Ünïcødé 日本",
                                            "'; DROP TABLE LocalFiles; --", "%q%s%n"};
    for (const std::string &name : names) {
        db.reset();
        remove(path.c_str());
        Open();
        EventQueue q;
        std::string folder = "/" + name;
        Add(L, LD(folder));
        Add(L, LF(folder + "/" + name));
        Add(L, LD("/to"));
        EXPECT_EQ(db->GetFileInfoByIDParents(folder + "/" + name, folder, L).at("NAME"), name);
        EXPECT_EQ(db->GetInfoByParentID(folder, L).size(), 1u);

        // Move the folder: the child follows.
        Item moved = LD("/to/" + name + name);
        db->UpdateFileInfo(folder, moved, L, &q);
        EXPECT_EQ(db->GetFileInfoByIDParents("/to/" + name + name + "/" + name,
                                             "/to/" + name + name, L)
                      .at("FID"),
                  "3");

        // Remote ids and hashes are free text as well, so they get a quote or a percent sign of
        // their own. The folder becomes remote row 2 and the file row 3.
        Add(R, RD("id'" + name, name, "ROOT"));
        Add(R, RF("file%" + name, name, "id'" + name, 1, 1, "h'" + name));
        EXPECT_EQ(db->GetPathByID("file%" + name, R), "/" + name + "/" + name);
        EXPECT_EQ(db->GetFileInfoByIDParents("file%" + name, "id'" + name, R).at("HASH"),
                  "h'" + name);
        // Pairs the moved child with the remote file, both of them row 3, so the deletion below
        // has a paired row to mark.
        std::string l = "3", r = "3";
        db->AddMap(l, r);
        EXPECT_TRUE(db->IsMapedbyID("/to/" + name + name + "/" + name, "file%" + name));
        EXPECT_EQ(db->GetMapedFileInfobyID("file%" + name, R).size(), 1u);

        // The folder has no pair and is removed, while its child stays marked. /to keeps c1 from
        // being added.
        db->DeleteByFileID("/to/" + name + name, L, &q);
        EXPECT_EQ(Dump(L), (std::vector<std::string>{"3 /to/" + name + name + "/" + name + " </to/" +
                                                         name + name + "> " + name + " c1 d1",
                                                     "4 /to </> to c1 d0"}))
            << name;
        db->DeleteByFileID("file%" + name, R, &q);
        // Both rows of the pair are marked by now, so this purges them and leaves /to as the
        // single local row.
        db->DeleteByFID("3", L, &q);
        EXPECT_EQ(Dump(L).size(), 1u) << name;
    }
}


TEST_F(FileDBTest, RemotePaths) {
    Add(R, RD("A", "a", "ROOT"));
    Add(R, RD("B", "b", "A"));
    Add(R, RF("F", "f.txt", "B"));
    // A remote path is built by following parent ids up to the root and joining the names, with
    // the root itself as "/".
    EXPECT_EQ(db->GetPathByID("ROOT", R), "/");
    EXPECT_EQ(db->GetPathByID("A", R), "/a");
    EXPECT_EQ(db->GetPathByID("F", R), "/a/b/f.txt");
    // A local id is already the path and is returned as given, even with no row for it.
    EXPECT_EQ(db->GetPathByID("/any/thing", L), "/any/thing");
    try {
        db->GetPathByID("nope", R);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Path error nope");
    }
    // X and Y are each other's parent, so the climb would never meet the root and has to end in an
    // exception.
    db->SendQuery("INSERT INTO RemoteFiles (ID, NAME, PARENT, ISFOLDER) VALUES "
                  "('X', 'x', 'Y', 1), ('Y', 'y', 'X', 1);");
    EXPECT_THROW(db->GetPathByID("X", R), std::runtime_error);
}
