// File transfers as tasks over a real local folder and the fake Graph service.
#include <gtest/gtest.h>

#include "sync_engine_rig.h"

namespace {

bool HasCall(const std::vector<std::string> &calls, const std::string &call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Queues the upload of a local file known to the index.
void Upload(SyncRig &r, const std::string &id) {
    TableRow row = r.Row(kL, id);
    std::string dest = r.rootR;
    r.m->SyncNewFile(row, kL, dest);
}

}  // namespace

TEST(Transfer, FreeSpaceBoundary) {
    SyncRig r;
    r.WriteLocal("/ten.txt", "0123456789");
    r.Index(kL, "/ten.txt");
    r.rfs->freeSpace = 9;
    Upload(r, "/ten.txt");
    EXPECT_TRUE(r.Calls().empty());  // nothing read, nothing written
    EXPECT_EQ(r.MapCount(), 1);
    SyncEvent ev = r.m->event_queue.pop_front();
    EXPECT_EQ(ev.syncState, SyncState::Error);
    EXPECT_NE(ev.str_fid.find(strerror(ENOSPC)), std::string::npos);

    r.rfs->freeSpace = 10;
    Upload(r, "/ten.txt");
    EXPECT_EQ(r.Calls(), Sorted({"L:GetFile /ten.txt", "R:PutFile ten.txt " + r.rootR}));
    EXPECT_EQ(r.RemoteContent("/ten.txt"), "0123456789");
}

TEST(Transfer, ThreeFailuresBlockAKey) {
    SyncRig r;
    r.WriteLocal("/k.txt", "k");
    r.Index(kL, "/k.txt");
    for (int i = 0; i < 2; ++i) r.m->errorManager.Add("Upload", "", "/k.txt", "failed", 0);
    r.rfs->freeSpace = 0;
    Upload(r, "/k.txt");  // two failures: still queued, fails a third time
    r.Calls();
    EXPECT_TRUE(r.m->errorManager.Check("/k.txt"));
    r.rfs->freeSpace = -1;
    Upload(r, "/k.txt");
    EXPECT_TRUE(r.Calls().empty());
    EXPECT_FALSE(r.RemoteExists("/k.txt"));
}

TEST(Transfer, DuplicateTaskIsQueuedOnce) {
    SyncRig r;
    r.WriteLocal("/dup.txt", "d");
    r.Index(kL, "/dup.txt");
    r.fake.InjectFault(R"({"method": "PUT", "route": "graph", "delay_ms": 1000})");
    Upload(r, "/dup.txt");
    Upload(r, "/dup.txt");
    EXPECT_EQ(r.Calls(), Sorted({"L:GetFile /dup.txt", "R:PutFile dup.txt " + r.rootR}));
}

TEST(Transfer, DestinationPicksAFreeName) {
    SyncRig r;
    std::string theirs = r.SeedRemote("/n.txt", "theirs");
    r.WriteLocal("/n.txt", "mine");
    r.Index(kL, "/n.txt");
    Upload(r, "/n.txt");
    r.Calls();
    EXPECT_EQ(r.RemoteContent("/n.txt"), "theirs");
    TableResult paired = r.db().GetMapedFileInfobyID("/n.txt", kL);
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_NE(RowValue(paired.front(), "ID"), theirs);
    EXPECT_NE(RowValue(paired.front(), "NAME"), "n.txt");
    EXPECT_EQ(r.RemoteContent("/" + RowValue(paired.front(), "NAME")), "mine");
    EXPECT_EQ(r.Flags(kL, "/n.txt"), "0/0");
}

TEST(Transfer, HashTable) {
    struct {
        const char *name;
        std::function<std::string(const std::string &)> hash;  // what the destination reports
        bool ok;
    } cases[] = {
        {"equal", [](const std::string &h) { return h; }, true},
        {"empty destination hash: no test", [](const std::string &) { return std::string(); }, true},
        {"letter case differs", [](const std::string &h) {
             std::string l = h;
             for (char &ch : l) ch = static_cast<char>(tolower(ch));
             return l;
         },
         false},
        {"other hash", [](const std::string &) { return std::string("0000"); }, false},
    };
    SyncRig r;
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "/h" + std::to_string(++n) + ".txt";
        r.WriteLocal(id, "content " + id);
        r.Index(kL, id);
        r.rfs->putHash = c.hash;
        Upload(r, id);
        r.Calls();
        EXPECT_EQ(r.db().GetMapedFileInfobyID(id, kL).size(), c.ok ? 1u : 0u);
        SyncEvent ev = r.m->event_queue.pop_front();
        if (c.ok) {
            EXPECT_EQ(ev.syncState, SyncState::NoChanged);
        } else {
            EXPECT_EQ(ev.syncState, SyncState::Error);
            EXPECT_EQ(ev.str_fid.rfind("Hash Not Match ", 0), 0u) << ev.str_fid;
        }
    }
}

