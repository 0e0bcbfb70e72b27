// Steady state: changes on one side after the first sync are carried to
// the other side, renames and moves without copying content again.
#include <stdio.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace {

const int64_t T1 = 1700000000;
// Later than T1 by 500 seconds, so an edit changes the time as well as the content. The JSON of
// the remote edit repeats this number.
const int64_t T2 = 1700000500;

TEST(SteadyState, LocalEditIsUploaded) {
    DaemonWorld w;
    w.WriteLocal("a.txt", "first", T1);
    w.WriteLocal("d/b.txt", "bee", T1);
    ASSERT_TRUE(w.StartSettled());
    // Requests are counted from this mark on, which leaves out those of the first sync.
    int64_t mark = w.LastSeq();
    w.WriteLocal("a.txt", "second, longer", T2);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/a.txt"), "second, longer");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    // Only the edited file is sent; d/b.txt is not uploaded again.
    EXPECT_EQ(w.Count(mark, "PUT", "/content$"), 1u);
    // The daemon's own upload must not come back to it as a remote change to fetch.
    EXPECT_EQ(w.Count(mark, "GET", "^/_download/"), 0u);
}

TEST(SteadyState, RemoteEditIsDownloaded) {
    DaemonWorld w;
    w.Fake().SeedFile("/a.txt", "first", T1);
    w.Fake().SeedFile("/d/b.txt", "bee", T1);
    ASSERT_TRUE(w.StartSettled());
    int64_t mark = w.LastSeq();
    w.Fake().Modify(R"({"path": "/a.txt", "content": "second, longer", "modified": 1700000500})");
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("a.txt"), "second, longer");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    EXPECT_EQ(w.Count(mark, "GET", "^/_download/"), 1u);
    // The empty pattern matches any PUT, so this also rules out the downloaded file being sent
    // back as a local edit.
    EXPECT_EQ(w.Count(mark, "PUT", ""), 0u);
}

TEST(SteadyState, LocalRenameAndMoveArePatchesWithoutUpload) {
    DaemonWorld w;
    w.WriteLocal("a.txt", "rename me", T1);
    w.WriteLocal("c.txt", "move me", T1);
    w.MakeLocalFolder("d");
    ASSERT_TRUE(w.StartSettled());
    int64_t mark = w.LastSeq();
    // One file changes its name and stays in its folder, the other changes its folder and keeps
    // its name. Both keep content and time, so nothing but the place has to be carried.
    ASSERT_EQ(rename(w.Local("a.txt").c_str(), w.Local("b.txt").c_str()), 0);
    ASSERT_EQ(rename(w.Local("c.txt").c_str(), w.Local("d/c.txt").c_str()), 0);
    ASSERT_TRUE(w.WaitSettled());
    Tree remote = w.RemoteTree();
    EXPECT_EQ(remote.count("/a.txt"), 0u);
    EXPECT_EQ(remote.count("/c.txt"), 0u);
    EXPECT_EQ(w.Fake().Content("/b.txt"), "rename me");
    EXPECT_EQ(w.Fake().Content("/d/c.txt"), "move me");
    EXPECT_EQ(w.LocalTree(), remote);
    // One PATCH for the rename and one for the move; a delete and a new upload in their place
    // would fail here and in the transfer count.
    EXPECT_EQ(w.Count(mark, "PATCH", "/items/"), 2u);
    EXPECT_EQ(w.Transfers(mark), 0u);
}

TEST(SteadyState, RemoteRenameAndMoveAreCarriedWithoutDownload) {
    DaemonWorld w;
    w.Fake().SeedFile("/a.txt", "rename me", T1);
    w.Fake().SeedFile("/c.txt", "move me", T1);
    w.Fake().SeedFolder("/d");
    ASSERT_TRUE(w.StartSettled());
    int64_t mark = w.LastSeq();
    // The same two cases as in the local test, made on the remote side: first a new name, then a
    // new parent.
    w.Fake().Modify(R"({"path": "/a.txt", "name": "b.txt"})");
    w.Fake().Modify(R"({"path": "/c.txt", "parent_path": "/d"})");
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_FALSE(w.LocalExists("a.txt"));
    EXPECT_FALSE(w.LocalExists("c.txt"));
    EXPECT_EQ(w.ReadLocal("b.txt"), "rename me");
    EXPECT_EQ(w.ReadLocal("d/c.txt"), "move me");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    EXPECT_EQ(w.Transfers(mark), 0u);
}

TEST(SteadyState, NewFoldersWithFilesOnBothSides) {
    DaemonWorld w;
    w.WriteLocal("keep.txt", "keep", T1);
    ASSERT_TRUE(w.StartSettled());
    // The parent folders are new too, so each side has to create them before the files in them can
    // arrive.
    w.WriteLocal("local-new/one.txt", "one", T1);
    w.WriteLocal("local-new/deeper/two.txt", "two", T2);
    w.Fake().SeedFile("/remote-new/three.txt", "three", T1);
    w.Fake().SeedFile("/remote-new/deeper/four.txt", "four", T2);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/local-new/deeper/two.txt"), "two");
    EXPECT_EQ(w.ReadLocal("remote-new/deeper/four.txt"), "four");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    // keep.txt is one entry, and each new tree adds two folders and two files: 1 + 4 + 4 = 9.
    EXPECT_EQ(w.LocalTree().size(), 9u);
}

}  // namespace
