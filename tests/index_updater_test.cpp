/*
 * Runs a whole SyncModule against a scripted remote side and a local folder made for the test, and
 * checks what indexing leaves behind: table rows, queued events, the saved cursor and the full
 * listing marker. A test seeds the remote, builds the module, which starts working in the
 * background, waits for a visible sign such as a saved cursor or an indexed flag, and reads the
 * results, mostly after Stop. Engine holds what a module needs around it, so it is declared first
 * and outlives the module. The last test uses a fake service instead, whose origin is set on
 * OneDrive.
 */
#include "index_updater.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "cloud_settings_guard.h"
#include "fake_graph_fixture.h"
#include "local_fs.h"
#include "manual_clock.h"
#include "sync_fixture.h"
#include "throwaway_user.h"
#include "vostrel_onedrive.h"

namespace {

// All members exist before the constructor body changes the global flag, and they are destroyed in
// reverse order, guard last. Build may be called again on the same Engine: the second module works
// on the same home and finds the tables, cursor and marker that the first one left.
struct Engine {
    Engine() { OneDrive::bIsBusiness = true; }  // no hash repair
    // Takes over remote. A test that needs the fake later keeps a raw pointer to it, which is good
    // only as long as the module lives. With null as the second argument upLFS is a LocalFS, which
    // the cast in the moved folder test depends on.
    std::unique_ptr<SyncModule> Build(std::unique_ptr<FileSystem> remote) {
        std::unique_ptr<TestEnvironment> env(new TestEnvironment(home.conf, nullptr, std::move(remote)));
        return std::unique_ptr<SyncModule>(new SyncModule(std::move(env)));
    }
    std::string Cursor() { return Read_Cursor_File(home.conf + "/cursor.json"); }
    CloudSettingsGuard guard;
    FastClock clock;
    EngineHome home;
};

// The ID is the item's id on the remote side (F1) and the path below the root on the local side
// (/a.txt). An empty result means that there is no such row, so a column is read with at() only
// where the row must exist.
TableRow RowById(FileDB &db, FileTableType side, const std::string &id) {
    TableResult r = db.SendQuery("SELECT * FROM %q WHERE ID = '%q';", FileDB::GetFileTableName(side).c_str(),
                                 id.c_str());
    return r.empty() ? TableRow() : r[0];
}

// Empties the queue and returns its events in order. Called before the step under test to throw
// away earlier events, and after it to get those that the step caused.
std::vector<SyncEvent> Drain(EventQueue &q) {
    std::vector<SyncEvent> out;
    while (!q.empty()) out.push_back(q.pop_front());
    return out;
}

}  // namespace

TEST(CursorFile, OnlyAJsonStringIsACursor) {
    TempDir dir;
    std::string path = dir / "cursor.json";
    struct Case {
        const char *content;
        const char *cursor;
    };
    // The file holds a\/b, as JSON allows a slash to be escaped, and reading gives a/b. A number,
    // an object, broken text and an empty file all read as an empty cursor.
    Case cases[] = {{"\"https://x/delta?token=a\\/b\"", "https://x/delta?token=a/b"},
                    {"42", ""},
                    {"{\"a\": 1}", ""},
                    {"not json", ""},
                    {"", ""}};
    for (const Case &c : cases) {
        WriteFileBytes(path, c.content);
        EXPECT_EQ(Read_Cursor_File(path), c.cursor) << c.content;
    }
    EXPECT_EQ(Read_Cursor_File(dir / "missing.json"), "");
    // The quote inside the cursor has to be escaped on writing, or the file would not hold one
    // whole JSON string to read back.
    ASSERT_TRUE(Write_Cursor_File(path, "next\"page"));
    EXPECT_EQ(Read_Cursor_File(path), "next\"page");
    // Writing does not create missing folders; the failure is told by the result.
    EXPECT_FALSE(Write_Cursor_File(dir / "no/such/folder/cursor.json", "x"));
}

