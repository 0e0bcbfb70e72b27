// Event handling over a real local folder and the fake Graph service.
#include <gtest/gtest.h>

#include "sync_engine_rig.h"

namespace {

void Push(SyncRig &r, FileTableType side, SyncState state, const std::string &fid) {
    r.m->event_queue.push_back(SyncEvent(side, state, fid));
}

void HandleEvents(SyncRig &r) {
    r.m->bEventSync = true;
    r.m->EventSync();
}

}  // namespace

TEST(EventSync, ErrorEventTurnsHandlingOffAndKeepsTheRest) {
    SyncRig r;
    r.WriteLocal("/n.txt", "n");
    r.Index(kL, "/n.txt");
    Push(r, FileTableType::Other, SyncState::Error, "boom");
    Push(r, kL, SyncState::New, r.Fid(kL, "/n.txt"));
    HandleEvents(r);
    EXPECT_FALSE(r.m->bEventSync);
    EXPECT_EQ(r.m->event_queue.size(), 1u);
    EXPECT_TRUE(r.Calls().empty());
}

TEST(EventSync, MissingRows) {
    SyncRig r;
    Push(r, kL, SyncState::Deleted, "4242");
    HandleEvents(r);
    EXPECT_TRUE(r.m->bEventSync);
    Push(r, kL, SyncState::Changed, "4242");
    r.m->bEventSync = true;
    EXPECT_THROW(r.m->EventSync(), std::runtime_error);
}

