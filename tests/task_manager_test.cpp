/*
 * Drives TaskManager through its own worker threads and checks how tasks are admitted, reported,
 * listed and shut down. Most bodies bump an atomic counter and then park on a Gate, so a test can
 * wait for an exact number of running tasks, look at the manager in that frozen state and then let
 * everything finish. Failures travel from a throwing body through the exception callback into a
 * Recorder, whose entries are read once Wait or Stop has returned.
 */
#include "task_manager.h"

#include <gtest/gtest.h>

// TypeName is indexed by the enum value, so the two must stay in the same order. The fixed 8 at
// the end fails if a kind is inserted or removed ahead of DeleteFolder.
TEST(Tasks, TypeNamesFollowTheKinds) {
    EXPECT_STREQ(Task::TypeName[Task::Upload], "Upload");
    EXPECT_STREQ(Task::TypeName[Task::Verify], "Verify");
    EXPECT_STREQ(Task::TypeName[Task::LocalIndex], "LocalIndex");
    EXPECT_STREQ(Task::TypeName[Task::DeleteFolder], "DeleteFolder");
    EXPECT_EQ(static_cast<int>(Task::DeleteFolder), 8);
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sync_fixture.h"

namespace {

// A gate the bodies wait on until the test opens it.
class Gate {
public:
    // The flag is set under the mutex so a waiter cannot check it, miss the notify and sleep
    // forever. The gate never closes again, so bodies that start later pass straight through.
    void Open() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return open; });
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
};

struct Failure {
    std::string what, type, id, msg;
    int64_t size;
};

// The callback captures this, so a Recorder has to outlive the manager it is given to; the tests
// declare it first for that reason.
struct Recorder {
    std::mutex m;
    std::vector<Failure> failures;
    Task::ExceptionCallback Callback() {
        return [this](const std::runtime_error &e, Task::TaskType type, std::string id, std::string msg,
                      int64_t size) {
            // Bodies on different workers can fail together, so appends to the vector are
            // serialised.
            std::lock_guard<std::mutex> lock(m);
            failures.push_back({e.what(), Task::TypeName[type], id, msg, size});
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return failures.size();
    }
};

// The counter rises before the gate, so it counts bodies started, not finished. Gate and counter
// are held by reference and must stay alive until the task has ended.
Task::Body Blocking(Gate &gate, std::atomic<int> &ran) {
    return Task::Body([&gate, &ran](Task *) {
        ++ran;
        gate.Pass();
    });
}

}  // namespace

// Six bodies run and eight more wait, which makes the 14 tasks accepted without blocking.
TEST(TaskManager, FifteenthAddBlocksUntilASlotFrees) {
    TaskManager tm;
    Gate gate;
    std::atomic<int> ran{0};
    for (int i = 0; i < 14; ++i) {
        std::string id = "/f" + std::to_string(i);
        tm.AddTask(Blocking(gate, ran), Task::Upload, id);
    }
    ASSERT_TRUE(WaitFor([&] { return ran == 6; }));
    std::atomic<bool> added{false};
    // The add needs its own thread: blocking here would keep the test from ever reaching
    // gate.Open().
    std::thread adder([&] {
        std::string id = "/f14";
        tm.AddTask(Blocking(gate, ran), Task::Upload, id);
        added = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(added.load());
    EXPECT_EQ(ran.load(), 6);
    gate.Open();
    // Joining before Wait makes sure the fifteenth task has been handed over and is included in
    // the final count.
    adder.join();
    EXPECT_TRUE(added.load());
    tm.Wait();
    EXPECT_EQ(ran.load(), 15);
}

TEST(TaskManager, OneTaskPerTypeAndIdUntilReaped) {
    TaskManager tm;
    Gate gate;
    std::atomic<int> ran{0};
    std::string id = "/same";
    tm.AddTask(Blocking(gate, ran), Task::Upload, id);
    tm.AddTask(Blocking(gate, ran), Task::Upload, id);    // dropped
    tm.AddTask(Blocking(gate, ran), Task::Download, id);  // other type: kept
    ASSERT_TRUE(WaitFor([&] { return ran == 2; }));
    gate.Open();
    tm.Wait();
    // Still 2 after everything drained, so the duplicate was discarded and not merely queued
    // behind the first.
    EXPECT_EQ(ran.load(), 2);
    tm.AddTask(Blocking(gate, ran), Task::Upload, id);  // released again
    tm.Wait();
    EXPECT_EQ(ran.load(), 3);
}

TEST(TaskManager, FailureReportedOnceWithTypeIdMessageAndSize) {
    struct Case {
        std::function<void()> thrower;
        std::string what;
    };
    // Only std::runtime_error and what derives from it keep their text. A logic_error is a sibling
    // type, so it is reported like the thrown int.
    std::vector<Case> cases = {
        {[] { throw std::runtime_error("disk gone"); }, "disk gone"},
        {[] { ThrowSystem(ENOSPC, "room"); }, std::string("room: ") + strerror(ENOSPC)},
        {[] { throw 42; }, "Unknown exception"},
        {[] { throw std::logic_error("odd"); }, "Unknown exception"},
    };
    for (const Case &c : cases) {
        Recorder rec;
        TaskManager tm;
        tm.SetExceptionCallback(rec.Callback());
        std::string id = "SRCID";
        auto thrower = c.thrower;
        tm.AddTask(Task::Body([thrower](Task *t) {
                       // Message and size are set before the throw because the report takes them
                       // from the task.
                       t->SetMsg("/docs/a.txt");
                       t->SetSize(1234);
                       thrower();
                   }),
                   Task::Download, id);
        tm.Wait();
        ASSERT_EQ(rec.Count(), 1u) << c.what;
        EXPECT_EQ(rec.failures[0].what, c.what);
        EXPECT_EQ(rec.failures[0].type, "Download");
        EXPECT_EQ(rec.failures[0].id, "SRCID");
        EXPECT_EQ(rec.failures[0].msg, "/docs/a.txt");
        EXPECT_EQ(rec.failures[0].size, 1234);
        // The id is free again.
        std::atomic<int> ran{0};
        // If the failed task still held its type and id, this add would be dropped and ran would
        // stay 0.
        tm.AddTask(Task::Body([&ran](Task *) { ++ran; }), Task::Download, id);
        tm.Wait();
        EXPECT_EQ(ran.load(), 1);
        EXPECT_EQ(rec.Count(), 1u);
    }
}

TEST(TaskManager, WaitReturnsAtOnceWhenIdleOrStopped) {
    TaskManager tm;
    tm.Wait();
    Gate gate;
    std::atomic<int> ran{0};
    std::string id = "/x";
    tm.AddTask(Blocking(gate, ran), Task::Upload, id);
    ASSERT_TRUE(WaitFor([&] { return ran == 1; }));
    // Stop blocks this thread until the body ends, so another thread has to open the gate; the
    // delay lets Stop begin waiting first.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.Open();
    });
    tm.Stop();  // waits for the running body
    opener.join();
    tm.Wait();  // stopped: returns
    EXPECT_EQ(ran.load(), 1);
}

