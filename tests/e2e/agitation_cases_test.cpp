// Cases the agitation test found, each as its smallest run: a token the
// service refuses early, transfers against an index that has not seen a
// deletion on the drive yet, a folder deletion the settings do not carry
// while the other side wrote into the folder, and deletions on the drive
// that only a full listing (after an expired cursor) shows, a rename on
// the drive while new content went up, a folder deleted here while the
// daemon was down, decided before the drive's index was read again, a file
// moved into a folder that moved on at once, a file written into a folder
// the index forgot, a folder deleted here while the drive renamed it, a
// file written into a folder just before the folder's rename here,
// folders moved crosswise on both sides, a file moved out of a folder the
// drive deleted, a time update that failed after an upload, a file moved
// into a folder just made here, a file renamed here and deleted on the
// drive, a file edited here and moved on the drive, a folder renamed
// here (with a file moved into it) that the drive deleted, a copy that
// came down onto the row of a file deleted here that was still paired, a
// folder moved here into a folder the drive deleted, then deleted here, a
// folder moved here onto the name of one deleted here, and an upload that
// read its file after the file's folder moved here.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace {

const int64_t T1 = 1700000000;

// Seeds 2 and 8: the access token refused before its recorded expiry
// stalled every request until that expiry, and blocked the items that
// failed meanwhile.
TEST(AgitationCases, TokenRefusedEarlyIsRenewed) {
    DaemonWorld w;
    w.WriteLocal("a.txt", "first", T1);
    ASSERT_TRUE(w.StartSettled());
    w.Fake().ExpireTokens();
    w.WriteLocal("a.txt", "second, after the refusal", T1 + 60);
    w.WriteLocal("b.txt", "new after the refusal", T1 + 60);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/a.txt"), "second, after the refusal");
    EXPECT_EQ(w.Fake().Content("/b.txt"), "new after the refusal");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    EXPECT_EQ(w.Errors().GetArraySize(), 0) << w.Errors().ToJsonString();
}

// Seeds 3, 7 and 9: a file written into a folder that the drive had just
// deleted failed three times in a row before the drive's index saw the
// deletion, and stayed blocked: it never reached the drive.
TEST(AgitationCases, NewFileInAFolderDeletedOnTheDriveIsNotBlocked) {
    DaemonWorld::Options opt;
    opt.recycleBin = true;
    DaemonWorld w(opt);
    w.Settings().bDeleteLocal = true;
    w.WriteLocal("f/old.txt", "old", T1);
    ASSERT_TRUE(w.StartSettled());
    // The drive's changes arrive late: uploads meet the gone folder first.
    w.Fake().InjectFault(R"({"path": "/delta", "delay_ms": 2500, "count": 3})");
    w.Fake().Delete("/f");
    w.WriteLocal("f/new.txt", "written as the folder went", T1 + 60);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("f/new.txt"), "written as the folder went");
    ASSERT_EQ(w.RemoteTree().count("/f/new.txt"), 1u) << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/f/new.txt"), "written as the folder went");
    EXPECT_FALSE(w.LocalExists("f/old.txt"));
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seeds 2, 3 and 9: with "delete_local" off, a folder deleted on the drive
// stays here; a file written into it here never reached the drive (its row
// went with the folder's pair). Now what was synced stays here alone and
// what was not goes to the drive.
TEST(AgitationCases, UncarriedFolderDeletionStillCarriesNewContent) {
    for (bool localSide : {true, false}) {
        DaemonWorld::Options opt;
        opt.recycleBin = true;
        DaemonWorld w(opt);
        w.Settings().bDeleteLocal = !localSide;
        w.Settings().bDeleteRemote = localSide;
        // localSide: the drive deletes, the folder here keeps and writes.
        w.WriteLocal("f/old.txt", "old", T1);
        ASSERT_TRUE(w.StartSettled());
        // Both at once: the write lands before the deletion is seen.
        if (localSide) {
            w.Fake().Delete("/f");
            w.WriteLocal("f/new.txt", "new here", T1 + 60);
        } else {
            w.Fake().SeedFile("/f/new.txt", "new here", T1 + 60);
            ASSERT_EQ(unlink(w.Local("f/old.txt").c_str()), 0);
            ASSERT_EQ(rmdir(w.Local("f").c_str()), 0);
        }
        ASSERT_TRUE(w.WaitSettled());
        EXPECT_EQ(w.ReadLocal("f/new.txt"), "new here") << localSide;
        EXPECT_EQ(w.Fake().Content("/f/new.txt"), "new here") << localSide;
        // The deletion itself is still not carried, nor undone.
        EXPECT_EQ(w.LocalExists("f/old.txt"), localSide) << localSide;
        EXPECT_EQ(w.RemoteTree().count("/f/old.txt"), localSide ? 0u : 1u) << localSide;
    }
}

