// Restarts: the stored cursor is used again, and a daemon killed in the
// middle of an upload converges after its next start without losing data.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace {

const int64_t T1 = 1700000000;

TEST(Restart, StoppedAndStartedAgainReusesItsCursor) {
    DaemonWorld w;
    w.Fake().SeedFile("/a.txt", "alpha", T1);
    w.Fake().SeedFile("/d/b.txt", "bee", T1);
    w.WriteLocal("c.txt", "sea", T1);
    ASSERT_TRUE(w.StartSettled());
    int status = w.Stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    int64_t mark = w.LastSeq();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
    EXPECT_EQ(w.Transfers(mark), 0u);
    std::vector<Json> deltas = w.Requests(mark, "GET", "/delta");
    ASSERT_FALSE(deltas.empty());
    for (Json &d : deltas) EXPECT_NE(d["query"].ToString().find("token="), std::string::npos) << d.ToJsonString();
}

TEST(Restart, KilledDuringAnUploadConvergesAfterTheNextStart) {
    DaemonWorld w;
    std::string content(20000000, 'k');
    w.WriteLocal("big.bin", content, T1);
    w.WriteLocal("small.txt", "small", T1);
    // Slow windows keep the upload in flight.
    w.Fake().InjectFault(R"({"route": "upload", "method": "PUT", "count": -1, "delay_ms": 1500})");
    w.SignIn();
    w.Start();
    ASSERT_TRUE(w.WaitUntil(
        [&] {
            for (const std::string &word : DaemonWorld::StatusWords(w.Status()))
                if (word == "Upload") return true;
            return false;
        },
        "the upload to run"));
    int status = w.Stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status));
    w.Fake().ClearFaults();
    w.Start();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.ReadLocal("big.bin"), content);
    EXPECT_EQ(w.Fake().Content("/big.bin"), content);
    EXPECT_EQ(w.ReadLocal("small.txt"), "small");
    EXPECT_EQ(w.Fake().Content("/small.txt"), "small");
    // Names and contents converge. Times may not yet: a kill between a
    // file's upload and its time update leaves the service's time on the
    // remote copy, and the pair found by content afterwards keeps it.
    Tree local = w.LocalTree(), remote = w.RemoteTree();
    for (Tree *t : {&local, &remote})
        for (auto &kv : *t) kv.second.mtime = 0;
    EXPECT_EQ(local, remote);
}

}  // namespace