TEST(IndexUpdater, RemotePagesSaveTheCursorAfterEachCommittedPage) {
    Engine e;
    std::unique_ptr<FakeSide> remote(new FakeSide());
    // Build moves remote into the module, so later steps reach the fake through side.
    FakeSide *side = remote.get();
    remote->Put("F1", "docs", "ROOT", true);
    remote->Put("A", "a.txt", "F1", false, std::string(40, 'A'));
    remote->Put("B", "b.txt", "F1", false, std::string(40, 'B'));
    // Put only stores an item in the fake; a page lists ids, and page n ends with cursor cn. The
    // second field of an entry marks a deletion, the third makes the entry fail.
    remote->AddPage({{"F1"}, {"A"}});
    // The second page fails half-way: its first row may be written, but its
    // cursor is never saved.
    remote->AddPage({{"B"}, {"C", false, true}});
    auto module = e.Build(std::move(remote));
    // The failed call is retried with the cursor of the last committed page.
    ASSERT_TRUE(WaitFor([&] { return side->Cursors().size() >= 2; }));
    EXPECT_EQ(side->Cursors()[0], "");
    EXPECT_EQ(side->Cursors()[1], "c1");
    EXPECT_EQ(e.Cursor(), "c1");
    // A later page goes through and moves the cursor on.
    side->AddPage({{"B"}});
    ASSERT_TRUE(WaitFor([&] { return e.Cursor() == "c3"; }));
    ASSERT_TRUE(WaitFor([&] { return module->mTableIndexed[FileTableType::Remote].load(); }));
    module->Stop();
    EXPECT_FALSE(RowById(*module->upDB, FileTableType::Remote, "A").empty());
    EXPECT_FALSE(RowById(*module->upDB, FileTableType::Remote, "B").empty());
}

// Only a refusal may discard the cursor. Dropping it on passing service trouble as well would turn
// a short outage into a full listing.
TEST(IndexUpdater, RefusedCursorStartsOverOtherFailuresKeepIt) {
    Engine e;
    Write_Cursor_File(e.home.conf + "/cursor.json", "stale");
    std::unique_ptr<FakeSide> remote(new FakeSide());
    FakeSide *side = remote.get();
    remote->failListChange = 2;  // service trouble: the same cursor again
    remote->refusedCursors.insert("stale");
    // An empty page still brings a cursor, so a listing without items ends with c1 saved.
    remote->AddPage({});
    auto module = e.Build(std::move(remote));
    ASSERT_TRUE(WaitFor([&] { return module->mTableIndexed[FileTableType::Remote].load(); }));
    module->Stop();
    // Calls 0 and 1 use up the two failures and keep the cursor, call 2 gets as far as the
    // refusal, and call 3 asks with nothing.
    std::vector<std::string> asked = side->Cursors();
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(asked[0], "stale");
    EXPECT_EQ(asked[1], "stale");
    EXPECT_EQ(asked[2], "stale");  // refused now
    EXPECT_EQ(asked[3], "");       // from the beginning
    EXPECT_EQ(e.Cursor(), "c1");
}