// Seeds 45 and 76: items deleted on the drive while the delta cursor
// expired never show as changes; the full listing that follows left their
// rows, so the copies here stayed for ever and uploads into the gone folder
// were retried without end.
TEST(AgitationCases, DeletionsSeenOnlyByAFullListingAreCarried) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.WriteLocal("keep.txt", "kept", T1);
    w.WriteLocal("gone.txt", "deleted on the drive", T1);
    w.WriteLocal("f/inner.txt", "deleted with its folder", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(w.Stop(), 0);
    w.Fake().Delete("/gone.txt");
    w.Fake().Delete("/f");
    w.Fake().ExpireDeltaTokens();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_FALSE(w.LocalExists("gone.txt")) << w.Diagnostics();
    EXPECT_FALSE(w.LocalExists("f"));
    EXPECT_EQ(w.ReadLocal("keep.txt"), "kept");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 3: a file renamed on the drive while its new content went up from
// here kept its old name here: the upload recorded the drive's new name, so
// the rename never showed as a change.
TEST(AgitationCases, RenameOnTheDriveDuringAnUploadReachesThisSide) {
    DaemonWorld w;
    w.WriteLocal("a.txt", "first", T1);
    ASSERT_TRUE(w.StartSettled());
    // The drive's changes arrive late: the upload meets the renamed item.
    w.Fake().InjectFault(R"({"path": "/delta", "delay_ms": 2500, "count": 3})");
    w.Fake().Modify(R"({"path": "/a.txt", "name": "b.txt"})");
    w.WriteLocal("a.txt", "second, written here", T1 + 60);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_FALSE(w.LocalExists("a.txt")) << w.Diagnostics();
    EXPECT_EQ(w.ReadLocal("b.txt"), "second, written here");
    EXPECT_EQ(w.Fake().Content("/b.txt"), "second, written here");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 20: a folder deleted here while the daemon was down; the first pass
// after the start ran before the drive's index and dissolved the pair: the
// deletion was forgotten and the drive kept the folder. Now the pair waits;
// a file changed on the drive meanwhile survives on both sides.
TEST(AgitationCases, DeletionMadeWhileDownWaitsForTheDrivesIndex) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("d/same.txt", "synced, deleted here", T1);
    w.WriteLocal("d/edited.txt", "first", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(w.Stop(), 0);
    ASSERT_EQ(unlink(w.Local("d/same.txt").c_str()), 0);
    ASSERT_EQ(unlink(w.Local("d/edited.txt").c_str()), 0);
    ASSERT_EQ(rmdir(w.Local("d").c_str()), 0);
    w.Fake().Modify(R"({"path": "/d/edited.txt", "content": "changed on the drive"})");
    // The drive's changes arrive late: the first pass runs before them.
    w.Fake().InjectFault(R"({"path": "/delta", "delay_ms": 2500, "count": 1})");
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.RemoteTree().count("/d/same.txt"), 0u) << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/d/edited.txt"), "changed on the drive");
    EXPECT_EQ(w.ReadLocal("d/edited.txt"), "changed on the drive");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 19: a file moved into a folder that moved on at once was read at
// its first target, gone by then: a deletion, carried to the drive, and the
// file at its final place was never indexed, so it stayed here alone.
TEST(AgitationCases, FileMovedIntoAFolderThatMovesOnIsMovedOnTheDrive) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = false;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("d0/f6.txt", "moved twice", T1);
    w.WriteLocal("d2/f7.txt", "in the moved folder", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(rename(w.Local("d0/f6.txt").c_str(), w.Local("d2/f2.txt").c_str()), 0);
    ASSERT_EQ(rename(w.Local("d2").c_str(), w.Local("d0/d3").c_str()), 0);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/d0/d3/f2.txt"), "moved twice") << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/d0/d3/f7.txt"), "in the moved folder");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 92: a file moved into a folder made here at once: the folder was
// listed with the file in it, and that copy went up, before the move was
// read; the move then gave the file a second row, and its old item on the
// drive stayed at the old place with the new content.
TEST(AgitationCases, FileMovedIntoAFolderJustMadeLeavesOneItemOnTheDrive) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("d3/f4.txt", "moved into a new folder", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(mkdir(w.Local("d3/d1").c_str(), 0755), 0);
    // Moved in once the folder is watched (a move, not a deletion), and
    // halfway through the settle time of the folder's change (1 s here):
    // the folder's listing finds the file, the move is read after it.
    std::string watched = "inotify_add_watch " + w.Local("d3/d1") + "\n";
    ASSERT_TRUE(w.WaitUntil([&] { return w.DaemonLog().find(watched) != std::string::npos; }, "the watch"));
    usleep(500 * 1000);
    ASSERT_EQ(rename(w.Local("d3/f4.txt").c_str(), w.Local("d3/d1/f6.txt").c_str()), 0);
    w.WriteLocal("d3/d1/f6.txt", "edited after the move", T1 + 60);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/d3/d1/f6.txt"), "edited after the move") << w.Diagnostics();
    EXPECT_EQ(w.RemoteTree().count("/d3/f4.txt"), 0u);
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 2: with "delete_local" off, a folder deleted on the drive is
// forgotten here (its rows go, the folder stays); a file written into it
// afterwards (here after a restart) never reached the drive. Now it brings
// the folder back to the drive with itself only.
TEST(AgitationCases, FileWrittenIntoAForgottenFolderReachesTheDrive) {
    DaemonWorld::Options opt;
    opt.recycleBin = true;
    DaemonWorld w(opt);
    w.Settings().bDeleteLocal = false;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("d0/old.txt", "synced before", T1);
    ASSERT_TRUE(w.StartSettled());
    w.Stop(SIGKILL);
    w.Fake().Delete("/d0");
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.RemoteTree().count("/d0"), 0u);
    w.WriteLocal("d0/f3.txt", "written after", T1 + 60);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/d0/f3.txt"), "written after") << w.Diagnostics();
    // The deletion itself is still not carried, nor undone.
    EXPECT_EQ(w.ReadLocal("d0/old.txt"), "synced before");
    EXPECT_EQ(w.RemoteTree().count("/d0/old.txt"), 0u);
}

// Seed 60: a folder deleted here while the drive renamed it: the renamed
// folder came back here empty, its file stayed on the drive alone (the
// file's pair outlived the folder's and was never looked at again).
TEST(AgitationCases, FolderDeletedHereAndRenamedOnTheDriveComesBackWhole) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("d/f.txt", "in the folder", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(w.Stop(), 0);
    ASSERT_EQ(unlink(w.Local("d/f.txt").c_str()), 0);
    ASSERT_EQ(rmdir(w.Local("d").c_str()), 0);
    w.Fake().Modify(R"({"path": "/d", "name": "e"})");
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("e/f.txt"), "in the folder") << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/e/f.txt"), "in the folder");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seeds 159, 168 and 174: the drive moved a folder into one deleted here;
// the move could not be carried, and every pass stopped at that pair, so
// nothing else was ever synced again.
TEST(AgitationCases, MoveIntoAFolderDeletedHereNeverStopsTheSync) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("d0/f.txt", "moved on the drive", T1);
    w.WriteLocal("d1/g.txt", "deleted here", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(w.Stop(), 0);
    w.Fake().Modify(R"({"path": "/d0", "parent_path": "/d1"})");
    ASSERT_EQ(unlink(w.Local("d1/g.txt").c_str()), 0);
    ASSERT_EQ(rmdir(w.Local("d1").c_str()), 0);
    w.Start();
    w.WriteLocal("later.txt", "written after", T1 + 60);
    ASSERT_TRUE(w.WaitSettled()) << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/later.txt"), "written after");
    EXPECT_EQ(w.ReadLocal("d0/f.txt"), "moved on the drive");
}

// Seed 123: a file moved out of a folder that the drive then deleted came
// in one page of changes, the deletion first; the file was taken for part
// of the deletion and deleted here, and was never brought back.
TEST(AgitationCases, AFileMovedOutOfAFolderDeletedOnTheDriveSurvives) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.WriteLocal("d/f.txt", "moved out", T1);
    w.WriteLocal("d/g.txt", "deleted", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(w.Stop(), 0);
    w.Fake().Modify(R"({"path": "/d/f.txt", "parent_path": "/", "name": "moved.txt"})");
    w.Fake().Delete("/d");
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("moved.txt"), "moved out") << w.Diagnostics();
    EXPECT_FALSE(w.LocalExists("d"));
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seeds 5 and 32: a file written into a folder here just before the folder
// was renamed was reported under the old path and read there after the
// rename: a new file was never indexed (it never reached the drive), an
// edited one read as deleted.
TEST(AgitationCases, FileWrittenJustBeforeItsFolderWasRenamedReachesTheDrive) {
    DaemonWorld w;
    w.WriteLocal("d0/old.txt", "synced", T1);
    ASSERT_TRUE(w.StartSettled());
    // Both within the local settle time: one synced folder, one new one.
    w.WriteLocal("d0/new.txt", "written before the rename", T1 + 60);
    w.WriteLocal("d0/old.txt", "edited before the rename", T1 + 60);
    w.WriteLocal("d4/f0.txt", "written into a new folder", T1 + 60);
    ASSERT_EQ(rename(w.Local("d0").c_str(), w.Local("d1").c_str()), 0);
    ASSERT_EQ(rename(w.Local("d4").c_str(), w.Local("d2").c_str()), 0);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/d1/new.txt"), "written before the rename") << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/d1/old.txt"), "edited before the rename");
    EXPECT_EQ(w.Fake().Content("/d2/f0.txt"), "written into a new folder");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 5: folders moved crosswise (here a into b, on the drive b into a)
