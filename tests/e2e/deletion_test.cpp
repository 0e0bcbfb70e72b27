// Deletions carried, or not, as the settings say; nothing a user changed
// on the other side is lost with them.
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace {

const int64_t T1 = 1700000000;

TEST(Deletion, LocalDeleteCarriedOnlyWhenRemoteDeleteIsOn) {
    for (bool deleteRemote : {false, true}) {
        DaemonWorld w;
        w.Settings().bDeleteRemote = deleteRemote;
        w.WriteLocal("gone.txt", "delete me", T1);
        w.WriteLocal("stay.txt", "stay", T1);
        w.WriteLocal("folder/inner.txt", "inner", T1);
        ASSERT_TRUE(w.StartSettled());
        ASSERT_EQ(unlink(w.Local("gone.txt").c_str()), 0);
        ASSERT_EQ(unlink(w.Local("folder/inner.txt").c_str()), 0);
        ASSERT_EQ(rmdir(w.Local("folder").c_str()), 0);
        ASSERT_TRUE(w.WaitSettled());
        Tree remote = w.RemoteTree();
        EXPECT_EQ(remote.count("/gone.txt"), deleteRemote ? 0u : 1u) << deleteRemote;
        EXPECT_EQ(remote.count("/folder/inner.txt"), deleteRemote ? 0u : 1u) << deleteRemote;
        EXPECT_EQ(remote.count("/stay.txt"), 1u);
        // Kept remotely is not brought back locally.
        EXPECT_FALSE(w.LocalExists("gone.txt"));
        EXPECT_FALSE(w.LocalExists("folder"));
    }
}

TEST(Deletion, RemoteDeleteCarriedOnlyWhenLocalDeleteIsOn) {
    for (bool deleteLocal : {false, true}) {
        DaemonWorld::Options opt;
        opt.recycleBin = true;
        DaemonWorld w(opt);
        w.Settings().bDeleteLocal = deleteLocal;
        w.Fake().SeedFile("/gone.txt", "delete me", T1);
        w.Fake().SeedFile("/stay.txt", "stay", T1);
        w.Fake().SeedFile("/folder/inner.txt", "inner", T1);
        ASSERT_TRUE(w.StartSettled());
        int64_t mark = w.LastSeq();
        w.Fake().Delete("/gone.txt");
        w.Fake().Delete("/folder");
        ASSERT_TRUE(w.WaitSettled());
        EXPECT_EQ(w.LocalExists("gone.txt"), !deleteLocal) << deleteLocal;
        EXPECT_EQ(w.LocalExists("folder/inner.txt"), !deleteLocal) << deleteLocal;
        EXPECT_TRUE(w.LocalExists("stay.txt"));
        if (deleteLocal) {
            // Deleted files went to the share's recycle bin, not away.
            EXPECT_EQ(ReadFileBytes(w.RecycledFolder() + "/gone.txt"), "delete me");
        }
        // Kept locally is not sent back up.
        EXPECT_EQ(w.RemoteTree().count("/gone.txt"), 0u);
        EXPECT_EQ(w.Count(mark, "PUT", ""), 0u);
    }
}

TEST(Deletion, LocalFolderDeleteKeepsAFileNewInItRemotely) {
    DaemonWorld w;
    w.Settings().bDeleteRemote = true;
    w.WriteLocal("f/old.txt", "old", T1);
    ASSERT_TRUE(w.StartSettled());
    // Another device adds a file while the folder goes away here.
    w.Fake().SeedFile("/f/new.txt", "written a second ago elsewhere", T1 + 60);
    ASSERT_EQ(unlink(w.Local("f/old.txt").c_str()), 0);
    ASSERT_EQ(rmdir(w.Local("f").c_str()), 0);
    ASSERT_TRUE(w.WaitSettled());
    bool remote = w.RemoteTree().count("/f/new.txt") == 1;
    bool local = w.LocalExists("f/new.txt");
    ASSERT_TRUE(remote || local) << "the new file was lost";
    if (remote) {
        EXPECT_EQ(w.Fake().Content("/f/new.txt"), "written a second ago elsewhere");
    }
    if (local) {
        EXPECT_EQ(w.ReadLocal("f/new.txt"), "written a second ago elsewhere");
    }
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

TEST(Deletion, RemoteFolderDeleteKeepsAFileNewInItLocally) {
    DaemonWorld::Options opt;
    opt.recycleBin = true;
    DaemonWorld w(opt);
    w.Settings().bDeleteLocal = true;
    w.Fake().SeedFile("/f/old.txt", "old", T1);
    ASSERT_TRUE(w.StartSettled());
    w.WriteLocal("f/new.txt", "written a second ago here", T1 + 60);
    w.Fake().Delete("/f");
    ASSERT_TRUE(w.WaitSettled());
    ASSERT_TRUE(w.LocalExists("f/new.txt")) << "the new file was lost";
    EXPECT_EQ(w.ReadLocal("f/new.txt"), "written a second ago here");
    EXPECT_FALSE(w.LocalExists("f/old.txt"));
    // Its uploads into the folder that went away failed and blocked it
    // for this run; the next start carries it up.
    w.Stop();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/f/new.txt"), "written a second ago here");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

}  // namespace