TEST(IndexUpdater, RemoteChangeOfAVanishedItemDeletesItsRows) {
    Engine e;
    std::unique_ptr<FakeSide> remote(new FakeSide());
    FakeSide *side = remote.get();
    remote->Put("A", "a.txt", "ROOT", false, std::string(40, 'A'));
    remote->Put("B", "b.txt", "ROOT", false, std::string(40, 'B'));
    remote->AddPage({{"A"}, {"B"}});
    auto module = e.Build(std::move(remote));
    ASSERT_TRUE(WaitFor([&] { return e.Cursor() == "c1"; }));
    ASSERT_FALSE(RowById(*module->upDB, FileTableType::Remote, "A").empty());
    // The FID is read while the row still exists, as the event checked at the end carries it.
    std::string fidA = RowById(*module->upDB, FileTableType::Remote, "A").at("FID");
    Drain(module->event_queue);
    // A changes, and is gone by the time it is read; B changes after it.
    side->Remove("A");
    // Put on a known id replaces the item. The page names only B, so the new name has to come from
    // reading the item.
    side->Put("B", "b2.txt", "ROOT", false, std::string(40, 'B'));
    // A is listed as changed, not as deleted, so its loss shows only when it is read. That must
    // not stop the page, or B would keep its old name and c2 would not be saved.
    side->AddPage({{"A"}, {"B"}});
    ASSERT_TRUE(WaitFor([&] { return e.Cursor() == "c2"; }));
    module->Stop();
    // A is not paired in MapTable, so its row goes altogether. A paired row would stay with
    // DELETED set, as in the next test.
    EXPECT_TRUE(RowById(*module->upDB, FileTableType::Remote, "A").empty());
    EXPECT_EQ(RowById(*module->upDB, FileTableType::Remote, "B").at("NAME"), "b2.txt");
    bool deleted = false;
    for (const SyncEvent &ev : Drain(module->event_queue))
        if (ev.tableType == FileTableType::Remote && ev.syncState == SyncState::Deleted && ev.str_fid == fidA)
            deleted = true;
    EXPECT_TRUE(deleted);
}

// A page shows deletions before the items still alive: a folder moved out of
// a folder deleted in the same page keeps itself and what it holds.
TEST(IndexUpdater, AFolderMovedOutOfAFolderDeletedInTheSamePageStaysAlive) {
    Engine e;
    std::unique_ptr<FakeSide> remote(new FakeSide());
    FakeSide *side = remote.get();
    remote->Put("F1", "old", "ROOT", true);
    remote->Put("G", "moved", "F1", true);
    remote->Put("C", "c.txt", "G", false, std::string(40, 'C'));
    remote->Put("B", "b.txt", "F1", false, std::string(40, 'B'));
    remote->AddPage({{"F1"}, {"G"}, {"C"}, {"B"}});
    auto module = e.Build(std::move(remote));
    ASSERT_TRUE(WaitFor([&] { return e.Cursor() == "c1"; }));
    FileDB &db = *module->upDB;
    // Paired rows are only marked when deleted.
    for (const char *id : {"F1", "G", "C", "B"})
        db.SendQuery("INSERT INTO MapTable (LFID, RFID) VALUES (1, %s);",
                     RowById(db, FileTableType::Remote, id).at("FID").c_str());
    // Clears the flags and then the queue, so that what is checked later comes from the second
    // page.
    db.SendQuery("UPDATE RemoteFiles SET CHANGED = 0;");
    Drain(module->event_queue);
    side->Put("G", "moved", "ROOT", true);
    side->Remove("B");
    side->Remove("F1");
    // In the stored rows G still lies in F1, and C is not in this page at all. If the deletion of
    // F1 took its stored subtree along before G moved to ROOT, C would be marked as deleted and no
    // entry would bring it back. G comes twice, as a repeated entry must do no harm.
    side->AddPage({{"B", true}, {"F1", true}, {"G"}, {"G"}});
    ASSERT_TRUE(WaitFor([&] { return e.Cursor() == "c2"; }));
    module->Stop();
    EXPECT_EQ(RowById(db, FileTableType::Remote, "G").at("PARENT"), "ROOT");
    for (const char *live : {"G", "C"})
        EXPECT_EQ(RowById(db, FileTableType::Remote, live).at("DELETED"), "0") << live;
    for (const char *gone : {"F1", "B"})
        EXPECT_EQ(RowById(db, FileTableType::Remote, gone).at("DELETED"), "1") << gone;
    std::string fidC = RowById(db, FileTableType::Remote, "C").at("FID");
    // A correct row is not enough: a Deleted event queued for C on the way would still report it
    // as gone.
    for (const SyncEvent &ev : Drain(module->event_queue))
        EXPECT_FALSE(ev.syncState == SyncState::Deleted && ev.str_fid == fidC);
}