// while the drive's changes came late: the drive refused the move ("into
// itself") until the move here was blocked and both pairs were marked in
// sync at different places. Now one side's place is kept and the trees
// agree.
TEST(AgitationCases, CrossedFolderMovesConverge) {
    DaemonWorld w;
    w.WriteLocal("a/f.txt", "in a", T1);
    w.WriteLocal("b/g.txt", "in b", T1);
    ASSERT_TRUE(w.StartSettled());
    // The drive's changes arrive late: the move here meets the drive's.
    w.Fake().InjectFault(R"({"path": "/delta", "delay_ms": 2500, "count": 1})");
    w.Fake().Modify(R"({"path": "/b", "parent_path": "/a"})");
    ASSERT_EQ(rename(w.Local("a").c_str(), w.Local("b/a").c_str()), 0);
    ASSERT_TRUE(w.WaitSettled());
    Tree local = w.LocalTree();
    EXPECT_EQ(local, w.RemoteTree()) << w.Diagnostics();
    // Either side's place is kept: a holds b, or b holds a.
    bool aOuter = local.count("/a/b/g.txt") != 0;
    EXPECT_EQ(local.count(aOuter ? "/a/f.txt" : "/b/a/f.txt"), 1u);
    EXPECT_EQ(local.count(aOuter ? "/a/b/g.txt" : "/b/g.txt"), 1u);
    EXPECT_EQ(w.Errors().GetArraySize(), 0) << w.Errors().ToJsonString();
}

