// First sync: one side filled, the other empty, or both filled.
#include <algorithm>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace {

// The tree comparisons below cover modification times as well as names, so files are given fixed
// times and a time that is not carried over fails the test.
const int64_t T1 = 1700000000;

TEST(FirstSync, RemoteTreeIntoAnEmptyFolder) {
    DaemonWorld w;
    w.Fake().SeedFile("/top.txt", "top", T1);
    w.Fake().SeedFile("/docs/a.txt", "alpha", T1 + 1);
    w.Fake().SeedFile("/docs/sub/b.txt", std::string(100000, 'b'), T1 + 2);
    // No file lies below this folder, so the trees match only if the folder itself is carried.
    w.Fake().SeedFolder("/empty");
    w.SignIn();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    EXPECT_EQ(w.ReadLocal("docs/a.txt"), "alpha");
    // One download for each of the three seeded files; folders need none.
    EXPECT_EQ(w.Count(0, "GET", "^/_download/"), 3u);
    EXPECT_EQ(w.Count(0, "PUT", ""), 0u);
    EXPECT_EQ(w.Count(0, "POST", "createUploadSession"), 0u);
}

TEST(FirstSync, LocalTreeIntoAnEmptyDrive) {
    DaemonWorld w;
    w.WriteLocal("top.txt", "top", T1);
    w.WriteLocal("docs/a.txt", "alpha", T1 + 1);
    w.WriteLocal("docs/sub/b.txt", std::string(100000, 'b'), T1 + 2);
    w.MakeLocalFolder("empty");
    w.SignIn();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    EXPECT_EQ(w.Fake().Content("/docs/a.txt"), "alpha");
    EXPECT_EQ(w.Count(0, "GET", "^/_download/"), 0u);
    // Even the 100,000-byte file goes up as a single content request, so three files make exactly
    // three.
    EXPECT_EQ(w.Count(0, "PUT", "/content$"), 3u);
}

TEST(FirstSync, SameFilesOnBothSidesPairWithoutTransfer) {
    DaemonWorld w;
    struct {
        const char *path, *content;
        int64_t mtime;
    } files[] = {{"a.txt", "same a", T1}, {"d/b.txt", "same b", T1 + 5}, {"d/e/c.bin", "same c", T1 + 9}};
    for (const auto &f : files) {
        w.WriteLocal(f.path, f.content, f.mtime);
        w.Fake().SeedFile(std::string("/") + f.path, f.content, f.mtime);
    }
    w.SignIn();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    // Three files plus the folders d and d/e make five entries.
    EXPECT_EQ(w.LocalTree().size(), 5u);
    EXPECT_EQ(w.Transfers(0), 0u);
}

TEST(FirstSync, SameNameDifferentContentsKeepsBothVersions) {
    DaemonWorld w;
    w.WriteLocal("c.txt", "local version", T1);
    w.Fake().SeedFile("/c.txt", "remote version", T1 + 100);
    w.WriteLocal("d/x.txt", "local x", T1);
    // Here the remote copy is older, while for c.txt it is newer, so neither order of times may
    // let one version replace the other.
    w.Fake().SeedFile("/d/x.txt", "remote x", T1 - 100);
    w.SignIn();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    // Each side keeps its own file under the name and gets the other's
    // beside it, under a name the receiving side chose.
    std::vector<std::string> expected = {"local version", "local x", "remote version", "remote x"};
    std::vector<std::string> local = w.LocalContents(), remote = w.RemoteContents();
    // The contents are sorted because the order in which the trees list the added copies depends
    // on their names; the expected list is already in sorted order.
    std::sort(local.begin(), local.end());
    std::sort(remote.begin(), remote.end());
    EXPECT_EQ(local, expected);
    EXPECT_EQ(remote, expected);
    // Only the number of entries is compared, as the two sides may name the added copies
    // differently.
    EXPECT_EQ(w.LocalTree().size(), w.RemoteTree().size());
}

}  // namespace
