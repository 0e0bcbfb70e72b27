/*
 * Builds a SyncModule over a temporary home folder and a fake remote side, and checks its
 * construction, its settings watcher and its teardown, not its sync loop. Each test prepares
 * files, settings or a database first, since construction reads them, and then builds the module.
 * Results come from the module's database, limits and event queue, or from counters in the fake
 * side. Background work is awaited with WaitFor or ended with Stop, which hands back a worker's
 * failure as an exception_ptr.
 */
#include "sync_module.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "cloud_settings_guard.h"
#include "fake_graph_fixture.h"
#include "local_fs.h"
#include "sync_fixture.h"
#include "vostrel_onedrive.h"

namespace {

// Members are built in the order declared and destroyed in reverse, so guard exists before the
// constructor body writes the static bIsBusiness and outlives the clock and the home.
struct Engine {
    explicit Engine(bool business = false) { OneDrive::bIsBusiness = business; }
    // failLocal has to be set before the environment is moved into the module, because the
    // constructor already uses it. An exception from that constructor passes straight to the
    // caller, which the failure tests rely on.
    std::unique_ptr<SyncModule> Build(std::unique_ptr<FileSystem> remote, bool failLocal = false) {
        std::unique_ptr<TestEnvironment> env(new TestEnvironment(home.conf, nullptr, std::move(remote)));
        env->failLocal = failLocal;
        return std::unique_ptr<SyncModule>(new SyncModule(std::move(env)));
    }
    CloudSettingsGuard guard;
    FastClock clock;
    EngineHome home;
};

}  // namespace