// Seed 101: the time update after a new file's upload failed once; the
// upload counted as failed and went again under a second name, so the
// drive held the file twice. Now the one uploaded item is kept.
TEST(AgitationCases, AFailedTimeUpdateAfterAnUploadMakesNoSecondCopy) {
    DaemonWorld w;
    ASSERT_TRUE(w.StartSettled());
    w.Fake().InjectFault(R"({"route": "graph", "method": "PATCH", "status": 500, "count": 2})");
    w.WriteLocal("a.txt", "sent once", T1);
    ASSERT_TRUE(w.WaitSettled());
    Tree remote = w.RemoteTree();
    EXPECT_EQ(remote.size(), w.LocalTree().size()) << w.Diagnostics();
    EXPECT_EQ(remote.count("/a 1.txt"), 0u) << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/a.txt"), "sent once");
    EXPECT_EQ(w.LocalTree(), remote);
    EXPECT_EQ(w.Errors().GetArraySize(), 0) << w.Errors().ToJsonString();
}

// Seeds 74 and 127: a file renamed and edited here while the drive deleted
// it, decided before the drive's change came: the rename met the gone item,
// the pair was dissolved, and the file stayed here alone.
TEST(AgitationCases, FileRenamedHereAndDeletedOnTheDriveGoesUpAgain) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = false;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("d/f.txt", "synced", T1);
    ASSERT_TRUE(w.StartSettled());
    // The drive's changes arrive late: the rename here is decided first.
    w.Fake().InjectFault(R"({"path": "/delta", "delay_ms": 2500, "count": 3})");
    w.Fake().Delete("/d/f.txt");
    w.WriteLocal("d/f.txt", "edited here", T1 + 60);
    ASSERT_EQ(rename(w.Local("d/f.txt").c_str(), w.Local("d/g.txt").c_str()), 0);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("d/g.txt"), "edited here");
    ASSERT_EQ(w.RemoteTree().count("/d/g.txt"), 1u) << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/d/g.txt"), "edited here");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 131: the drive renamed a folder onto a name a folder here holds; the