TEST(TaskManager, StatusEntriesOfRunningTransfers) {
    FastClock clock;  // wall time fixed unless slept
    TaskManager tm;
    Gate gate, started;
    std::atomic<int> ran{0};
    std::string idA = "/a", idB = "/b", idC = "/c";
    // A transfer with progress: 10,000 bytes, half done, 1,000 bytes/s.
    tm.AddTask(Task::Body([&](Task *t) {
                   File_Media *fm = t->GetFileMedia();
                   fm->SetSize(10000);
                   t->SetMsg("/a");
                   ++ran;
                   gate.Pass();
               }),
               Task::Upload, idA);
    // No display path yet: left out.
    tm.AddTask(Task::Body([&](Task *t) {
                   t->GetFileMedia();
                   ++ran;
                   gate.Pass();
               }),
               Task::Upload, idB);
    // No medium: left out.
    tm.AddTask(Task::Body([&](Task *t) {
                   t->SetMsg("/c");
                   ++ran;
                   gate.Pass();
               }),
               Task::Download, idC);
    // Each body counts itself only after its setup, so at 3 all the fields the status reads are in
    // place.
    ASSERT_TRUE(WaitFor([&] { return ran == 3; }));
    Json status = tm.GetJsonStatus();
    ASSERT_EQ(status.GetArraySize(), 1);
    Json entry = status.GetArrayIndex(0);
    EXPECT_EQ(entry.Get("type").ToString(), "Upload");
    EXPECT_EQ(entry.Get("info").ToString(), "/a");
    Json progress = entry.Get("progress");
    // The body sets a size but transfers no bytes: 0 of 10000 is 0 percent, and there is no rate
    // to estimate a remaining time from.
    EXPECT_EQ(progress.Get("percentage").ToInt(), 0);
    EXPECT_FALSE(progress.Has("remain"));  // no rate yet
    // The clock advances in microseconds while elapsed is in seconds: 7000000 becomes 7.
    clock.Advance(7000000);
    EXPECT_EQ(tm.GetJsonStatus().GetArrayIndex(0).Get("progress").Get("elapsed").ToInt64(), 7);
    gate.Open();
    tm.Wait();
    EXPECT_EQ(tm.GetJsonStatus().GetArraySize(), 0);
}

// Of ten tasks six are running when Stop is called, and the four still waiting never start.
TEST(TaskManager, TeardownWaitsForRunningAndDropsWaiting) {
    Recorder rec;
    std::atomic<int> started{0}, finished{0};
    Gate gate;
    {
        TaskManager tm;
        tm.SetExceptionCallback(rec.Callback());
        for (int i = 0; i < 10; ++i) {
            std::string id = "/t" + std::to_string(i);
            tm.AddTask(Task::Body([&](Task *) {
                           ++started;
                           gate.Pass();
                           ++finished;
                           // Thrown while Stop is already waiting, so the count of 6 below shows
                           // that failures during shutdown are still reported.
                           throw std::runtime_error("late failure");
                       }),
                       Task::Upload, id);
        }
        ASSERT_TRUE(WaitFor([&] { return started == 6; }));
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.Open();
        });
        tm.Stop();
        opener.join();
    }
    EXPECT_EQ(started.load(), 6);
    EXPECT_EQ(finished.load(), 6);
    EXPECT_EQ(rec.Count(), 6u);
}
