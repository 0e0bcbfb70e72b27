// Folder creation, moves and deletions over a real local folder and the
// fake Graph service.
#include <gtest/gtest.h>

#include "errno_of_call.h"
#include "sync_engine_rig.h"

namespace {

std::string MidOf(SyncRig &r, const std::string &lid) {
    return RowValue(r.db().GetMapInfoByFID(r.Fid(kL, lid), kL).front(), "MID");
}

}  // namespace

TEST(SyncNewFolder, TakenNamesGetSuffixes) {
    SyncRig r;
    r.SeedRemoteFolder("/Docs");
    r.SeedRemoteFolder("/Docs (1)");
    r.MkLocal("/Docs");
    r.Index(kL, "/Docs");
    TableRow row = r.Row(kL, "/Docs");
    std::string root = r.rootR;
    std::string mid = r.m->SyncNewFolder(row, kL, root);
    EXPECT_EQ(r.Calls(), Sorted({"R:CreatFolder Docs " + root, "R:CreatFolder Docs (1) " + root,
                                 "R:CreatFolder Docs (1) (1) " + root}));
    EXPECT_EQ(RowValue(r.db().ListByMID(mid)[kR], "NAME"), "Docs (1) (1)");

    // The local side picks a free name itself.
    std::string rid = r.SeedRemoteFolder("/Local");
    r.MkLocal("/Local");
    r.Index(kR, rid);
    TableRow rrow = r.Row(kR, rid);
    std::string lroot = "/";
    mid = r.m->SyncNewFolder(rrow, kR, lroot);
    EXPECT_EQ(RowValue(r.db().ListByMID(mid)[kL], "ID"), "/Local (1)");

    TableRow file = rrow;
    file["ISFOLDER"] = "0";
    EXPECT_THROW(r.m->SyncNewFolder(file, kR, lroot), std::runtime_error);
}

TEST(SyncNewFolder, FailuresCountUnderTheOriginalNameAndTriesEnd) {
    SyncRig r;
    r.MkLocal("/F");
    r.Index(kL, "/F");
    TableRow row = r.Row(kL, "/F");
    std::string root = r.rootR;
    // The first name is taken, the next fails: recorded under both keys.
    int tries = 0;
    r.rfs->beforeCreate = [&tries](const std::string &) {
        if (tries++ % 2 == 0) ThrowSystem(EEXIST, "taken");
        ThrowRuntime("Create folder failed. 500");
    };
    for (int i = 0; i < 3; ++i) EXPECT_THROW(r.m->SyncNewFolder(row, kL, root), std::runtime_error);
    EXPECT_TRUE(r.m->errorManager.Check("/F"));
    EXPECT_TRUE(r.m->errorManager.Check("/F (1)"));

    // Every name taken: it gives up after 1000 names.
    r.rfs->beforeCreate = [](const std::string &) { ThrowSystem(EEXIST, "taken"); };
    r.calls.Take();
    EXPECT_THROW(r.m->SyncNewFolder(row, kL, root), std::runtime_error);
    EXPECT_EQ(r.calls.Take().size(), 1000u);
}

TEST(SynMoveFile, TakenTargetLeavesEverythingAlone) {
    SyncRig r;
    r.WriteLocal("/a.txt", "a");
    r.WriteLocal("/b.txt", "b");
    r.Index(kL, "/a.txt");
    EXPECT_FALSE(r.m->SynMoveFile(kL, "/a.txt", "b.txt", "/", "/a.txt"));
    EXPECT_EQ(ReadFileBytes(r.LPath("/b.txt")), "b");
    EXPECT_EQ(ReadFileBytes(r.LPath("/a.txt")), "a");
    EXPECT_FALSE(r.m->errorManager.Check("/a.txt"));
    EXPECT_NE(r.Flags(kL, "/a.txt"), "-");
}

// The drive refuses a folder move because it moved the target into the
// folder itself, and the index has not seen that yet: no failure of the
// item (it never blocks), the target's row follows the drive, and the next
// pass keeps one place.
TEST(SynMoveFile, MoveIntoItselfBeforeTheIndexSawWhyNeverBlocks) {
    SyncRig r;
    std::pair<std::string, std::string> ab = r.CrossedMoves(true, false);
    const std::string &a = ab.first, &b = ab.second;
    ASSERT_EQ(RowValue(r.Row(kR, b), "PARENT"), r.rootR);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ErrnoOfCall([&] { r.m->SynMoveFile(kR, a, "a", b, "/b/a"); }), EAGAIN);
    EXPECT_FALSE(r.m->errorManager.Check("/b/a"));
    EXPECT_EQ(RowValue(r.Row(kR, b), "PARENT"), a);
    EXPECT_EQ(r.Flags(kR, b), "1/0");
    r.calls.Take();

    r.m->TreeSync("1", true);
    EXPECT_EQ(r.Calls(), Sorted({"L:MoveFile /b/a a /", "L:MoveFile /b b /a"}));
    for (const char *path : {"/a/f.txt", "/a/b/g.txt"}) {
        EXPECT_TRUE(r.LocalExists(path)) << path;
        EXPECT_TRUE(r.RemoteExists(path)) << path;
    }
}