// rename could not be carried, and the pair was marked in sync with the two
// names different for good. Now the folder keeps the name it has here.
TEST(AgitationCases, RenameOntoANameTakenHereKeepsTheNameHere) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("a/f.txt", "in the renamed folder", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(w.Stop(), 0);
    w.WriteLocal("b/x.txt", "made here meanwhile", T1 + 60);
    w.Fake().Modify(R"({"path": "/a", "name": "b"})");
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    ASSERT_EQ(w.RemoteTree().count("/a/f.txt"), 1u) << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/a/f.txt"), "in the renamed folder");
    EXPECT_EQ(w.ReadLocal("a/f.txt"), "in the renamed folder");
    EXPECT_EQ(w.RemoteTree().count("/b/f.txt"), 0u);
    EXPECT_EQ(w.ReadLocal("b/x.txt"), "made here meanwhile");
}

// Seeds 44, 82 and 160: a file edited here while the daemon was down and
// moved on the drive: changed on both sides in different places, the pair
// waited for ever and neither version crossed. Now both versions are kept,
// each in its own place on both sides.
TEST(AgitationCases, FileEditedHereAndMovedOnTheDriveKeepsBothVersions) {
    DaemonWorld w;
    w.WriteLocal("f3.txt", "synced", T1);
    w.WriteLocal("d1/keep.txt", "keeps the folder", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(w.Stop(), 0);
    w.WriteLocal("f3.txt", "edited here", T1 + 60);
    w.Fake().Modify(R"({"path": "/f3.txt", "parent_path": "/d1", "name": "f4.txt"})");
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("f3.txt"), "edited here") << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/f3.txt"), "edited here");
    EXPECT_EQ(w.ReadLocal("d1/f4.txt"), "synced");
    EXPECT_EQ(w.Fake().Content("/d1/f4.txt"), "synced");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 141: a file moved here into a folder that was then renamed here,
// while the drive deleted the folder: the rename met the gone folder, the
// pairs beneath were dissolved and nothing went up again, so the file
// stayed at its old place on the drive. Now the folder is made again on
// the drive, the file moved into it there and the rest copied.
TEST(AgitationCases, FolderRenamedHereAndDeletedOnTheDriveTakesItsMovedInFile) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = false;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("a.txt", "moved in", T1);
    w.WriteLocal("d2/x.txt", "in the folder", T1);
    ASSERT_TRUE(w.StartSettled());
    // The drive's changes arrive late: the moves here meet the gone folder.
    w.Fake().InjectFault(R"({"path": "/delta", "delay_ms": 2500, "count": 1})");
    w.Fake().Delete("/d2");
    ASSERT_EQ(rename(w.Local("a.txt").c_str(), w.Local("d2/a.txt").c_str()), 0);
    ASSERT_EQ(rename(w.Local("d2").c_str(), w.Local("d1").c_str()), 0);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/d1/a.txt"), "moved in") << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/d1/x.txt"), "in the folder");
    EXPECT_EQ(w.RemoteTree().count("/a.txt"), 0u);
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 149: a copy of the file here went up beside the drive's version
// and was paired; the file here was deleted, and the drive's version,
// copied down to the name it freed, paired the same row again: the first
// copy stayed on the drive alone.
TEST(AgitationCases, ACopyLandingOnAStillPairedRowLeavesNoVersionOnOneSide) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("f0.txt", "written here", T1);
    w.Fake().SeedFile("/f0.txt", "written on the drive", T1 + 60);
    // Both are kept: the copy from here goes up, the drive's cannot come down.
    w.Fake().InjectFault(R"({"route": "download", "status": 500, "count": -1})");
    w.SignIn();
    w.Start();
    ASSERT_TRUE(w.WaitUntil([&] { return w.DaemonLog().find("SyncNewFile File /f0.txt Over") != std::string::npos; },
                            "the copy from here paired"));
    ASSERT_EQ(w.Stop(), 0);
    ASSERT_EQ(w.Fake().Content("/f0 1.txt"), "written here") << w.Diagnostics();
    w.Fake().ClearFaults();
    ASSERT_EQ(unlink(w.Local("f0.txt").c_str()), 0);
    // The drive's changes arrive late: the download lands before the
    // deletion here is decided.
    w.Fake().InjectFault(R"({"path": "/delta", "delay_ms": 2500, "count": 1})");
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("f0.txt"), "written on the drive") << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/f0.txt"), "written on the drive");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 49: a folder moved here into a folder the drive had deleted, then
// deleted here while the move was tried, no deletion carried: the failed
// move dissolved the pair and the drive's folder came back here.
TEST(AgitationCases, FolderMovedIntoAFolderGoneThereAndDeletedHereStaysDeleted) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = false;
    w.Settings().bDeleteRemote = false;
    w.WriteLocal("d3/f.txt", "deleted here", T1);
    w.WriteLocal("d4/g.txt", "deleted on the drive", T1);
    ASSERT_TRUE(w.StartSettled());
    std::string d3 = w.Fake().Item("/d3").Get("id").ToString();
    // The drive's changes arrive late. The move there fails once (the
    // event path gives up), then the pair's move is held while the folder
    // goes here.
    w.Fake().InjectFault(R"({"path": "/delta", "delay_ms": 4000, "count": 1})");
    w.Fake().InjectFault(R"({"method": "PATCH", "path": ")" + d3 + R"(", "status": 503})");
    w.Fake().InjectFault(R"({"method": "PATCH", "path": ")" + d3 + R"(", "delay_ms": 2000})");
    w.Fake().Delete("/d4");
    ASSERT_EQ(rename(w.Local("d3").c_str(), w.Local("d4/d0").c_str()), 0);
    std::string moving = "OneDrive::MoveFile " + d3 + " ";
    auto moves = [&] {
        std::string log = w.DaemonLog();
        int n = 0;
        for (size_t at = log.find(moving); at != std::string::npos; at = log.find(moving, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(w.WaitUntil([&] { return moves() >= 2; }, "the second move"));
    ASSERT_EQ(unlink(w.Local("d4/d0/f.txt").c_str()), 0);
    ASSERT_EQ(rmdir(w.Local("d4/d0").c_str()), 0);
    ASSERT_EQ(unlink(w.Local("d4/g.txt").c_str()), 0);
    ASSERT_EQ(rmdir(w.Local("d4").c_str()), 0);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_FALSE(w.LocalExists("d3")) << w.Diagnostics();
    EXPECT_FALSE(w.LocalExists("d4"));
    EXPECT_EQ(w.Fake().Content("/d3/f.txt"), "deleted here");
    EXPECT_EQ(w.RemoteTree().count("/d4"), 0u);
}

// Seed 271: a folder deleted here, another moved to its name at once and a
// folder made in that one: purging the deleted folder's pair took the new
// folder's rows (same path), so what was made in it never went up.
TEST(AgitationCases, FolderMovedOntoTheNameOfOneDeletedHereKeepsWhatIsMadeInIt) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("d2/f1.txt", "deleted with its folder", T1);
    w.WriteLocal("d4/f7.txt", "in the moved folder", T1);
    ASSERT_TRUE(w.StartSettled());
    ASSERT_EQ(unlink(w.Local("d2/f1.txt").c_str()), 0);
    ASSERT_EQ(rmdir(w.Local("d2").c_str()), 0);
    ASSERT_EQ(rename(w.Local("d4").c_str(), w.Local("d2").c_str()), 0);
    w.WriteLocal("d2/d3/f0.txt", "made in the moved folder", T1 + 60);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/d2/d3/f0.txt"), "made in the moved folder") << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/d2/f7.txt"), "in the moved folder");
    EXPECT_EQ(w.RemoteTree().count("/d2/f1.txt"), 0u);
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

