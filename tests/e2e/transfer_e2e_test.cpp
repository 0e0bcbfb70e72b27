// Transfers: drives without SHA-1, large files across broken connections,
// personal and business drives.
#include <stdio.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace {

const int64_t T1 = 1700000000;
// Above two upload windows of 8,192,000 bytes.
const int64_t kLarge = 20000000;

// The bytes repeat every 251 positions, and 251 does not divide the window size: the second window
// starts 113 places into the cycle. A window that is repeated or put in the wrong place therefore
// changes the content and is noticed.
std::string Pattern(int64_t size, char seed) {
    std::string s((size_t)size, '\0');
    for (int64_t i = 0; i < size; ++i) s[(size_t)i] = (char)(seed + (i * 7919) % 251);
    return s;
}

TEST(TransferE2E, PersonalDriveWithoutSha1PairsEqualFilesWithoutTransfer) {
    DaemonWorld::Options opt;
    // The fake service leaves out SHA-1, so equal files must be paired without that hash.
    opt.fakeArgs = {"--omit-sha1"};
    DaemonWorld w(opt);
    for (const char *name : {"a.txt", "d/b.txt", "d/e/c.txt"}) {
        std::string content = std::string("same ") + name;
        w.WriteLocal(name, content, T1);
        w.Fake().SeedFile(std::string("/") + name, content, T1);
    }
    ASSERT_TRUE(w.StartSettled());
    EXPECT_EQ(w.Transfers(0), 0u);
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    EXPECT_EQ(w.LocalTree().size(), 5u);
    // A later edit still travels.
    int64_t mark = w.LastSeq();
    w.WriteLocal("a.txt", "edited", T1 + 10);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/a.txt"), "edited");
    // Still three files and two folders: the edit replaced a.txt and left no second copy beside
    // it.
    EXPECT_EQ(w.RemoteTree().size(), 5u);
    EXPECT_EQ(w.Count(mark, "PUT", "/content$"), 1u);
}

TEST(TransferE2E, LargeUploadResumesAfterACutOnPersonalAndBusinessDrives) {
    for (const char *drive : {"personal", "business"}) {
        DaemonWorld::Options opt;
        opt.fakeArgs = {"--drive-type", drive};
        DaemonWorld w(opt);
        std::string content = Pattern(kLarge, 'a');
        w.WriteLocal("large.bin", content, T1);
        // The first window passes and the second is cut after 3,000,000 of its 8,192,000 bytes.
        // The third window would carry the remaining 3,616,000.
        w.Fake().InjectFault(R"({"route": "upload", "method": "PUT", "skip": 1, "count": 1,
                                 "cut_request_after_bytes": 3000000})");
        ASSERT_TRUE(w.StartSettled()) << drive;
        EXPECT_EQ(w.LocalTree(), w.RemoteTree()) << drive;
        EXPECT_EQ(w.Fake().Content("/large.bin"), content) << drive;
        // Three windows and the one that was cut again.
        EXPECT_GE(w.Count(0, "PUT", "^/_upload/"), 4u) << drive;
        // The daemon must not fetch its own upload back after resuming.
        EXPECT_EQ(w.Count(0, "GET", "^/_download/"), 0u) << drive;
    }
}

TEST(TransferE2E, LargeDownloadResumesAfterACut) {
    DaemonWorld w;
    w.Fake().ControlJson("POST", "seed", R"({"path": "/large.bin", "size": 20000000, "seed": 11, "modified": 1700000000})");
    // Only the first download request is broken, after a quarter of the file, so the next one can
    // complete it.
    w.Fake().InjectFault(R"({"route": "download", "count": 1, "close_after_bytes": 5000000})");
    ASSERT_TRUE(w.StartSettled());
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    EXPECT_GE(w.Count(0, "GET", "^/_download/"), 2u);
    // The last download request is the one made after the cut; a Range header shows that it asked
    // for a part and did not start over.
    Json ranged = w.Requests(0, "GET", "^/_download/").back()["headers"];
    // Header names are case-insensitive in HTTP, so either spelling is accepted.
    EXPECT_TRUE(ranged.Has("Range") || ranged.Has("range")) << ranged.ToJsonString();
}

TEST(TransferE2E, BusinessDriveEditRemovesTheVersionTheTimeUpdateMade) {
    DaemonWorld::Options opt;
    opt.fakeArgs = {"--drive-type", "business"};
    DaemonWorld w(opt);
    w.WriteLocal("doc.txt", "first", T1);
    ASSERT_TRUE(w.StartSettled());
    // The mark is set after the first upload, so a version removed then is not counted for the
    // edit.
    int64_t mark = w.LastSeq();
    w.WriteLocal("doc.txt", "second", T1 + 100);
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.Fake().Content("/doc.txt"), "second");
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    EXPECT_GE(w.Count(mark, "DELETE", "/versions/"), 1u);
    Json item = w.Fake().Item("/doc.txt");
    // The first content and the second; no version for the time update.
    EXPECT_EQ(item["versions"].GetArraySize(), 2) << item["versions"].ToJsonString();
}

}  // namespace