// Items deleted while no cursor followed the drive never show as changes:
// a full listing after a refused cursor, or after a module stopped half-way
// through one, removes the rows of what it no longer shows.
TEST(IndexUpdater, FullListingDeletesRowsOfItemsItNoLongerShows) {
    Engine e;
    // This file exists while a full listing is under way and is gone once the listing is complete.
    const std::string marker = e.home.conf + "/full_listing";
    std::string fidF1, fidC;
    {
        // The block destroys the first module before a second one is built on the same home.
        std::unique_ptr<FakeSide> remote(new FakeSide());
        FakeSide *side = remote.get();
        remote->Put("F1", "docs", "ROOT", true);
        remote->Put("A", "a.txt", "F1", false, std::string(40, 'A'));
        remote->Put("B", "b.txt", "ROOT", false, std::string(40, 'B'));
        remote->Put("C", "c.txt", "ROOT", false, std::string(40, 'C'));
        remote->AddPage({{"F1"}, {"A"}, {"B"}, {"C"}});
        auto module = e.Build(std::move(remote));
        ASSERT_TRUE(WaitFor([&] { return e.Cursor() == "c1"; }));
        fidF1 = RowById(*module->upDB, FileTableType::Remote, "F1").at("FID");
        fidC = RowById(*module->upDB, FileTableType::Remote, "C").at("FID");
        Drain(module->event_queue);
        // The folder and C go while the cursor is refused; B stays.
        side->Remove("A");
        side->Remove("F1");
        side->Remove("C");
        side->refusedCursors.insert("c1");
        side->AddPage({{"X", false, true}});  // fails: the next run asks again
        // X ends the running call, the retry with c1 is refused, and the call after it starts from
        // nothing and reads this page, the third, hence c3. It shows only B, so F1, A and C count
        // as gone.
        side->AddPage({{"B"}});
        ASSERT_TRUE(WaitFor([&] { return e.Cursor() == "c3"; }));
        // A saved c3 does not yet prove that the leftover rows were removed. The marker going away
        // does, so Stop waits for it.
        ASSERT_TRUE(WaitFor([&] { return access(marker.c_str(), F_OK) != 0; }));
        module->Stop();
        EXPECT_EQ(side->Cursors().back(), "");
        for (const char *gone : {"F1", "A", "C"})
            EXPECT_TRUE(RowById(*module->upDB, FileTableType::Remote, gone).empty()) << gone;
        EXPECT_FALSE(RowById(*module->upDB, FileTableType::Remote, "B").empty());
        // A lies in F1 and is checked by its row only; events are expected for F1 and C.
        std::set<std::string> deleted;
        for (const SyncEvent &ev : Drain(module->event_queue))
            if (ev.tableType == FileTableType::Remote && ev.syncState == SyncState::Deleted)
                deleted.insert(ev.str_fid);
        EXPECT_TRUE(deleted.count(fidF1));
        EXPECT_TRUE(deleted.count(fidC));
    }
    // A module stopped during a full listing left its marker: the next one
    // lists everything again instead of going on from the saved page.
    Write_Cursor_File(e.home.conf + "/cursor.json", "c9");
    WriteFileBytes(marker, "{}");
    std::unique_ptr<FakeSide> remote(new FakeSide());
    FakeSide *side = remote.get();
    remote->AddPage({});
    auto module = e.Build(std::move(remote));
    ASSERT_TRUE(WaitFor([&] { return module->mTableIndexed[FileTableType::Remote].load(); }));
    module->Stop();
    EXPECT_EQ(side->Cursors().front(), "");
    // The listing was one empty page, so the row of B, left by the first module, has to go too.
    EXPECT_TRUE(RowById(*module->upDB, FileTableType::Remote, "B").empty());
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(IndexUpdater, BackoffDoublesToThirtyTwoSecondsAndNeverResets) {
    Engine e;
    std::unique_ptr<FakeSide> remote(new FakeSide());
    FakeSide *side = remote.get();
    // Calls 0 to 2 fail and call 3 gets through, which gives gaps of 1, 2 and 4 seconds.
    remote->failListChange = 3;
    auto module = e.Build(std::move(remote));
    ASSERT_TRUE(WaitFor([&] { return side->Cursors().size() >= 4; }));
    // Succeeded: now fail again from a page on.
    {
        // The module is already running, so the field is set under the fake's lock, and before the
        // failing page is added, so that the next calls find the new count.
        std::lock_guard<std::mutex> lock(side->m);
        side->failListChange = 4;
    }
    side->AddPage({{"X", false, true}});
    ASSERT_TRUE(WaitFor([&] { return side->Cursors().size() >= 9; }));
    module->Stop();
    std::vector<int64_t> t = side->ListChangeTimes();
    // The recorded times are in microseconds.
    const int64_t s = 1000000;
    EXPECT_EQ(t[1] - t[0], 1 * s);
    EXPECT_EQ(t[2] - t[1], 2 * s);
    EXPECT_EQ(t[3] - t[2], 4 * s);
    // After the success, the failing page, then four refused lists.
    std::vector<int64_t> later;
    // Call 3 stayed open until page X broke it, so the gap up to call 4 holds more than the
    // backoff of 8 seconds and is left out. Calls 4 to 7 fail, giving 16, 32, 32 and 32. Had the
    // success reset the backoff, the first value here would be 2.
    for (size_t i = 5; i < 9; ++i) later.push_back(t[i] - t[i - 1]);
    EXPECT_EQ(later, (std::vector<int64_t>{16 * s, 32 * s, 32 * s, 32 * s}));
}

TEST(IndexUpdater, LocalRenameForwardedAsOneMove) {
    Engine e;
    WriteFileBytes(e.home.local + "/a.txt", "content");
    auto module = e.Build(std::unique_ptr<FileSystem>(new FakeSide()));
    ASSERT_TRUE(WaitFor([&] { return module->mTableIndexed[FileTableType::Local].load(); }));
    std::string fid = RowById(*module->upDB, FileTableType::Local, "/a.txt").at("FID");
    Drain(module->event_queue);
    ASSERT_EQ(rename((e.home.local + "/a.txt").c_str(), (e.home.local + "/b.txt").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return !RowById(*module->upDB, FileTableType::Local, "/b.txt").empty(); }));
    module->Stop();
    EXPECT_EQ(RowById(*module->upDB, FileTableType::Local, "/b.txt").at("FID"), fid);
    EXPECT_TRUE(RowById(*module->upDB, FileTableType::Local, "/a.txt").empty());
    std::vector<SyncEvent> events = Drain(module->event_queue);
    // A rename taken as a deletion and a creation would queue more than one event and lose the FID
    // that ties the row to its history.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].syncState, SyncState::Moved);
    EXPECT_EQ(events[0].str_fid, fid);
}