// Seed 212: an upload retried at once after the drive refused it read its
// file after the file's folder was moved here, before the move was indexed:
// the row was dropped as deleted, the move carried none, and the file never
// reached the drive.
TEST(AgitationCases, FileGoneWithItsMovedFolderDuringAnUploadReachesTheDrive) {
    DaemonWorld w;
    w.Settings().bDeleteLocal = true;
    w.Settings().bDeleteRemote = false;
    w.WriteLocal("d4/f1.txt", "synced", T1);
    ASSERT_TRUE(w.StartSettled());
    // The drive refuses the new file's upload as if its folder were gone.
    w.Fake().InjectFault(R"({"method": "PUT", "path": "f3\\.txt:/content", "status": 404, "count": -1})");
    w.WriteLocal("d4/f3.txt", "written here", T1 + 60);
    ASSERT_TRUE(w.WaitUntil([&] { return w.DaemonLog().find("Upload Failed 404") != std::string::npos; },
                            "a refused upload"));
    ASSERT_EQ(rename(w.Local("d4").c_str(), w.Local("d0").c_str()), 0);
    ASSERT_TRUE(w.WaitUntil(
        [&] { return w.DaemonLog().find("Get file /d4/f3.txt failed") != std::string::npos; },
        "the file read after its folder moved"));
    w.Fake().ClearFaults();
    ASSERT_TRUE(w.WaitSettled());
    ASSERT_EQ(w.RemoteTree().count("/d0/f3.txt"), 1u) << w.Diagnostics();
    EXPECT_EQ(w.Fake().Content("/d0/f3.txt"), "written here");
    EXPECT_EQ(w.Fake().Content("/d0/f1.txt"), "synced");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

}  // namespace
