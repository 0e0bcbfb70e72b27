// The user's settings: exclusions, size limit, directions, bandwidth.
#include <stdio.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace {

const int64_t T1 = 1700000000;

TEST(SettingsE2E, ExcludedExtensionFolderAndSizeStayWhereTheyAre) {
    DaemonWorld w;
    // The settings are filled in before the start, so the first sync already runs under them. Each
    // of the three rules is tried with one local and one remote file.
    w.Settings().listExExtendName = {"*.tmp"};
    // The path counts from the root of the synced folder and covers what lies below it, on both
    // sides.
    w.Settings().listExPath = {"/private"};
    // The limit is 1 MiB; big.bin with 2 MiB and bigger.bin with 3 MiB both exceed it.
    w.Settings().iFileSizeLimit = 1 << 20;
    w.WriteLocal("ok.txt", "goes up", T1);
    w.WriteLocal("scratch.tmp", "stays here", T1);
    w.WriteLocal("private/secret.txt", "stays here too", T1);
    w.WriteLocal("big.bin", std::string(2 << 20, 'L'), T1);
    w.Fake().SeedFile("/down.txt", "comes down", T1);
    w.Fake().SeedFile("/remote.tmp", "stays remote", T1);
    w.Fake().SeedFile("/private/remote.txt", "stays remote too", T1);
    w.Fake().SeedFile("/bigger.bin", std::string(3 << 20, 'R'), T1);
    ASSERT_TRUE(w.StartSettled());
    Tree remote = w.RemoteTree();
    EXPECT_EQ(remote.count("/ok.txt"), 1u);
    EXPECT_EQ(remote.count("/scratch.tmp"), 0u);
    EXPECT_EQ(remote.count("/private/secret.txt"), 0u);
    EXPECT_EQ(remote.count("/big.bin"), 0u);
    EXPECT_EQ(w.ReadLocal("down.txt"), "comes down");
    EXPECT_FALSE(w.LocalExists("remote.tmp"));
    EXPECT_FALSE(w.LocalExists("private/remote.txt"));
    EXPECT_FALSE(w.LocalExists("bigger.bin"));
    // Nothing excluded was touched on its own side.
    EXPECT_EQ(w.ReadLocal("scratch.tmp"), "stays here");
    EXPECT_EQ(w.ReadLocal("private/secret.txt"), "stays here too");
    EXPECT_EQ(w.Fake().Content("/remote.tmp"), "stays remote");
}

TEST(SettingsE2E, OneDirectionOnly) {
    for (bool upload : {true, false}) {
        DaemonWorld w;
        w.Settings().bEnableUpload = upload;
        // Exactly one direction is on in each round.
        w.Settings().bEnableDownload = !upload;
        w.WriteLocal("local.txt", "local", T1);
        w.Fake().SeedFile("/remote.txt", "remote", T1);
        ASSERT_TRUE(w.StartSettled());
        // The second pair of files appears after the first sync has settled, so the direction is
        // checked for later changes as well as for the initial scan.
        w.WriteLocal("local2.txt", "local 2", T1);
        w.Fake().SeedFile("/remote2.txt", "remote 2", T1);
        ASSERT_TRUE(w.WaitSettled());
        Tree remote = w.RemoteTree();
        EXPECT_EQ(remote.count("/local.txt"), upload ? 1u : 0u) << upload;
        EXPECT_EQ(remote.count("/local2.txt"), upload ? 1u : 0u) << upload;
        EXPECT_EQ(w.LocalExists("remote.txt"), !upload) << upload;
        EXPECT_EQ(w.LocalExists("remote2.txt"), !upload) << upload;
        // The side that does not receive keeps what it had.
        EXPECT_TRUE(w.LocalExists("local.txt"));
        EXPECT_EQ(remote.count("/remote.txt"), 1u);
        // With downloads on, remote.txt and remote2.txt are fetched once each; with uploads only,
        // nothing is even requested.
        EXPECT_EQ(w.Count(0, "GET", "^/_download/"), upload ? 0u : 2u);
    }
}

// Real clock: the limiter is the subject. The figure is printed, not judged.
TEST(SettingsE2E, BandwidthLimitsPaceTransfers) {
    DaemonWorld::Options opt;
    opt.clockScale = 1;
    DaemonWorld w(opt);
    const int limitKiB = 256;
    // This is 1,572,864 bytes. The seed request below repeats the number as a literal, so the two
    // must be changed together.
    const int64_t size = 1536 * 1024;
    w.Settings().iUploadLimit = limitKiB;
    w.Settings().iDownloadLimit = limitKiB;
    w.WriteLocal("up.bin", std::string(size, 'u'), T1);
    w.Fake().ControlJson("POST", "seed", R"({"path": "/down.bin", "size": 1572864, "seed": 3, "modified": 1700000000})");
    w.SignIn();
    w.Start();
    // Zero means not seen yet, so each variable keeps the time of the first poll that saw its
    // event. The precision of the figures is that of the polling.
    int64_t upStart = 0, downStart = 0, upEnd = 0, downEnd = 0;
    ASSERT_TRUE(w.WaitUntil(
        [&] {
            int64_t now = RealNowMs();
            for (const std::string &word : DaemonWorld::StatusWords(w.Status())) {
                if (word == "Upload" && upStart == 0) upStart = now;
                if (word == "Download" && downStart == 0) downStart = now;
            }
            // The end is taken from the file's appearance on the receiving side, not from the
            // status entry going away.
            if (upEnd == 0 && w.RemoteTree().count("/up.bin")) upEnd = now;
            if (downEnd == 0 && w.LocalExists("down.bin")) downEnd = now;
            return upEnd && downEnd;
        },
        "both transfers"));
    // A transfer that came and went between two polls would leave its start at zero, and the
    // printed duration would be the whole clock value.
    ASSERT_TRUE(upStart && downStart) << "transfers never showed in the status";
    // The limiter lets two seconds' worth through at once, then the rate.
    double expected = (double)(size / 1024 - 2 * limitKiB) / limitKiB;
    // With 1536 KiB at 256 KiB/s the first 512 KiB pass at once and the remaining 1024 KiB take
    // about 4.0 s.
    printf("bandwidth upload: %.1f s for %lld KiB at %d KiB/s (about %.1f s expected)\n",
           (upEnd - upStart) / 1000.0, (long long)(size / 1024), limitKiB, expected);
    printf("bandwidth download: %.1f s for %lld KiB at %d KiB/s (about %.1f s expected)\n",
           (downEnd - downStart) / 1000.0, (long long)(size / 1024), limitKiB, expected);
    EXPECT_EQ(w.Fake().Content("/up.bin"), std::string(size, 'u'));
    // Only the size is checked here, because the fake service generates this content from the seed
    // and the test holds no copy of it.
    EXPECT_EQ(ReadFileBytes(w.Local("down.bin")).size(), (size_t)size);
}

}  // namespace
