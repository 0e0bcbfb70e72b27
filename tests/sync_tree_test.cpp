// Full reconciliation of a folder pair over a real local folder and the fake
// Graph service.
#include <gtest/gtest.h>

#include "sync_engine_rig.h"

namespace {

// A remote item's row, by its path on the fake drive.
std::string RemoteId(SyncRig &r, const std::string &path) { return r.fake.Item(path).Get("id").ToString(); }

}  // namespace

TEST(TreeSync, PairsEqualItemsAndCopiesTheRest) {
    SyncRig r;
    // Same name, same content: paired, nothing moves.
    r.WriteLocal("/same.txt", "x");
    std::string same = r.SeedRemote("/same.txt", "x");
    // Same name, different content: both copied both ways, nothing replaced.
    r.WriteLocal("/diff.txt", "mine");
    std::string diff = r.SeedRemote("/diff.txt", "theirs");
    // A local folder against a remote file of one name.
    r.MkLocal("/kind");
    r.WriteLocal("/kind/in.txt", "inside");
    std::string kind = r.SeedRemote("/kind", "file");
    for (const char *id : {"/same.txt", "/diff.txt", "/kind", "/kind/in.txt"}) r.Index(kL, id);
    for (const std::string &id : {same, diff, kind}) r.Index(kR, id);

    r.m->TreeSync("1", true);
    std::vector<std::string> calls = r.Calls();

    EXPECT_TRUE(r.Paired("/same.txt", same));
    EXPECT_EQ(r.Flags(kL, "/same.txt"), "0/0");
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string &c) { return c.find("same.txt") != std::string::npos; }),
              0);
    EXPECT_EQ(ReadFileBytes(r.LPath("/diff.txt")), "mine");
    EXPECT_EQ(ReadFileBytes(r.LPath("/diff (1).txt")), "theirs");
    EXPECT_EQ(r.RemoteContent("/diff.txt"), "theirs");
    EXPECT_TRUE(r.Paired("/diff (1).txt", diff));
    TableResult up = r.db().GetMapedFileInfobyID("/diff.txt", kL);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(r.RemoteContent("/" + RowValue(up.front(), "NAME")), "mine");
    // The folder went up under a free name and was filled; the file came down beside it.
    EXPECT_EQ(r.RemoteContent("/kind (1)/in.txt"), "inside");
    EXPECT_EQ(ReadFileBytes(r.LPath("/kind (1)")), "file");
    EXPECT_EQ(r.RemoteContent("/kind"), "file");
    EXPECT_FALSE(r.m->errorManager.HasError());
}

TEST(TreeSync, IndexStateGatesDecisionsAndCopies) {
    SyncRig r;
    r.SyncedFolder("/p");
    std::string pr = r.SyncedFile("/p/f.txt", "v1");
    r.WriteLocal("/p/f.txt", "v2", 1700000000);
    r.Index(kL, "/p/f.txt");
    r.WriteLocal("/up.txt", "up");
    r.Index(kL, "/up.txt");
    std::string down = r.SeedRemote("/down.txt", "down");
    r.Index(kR, down);

    r.m->mTableIndexed[kR] = false;
    r.m->TreeSync("1", true);
    // No paired file decided and nothing uploaded; downloads still go.
    EXPECT_EQ(r.Calls(), Sorted({"L:PutFile down.txt /", "R:GetFile " + down}));
    EXPECT_EQ(r.RemoteContent("/p/f.txt"), "v1");

    r.m->mTableIndexed[kR] = true;
    r.m->TreeSync("1", true);
    std::vector<std::string> calls = r.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "R:UpdateFile " + pr), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "L:GetFile /up.txt"), calls.end());
    EXPECT_EQ(r.RemoteContent("/p/f.txt"), "v2");
}

TEST(TreeSync, GreedyPairingInListingOrder) {
    SyncRig r;
    r.m->setting.bEnableUpload = false;
    r.m->setting.bEnableDownload = false;
    // Two local and two remote rows of one name (rows as an index could
    // hold them); only the second local row matches the first remote one.
    auto add = [&](FileTableType side, const std::string &id, const std::string &parent, const std::string &hash) {
        FakeItem it;
        it.id = id;
        it.name = "n.txt";
        it.parent = parent;
        it.hash = hash;
        FakeFileInfo info(it);
        r.db().UpdateFileInfo(info, side, nullptr);
    };
    add(kL, "/n.txt", "/", "B");
    r.db().SendQuery("INSERT INTO LocalFiles (ID, NAME, PARENT, SIZE, MTIME, ISFOLDER, CHANGED, DELETED, HASH) "
                     "VALUES ('/n.txt#2', 'n.txt', '/', 0, 1, 0, 1, 0, 'A');");
    add(kR, "R1", r.rootR, "A");
    add(kR, "R2", r.rootR, "B");

    r.m->TreeSync("1", true);
    EXPECT_TRUE(r.Paired("/n.txt#2", "R1"));
    EXPECT_TRUE(r.Paired("/n.txt", "R2"));
    EXPECT_TRUE(r.Calls().empty());
}