// A file deleted here just before the daemon moved its folder (carrying a
// move made on the drive): the deletion is read under the folder's old
// path, where no row is left, and the file's row stayed for good. Now it
// deletes the rows at the folder's new place, where nothing is either.
TEST(IndexUpdater, ADeletionReadUnderAMovedFoldersOldPathIsSeen) {
    Engine e;
    // Time stands still until Advance, so the deletion below stays queued while the folder is
    // moved. Declared before module, the clock is also destroyed after it.
    ManualClock clock(ManualClock::kStill);
    EngineHome::Mkdirs(e.home.local + "/d");
    WriteFileBytes(e.home.local + "/d/f.txt", "deleted as its folder moves");
    auto module = e.Build(std::unique_ptr<FileSystem>(new FakeSide()));
    ASSERT_TRUE(WaitFor([&] { return module->mTableIndexed[FileTableType::Local].load(); }));
    FileDB &db = *module->upDB;
    LocalFS &lfs = dynamic_cast<LocalFS &>(*module->upLFS);
    ASSERT_FALSE(RowById(db, FileTableType::Local, "/d/f.txt").empty());
    ASSERT_EQ(unlink((e.home.local + "/d/f.txt").c_str()), 0);
    // The deletion must already be queued under /d when the folder moves; otherwise it would be
    // read under the new path and the case would not arise.
    ASSERT_TRUE(WaitFor([&] { return lfs.IsQueued("/d/f.txt"); }));
    // The daemon's own move, recorded at once.
    std::unique_ptr<FileInfo> moved = lfs.MoveFile("/d", "e", "/");
    db.UpdateFileInfo("/d", *moved, FileTableType::Local, nullptr);
    // Moving the folder's row took the rows below it along, so the file that is already gone now
    // has a row under /e.
    ASSERT_FALSE(RowById(db, FileTableType::Local, "/e/f.txt").empty());
    // Lets the queued deletion of /d/f.txt come due, after the move has been recorded.
    clock.Advance(60LL * 1000000);
    EXPECT_TRUE(WaitFor([&] { return RowById(db, FileTableType::Local, "/e/f.txt").empty(); }, 20));
    module->Stop();
    EXPECT_FALSE(RowById(db, FileTableType::Local, "/e").empty());
}