TEST(DeleteFolder, RemoteFolderLosesOnlyWhatWasSynced) {
    SyncRig r;
    std::string d = r.SyncedFolder("/df");
    std::string a = r.SyncedFile("/df/a.txt", "a");    // synced: deleted
    std::string b = r.SyncedFile("/df/b.txt", "b");    // changed remotely: kept
    std::string c = r.SyncedFile("/df/c.bak", "c");    // excluded: kept
    std::string sub = r.SyncedFolder("/df/sub");
    std::string s1 = r.SyncedFile("/df/sub/s.txt", "s");  // synced, in a synced folder: both deleted
    r.ModifyRemote(R"({"id": ")" + b + R"(", "content": "b newer"})");
    r.Index(kR, b);
    std::string e = r.SeedRemote("/df/e.txt", "just made");  // not indexed yet: kept

    // The user deletes the local folder.
    for (const char *f : {"/df/a.txt", "/df/b.txt", "/df/c.bak", "/df/sub/s.txt"}) unlink(r.LPath(f).c_str());
    rmdir(r.LPath("/df/sub").c_str());
    rmdir(r.LPath("/df").c_str());
    r.db().DeleteByFileID("/df", kL, nullptr);
    r.m->MapedSync(MidOf(r, "/df"));
    std::vector<std::string> calls = r.Calls();
    // What stayed is copied back down at once, as a changed survivor is
    // (the excluded file stays up).
    EXPECT_EQ(calls, Sorted({"R:Delete " + a, "R:Delete " + s1, "R:Delete " + sub, "L:CreatFolder df /",
                             "L:PutFile b.txt /df", "R:GetFile " + b}));
    EXPECT_TRUE(r.RemoteExists("/df"));
    EXPECT_EQ(r.RemoteContent("/df/b.txt"), "b newer");
    EXPECT_TRUE(r.RemoteExists("/df/c.bak"));
    EXPECT_TRUE(r.RemoteExists("/df/e.txt"));
    EXPECT_TRUE(r.Paired("/df", d));
    EXPECT_EQ(r.Flags(kR, a), "-");
    EXPECT_EQ(r.Flags(kR, sub), "-");

    // The next pass copies what was not indexed yet.
    r.Index(kR, e);
    r.m->TreeSync("1", true);
    r.Calls();
    EXPECT_EQ(ReadFileBytes(r.LPath("/df/b.txt")), "b newer");
    EXPECT_EQ(ReadFileBytes(r.LPath("/df/e.txt")), "just made");
    EXPECT_FALSE(r.LocalExists("/df/c.bak"));
    EXPECT_FALSE(r.LocalExists("/df/a.txt"));
    EXPECT_TRUE(r.Paired("/df", d));
}

TEST(DeleteFolder, LocalFolderKeepsLinksAndUnsyncedFiles) {
    SyncRig r;
    std::string lfr = r.SyncedFolder("/lf");
    r.SyncedFile("/lf/a.txt", "a");
    std::string outside = r.home.root.path() + "/outside";
    mkdir(outside.c_str(), 0755);
    WriteFileBytes(outside + "/precious.txt", "keep me");
    ASSERT_EQ(symlink(outside.c_str(), r.LPath("/lf/link").c_str()), 0);
    r.WriteLocal("/lf/fresh.txt", "made a second ago");  // not indexed

    r.fake.Delete("/lf");
    r.db().DeleteByFileID(lfr, kR, nullptr);
    r.m->MapedSync(MidOf(r, "/lf"));
    // The folder that stayed goes back up at once (its unindexed file with
    // the next pass).
    std::vector<std::string> calls = r.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "L:Delete /lf/a.txt");
    EXPECT_EQ(calls[1].compare(0, 16, "R:CreatFolder lf"), 0) << calls[1];
    EXPECT_TRUE(r.RemoteExists("/lf"));
    EXPECT_FALSE(r.LocalExists("/lf/a.txt"));
    EXPECT_EQ(ReadFileBytes(outside + "/precious.txt"), "keep me");
    EXPECT_TRUE(r.LocalExists("/lf/link"));
    EXPECT_EQ(ReadFileBytes(r.LPath("/lf/fresh.txt")), "made a second ago");
}

