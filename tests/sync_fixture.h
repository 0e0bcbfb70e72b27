// Helpers for the sync engine's tests: a fast clock, an in-memory storage
// side with scripted change pages, and a NAS root with a user's hidden
// folder and settings from which a SyncModule is built over given sides.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filesystem.h"
#include "oauth.h"
#include "sync_module.h"
#include "temp_dir.h"
#include "tools.h"
#include "user_setting.h"

// A clock whose time moves with the sleeps made through it, a thousand
// times faster than real time (so waits of seconds pass in milliseconds);
// it records every sleep. Installed for its lifetime.
class FastClock : public ClockSource {
public:
    // The clock source is global to the process, so the engine's own waits go through this object
    // as soon as it is constructed, with nothing to pass to the code under test.
    FastClock() { Set_Clock_Source(this); }
    ~FastClock() override { Set_Clock_Source(nullptr); }
    int64_t MonotonicUs() override { return now_.load(); }
    // Wall time comes from the same counter as monotonic time, so the two never drift apart. The
    // counter starts at 1000 s, so the first reading is 1700001000, and 1700001003 after a sleep
    // of 3 s.
    int64_t WallSeconds() override { return 1700000000 + now_.load() / 1000000; }
    void SleepUs(int64_t us) override {
        if (us <= 0) return;
        now_ += us;
        ThreadSleptUs() += us;
        // Clock time has already moved by the full amount; the real sleep is a thousandth of it,
        // with a floor of 20 µs so that other threads get to run. 5 s becomes 5 ms, while 1 ms
        // would be 1 µs and is raised to 20. Threads sleeping at once each add their own time: two
        // sleeps of 1 s move the clock by 2 s.
        std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(us / 1000, 20)));
    }
    // Moves the time without sleeping, so it does not show in ThreadSleptUs.
    void Advance(int64_t us) { now_ += us; }
    // Microseconds slept through the clock by the calling thread.
    static int64_t &ThreadSleptUs() {
        // One total per thread, which outlives any FastClock: a later clock on the same thread
        // goes on from the old value, so compare differences rather than absolute values.
        static thread_local int64_t slept = 0;
        return slept;
    }

private:
    std::atomic<int64_t> now_{1000000000};
};