TEST(IndexUpdater, LocalRootOnAnotherDeviceDeletesNothing) {
    Engine e;
    WriteFileBytes(e.home.local + "/keep.txt", "x");
    auto module = e.Build(std::unique_ptr<FileSystem>(new FakeSide()));
    ASSERT_TRUE(WaitFor([&] { return module->mTableIndexed[FileTableType::Local].load(); }));
    struct stat st;
    ASSERT_EQ(stat(e.home.local.c_str(), &st), 0);
    // The module now expects a device number that the root does not have, which looks the same as
    // a volume that is no longer mounted there.
    SyncModuleTestAccess::SetLocalDevice(*module, st.st_dev + 1);
    // As if the volume went away: the file vanishes from the mount point.
    unlink((e.home.local + "/keep.txt").c_str());
    e.clock.Advance(60LL * 1000000);
    // There is no sign to wait for when nothing should happen, so the module gets some real time
    // in which a wrong deletion would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(RowById(*module->upDB, FileTableType::Local, "/keep.txt").empty());
    // Back on its device, the deletion is seen.
    SyncModuleTestAccess::SetLocalDevice(*module, st.st_dev);
    // Nothing more changes on disk, so the row can go only if the module kept the deletion or
    // looked at the folder again.
    ASSERT_TRUE(WaitFor([&] { return RowById(*module->upDB, FileTableType::Local, "/keep.txt").empty(); }));
    module->Stop();
}