TEST(SyncModule, BuildsOverGivenSidesAndIndexesBoth) {
    Engine e;
    WriteFileBytes(e.home.local + "/a.txt", "hello");
    std::unique_ptr<FakeSide> remote(new FakeSide());
    remote->Put("R1", "b.txt", "ROOT", false, std::string(40, 'A'));
    remote->AddPage({{"R1"}});
    auto module = e.Build(std::move(remote));
    // Index passes go on after the constructor returns, so the rows can be checked only once both
    // flags are up.
    ASSERT_TRUE(WaitFor([&] {
        return module->mTableIndexed[FileTableType::Local] && module->mTableIndexed[FileTableType::Remote];
    }));
    EXPECT_EQ(module->upDB->GetFileInfoByFID("1", FileTableType::Remote).at("ID"), "ROOT");
    EXPECT_EQ(module->upDB->ListByMID("1").size(), 2u);
    // A null exception_ptr means that no worker failed.
    EXPECT_FALSE(module->Stop());
    ASSERT_EQ(Rows(*module->upDB, FileTableType::Local).size(), 1u);
    EXPECT_EQ(Rows(*module->upDB, FileTableType::Local)[0].at("ID"), "/a.txt");
    EXPECT_EQ(Rows(*module->upDB, FileTableType::Remote)[0].at("ID"), "R1");
    // The hidden folder is its owner's alone.
    struct stat st;
    ASSERT_EQ(stat(e.home.conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SyncModule, MissingLocalFolderReportsNoFolderThenFails) {
    Engine e;
    rmdir(e.home.local.c_str());
    std::atomic<bool> sawNoFolder{false};
    std::atomic<bool> done{false};
    // Build blocks this thread until it throws, so the status has to be asked for from a second
    // one. The loop ends on the first NoFolder answer or when done is set.
    std::thread client([&] {
        // The status socket answers while construction waits.
        std::string path = e.home.conf + "/" + Local_Socket_Name;
        while (!done && !sawNoFolder) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr;
            memset(&addr, 0, sizeof addr);
            addr.sun_family = AF_UNIX;
            // Copying one byte less than the field holds keeps the last zero from memset, so the
            // path stays terminated.
            strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            // Connecting fails until the module has bound its socket; the loop then tries again
            // after 2 ms. The 11 bytes sent are the ten characters of get_status and the closing
            // zero.
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                (void)!write(fd, "get_status", 11);
                char buf[4096] = {0};
                ssize_t n = read(fd, buf, sizeof buf - 1);
                if (n > 0 && strstr(buf, "NoFolder")) sawNoFolder = true;
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    try {
        e.Build(std::unique_ptr<FileSystem>(new FakeSide()), true);
        ADD_FAILURE() << "built without a folder";
    } catch (const std::runtime_error &err) {
        EXPECT_EQ(ErrnoOf(err), ENOENT);
    }
    // Set after the try block so that the client stops even if it never saw NoFolder. The join
    // must come before the captured locals go out of scope.
    done = true;
    client.join();
    EXPECT_TRUE(sawNoFolder.load());
}

TEST(SyncModule, FailedConstructionStepsJoinWorkersAndPropagate) {
    struct Case {
        const char *name;
        std::function<void(Engine &)> prepare;
        std::function<std::unique_ptr<FileSystem>()> remote;
        std::string message;
    };
    std::vector<Case> cases = {
        {"settings missing", [](Engine &e) { unlink((e.home.conf + "/sync_setting").c_str()); },
         [] { return std::unique_ptr<FileSystem>(new FakeSide()); }, "Load Setting Error."},
        {"another drive's database",
         [](Engine &e) {
             // The fake side's root is ROOT, so a stored remote root of another name makes
             // construction refuse the database. This handle is gone when the lambda returns,
             // before Build runs.
             FileDB db(e.home.conf + "/db.sqlite");
             db.SetRoot("/", FileTableType::Local);
             db.SetRoot("OTHER-DRIVE-ROOT", FileTableType::Remote);
         },
         [] { return std::unique_ptr<FileSystem>(new FakeSide()); }, "root_id is changed."},
    };
    for (const Case &c : cases) {
        Engine e;
        c.prepare(e);
        try {
            e.Build(c.remote());
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error &err) {
            EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << c.name << ": " << err.what();
        }
    }
}

TEST(SyncModule, NotSignedInFailsAtTheCloudSide) {
    Engine e;
    FakeGraph fake;
    // Both origins point at the fake service before Build, which gets no remote side here.
    OneDrive::Set_Graph_Origin(fake.Origin());
    OneDriveOAuth::Set_Identity_Origin(fake.Origin());
    OneDriveOAuth::str_client_id = "11111111-2222-3333-4444-555555555555";
    OneDriveOAuth::str_client_secret = "FakeClientSecret1234567";
    EXPECT_THROW(e.Build(nullptr), std::runtime_error);
}

TEST(SyncModule, SizeLimitCappedAtTheDriveMaximum) {
    struct Case {
        bool business;
        uint64_t limit;
        uint64_t expected;
    };
    // A limit of 0 yields the drive's maximum: 20 GiB on personal drives, 15 GiB on business ones.
    // 19073 MiB is about 18.6 GiB, so it is cut to 15 GiB, while 1 MiB lies below the maximum and
    // stays.
    std::vector<Case> cases = {
        {false, 0, 21474836480ULL},
        {true, 0, 16106127360ULL},
        {true, 19073ULL << 20, 16106127360ULL},
        {false, 1048576, 1048576},
    };
    for (const Case &c : cases) {
        Engine e(c.business);
        e.home.setting.iFileSizeLimit = c.limit;
        e.home.SaveSetting();
        auto module = e.Build(std::unique_ptr<FileSystem>(new FakeSide()));
        EXPECT_EQ(module->setting.GetFileSizeLimit(), c.expected);
        module->Stop();
        // The cap applies in memory only: the file keeps the number the user chose.
        Sync_Setting onDisk;
        ASSERT_EQ(onDisk.Load(e.home.conf + "/sync_setting"), 0);
        EXPECT_EQ(onDisk.GetFileSizeLimit(), c.limit);
    }
}

TEST(SyncModule, HashRepairOnPersonalDrives) {
    Engine e(false);
    std::string qxor = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    std::string sha1(40, 'B');
    {
        // A database left by an earlier run: QuickXor hashes on a personal drive.
        FileDB db(e.home.conf + "/db.sqlite");
        db.SetRoot("/", FileTableType::Local);
        // The root must match the fake side's, or construction would fail with a changed root_id
        // before any repair.
        db.SetRoot("ROOT", FileTableType::Remote);
        db.SetRootMap();
        FakeFileInfo fixed({"FIX", "fix.txt", "ROOT", qxor, false, 5, 1600000000});
        FakeFileInfo gone({"GONE", "gone.txt", "ROOT", qxor, false, 5, 1600000000});
        FakeFileInfo stuck({"STUCK", "stuck.txt", "ROOT", qxor, false, 5, 1600000000});
        FakeFileInfo good({"GOOD", "good.txt", "ROOT", sha1, false, 5, 1600000000});
        FakeFileInfo empty({"EMPTY", "empty.txt", "ROOT", "", false, 5, 1600000000});
        for (FakeFileInfo *f : {&fixed, &gone, &stuck, &good, &empty})
            db.UpdateFileInfo(f->GetID(), *f, FileTableType::Remote);
    }
    std::unique_ptr<FakeSide> remote(new FakeSide());
    // Taken before the move; the pointer stays usable while the module owns the side.
    FakeSide *side = remote.get();
    remote->Put("FIX", "fix.txt", "ROOT", false, std::string(40, 'C'));
    remote->Put("STUCK", "stuck.txt", "ROOT", false, std::string(40, 'D'));
    remote->Put("GOOD", "good.txt", "ROOT", false, sha1);
    remote->Put("EMPTY", "empty.txt", "ROOT", false, "");
    // GONE is never put on the side, so its read finds no item, whereas STUCK exists but its reads
    // fail.
    remote->failInfo["STUCK"] = -1;
    auto module = e.Build(std::move(remote));
    // No wait comes before Stop, so the repair must be complete when it returns. After that the
    // database and the queue can be read without racing the workers.
    module->Stop();
    FileDB &db = *module->upDB;
    // An ID without a row gives an empty TableRow, which is how a removed row is recognised below.
    auto row = [&](const std::string &id) {
        TableResult r = db.SendQuery("SELECT * FROM RemoteFiles WHERE ID = '%q';", id.c_str());
        return r.empty() ? TableRow() : r[0];
    };
    EXPECT_EQ(row("FIX").at("HASH"), std::string(40, 'C'));
    EXPECT_TRUE(row("GONE").empty());
    EXPECT_EQ(row("STUCK").at("HASH"), "");  // gave up: matching falls back to times
    EXPECT_EQ(row("GOOD").at("HASH"), sha1);
    std::lock_guard<std::mutex> lock(side->m);
    // Still -1 after all the tries: the fake does not count this value down, so every read of
    // STUCK failed.
    EXPECT_EQ(side->failInfo["STUCK"], -1);
    // FIX, GONE and five tries of STUCK; GOOD and EMPTY are not read.
    EXPECT_EQ(side->infoReads, 1 + 1 + SyncModule::kHashRepairAttempts + 1 /* root */);
    // Dropping the row of GONE must also be announced. Other events may be queued as well, so the
    // whole queue is searched.
    bool deletedEvent = false;
    while (!module->event_queue.empty()) {
        SyncEvent ev = module->event_queue.pop_front();
        if (ev.tableType == FileTableType::Remote && ev.syncState == SyncState::Deleted) deletedEvent = true;
    }
    EXPECT_TRUE(deletedEvent);
}

TEST(SyncModule, NoHashRepairOnBusinessDrives) {
    Engine e(true);
    std::unique_ptr<FakeSide> remote(new FakeSide());
    FakeSide *side = remote.get();
    auto module = e.Build(std::move(remote));
    module->Stop();
    std::lock_guard<std::mutex> lock(side->m);
    EXPECT_EQ(side->infoReads, 1);  // the root only
}

TEST(SyncModule, SettingsWatcherAppliesBandwidthLimitsWithoutRestart) {
    Engine e;
    e.home.setting.iUploadLimit = 100;
    e.home.setting.iDownloadLimit = 200;
    e.home.SaveSetting();
    auto module = e.Build(std::unique_ptr<FileSystem>(new FakeSide()));
    // Settings count in units of 1024 bytes: 100 becomes 102400.
    EXPECT_DOUBLE_EQ(module->uploadBL.GetBandwidth(), 100 * 1024.0);
    EXPECT_DOUBLE_EQ(module->downloadBL.GetBandwidth(), 200 * 1024.0);
    e.home.setting.iUploadLimit = 7;
    e.home.setting.iDownloadLimit = 0;
    e.home.setting.bEnableUpload = false;  // not applied: needs a restart
    // Save replaces the file; the watcher follows the new one.
    ASSERT_TRUE(WaitFor([&] {
        // Each round saves again, so a change the watcher missed does not fail the test; the inner
        // wait gives it time to react.
        e.home.SaveSetting();
        return WaitFor([&] { return module->uploadBL.GetBandwidth() == 7 * 1024.0; }, 2);
    }));
    EXPECT_DOUBLE_EQ(module->downloadBL.GetBandwidth(), 0.0);
    EXPECT_TRUE(module->setting.IsUploadEnabled());
    EXPECT_FALSE(module->Stop());
}

TEST(SyncModule, TeardownWaitsForARunningTransfer) {
    Engine e;
    auto module = e.Build(std::unique_ptr<FileSystem>(new FakeSide()));
    // reset() clears the unique_ptr before it deletes the module, so the task needs its own
    // pointer to reach the module during teardown.
    SyncModule *raw = module.get();
    std::atomic<bool> started{false}, finished{false};
    std::string id = "/big.bin";
    module->taskManager.AddTask(Task::Body([&](Task *t) {
                                    t->SetMsg("/big.bin");
                                    started = true;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                    // The sides are still there.
                                    EXPECT_NE(raw->GetFileSystem(FileTableType::Local), nullptr);
                                    EXPECT_NE(raw->GetFileSystem(FileTableType::Remote), nullptr);
                                    // Set before the throw, so the test also covers a task that
                                    // ends in an exception while the module is being torn down.
                                    finished = true;
                                    throw std::runtime_error("cut");
                                }),
                                Task::Upload, id);
    // Without this wait, teardown could begin before the task runs and there would be nothing to
    // wait for.
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    // Must block until the task body has ended, since that body uses the module's sides and this
    // test's locals.
    module.reset();
    EXPECT_TRUE(finished.load());
}

TEST(SyncModule, StatusSocketFailureReportedAtTeardown) {
    Engine e;
    // A socket path that cannot be bound: a folder is in the way and the
    // name is far too long.
    std::string longConf = e.home.conf + "/" + std::string(120, 'x');
    EngineHome::Mkdirs(longConf);
    // The settings move along, as construction would otherwise stop with a load error before the
    // socket matters.
    std::rename((e.home.conf + "/sync_setting").c_str(), (longConf + "/sync_setting").c_str());
    std::unique_ptr<TestEnvironment> env(
        new TestEnvironment(longConf, nullptr, std::unique_ptr<FileSystem>(new FakeSide())));
    SyncModule module(std::move(env));
    // A socket that cannot be bound does not make construction fail; the error is kept and comes
    // out here.
    std::exception_ptr failure = module.Stop();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error &err) {
        EXPECT_EQ(ErrnoOf(err), ENAMETOOLONG);
    }
}
