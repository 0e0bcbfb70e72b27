// The status socket while the daemon works: transfers with their progress,
// and the error list after failures.
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace {

const int64_t T1 = 1700000000;

// The first status entry of the given type, or a null value.
Json EntryOf(Json status, const std::string &type) {
    // A status that is not an object gives null instead of a failure, so a polling caller simply
    // tries again.
    if (status.GetType() != Json::Type_Object) return Json(nullptr);
    Json list = status["status"];
    // The array check is part of the loop condition, so a missing or odd list ends the search
    // before its size is asked for.
    for (int i = 0; list.GetType() == Json::Type_Array && i < list.GetArraySize(); ++i)
        if (list.GetArrayIndex(i)["type"].ToString() == type) return list.GetArrayIndex(i);
    return Json(nullptr);
}

TEST(StatusE2E, TransfersShowWithTheirProgress) {
    DaemonWorld w;
    w.WriteLocal("up.bin", std::string(20000000, 'u'), T1);
    w.Fake().ControlJson("POST", "seed", R"({"path": "/down.bin", "size": 20000000, "seed": 5, "modified": 1700000000})");
    // The delay applies to each upload request until the faults are cleared, which keeps the
    // upload visible long enough for polling.
    w.Fake().InjectFault(R"({"route": "upload", "method": "PUT", "count": -1, "delay_ms": 700})");
    // The first download breaks off after 8,000,000 of 20,000,000 bytes, so it needs a further
    // request to finish.
    w.Fake().InjectFault(R"({"route": "download", "count": 1, "close_after_bytes": 8000000})");
    w.SignIn();
    w.Start();
    // Both are kept across polls, so the two transfers need not show in the same status answer.
    Json up(nullptr), down(nullptr);
    ASSERT_TRUE(w.WaitUntil(
        [&] {
            Json st = w.Status();
            Json u = EntryOf(st, "Upload"), d = EntryOf(st, "Download");
            // An entry may be listed without progress; only one that has it is kept for the checks
            // below.
            if (u.GetType() == Json::Type_Object && u["progress"].GetType() == Json::Type_Object) up = u;
            if (d.GetType() == Json::Type_Object && d["progress"].GetType() == Json::Type_Object) down = d;
            return up.GetType() == Json::Type_Object && down.GetType() == Json::Type_Object;
        },
        "an upload and a download in the status"));
    for (Json e : {up, down}) {
        Json p = e["progress"];
        EXPECT_TRUE(p.Has("percentage")) << e.ToJsonString();
        EXPECT_TRUE(p.Has("elapsed")) << e.ToJsonString();
        EXPECT_TRUE(p.Has("byterate")) << e.ToJsonString();
        EXPECT_NE(e["info"].ToString(), "") << e.ToJsonString();
    }
    // Without the upload delay the rest of the transfer settles sooner.
    w.Fake().ClearFaults();
    ASSERT_TRUE(w.WaitSettled());
    EXPECT_EQ(w.LocalTree(), w.RemoteTree());
}

TEST(StatusE2E, FailuresReachTheErrorList) {
    DaemonWorld w;
    w.WriteLocal("good.txt", "fine", T1);
    w.WriteLocal("bad.txt", "refused", T1);
    // Only bad.txt is refused, and on every try. The doubled backslash is JSON escaping; the
    // pattern itself holds one, making the dot literal.
    w.Fake().InjectFault(R"({"method": "PUT", "path": "bad\\.txt", "count": -1, "status": 500})");
    w.SignIn();
    w.Start();
    // A key is listed only once it has failed three times, so the test waits for the entry rather
    // than for the first failure.
    ASSERT_TRUE(w.WaitUntil(
        [&] {
            Json list = w.Errors();
            for (int i = 0; list.GetType() == Json::Type_Array && i < list.GetArraySize(); ++i)
                if (list.GetArrayIndex(i)["info"].ToString() == "/bad.txt") return true;
            return false;
        },
        "bad.txt in the error list"));
    Json status = w.Status();
    EXPECT_TRUE(status["has_error"].ToBoolean()) << status.ToJsonString();
    Json list = w.Errors();
    // Only one file fails, so the first entry is the one looked for.
    EXPECT_EQ(list.GetArrayIndex(0)["type"].ToString(), "Upload") << list.ToJsonString();
    EXPECT_EQ(w.Fake().Content("/good.txt"), "fine");
    EXPECT_EQ(w.RemoteTree().count("/bad.txt"), 0u);
    // Giving up on the upload must leave the local file as it was.
    EXPECT_EQ(w.ReadLocal("bad.txt"), "refused");
}

}  // namespace