TEST(EventSync, ExclusionTable) {
    SyncRig r;
    r.m->setting.iFileSizeLimit = 5;
    r.MkLocal("/skip");
    r.Index(kL, "/skip");
    struct {
        const char *id;
        bool folder;
        const char *content;
        bool excluded;
    } cases[] = {
        {"/a.bak", false, "x", true},           // by name
        {"/big.txt", false, "123456", true},    // by size
        {"/skip/in.txt", false, "x", true},     // by path
        {"/dir.bak", true, "", true},           // a folder by its name, as the reconciliation does
        {"/ok.txt", false, "x", false},
        {"/okdir", true, "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        if (c.folder)
            r.MkLocal(c.id);
        else
            r.WriteLocal(c.id, c.content);
        r.Index(kL, c.id);
        Push(r, kL, SyncState::New, r.Fid(kL, c.id));
        HandleEvents(r);
        std::vector<std::string> calls = r.Calls();
        EXPECT_EQ(calls.empty(), c.excluded);
        EXPECT_FALSE(r.m->errorManager.HasError());
    }
}

TEST(EventSync, PairedMovesFollowTheDirections) {
    SyncRig r;
    std::string rid = r.SyncedFile("/f.txt", "v1");
    std::string gid = r.SyncedFile("/g.txt", "g1");
    std::string rdir = r.SyncedFolder("/d");

    // A local rename with upload on: the remote item is renamed.
    ASSERT_EQ(rename(r.LPath("/f.txt").c_str(), r.LPath("/d/h.txt").c_str()), 0);
    r.Index(kL, "/d/h.txt", "/f.txt");
    Push(r, kL, SyncState::Moved, r.Fid(kL, "/d/h.txt"));
    HandleEvents(r);
    EXPECT_EQ(r.Calls(), Sorted({"R:MoveFile " + rid + " h.txt " + rdir}));
    EXPECT_TRUE(r.RemoteExists("/d/h.txt"));
    EXPECT_EQ(r.Flags(kL, "/d/h.txt"), "0/0");

    // A move whose content changed too: moved, then the content follows.
    r.WriteLocal("/g.txt", "g2", 1700000000);
    ASSERT_EQ(rename(r.LPath("/g.txt").c_str(), r.LPath("/g2.txt").c_str()), 0);
    r.Index(kL, "/g2.txt", "/g.txt");
    Push(r, kL, SyncState::Moved, r.Fid(kL, "/g2.txt"));
    HandleEvents(r);
    EXPECT_EQ(r.Calls(), Sorted({"L:GetFile /g2.txt", "R:MoveFile " + gid + " g2.txt " + r.rootR,
                                                   "R:UpdateFile " + gid}));
    EXPECT_EQ(r.RemoteContent("/g2.txt"), "g2");
    EXPECT_EQ(r.Flags(kR, gid), "0/0");

    // Upload off: no remote move; the decision dissolves the pair.
    r.m->setting.bEnableUpload = false;
    ASSERT_EQ(rename(r.LPath("/d/h.txt").c_str(), r.LPath("/d/i.txt").c_str()), 0);
    r.Index(kL, "/d/i.txt", "/d/h.txt");
    Push(r, kL, SyncState::Moved, r.Fid(kL, "/d/i.txt"));
    HandleEvents(r);
    EXPECT_TRUE(r.Calls().empty());
    EXPECT_FALSE(r.Paired("/d/i.txt", rid));

    // A remote rename with download on: the local item is renamed.
    r.ModifyRemote(R"({"id": ")" + gid + R"(", "name": "k.txt"})");
    r.Index(kR, gid);
    Push(r, kR, SyncState::Moved, r.Fid(kR, gid));
    HandleEvents(r);
    EXPECT_EQ(r.Calls(), Sorted({"L:MoveFile /g2.txt k.txt /"}));
    EXPECT_TRUE(r.LocalExists("/k.txt"));
}

// Folder moves crossed on both sides, as events (here /a into /b, on the
// drive b into a): the first move would put a folder into itself, so the
// other side's place is kept; the second is carried.
TEST(EventSync, CrossedFolderMovesKeepOnePlace) {
    SyncRig r;
    std::pair<std::string, std::string> ab = r.CrossedMoves(true, true);
    Push(r, kL, SyncState::Moved, r.Fid(kL, "/b/a"));
    Push(r, kR, SyncState::Moved, r.Fid(kR, ab.second));
    HandleEvents(r);
    EXPECT_TRUE(r.m->bEventSync);
    EXPECT_EQ(r.Calls(), Sorted({"L:MoveFile /b/a a /", "L:MoveFile /b b /a"}));
    for (const char *path : {"/a/f.txt", "/a/b/g.txt"}) {
        EXPECT_TRUE(r.LocalExists(path)) << path;
        EXPECT_TRUE(r.RemoteExists(path)) << path;
    }
    EXPECT_EQ(r.Flags(kL, "/a"), "0/0");
    EXPECT_EQ(r.Flags(kR, ab.second), "0/0");
}

// A file edited just before its folder's rename is reported as moved with
// the folder: its counterpart already sits in place, and the new content
// still goes over.
TEST(EventSync, MoveAlreadyInPlaceStillCarriesTheContent) {
    SyncRig r;
    std::string rdir = r.SyncedFolder("/d");
    std::string rid = r.SyncedFile("/d/f.txt", "v1");
    r.WriteLocal("/d/f.txt", "v2, edited before the rename", 1700000000);
    ASSERT_EQ(rename(r.LPath("/d").c_str(), r.LPath("/e").c_str()), 0);
    r.Index(kL, "/e/f.txt", "/d/f.txt");
    r.Index(kL, "/e", "/d");
    Push(r, kL, SyncState::Moved, r.Fid(kL, "/e/f.txt"));
    HandleEvents(r);
    EXPECT_EQ(r.Calls(), Sorted({"L:GetFile /e/f.txt", "R:UpdateFile " + rid}));
    EXPECT_EQ(r.RemoteContent("/d/f.txt"), "v2, edited before the rename");
    EXPECT_EQ(r.Flags(kL, "/e/f.txt"), "0/0");
}

TEST(EventSync, NewFolderIsCreatedInEveryParentCounterpart) {
    SyncRig r;
    r.MkLocal("/m");
    std::string m1 = r.SeedRemoteFolder("/m1");
    std::string m2 = r.SeedRemoteFolder("/m2");
    r.Index(kL, "/m");
    r.Index(kR, m1);
    r.Index(kR, m2);
    r.Pair("/m", m1);
    r.Pair("/m", m2);
    r.MkLocal("/m/sub");
    r.Index(kL, "/m/sub");
    Push(r, kL, SyncState::New, r.Fid(kL, "/m/sub"));
    HandleEvents(r);
    EXPECT_EQ(r.Calls(), Sorted({"R:CreatFolder sub " + m1, "R:CreatFolder sub " + m2}));
    EXPECT_TRUE(r.RemoteExists("/m1/sub"));
    EXPECT_TRUE(r.RemoteExists("/m2/sub"));
}

TEST(EventSync, MoveIntoAnExcludedFolderKeepsACounterpartWithUnsyncedChanges) {
    SyncRig r;
    r.MkLocal("/skip");
    r.Index(kL, "/skip");
    std::string a = r.SyncedFile("/a.txt", "a");
    std::string b = r.SyncedFile("/b.txt", "b");
    r.ModifyRemote(R"({"id": ")" + b + R"(", "content": "newer"})");
    r.Index(kR, b);  // changed on the remote side, not synced yet

    for (const char *name : {"a.txt", "b.txt"}) {
        std::string from = std::string("/") + name, to = std::string("/skip/") + name;
        ASSERT_EQ(rename(r.LPath(from).c_str(), r.LPath(to).c_str()), 0);
        r.Index(kL, to, from);
        Push(r, kL, SyncState::Moved, r.Fid(kL, to));
    }
    HandleEvents(r);
    EXPECT_EQ(r.Calls(), Sorted({"R:Delete " + a}));
    EXPECT_FALSE(r.RemoteExists("/a.txt"));
    EXPECT_EQ(r.RemoteContent("/b.txt"), "newer");
    EXPECT_FALSE(r.Paired("/skip/b.txt", b));
    EXPECT_EQ(r.Flags(kR, b), "1/0");
}

// A drive item renamed while content goes to or comes from it: the copy
// keeps the row's place, so the remote index still reports the rename, and
// the rename is then carried here with the new content.
TEST(EventSync, ADriveRenameDuringATransferIsCarriedOnceIndexed) {
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        SyncRig r;
        std::string rid = r.SyncedFile("/w.txt", "v1");
        std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/w.txt"), kL).front(), "MID");
        if (upload) {
            r.WriteLocal("/w.txt", "local v2", 1700000000);
            r.Index(kL, "/w.txt");
            r.ModifyRemote(R"({"id": ")" + rid + R"(", "name": "x.txt"})");
        } else {
            r.ModifyRemote(R"({"id": ")" + rid + R"(", "content": "remote v2"})");
            r.Index(kR, rid);
            r.ModifyRemote(R"({"id": ")" + rid + R"(", "name": "x.txt"})");
        }
        r.m->MapedSync(mid);
        r.Calls();
        const char *content = upload ? "local v2" : "remote v2";
        EXPECT_EQ(r.RemoteContent("/x.txt"), content);
        EXPECT_EQ(ReadFileBytes(r.LPath("/w.txt")), content);
        EXPECT_EQ(RowValue(r.Row(kR, rid), "NAME"), "w.txt");
        // The remote updater reads the item and queues what changed.
        EventQueue seen;
        std::unique_ptr<FileInfo> item = r.fs(kR).GetFileInfo(rid);
        r.db().UpdateFileInfo(rid, *item, kR, &seen);
        while (!seen.empty()) r.m->event_queue.push_back(seen.pop_front());
        HandleEvents(r);
        r.Calls();
        EXPECT_FALSE(r.LocalExists("/w.txt"));
        EXPECT_EQ(ReadFileBytes(r.LPath("/x.txt")), content);
        EXPECT_TRUE(r.Paired("/x.txt", rid));
    }
}

