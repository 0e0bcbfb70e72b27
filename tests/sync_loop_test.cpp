// The sync loop over a real local folder and an in-memory remote side, on a
// fast clock; its phases are read from its flags and its log lines.
#include "sync_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "cloud_settings_guard.h"
#include "sync_fixture.h"
#include "vostrel_onedrive.h"

namespace {

// Sends the log to a file of the test's own for its lifetime.
class LogCapture {
public:
    explicit LogCapture(const std::string &path) : path_(path) { pLogFile = fopen(path.c_str(), "w+"); }
    ~LogCapture() {
        FILE *f = pLogFile;
        pLogFile = nullptr;
        if (f) fclose(f);
    }
    // Lines holding exactly this message.
    int Count(const std::string &message) {
        std::string text = ReadFileBytes(path_);
        int n = 0;
        for (size_t pos = 0; (pos = text.find("\t" + message + "\n", pos)) != std::string::npos; ++pos) ++n;
        return n;
    }

private:
    std::string path_;
};

struct Loop {
    Loop() : log(home.root.path() + "/test.log") { OneDrive::bIsBusiness = true; }
    ~Loop() {
        if (module) {
            SyncModuleTestAccess::FailWorker(*module);
            if (run.valid()) run.wait();
            module->Stop();
        }
    }
    // Builds the module; with bothIndexed, waits for both first index
    // passes before the loop starts.
    void Start(std::unique_ptr<FakeSide> remote, bool bothIndexed = false) {
        std::unique_ptr<TestEnvironment> env(new TestEnvironment(home.conf, nullptr, std::move(remote)));
        module.reset(new SyncModule(std::move(env)));
        if (bothIndexed) {
            WaitFor([this] {
                return module->mTableIndexed[FileTableType::Local] && module->mTableIndexed[FileTableType::Remote];
            });
        }
        run = std::async(std::launch::async, [this] { module->Sync(); });
    }
    // The loop's end, once a worker failed: the failure's text.
    std::string End() {
        SyncModuleTestAccess::FailWorker(*module);
        try {
            run.get();
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "returned";
    }

    CloudSettingsGuard guard;
    FastClock clock;
    EngineHome home;
    LogCapture log;
    std::unique_ptr<SyncModule> module;
    std::future<void> run;
};

TEST(SyncLoop, BothSidesIndexedOnePassThenIdleAndAnErrorEventBringsOneMore) {
    Loop l;
    std::unique_ptr<FakeSide> remote(new FakeSide());
    remote->AddPage({});
    l.Start(std::move(remote), true);
    SyncModule &m = *l.module;
    ASSERT_TRUE(WaitFor([&] { return m.bEventSync && !m.bSyncing; }));
    EXPECT_EQ(l.log.Count("First Sync Over"), 1);
    EXPECT_EQ(l.log.Count("Sync Over"), 1);
    EXPECT_EQ(l.log.Count("Sync Idle"), 1);

    // A failed transfer: event handling goes off, one full pass, back on.
    m.event_queue.push_back(SyncEvent(FileTableType::Other, SyncState::Error, "upload failed"));
    ASSERT_TRUE(WaitFor([&] { return l.log.Count("Enable EventSync") == 2 && !m.bSyncing; }));
    EXPECT_EQ(l.log.Count("Disable EventSync"), 1);
    EXPECT_EQ(l.log.Count("Sync Over"), 2);
    EXPECT_EQ(l.log.Count("First Sync Over"), 1);
    EXPECT_TRUE(m.event_queue.empty());

    EXPECT_EQ(l.End(), "A worker of the sync module stopped.");
}

TEST(SyncLoop, UnindexedRemoteRepeatsFullPassesWithoutEventHandling) {
    Loop l;
    std::unique_ptr<FakeSide> remote(new FakeSide());
    remote->failListChange = 1 << 30;
    l.Start(std::move(remote));
    SyncModule &m = *l.module;
    ASSERT_TRUE(WaitFor([&] { return l.log.Count("Sync Over") >= 3; }));
    EXPECT_FALSE(m.bEventSync);
    EXPECT_TRUE(m.bSyncing);
    EXPECT_EQ(l.log.Count("First Sync Over"), 0);
    EXPECT_EQ(l.End(), "A worker of the sync module stopped.");
}

}  // namespace