TEST(IndexUpdater, UnreadableFolderKeepsItsRowsAndTheRestIsIndexed) {
    // Root passes the permission bits, so the locked folder would be readable to it, yet creating
    // and switching users needs root.
    if (geteuid() != 0) GTEST_SKIP() << "acting as a throwaway non-root user needs root";
    // Mode 0600 lets the owner list the names in a folder but not reach the entries; 0000 does not
    // even allow the listing. Neither may be taken for an empty folder.
    for (mode_t mode : {mode_t(0600), mode_t(0000)}) {
        ThrowawayUser user("veng");
        if (!user.made) GTEST_SKIP() << "useradd is not available";
        // Switched before Engine is built, so the home belongs to this user. On the way out Engine
        // goes first, then the switch, then the user.
        EffectiveUserSwitch acting(user.uid);
        Engine e;
        EngineHome::Mkdirs(e.home.local + "/locked/sub");
        EngineHome::Mkdirs(e.home.local + "/open");
        WriteFileBytes(e.home.local + "/locked/in.txt", "1");
        WriteFileBytes(e.home.local + "/locked/sub/deep.txt", "2");
        WriteFileBytes(e.home.local + "/open/one.txt", "3");
        {
            // Indexes everything while it is still readable, so that there are rows to lose in the
            // second run.
            auto first = e.Build(std::unique_ptr<FileSystem>(new FakeSide()));
            ASSERT_TRUE(WaitFor([&] { return first->mTableIndexed[FileTableType::Local].load(); }));
            first->Stop();
            ASSERT_FALSE(RowById(*first->upDB, FileTableType::Local, "/locked/sub/deep.txt").empty());
        }
        ASSERT_EQ(chmod((e.home.local + "/locked").c_str(), mode), 0);
        // A new file beside the locked folder shows that indexing went on past the failure.
        WriteFileBytes(e.home.local + "/open/two.txt", "4");
        auto module = e.Build(std::unique_ptr<FileSystem>(new FakeSide()));
        ASSERT_TRUE(WaitFor([&] { return module->mTableIndexed[FileTableType::Local].load(); }));
        std::string status = module->Status_Reply("get_status");
        std::string errors = module->Status_Reply("get_error");
        module->Stop();
        FileDB &db = *module->upDB;
        for (const char *id : {"/locked", "/locked/in.txt", "/locked/sub", "/locked/sub/deep.txt"}) {
            TableRow row = RowById(db, FileTableType::Local, id);
            ASSERT_FALSE(row.empty()) << id << " mode " << mode;
            EXPECT_EQ(row.at("DELETED"), "0") << id;
        }
        EXPECT_FALSE(RowById(db, FileTableType::Local, "/open/two.txt").empty());
        for (const SyncEvent &ev : Drain(module->event_queue))
            EXPECT_NE(ev.syncState, SyncState::Deleted) << ev.str_fid;
        EXPECT_NE(status.find("\"has_error\": true"), std::string::npos) << status;
        EXPECT_NE(errors.find("/locked"), std::string::npos) << errors;
        EXPECT_EQ(SyncModuleTestAccess::FailedFolders(*module).count("/locked"), 1u);
        // Opens the folder again so that its contents can be reached when the home is cleaned up.
        chmod((e.home.local + "/locked").c_str(), 0755);
    }
}

TEST(IndexUpdater, RemoteFirstIndexOverTheFakeService) {
    CloudSettingsGuard guard;
    // The folder and 7 files make 8 items, so with at most 3 to a page the first index needs at
    // least three pages.
    FakeGraph fake({"--page-size-cap", "3"});
    for (int i = 0; i < 7; ++i) fake.SeedFile("/d/f" + std::to_string(i) + ".txt", "x" + std::to_string(i));
    OneDrive::Set_Graph_Origin(fake.Origin());
    FastClock clock;
    EngineHome home;
    FakeTokens tokens = fake.IssueTokens();
    // The expiry lies an hour ahead, so the access token counts as current from the start.
    WriteFileBytes(home.conf + "/auth.json", "{\"access_token\": \"" + tokens.access_token +
                                                 "\", \"refresh_token\": \"" + tokens.refresh_token +
                                                 "\", \"expires_at\": " +
                                                 std::to_string(Now_Wall_Seconds() + 3600) + "}");
    chmod((home.conf + "/auth.json").c_str(), 0600);
    // With null for the remote side too, the module talks to the service at the origin set above.
    std::unique_ptr<TestEnvironment> env(new TestEnvironment(home.conf, nullptr, nullptr));
    SyncModule module(std::move(env));
    ASSERT_TRUE(WaitFor([&] { return module.mTableIndexed[FileTableType::Remote].load(); }));
    std::string cursor = Read_Cursor_File(home.conf + "/cursor.json");
    module.Stop();
    EXPECT_EQ(Rows(*module.upDB, FileTableType::Remote).size(), 8u);  // the folder and 7 files
    EXPECT_NE(cursor.find("delta"), std::string::npos) << cursor;
}