namespace {

// Synced "/d0" holding "old.txt" is deleted on the drive (local) or here
// (!local), with settings that do not carry that deletion: the other side
// keeps the folder and its rows are forgotten.
void ForgetFolderDeletedOnOneSide(SyncRig &r, bool local) {
    r.m->setting.bDeleteLocal = !local;
    r.m->setting.bDeleteRemote = local;
    std::string rdir = r.SyncedFolder("/d0");
    r.SyncedFile("/d0/old.txt", "old");
    std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/d0"), kL).front(), "MID");
    if (local) {
        r.fake.Delete("/d0");
        r.db().DeleteByFileID(rdir, kR, nullptr);
    } else {
        ASSERT_EQ(unlink(r.LPath("/d0/old.txt").c_str()), 0);
        ASSERT_EQ(rmdir(r.LPath("/d0").c_str()), 0);
        r.db().DeleteByFileID("/d0", kL, nullptr);
    }
    r.m->MapedSync(mid);
    r.Calls();
    ASSERT_EQ(local ? r.Fid(kL, "/d0") : r.Fid(kR, rdir), "");  // forgotten
}

// Writes "new.txt" ("new") into `folder` in the forgotten "/d0", on the
// side that kept it, making `folder` first unless it is "/d0", and indexes
// it; returns its id.
std::string WriteIntoForgottenFolder(SyncRig &r, bool local, const std::string &folder) {
    std::string id = folder + "/new.txt";
    if (local) {
        if (folder != "/d0") r.MkLocal(folder);
        r.WriteLocal(id, "new");
    } else {
        if (folder != "/d0") r.SeedRemoteFolder(folder);
        id = r.SeedRemote(id, "new");
    }
    r.Index(local ? kL : kR, id);
    return id;
}

}  // namespace