TEST(TreeSync, ExclusionsUnpairWithoutDeleting) {
    SyncRig r;
    r.SyncedFile("/z.bak", "z");
    r.SetFlags(kL, "/z.bak", 1, 0);
    std::string skip = r.SyncedFolder("/skip");
    std::string inner = r.SyncedFile("/skip/in.txt", "i");
    r.m->TreeSync("1", true);
    EXPECT_TRUE(r.Calls().empty());
    EXPECT_FALSE(r.Paired("/z.bak", RowValue(r.Row(kR, RemoteId(r, "/z.bak")), "ID")));
    EXPECT_NE(r.Flags(kL, "/z.bak"), "-");
    EXPECT_FALSE(r.Paired("/skip", skip));
    EXPECT_FALSE(r.Paired("/skip/in.txt", inner));
    EXPECT_TRUE(r.LocalExists("/skip/in.txt"));
    EXPECT_TRUE(r.RemoteExists("/skip/in.txt"));
}

TEST(TreeSync, BlockedKeysAreSkippedAndTheRestHandled) {
    SyncRig r;
    r.WriteLocal("/blocked.txt", "b");
    r.WriteLocal("/free.txt", "f");
    std::string rb = r.SeedRemote("/rblocked.txt", "rb");
    r.Index(kL, "/blocked.txt");
    r.Index(kL, "/free.txt");
    r.Index(kR, rb);
    for (int i = 0; i < 3; ++i) {
        r.m->errorManager.Add("Upload", "", "/blocked.txt", "failed", 0);
        r.m->errorManager.Add("Download", "", "/rblocked.txt", "failed", 0);
    }
    r.m->TreeSync("1", true);
    EXPECT_EQ(r.Calls(), Sorted({"L:GetFile /free.txt", "R:PutFile free.txt " + r.rootR}));
}