// Waits (real time, generous) until cond holds; false when it never does.
inline bool WaitFor(const std::function<bool()> &cond, int seconds = 60) {
    // Uses the real steady clock, as the deadline must not rush ahead with the engine's fast
    // sleeps.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

// ---- An in-memory storage side ----------------------------------------------

struct FakeItem {
    std::string id, name, parent, hash;
    bool folder = false;
    int64_t size = 0;
    int64_t mtime = 1600000000;
};

// Holds its own copy of the item, so a later Put or Remove on the side does not change what was
// already read.
class FakeFileInfo : public FileInfo {
public:
    FakeFileInfo(FakeItem item, bool deleted = false) : it(std::move(item)), bDeleted(deleted) {}
    std::string GetID() override { return it.id; }
    std::string GetName() override { return it.name; }
    int64_t GetSize() override { return it.size; }
    int64_t GetCreatedTime() override { return it.mtime; }
    int64_t GetModifiedTime() override { return it.mtime; }
    std::list<std::string> GetParents() override {
        // An item without a parent, such as the root, gives an empty list and not a list holding
        // an empty id.
        return it.parent.empty() ? std::list<std::string>() : std::list<std::string>{it.parent};
    }
    bool IsDeleted() override { return bDeleted; }
    FileType GetFileType() override { return it.folder ? Folder : File; }
    std::string GetHashValue() override { return it.folder ? std::string() : it.hash; }

    FakeItem it;
    bool bDeleted;
};

struct ScriptedChange {
    std::string id;
    bool deleted = false;
    bool failRead = false;  // reading the item fails (runtime error)
};

class FakeSide;

class FakeFileList : public FileList {
public:
    explicit FakeFileList(std::vector<FakeItem> items) : v(std::move(items)) {}
    bool HasNext() override { return pos < v.size(); }
    bool HasMore() override { return HasNext(); }
    // Does not check the end, so HasNext must have answered true first.
    std::unique_ptr<FileInfo> Next() override { return std::unique_ptr<FileInfo>(new FakeFileInfo(v[pos++])); }
    std::string GetCursor() override { return std::string(); }

private:
    std::vector<FakeItem> v;
    size_t pos = 0;
};

class FakeSide : public FileSystem {
public:
    explicit FakeSide(std::string root = "ROOT") : rootId(std::move(root)) {
        FakeItem r;
        r.id = rootId;
        r.name = "root";
        r.folder = true;
        items[rootId] = r;
    }

    // Adds the item or replaces it whole under the same id; the size stays 0. No change is
    // announced: a test that wants one scripts it with AddPage.
    void Put(const std::string &id, const std::string &name, const std::string &parent, bool folder,
             const std::string &hash = std::string(), int64_t mtime = 1600000000) {
        std::lock_guard<std::mutex> lock(m);
        FakeItem it;
        it.id = id;
        it.name = name;
        it.parent = parent;
        it.folder = folder;
        it.hash = hash;
        it.mtime = mtime;
        items[id] = it;
    }
    // Takes out this item only. Its children keep their parent id, and reading the removed id then
    // fails with ENOENT.
    void Remove(const std::string &id) {
        std::lock_guard<std::mutex> lock(m);
        items.erase(id);
    }
    void AddPage(std::vector<ScriptedChange> page) {
        std::lock_guard<std::mutex> lock(m);
        pages.push_back(std::move(page));
    }
    int PagesLeft() {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<int>(pages.size());
    }
    std::vector<std::string> Cursors() {
        std::lock_guard<std::mutex> lock(m);
        return cursorsAsked;
    }
    std::vector<int64_t> ListChangeTimes() {
        std::lock_guard<std::mutex> lock(m);
        return listTimes;
    }

    int64_t GetQuotaSpace() override { return 1LL << 40; }
    int64_t GetFreeSpace() override { return 1LL << 40; }
    int64_t GetUsedSpace() override { return 0; }
    std::unique_ptr<FileInfo> CreatFolder(std::string, std::string) override { Unsupported(); }
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override {
        std::lock_guard<std::mutex> lock(m);
        // Counted before any failure, so failed reads are included.
        ++infoReads;
        auto f = failInfo.find(id);
        // A scripted failure comes before the lookup, so it hits even an id that does not exist.
        // With 2, two reads fail and the third goes through; a negative count is never lowered and
        // so fails for good.
        if (f != failInfo.end() && f->second != 0) {
            if (f->second > 0) --f->second;
            ThrowRuntime("Get file info failed. 500 " + id);
        }
        auto it = items.find(id);
        if (it == items.end()) ThrowSystem(ENOENT, id + " is gone");
        return std::unique_ptr<FileInfo>(new FakeFileInfo(it->second));
    }
    // Goes through GetFileInfo, so it adds to infoReads and can be made to fail through failInfo
    // under the root's id.
    std::unique_ptr<FileInfo> GetRootInfo() override { return GetFileInfo(rootId); }
    std::unique_ptr<FileInfo> GetFile(File_Media &, std::string) override { Unsupported(); }
    std::unique_ptr<FileInfo> PutFile(File_Media &, std::string, std::string) override { Unsupported(); }
    std::unique_ptr<FileInfo> UpdateFile(File_Media &, std::string) override { Unsupported(); }
    std::unique_ptr<FileInfo> MoveFile(std::string, std::string, std::string) override { Unsupported(); }
    std::unique_ptr<FileList> ListFolder(std::string id) override {
        std::lock_guard<std::mutex> lock(m);
        if (unlistable.count(id)) ThrowSystem(EACCES, "List " + id);
        std::vector<FakeItem> v;
        // Direct children only, in id order because the map is sorted. They are copied, so the
        // list stays as it was when asked for.
        for (auto &kv : items)
            if (kv.second.parent == id && kv.first != rootId) v.push_back(kv.second);
        return std::unique_ptr<FileList>(new FakeFileList(v));
    }
    std::unique_ptr<ChangeList> ListChange() override { return ListChange(std::string()); }
    std::unique_ptr<ChangeList> ListChange(std::string cursor) override;
    std::unique_ptr<FileInfo> Delete(std::string) override { Unsupported(); }

    // Next page of changes (with its cursor "c<n>"), or false when none.
    bool TakePage(std::vector<ScriptedChange> &page, std::string &cursor) {
        std::lock_guard<std::mutex> lock(m);
        // The caller's page and cursor are left untouched here, which lets a change list keep its
        // last cursor when nothing is left.
        if (pages.empty()) return false;
        page = pages.front();
        pages.pop_front();
        // Numbered over the side's lifetime and not per list, so a cursor is never handed out
        // twice: after "c1" and "c2", a newly opened list gets "c3".
        cursor = "c" + std::to_string(++pagesServed);
        return true;
    }

    // Guards the data the methods share between threads. It is not recursive, so a method holding
    // it must not call another that locks; GetRootInfo and the ListChange without a cursor take no
    // lock themselves for that reason.
    std::mutex m;
    std::string rootId;
    std::map<std::string, FakeItem> items;
    std::deque<std::vector<ScriptedChange>> pages;
    std::vector<std::string> cursorsAsked;
    // For each ListChange call, how long the calling thread had slept by then; the differences
    // give the waits between calls.
    std::vector<int64_t> listTimes;
    std::set<std::string> refusedCursors;  // ListChange(cursor) answers ESTALE
    int failListChange = 0;                // next ListChange calls that fail
    std::map<std::string, int> failInfo;   // id -> failures left (-1: always)
    std::set<std::string> unlistable;
    int pagesServed = 0;
    int infoReads = 0;

private:
    // Marked noreturn so that the overrides above can end in this call without returning a value.
    [[noreturn]] static void Unsupported() { ThrowRuntime("not supported by the fake side"); }
};

class FakeChange : public FileChange {
public:
    FakeChange(FakeSide &side, ScriptedChange scripted) : s(side), c(std::move(scripted)) {}
    std::string GetFileID() override { return c.id; }
    bool IsDeleted() override { return c.deleted; }
    int64_t GetTime() override { return 0; }
    std::unique_ptr<FileInfo> GetFileInfo() override {
        // A deletion has no item to read, so this wins over failRead when both are set.
        if (c.deleted) return nullptr;
        if (c.failRead) ThrowRuntime("Get file info failed. 503 " + c.id);
        // Reads the item as it is now, not as it was when the page was scripted. An id that was
        // never Put, or was removed since, throws ENOENT, and failInfo applies as well.
        return s.GetFileInfo(c.id);
    }

private:
    FakeSide &s;
    ScriptedChange c;
};

// Starts with no page loaded: HasMore must be called before the first HasNext or Next, and again
// after each page. The side is held by reference and must outlive the list.
class FakeChangeList : public ChangeList {
public:
    FakeChangeList(FakeSide &side, std::string cursor) : s(side), strCursor(std::move(cursor)) {}
    bool HasNext() override { return pos < page.size(); }
    bool HasMore() override {
        if (HasNext()) return true;
        std::string next;
        if (!s.TakePage(page, next)) {
            page.clear();
            pos = 0;
            return false;
        }
        pos = 0;
        // The cursor moves on when the page is fetched, before its changes are read. A list opened
        // with "" reports "c1" after the first HasMore.
        strCursor = next;
        // True even for an empty page: HasNext is then false, but the caller still gets to see the
        // new cursor.
        return HasNext() || true;
    }
    std::unique_ptr<FileChange> Next() override { return std::unique_ptr<FileChange>(new FakeChange(s, page[pos++])); }
    std::string GetCursor() override { return strCursor; }

private:
    FakeSide &s;
    std::string strCursor;
    std::vector<ScriptedChange> page;
    size_t pos = 0;
};

inline std::unique_ptr<ChangeList> FakeSide::ListChange(std::string cursor) {
    std::lock_guard<std::mutex> lock(m);
    // Recorded before any failure, so tests can count refused and failed attempts too. The cursor
    // does not choose the pages: the new list serves whatever is still queued.
    cursorsAsked.push_back(cursor);
    listTimes.push_back(FastClock::ThreadSleptUs());
    if (failListChange > 0) {
        --failListChange;
        ThrowRuntime("List changes failed. 503");
    }
    if (refusedCursors.count(cursor)) ThrowSystem(ESTALE, "Resync required.");
    return std::unique_ptr<ChangeList>(new FakeChangeList(*this, cursor));
}

// ---- A user's NAS root with settings, and a module over given sides ---------

inline std::string CurrentUserName() { return Get_Current_User(); }

class EngineHome {
public:
    EngineHome() {
        // Set before the settings are saved, and for the whole process, so two homes cannot be in
        // use at the same time.
        setenv("VOSTREL_NAS_ROOT", root.path().c_str(), 1);
        user = CurrentUserName();
        home = root.path() + "/volume1/homes/" + user;
        Mkdirs(home + "/sync");
        conf = home + "/" + Setting_Folder_Name;
        mkdir(conf.c_str(), 0755);
        local = home + "/sync";
        setting.str_LocalRoot = "/homes/" + user + "/sync";
        setting.str_LocalPath = local;
        SaveSetting();
    }
    ~EngineHome() { unsetenv("VOSTREL_NAS_ROOT"); }

    void SaveSetting() {
        if (setting.Save(conf + "/" + Setting_File_Name) != 0) throw std::runtime_error("settings not saved");
    }
    static void Mkdirs(const std::string &path) {
        // Makes one level per turn: for "/a/b" first "/a", then, with no slash left, the whole
        // path. Results of mkdir are ignored because upper levels may already exist.
        for (size_t pos = 1; pos != std::string::npos;) {
            pos = path.find('/', pos + 1);
            mkdir(path.substr(0, pos).c_str(), 0755);
        }
    }

    // Declared first and so destroyed last; the paths below all lie inside it.
    TempDir root;
    std::string user, home, conf, local;
    Sync_Setting setting;
};

// Hands the module the sides a test made (a null side: the default one).
class TestEnvironment : public SyncEnvironment {
public:
    TestEnvironment(std::string conf, std::unique_ptr<FileSystem> local, std::unique_ptr<FileSystem> remote)
        : strConf(std::move(conf)), upLocal(std::move(local)), upRemote(std::move(remote)) {}
    std::string ConfFolder() override { return strConf; }
    std::unique_ptr<FileSystem> OpenLocal(const std::string &root) override {
        if (failLocal) ThrowSystem(ENOENT, "No folder " + root);
        // The side is given away, leaving the pointer null, so a second call opens the default
        // side instead.
        if (upLocal) return std::move(upLocal);
        return SyncEnvironment::OpenLocal(root);
    }
    std::unique_ptr<FileSystem> OpenRemote(OneDriveOAuth &auth, const std::string &tempPath) override {
        if (upRemote) return std::move(upRemote);
        return SyncEnvironment::OpenRemote(auth, tempPath);
    }

    std::string strConf;
    std::unique_ptr<FileSystem> upLocal, upRemote;
    bool failLocal = false;
};

// Test access to the module's private state.
class SyncModuleTestAccess {
public:
    static void SetLocalDevice(SyncModule &m, dev_t dev) { m.devLocalRoot = dev; }
    // Returns a copy, which later work of the module does not change.
    static std::set<std::string> FailedFolders(SyncModule &m) { return m.setFailedFolders; }
    // As if a worker had stopped: the sync loop then ends.
    static void FailWorker(SyncModule &m) { m.bWorkerFailed = true; }
};

// The rows of a side's table (after the root).
inline TableResult Rows(FileDB &db, FileTableType side) {
    // Ordered by ID and not by insertion, so tests can compare rows by position.
    return db.SendQuery("SELECT * FROM %q WHERE FID > 1 ORDER BY ID;", FileDB::GetFileTableName(side).c_str());
}