// A folder deleted on one side whose deletion the settings do not carry is
// forgotten on the other; an item written into it later brings the folder
// back to the deleting side with the new item only.
TEST(EventSync, NewItemInAForgottenFolderBringsTheFolderBack) {
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "deleted on the drive" : "deleted here");
        SyncRig r;
        ASSERT_NO_FATAL_FAILURE(ForgetFolderDeletedOnOneSide(r, local));

        FileTableType side = local ? kL : kR;
        std::string id = WriteIntoForgottenFolder(r, local, "/d0/sub");
        Push(r, side, SyncState::New, r.Fid(side, id));
        HandleEvents(r);
        r.Calls();
        EXPECT_TRUE(r.m->bEventSync);
        if (local) {
            EXPECT_EQ(r.RemoteContent("/d0/sub/new.txt"), "new");
            EXPECT_FALSE(r.RemoteExists("/d0/old.txt"));
            EXPECT_TRUE(r.LocalExists("/d0/old.txt"));
            EXPECT_EQ(r.db().GetMapInfoByFID(r.Fid(kL, id), kL).size(), 1u);
        } else {
            EXPECT_EQ(ReadFileBytes(r.LPath("/d0/sub/new.txt")), "new");
            EXPECT_FALSE(r.LocalExists("/d0/old.txt"));
            EXPECT_TRUE(r.RemoteExists("/d0/old.txt"));
            EXPECT_TRUE(r.Paired("/d0/sub/new.txt", id));
        }
    }
}

// The same item whose event was dropped (seed 52: a full pass, which drops
// the queued events, began before it was handled): the full pass never
// reached it, its folder having no row. Now the full pass looks for such
// items and brings the folder back with the new item only.
TEST(EventSync, AFullPassCopiesANewItemInAForgottenFolder) {
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "deleted on the drive" : "deleted here");
        SyncRig r;
        ASSERT_NO_FATAL_FAILURE(ForgetFolderDeletedOnOneSide(r, local));

        FileTableType side = local ? kL : kR;
        std::string id = WriteIntoForgottenFolder(r, local, "/d0");
        r.m->event_queue.clear();

        r.m->TreeSync("1", true);
        r.m->CopyItemsInForgottenFolders();
        r.Calls();
        if (local) {
            EXPECT_EQ(r.RemoteContent("/d0/new.txt"), "new");
            EXPECT_FALSE(r.RemoteExists("/d0/old.txt"));
            EXPECT_TRUE(r.LocalExists("/d0/old.txt"));
        } else {
            EXPECT_EQ(ReadFileBytes(r.LPath("/d0/new.txt")), "new");
            EXPECT_FALSE(r.LocalExists("/d0/old.txt"));
            EXPECT_TRUE(r.RemoteExists("/d0/old.txt"));
        }
        EXPECT_EQ(r.db().GetMapInfoByFID(r.Fid(side, id), side).size(), 1u);

        // A second pass finds nothing left to copy.
        r.m->TreeSync("1", true);
        r.m->CopyItemsInForgottenFolders();
        EXPECT_TRUE(r.Calls().empty());
    }
}