TEST(TreeSync, GoneOrInvalidUnpairedRowsAreNeverCopied) {
    SyncRig r;
    // An unpaired row still marked deleted: removed, not re-created.
    r.SyncedFile("/gone.txt", "g");
    ASSERT_EQ(unlink(r.LPath("/gone.txt").c_str()), 0);
    r.db().DeleteByFileID("/gone.txt", kL, nullptr);
    r.db().DeleteMID(RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/gone.txt"), kL).front(), "MID"));
    // A remote name that is no local name: excluded.
    std::string odd = r.SeedRemote("/odd.txt", "o");
    r.Index(kR, odd);
    r.db().SendQuery("UPDATE RemoteFiles SET NAME = '..' WHERE ID = '%q';", odd.c_str());

    r.m->TreeSync("1", true);
    EXPECT_TRUE(r.Calls().empty());
    EXPECT_EQ(r.Flags(kL, "/gone.txt"), "-");
    EXPECT_FALSE(r.LocalExists("/gone.txt"));

}

TEST(TreeSync, AReincludedFolderPairsItsUnchangedFilesAgain) {
    SyncRig r;
    std::string fr = r.SyncedFolder("/inc");
    std::string ff = r.SyncedFile("/inc/f.txt", "same");
    // The folder was excluded for a while: every pair beneath is dissolved.
    r.db().DeleteMIDTree(RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/inc"), kL).front(), "MID"));
    r.m->TreeSync("1", true);
    EXPECT_TRUE(r.Calls().empty());
    EXPECT_TRUE(r.Paired("/inc", fr));
    EXPECT_TRUE(r.Paired("/inc/f.txt", ff));
    EXPECT_FALSE(r.LocalExists("/inc/f (1).txt"));
}

// Folder moves crossed on both sides (local /a/b under /a, while on the
// drive /x holds /x/y) can pair a folder with its counterpart's child: the
// pairs then form a cycle. Reconciliation ends, acts on nothing and keeps
// both pairs.
TEST(TreeSync, CrossedFolderPairsNeverLoop) {
    SyncRig r;
    r.MkLocal("/a");
    r.MkLocal("/a/b");
    std::string x = r.SeedRemoteFolder("/x");
    std::string y = r.SeedRemoteFolder("/x/y");
    for (const char *id : {"/a", "/a/b"}) r.Index(kL, id);
    for (const std::string &id : {x, y}) r.Index(kR, id);
    r.Pair("/a", y);
    r.Pair("/a/b", x);

    r.m->TreeSync("1", true);

    EXPECT_TRUE(r.Paired("/a", y));
    EXPECT_TRUE(r.Paired("/a/b", x));
    EXPECT_TRUE(r.LocalExists("/a/b"));
    EXPECT_TRUE(r.RemoteExists("/x/y"));
    EXPECT_TRUE(r.Calls().empty());
}

// The drive moves folder a into b while b is deleted here: carrying the move
// can only fail. The pass goes on (it used to stop at this pair on every
// run), and neither a's contents nor anything else is lost.
TEST(TreeSync, AMoveIntoAFolderGoneOnTheOtherSideKeepsBoth) {
    for (bool goneRowSeen : {true, false}) {
        SCOPED_TRACE(goneRowSeen ? "deletion indexed" : "deletion not indexed yet");
        SyncRig r;
        std::string a = r.SyncedFolder("/a");
        std::string b = r.SyncedFolder("/b");
        std::string f = r.SyncedFile("/a/f.txt", "kept");
        r.SyncedFile("/c.txt", "c");
        r.ModifyRemote(R"({"id": ")" + a + R"(", "parent_id": ")" + b + R"("})");
        r.Index(kR, a);
        ASSERT_EQ(rmdir(r.LPath("/b").c_str()), 0);
        if (goneRowSeen) r.SetFlags(kL, "/b", 1, 1);
        r.WriteLocal("/c.txt", "c2", 1700000000);  // a pair decided after a's
        r.Index(kL, "/c.txt");

        if (!goneRowSeen) {
            // The failed move dissolves the pair; the pass may still stop
            // later at b until the index sees b gone.
            try {
                r.m->TreeSync("1", true);
            } catch (const std::runtime_error &) {
            }
            r.Calls();
            EXPECT_FALSE(r.Paired("/a", a));
            r.SetFlags(kL, "/b", 1, 1);
        }
        ASSERT_NO_THROW(r.m->TreeSync("1", true));
        r.Calls();
        EXPECT_EQ(r.RemoteContent("/c.txt"), "c2");
        EXPECT_EQ(ReadFileBytes(r.LPath("/a/f.txt")), "kept");
        EXPECT_FALSE(r.Paired("/a", a));
        // A second pass settles what the first left, deleting nothing.
        ASSERT_NO_THROW(r.m->TreeSync("1", true));
        r.Calls();
        EXPECT_EQ(ReadFileBytes(r.LPath("/a/f.txt")), "kept");
        EXPECT_EQ(r.RemoteContent("/a/f.txt"), "kept");
        // b keeps what was moved into it, on both sides.
        EXPECT_TRUE(r.LocalExists("/b/a/f.txt"));
        EXPECT_TRUE(r.RemoteExists("/b/a/f.txt"));
    }
}

// Folders moved crosswise on both sides (here /a into /b, on the drive b
// into a): carrying both moves would put a folder into itself. The pair
// decided first keeps the other side's place, the other pair's move is
// carried, and the trees agree with every file in them.
TEST(TreeSync, CrossedFolderMovesKeepOnePlaceAndConverge) {
    for (bool aFirst : {true, false}) {
        SyncRig r;
        std::pair<std::string, std::string> ab = r.CrossedMoves(aFirst, true);
        const std::string &a = ab.first, &b = ab.second;

        r.m->TreeSync("1", true);

        if (aFirst) {
            // a's move here is undone, b's on the drive carried here.
            EXPECT_EQ(r.Calls(), Sorted({"L:MoveFile /b/a a /", "L:MoveFile /b b /a"}));
        } else {
            // b's move on the drive is undone, a's here carried there.
            EXPECT_EQ(r.Calls(), Sorted({"R:MoveFile " + b + " b " + r.rootR, "R:MoveFile " + a + " a " + b}));
        }
        const std::string outer = aFirst ? "/a" : "/b", inner = aFirst ? "/a/b" : "/b/a";
        const std::string f = (aFirst ? "/a" : "/b/a") + std::string("/f.txt");
        const std::string g = (aFirst ? "/a/b" : "/b") + std::string("/g.txt");
        for (const std::string &path : {inner, f, g}) {
            EXPECT_TRUE(r.LocalExists(path)) << path << " " << aFirst;
            EXPECT_TRUE(r.RemoteExists(path)) << path << " " << aFirst;
        }
        EXPECT_TRUE(r.Paired(aFirst ? "/a" : "/b/a", a));
        EXPECT_TRUE(r.Paired(aFirst ? "/a/b" : "/b", b));
        EXPECT_EQ(r.Flags(kL, outer), "0/0");
        EXPECT_EQ(r.Flags(kL, inner), "0/0");
        EXPECT_EQ(r.Flags(kR, a), "0/0");
        EXPECT_EQ(r.Flags(kR, b), "0/0");
        EXPECT_EQ(r.m->errorManager.GetJsonList().GetArraySize(), 0);
        // Settled: another pass does nothing.
        r.m->TreeSync("1", true);
        EXPECT_TRUE(r.Calls().empty());
    }
}