// A source written to while it goes out: the copy holds content no one
// wrote; it is removed (no conflict copy of it comes back), and the next
// try sends the finished file.
TEST(Transfer, ACopyOfASourceChangedWhileSentIsRemoved) {
    SyncRig r;
    r.WriteLocal("/m.txt", "first part");
    r.Index(kL, "/m.txt");
    r.rfs->beforePut = [&r] { r.WriteLocal("/m.txt", "second try"); };
    Upload(r, "/m.txt");
    r.Calls();
    r.rfs->beforePut = nullptr;
    SyncEvent ev = r.m->event_queue.pop_front();
    EXPECT_EQ(ev.syncState, SyncState::Error);
    EXPECT_EQ(ev.str_fid.rfind("Hash Not Match ", 0), 0u) << ev.str_fid;
    EXPECT_FALSE(r.RemoteExists("/m.txt"));
    EXPECT_TRUE(r.db().GetMapedFileInfobyID("/m.txt", kL).empty());

    r.Index(kL, "/m.txt");
    Upload(r, "/m.txt");
    r.Calls();
    EXPECT_EQ(r.RemoteContent("/m.txt"), "second try");
    EXPECT_FALSE(r.RemoteExists("/m 1.txt"));
}

TEST(Transfer, SourceDeletedMeanwhile) {
    SyncRig r;
    r.WriteLocal("/gone.txt", "g");
    r.Index(kL, "/gone.txt");
    std::string fid = r.Fid(kL, "/gone.txt");
    ASSERT_EQ(unlink(r.LPath("/gone.txt").c_str()), 0);
    Upload(r, "/gone.txt");
    r.Calls();
    EXPECT_EQ(r.Flags(kL, "/gone.txt"), "-");
    SyncEvent first = r.m->event_queue.pop_front();
    EXPECT_EQ(first.syncState, SyncState::Deleted);
    EXPECT_EQ(first.str_fid, fid);
    EXPECT_EQ(r.m->event_queue.pop_front().syncState, SyncState::Error);
    EXPECT_FALSE(r.RemoteExists("/gone.txt"));
}

// The file's folder is moved here before the copy reads the file: only the
// folder's move names the new place, so the row must stay for it to carry
// (dropped as deleted, the file would never be indexed or sent again).
TEST(Transfer, ASourceGoneWithItsMovedFolderKeepsItsRow) {
    for (bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "new file");
        SyncRig r;
        std::string rid;
        if (update) {
            r.SyncedFolder("/d");
            rid = r.SyncedFile("/d/f.txt", "v1");
            r.WriteLocal("/d/f.txt", "local v2", 1700000000);
        } else {
            r.MkLocal("/d");
            r.Index(kL, "/d");
            r.WriteLocal("/d/f.txt", "new");
        }
        r.Index(kL, "/d/f.txt");
        std::string fid = r.Fid(kL, "/d/f.txt");
        ASSERT_EQ(rename(r.LPath("/d").c_str(), r.LPath("/e").c_str()), 0);
        if (update)
            r.m->SyncUpdateFile(kL, "/d/f.txt", rid, nullptr);
        else
            Upload(r, "/d/f.txt");
        r.Calls();
        while (!r.m->event_queue.empty()) {
            SyncEvent event = r.m->event_queue.pop_front();
            EXPECT_FALSE(event.syncState == SyncState::Deleted && event.str_fid == fid);
        }
        EXPECT_EQ(r.Fid(kL, "/d/f.txt"), fid);
        EXPECT_EQ(RowValue(r.Row(kL, "/d/f.txt"), "DELETED"), "0");

        r.Index(kL, "/e", "/d");  // the folder's move reaches the index
        EXPECT_EQ(r.Fid(kL, "/e/f.txt"), fid);
        EXPECT_EQ(RowValue(r.Row(kL, "/e/f.txt"), "DELETED"), "0");
        EXPECT_EQ(ReadFileBytes(r.LPath("/e/f.txt")), update ? "local v2" : "new");
    }
}