TEST(DeleteFile, AFileChangedSinceIndexedSurvives) {
    SyncRig r;
    // Local: the remote copy was deleted, the local file edited a moment ago.
    std::string rid = r.SyncedFile("/l.txt", "old");
    r.WriteLocal("/l.txt", "edited, not indexed yet", 1800000000);
    r.fake.Delete("/l.txt");
    r.db().DeleteByFileID(rid, kR, nullptr);
    std::string lmid = MidOf(r, "/l.txt");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ErrnoOfCall([&] { r.m->MapedSync(lmid); }), EAGAIN);
    EXPECT_EQ(ReadFileBytes(r.LPath("/l.txt")), "edited, not indexed yet");
    EXPECT_FALSE(r.m->errorManager.Check("/l.txt"));  // a stale index blocks nothing
    EXPECT_TRUE(r.Paired("/l.txt", rid));

    // Remote: the local copy was deleted, the remote file edited meanwhile.
    std::string qid = r.SyncedFile("/q.txt", "old");
    r.ModifyRemote(R"({"id": ")" + qid + R"(", "content": "edited remotely"})");
    unlink(r.LPath("/q.txt").c_str());
    r.db().DeleteByFileID("/q.txt", kL, nullptr);
    EXPECT_EQ(ErrnoOfCall([&] { r.m->MapedSync(MidOf(r, "/q.txt")); }), EAGAIN);
    EXPECT_EQ(r.RemoteContent("/q.txt"), "edited remotely");
    EXPECT_TRUE(r.Calls().empty());

    // Once indexed, the changed survivor is copied back instead.
    r.Index(kR, qid);
    r.m->MapedSync(MidOf(r, "/q.txt"));
    r.Calls();
    EXPECT_EQ(ReadFileBytes(r.LPath("/q.txt")), "edited remotely");
}

// The drive's copy was deleted; the local file is written after the engine
// looked at it but before it goes: the file stays, then goes up again as it
// is now.
TEST(DeleteFile, AFileWrittenRightBeforeItsDeletionSurvives) {
    for (const char *content : {"written just now", "v2"}) {
        SCOPED_TRACE(content);
        SyncRig r;
        std::string rid = r.SyncedFile("/w.txt", "v1");
        r.WriteLocal("/w.txt", "v1", 1700000000);
        r.Index(kL, "/w.txt");
        r.SetFlags(kL, "/w.txt", 0, 0);
        r.fake.Delete("/w.txt");
        r.db().DeleteByFileID(rid, kR, nullptr);
        std::string mid = MidOf(r, "/w.txt");
        r.lfs->beforeDelete = [&](const std::string &id) { WriteFileBytes(r.LPath(id), content); };
        EXPECT_EQ(ErrnoOfCall([&] { r.m->MapedSync(mid); }), EAGAIN);
        r.lfs->beforeDelete = nullptr;
        EXPECT_EQ(ReadFileBytes(r.LPath("/w.txt")), content);
        EXPECT_FALSE(r.m->errorManager.Check("/w.txt"));

        r.Index(kL, "/w.txt");
        r.m->MapedSync(mid);
        r.Calls();
        EXPECT_EQ(ReadFileBytes(r.LPath("/w.txt")), content);
        EXPECT_EQ(r.RemoteContent("/w.txt"), content);
    }
}

// The same window on the drive: the local copy was deleted; the drive file
// is edited or renamed after the engine read it but before the delete
// request. The request names the version read, so the drive keeps the file
// and the next pass brings the edit back here.
TEST(DeleteFile, ADriveFileChangedRightBeforeItsDeletionSurvives) {
    struct Case {
        const char *change;  // %s: the drive item's id
        const char *path;    // where the drive file is afterwards
    } cases[] = {
        {R"({"id": "%s", "content": "edited a moment ago"})", "/q.txt"},
        {R"({"id": "%s", "name": "q2.txt"})", "/q2.txt"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.change);
        SyncRig r;
        std::string qid = r.SyncedFile("/q.txt", "old");
        ASSERT_EQ(unlink(r.LPath("/q.txt").c_str()), 0);
        r.Index(kL, "/q.txt");
        std::string mid = MidOf(r, "/q.txt");
        std::string change = k.change;
        change.replace(change.find("%s"), 2, qid);
        r.rfs->beforeDelete = [&](const std::string &) { r.ModifyRemote(change); };
        EXPECT_EQ(ErrnoOfCall([&] { r.m->MapedSync(mid); }), EAGAIN);
        r.rfs->beforeDelete = nullptr;
        std::string kept = r.RemoteContent(k.path);
        EXPECT_EQ(kept, std::string(k.path) == "/q.txt" ? "edited a moment ago" : "old");

        r.Index(kR, qid);
        r.m->MapedSync(mid);
        r.Calls();
        EXPECT_EQ(r.RemoteContent(k.path), kept);
        EXPECT_EQ(ReadFileBytes(r.LPath(k.path)), kept);
    }
}

TEST(DeleteFile, SwitchesOffDoNothingEvenForABlockedKey) {
    SyncRig r;
    r.SyncedFile("/s.txt", "s");
    r.m->setting.bDeleteLocal = false;
    for (int i = 0; i < 3; ++i) r.m->errorManager.Add("Download", "", "/s.txt", "failed", 0);
    r.m->DeleteFile("/s.txt", kL);
    r.m->DeleteFolder("/", kL);
    EXPECT_TRUE(r.Calls().empty());
    EXPECT_TRUE(r.LocalExists("/s.txt"));
}