TEST(Transfer, UploadSendsTheContentHashedBeforeIt) {
    SyncRig r;
    r.WriteLocal("/late.txt", "first");
    r.Index(kL, "/late.txt");
    // The file changes once the upload has ended: the copy made is still
    // consistent and recorded with the hash of what was sent.
    r.rfs->afterPut = [&r] { r.WriteLocal("/late.txt", "second, longer"); };
    Upload(r, "/late.txt");
    r.Calls();
    EXPECT_EQ(r.RemoteContent("/late.txt"), "first");
    EXPECT_TRUE(r.m->event_queue.empty());
    TableResult paired = r.db().GetMapedFileInfobyID("/late.txt", kL);
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(RowValue(r.Row(kL, "/late.txt"), "HASH"), RowValue(paired.front(), "HASH"));
}

TEST(Transfer, UpdateNeverReplacesANewerLocalFile) {
    SyncRig r;
    std::string rid = r.SyncedFile("/u.txt", "v1");
    r.ModifyRemote(R"({"id": ")" + rid + R"(", "content": "remote v2"})");
    r.Index(kR, rid);
    // The user saves the local file a moment later, before its index pass.
    r.WriteLocal("/u.txt", "local v2, newer", 1800000000);
    r.m->MapedSync(RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/u.txt"), kL).front(), "MID"));
    std::vector<std::string> calls = r.Calls();
    EXPECT_FALSE(HasCall(calls, "L:UpdateFile /u.txt"));
    EXPECT_EQ(ReadFileBytes(r.LPath("/u.txt")), "local v2, newer");
    SyncEvent ev = r.m->event_queue.pop_front();
    EXPECT_EQ(ev.syncState, SyncState::Error);
    EXPECT_NE(ev.str_fid.find("changed since indexed"), std::string::npos);

    // Once indexed, both versions are kept.
    r.Index(kL, "/u.txt");
    r.m->MapedSync(RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/u.txt"), kL).front(), "MID"));
    r.Calls();
    EXPECT_EQ(ReadFileBytes(r.LPath("/u.txt")), "local v2, newer");
    EXPECT_EQ(ReadFileBytes(r.LPath("/u (1).txt")), "remote v2");
    EXPECT_EQ(r.RemoteContent("/u.txt"), "remote v2");
}

TEST(Transfer, UpdateNeverReplacesANewerRemoteFile) {
    SyncRig r;
    std::string rid = r.SyncedFile("/w.txt", "v1");
    r.WriteLocal("/w.txt", "local v2", 1700000000);
    r.Index(kL, "/w.txt");
    // Someone saves the remote file before the remote index has seen it.
    r.ModifyRemote(R"({"id": ")" + rid + R"(", "content": "remote v2, newer"})");
    r.m->MapedSync(RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/w.txt"), kL).front(), "MID"));
    std::vector<std::string> calls = r.Calls();
    EXPECT_FALSE(HasCall(calls, "R:UpdateFile " + rid));
    EXPECT_EQ(r.RemoteContent("/w.txt"), "remote v2, newer");

    // The refusal recorded what it read: the next pass keeps both versions
    // at once instead of refusing again until the delta poll brings it.
    bool sawError = false;
    while (!r.m->event_queue.empty())
        if (r.m->event_queue.pop_front().syncState == SyncState::Error) sawError = true;
    EXPECT_TRUE(sawError);
    r.m->MapedSync(RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/w.txt"), kL).front(), "MID"));
    calls = r.Calls();
    EXPECT_FALSE(HasCall(calls, "R:UpdateFile " + rid));
    EXPECT_EQ(r.RemoteContent("/w.txt"), "remote v2, newer");
    EXPECT_EQ(r.RemoteContent("/w 1.txt"), "local v2");
    EXPECT_EQ(ReadFileBytes(r.LPath("/w.txt")), "local v2");
    EXPECT_EQ(ReadFileBytes(r.LPath("/w (1).txt")), "remote v2, newer");
}

// A local rename carried to the drive brings to light a drive edit that the
// index had not seen: the edit is kept, not replaced by the renamed file.
TEST(Transfer, ARenameCarriedOverAnUnindexedDriveEditKeepsBoth) {
    SyncRig r;
    std::string rid = r.SyncedFile("/a.txt", "v2");
    ASSERT_EQ(rename(r.LPath("/a.txt").c_str(), r.LPath("/b.txt").c_str()), 0);
    r.Index(kL, "/b.txt", "/a.txt");
    r.ModifyRemote(R"({"id": ")" + rid + R"(", "content": "remote v11"})");
    std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/b.txt"), kL).front(), "MID");
    r.m->MapedSync(mid);
    std::vector<std::string> calls = r.Calls();
    EXPECT_FALSE(HasCall(calls, "R:UpdateFile " + rid));
    EXPECT_EQ(r.RemoteContent("/b.txt"), "remote v11");

    r.m->MapedSync(mid);
    r.Calls();
    EXPECT_EQ(ReadFileBytes(r.LPath("/b.txt")), "v2");
    EXPECT_EQ(ReadFileBytes(r.LPath("/b (1).txt")), "remote v11");
    EXPECT_EQ(r.RemoteContent("/b.txt"), "remote v11");
    EXPECT_EQ(r.RemoteContent("/b 1.txt"), "v2");
}

// The drive copy is deleted before the index knows: the refused update
// records it as gone, and the next pass sends the edited file anew.
TEST(Transfer, AnUpdateOverADriveItemGoneMeanwhileSendsTheFileAnew) {
    SyncRig r;
    std::string rid = r.SyncedFile("/g.txt", "v1");
    r.WriteLocal("/g.txt", "local v2", 1700000000);
    r.Index(kL, "/g.txt");
    r.fake.Delete("/g.txt");
    std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/g.txt"), kL).front(), "MID");
    r.m->MapedSync(mid);
    r.Calls();
    EXPECT_FALSE(r.RemoteExists("/g.txt"));
    EXPECT_EQ(ReadFileBytes(r.LPath("/g.txt")), "local v2");
    EXPECT_EQ(r.Flags(kR, rid), "1/1");  // marked deleted

    r.m->MapedSync(mid);
    r.Calls();
    EXPECT_EQ(ReadFileBytes(r.LPath("/g.txt")), "local v2");
    EXPECT_EQ(r.RemoteContent("/g.txt"), "local v2");
}

// A step decided on a row that the index refreshes before the step runs
// (a retried upload, a queued download) must not replace the newer content
// the refreshed row holds: both versions are kept on the next pass.
TEST(Transfer, QueuedUpdateNeverReplacesContentIndexedAfterItsDecision) {
    struct Case {
        FileTableType changed;  // the side whose edit is carried
    };
    for (Case c : {Case{kL}, Case{kR}}) {
        SCOPED_TRACE(c.changed == kL ? "upload" : "download");
        SyncRig r;
        std::string rid = r.SyncedFile("/e.txt", "v1");
        std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/e.txt"), kL).front(), "MID");
        std::string newer, carried;
        if (c.changed == kL) {
            carried = "local v2";
            newer = "remote v10, saved meanwhile";
            r.WriteLocal("/e.txt", carried, 1700000000);
            r.Index(kL, "/e.txt");
            // The drive's copy is saved and indexed while the upload reads its source.
            r.lfs->beforeGet = [&r, &rid, &newer] {
                r.ModifyRemote(R"({"id": ")" + rid + R"(", "content": ")" + newer + R"("})");
                r.Index(kR, rid);
            };
        } else {
            carried = "remote v2";
            newer = "local v10, saved meanwhile";
            r.ModifyRemote(R"({"id": ")" + rid + R"(", "content": ")" + carried + R"("})");
            r.Index(kR, rid);
            r.rfs->beforeGet = [&r, &newer] {
                r.WriteLocal("/e.txt", newer, 1800000000);
                r.Index(kL, "/e.txt");
            };
        }
        r.m->MapedSync(mid);
        std::vector<std::string> calls = r.Calls();
        EXPECT_FALSE(HasCall(calls, "R:UpdateFile " + rid));
        EXPECT_FALSE(HasCall(calls, "L:UpdateFile /e.txt"));
        ASSERT_FALSE(r.m->event_queue.empty());
        SyncEvent ev = r.m->event_queue.pop_front();
        EXPECT_EQ(ev.syncState, SyncState::Error);
        EXPECT_NE(ev.str_fid.find("changed since indexed"), std::string::npos);
        r.lfs->beforeGet = nullptr;
        r.rfs->beforeGet = nullptr;

        // The next pass sees both edits and keeps both.
        r.m->MapedSync(mid);
        r.Calls();
        std::string local = c.changed == kL ? carried : newer;
        std::string remote = c.changed == kL ? newer : carried;
        EXPECT_EQ(ReadFileBytes(r.LPath("/e.txt")), local);
        EXPECT_EQ(ReadFileBytes(r.LPath("/e (1).txt")), remote);
        EXPECT_EQ(r.RemoteContent("/e.txt"), remote);
        EXPECT_EQ(r.RemoteContent("/e 1.txt"), local);
    }
}

// A file rewritten while its new content goes up: the drive receives a
// version no one wrote. It is taken as this side's own write, not as a
// change made on the drive, so no conflict copy keeps it; the file as it is
// now goes up on the next pass.
TEST(Transfer, AFileRewrittenWhileItGoesUpIsSentAgainWithoutAConflict) {
    SyncRig r;
    std::string rid = r.SyncedFile("/w.txt", "version 1");
    r.WriteLocal("/w.txt", "version 2", 1700000000);
    r.Index(kL, "/w.txt");
    r.rfs->beforeUpdate = [&] {
        r.rfs->beforeUpdate = nullptr;
        // Rewritten in place, as an editor saving over the file does.
        std::string path = r.LPath("/w.txt");
        FILE *f = fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        fputs("VERSION 3", f);
        fclose(f);
    };
    std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/w.txt"), kL).front(), "MID");
    r.m->MapedSync(mid);
    r.Calls();
    EXPECT_EQ(r.Flags(kR, rid), "0/0");
    EXPECT_TRUE(r.Paired("/w.txt", rid));

    r.Index(kL, "/w.txt");
    r.m->MapedSync(mid);
    r.Calls();
    EXPECT_EQ(r.RemoteContent("/w.txt"), "VERSION 3");
    EXPECT_EQ(ReadFileBytes(r.LPath("/w.txt")), "VERSION 3");
    EXPECT_FALSE(r.RemoteExists("/w 1.txt"));
    EXPECT_FALSE(r.LocalExists("/w (1).txt"));
    EXPECT_EQ(r.Flags(kR, rid), "0/0");
    EXPECT_EQ(r.Flags(kL, "/w.txt"), "0/0");
}

// A conflict's two copies while the file here is deleted: the copy from
// here reads it, the file goes, and the drive's version comes down to the
// name it freed, so one local row stands for both copies. Whichever copy
// is paired second, that row pairs the drive's version only, and the copy
// from here comes back as an item of its own; before, the row paired both
// drive items and the copy from here stayed on the drive alone.
TEST(Transfer, ACopyLandingOnAStillPairedRowLeavesNoItemOnOneSide) {
    for (bool upFirst : {true, false}) {
        SCOPED_TRACE(upFirst ? "the copy from here is paired first" : "the drive's version is paired first");
        SyncRig r;
        std::string theirs = r.SyncedFile("/f0.txt", "v1");
        r.WriteLocal("/f0.txt", "mine", 1700000000);
        r.Index(kL, "/f0.txt");
        r.ModifyRemote(R"({"id": ")" + theirs + R"(", "content": "theirs"})");
        r.Index(kR, theirs);
        std::atomic<bool> deleted(false);
        auto uploadPaired = [&r] {
            for (const TableRow &row : r.db().GetMapedFileInfobyID("/f0.txt", kL))
                if (RowValue(row, "NAME") == "f0 1.txt") return true;
            return false;
        };
        // The upload reads the file before anything else happens; the
        // download fetches once the file here is gone.
        r.rfs->beforeGet = [&] {
            if (upFirst) {
                WaitFor(uploadPaired);
                unlink(r.LPath("/f0.txt").c_str());
            } else {
                WaitFor([&] { return deleted.load(); });
            }
        };
        if (!upFirst) {
            r.rfs->beforePut = [&] {
                unlink(r.LPath("/f0.txt").c_str());
                deleted = true;
                WaitFor([&] { return r.Paired("/f0.txt", theirs); });
            };
        }
        r.m->MapedSync(RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/f0.txt"), kL).front(), "MID"));
        r.Calls();
        r.rfs->beforeGet = nullptr;
        r.rfs->beforePut = nullptr;
        EXPECT_EQ(ReadFileBytes(r.LPath("/f0.txt")), "theirs");
        EXPECT_EQ(r.RemoteContent("/f0 1.txt"), "mine");
        TableResult paired = r.db().GetMapedFileInfobyID("/f0.txt", kL);
        ASSERT_EQ(paired.size(), 1u);
        EXPECT_EQ(RowValue(paired.front(), "ID"), theirs);

        r.m->bEventSync = true;
        r.m->EventSync();
        r.Calls();
        EXPECT_EQ(ReadFileBytes(r.LPath("/f0 1.txt")), "mine");
        EXPECT_EQ(r.db().GetMapedFileInfobyID("/f0 1.txt", kL).size(), 1u);
        EXPECT_EQ(r.RemoteContent("/f0 1.txt"), "mine");
        EXPECT_EQ(r.RemoteContent("/f0.txt"), "theirs");
    }
}
