// SyncRig: a sync module over a real LocalFS on a temporary folder and a
// OneDrive on the fake Graph service, with its workers stopped at once so a
// test drives the tables itself; both sides record the storage calls that
// change something ("L:Delete /a", "R:PutFile f.txt <parent id>").
#pragma once

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud_settings_guard.h"
#include "fake_graph_fixture.h"
#include "local_fs.h"
#include "oauth.h"
#include "sync_fixture.h"
#include "sync_module.h"
#include "vostrel_onedrive.h"

class CallLog {
public:
    void Add(const std::string &call) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(call);
    }
    // The calls so far, sorted (transfers run in parallel), and forgotten.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        out.swap(calls);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::mutex m;
    std::vector<std::string> calls;
};

// An item that reports another content hash.
class HashOverride : public FileInfo {
public:
    HashOverride(std::unique_ptr<FileInfo> item, std::string hash) : in(std::move(item)), h(std::move(hash)) {}
    std::string GetID() override { return in->GetID(); }
    std::string GetName() override { return in->GetName(); }
    int64_t GetSize() override { return in->GetSize(); }
    int64_t GetCreatedTime() override { return in->GetCreatedTime(); }
    int64_t GetModifiedTime() override { return in->GetModifiedTime(); }
    std::list<std::string> GetParents() override { return in->GetParents(); }
    bool IsDeleted() override { return in->IsDeleted(); }
    FileType GetFileType() override { return in->GetFileType(); }
    std::string GetHashValue() override { return h; }

private:
    std::unique_ptr<FileInfo> in;
    std::string h;
};

// A side that records its changing calls, then does them.
template <class Base>
class Recording : public Base {
public:
    template <class... Args>
    Recording(CallLog &log, const char *tag, Args &&...args)
        : Base(std::forward<Args>(args)...), log_(log), tag_(tag) {}

    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override {
        Outer outer(this, "CreatFolder " + name + " " + parentID);
        if (beforeCreate) beforeCreate(name);
        return Base::CreatFolder(name, parentID);
    }
    std::unique_ptr<FileInfo> GetFile(File_Media &media, std::string id) override {
        Outer outer(this, "GetFile " + id);
        if (beforeGet) beforeGet();
        return Base::GetFile(media, id);
    }
    std::unique_ptr<FileInfo> PutFile(File_Media &media, std::string name, std::string parentID) override {
        Outer outer(this, "PutFile " + name + " " + parentID);
        if (beforePut) beforePut();
        std::unique_ptr<FileInfo> item = Base::PutFile(media, name, parentID);
        if (afterPut) afterPut();
        if (putHash) return std::unique_ptr<FileInfo>(new HashOverride(std::move(item), putHash(item->GetHashValue())));
        return item;
    }
    std::unique_ptr<FileInfo> UpdateFile(File_Media &media, std::string id) override {
        Outer outer(this, "UpdateFile " + id);
        if (beforeUpdate) beforeUpdate();
        return Base::UpdateFile(media, id);
    }
    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string name, std::string parentID) override {
        Outer outer(this, "MoveFile " + id + " " + name + " " + parentID);
        return Base::MoveFile(id, name, parentID);
    }
    std::unique_ptr<FileInfo> Delete(std::string id) override {
        Outer outer(this, "Delete " + id);
        if (outer.first && beforeDelete) beforeDelete(id);
        return Base::Delete(id);
    }
    std::unique_ptr<FileInfo> DeleteAsSeen(std::string id, FileInfo &seen) override {
        Outer outer(this, "Delete " + id);
        if (outer.first && beforeDelete) beforeDelete(id);
        return Base::DeleteAsSeen(id, seen);
    }
    int64_t GetFreeSpace() override { return freeSpace >= 0 ? freeSpace : Base::GetFreeSpace(); }

    int64_t freeSpace = -1;  // >= 0: the free space reported
    std::function<void(const std::string &)> beforeCreate;  // may throw
    std::function<void()> afterPut;
    std::function<void()> beforeGet;  // runs on the task's thread
    std::function<void()> beforePut;  // runs on the task's thread
    std::function<void()> beforeUpdate;  // runs on the task's thread
    std::function<void(const std::string &)> beforeDelete;  // after the engine's own look at the item
    std::function<std::string(const std::string &)> putHash;  // the hash PutFile reports

private:
    // Records a call made from outside the side (not one it makes itself).
    struct Outer {
        Outer(Recording *side, const std::string &call) : first(depth()++ == 0) {
            if (first) side->log_.Add(side->tag_ + call);
        }
        const bool first;  // not a call the side makes itself
        ~Outer() { --depth(); }
        static int &depth() {
            static thread_local int d = 0;
            return d;
        }
    };

    CallLog &log_;
    std::string tag_;
};

typedef Recording<LocalFS> RecLocal;
typedef Recording<OneDrive> RecRemote;

class RigEnvironment : public SyncEnvironment {
public:
    RigEnvironment(std::string conf, CallLog &log) : strConf(std::move(conf)), log_(log) {}
    std::string ConfFolder() override { return strConf; }
    std::unique_ptr<FileSystem> OpenLocal(const std::string &root) override {
        return std::unique_ptr<FileSystem>(new RecLocal(log_, "L:", root));
    }
    std::unique_ptr<FileSystem> OpenRemote(OneDriveOAuth &auth, const std::string &tempPath) override {
        return std::unique_ptr<FileSystem>(new RecRemote(log_, "R:", auth, tempPath));
    }

private:
    std::string strConf;
    CallLog &log_;
};

class SyncRig {
public:
    SyncRig() {
        OneDrive::Set_Graph_Origin(fake.Origin());
        OneDriveOAuth::Set_Identity_Origin(fake.Origin());
        OneDriveOAuth::str_client_id = "11111111-2222-3333-4444-555555555555";
        OneDriveOAuth::str_client_secret = "FakeClientSecret1234567";
        OneDriveOAuth::str_redirect_url = "https://nas.example/redirect";
        {
            OneDriveOAuth auth(home.user, home.conf + "/" + Oauth_File_Name);
            auth.Login(fake.RegisterAuthCode());
        }
        home.setting.listExExtendName = {"*.bak"};
        home.setting.listExPath = {"/skip"};
        home.setting.bDeleteLocal = true;
        home.setting.bDeleteRemote = true;
        home.SaveSetting();
        m.reset(new SyncModule(std::unique_ptr<SyncEnvironment>(new RigEnvironment(home.conf, calls))));
        // The test drives the tables: no updater may write meanwhile.
        m->bRunning = false;
        for (std::future<void> *f : {&m->updater, &m->updater2, &m->configMointer, &m->fStatus})
            if (f->valid()) f->wait();
        m->mTableIndexed[FileTableType::Local] = true;
        m->mTableIndexed[FileTableType::Remote] = true;
        m->event_queue.clear();
        lfs = dynamic_cast<RecLocal *>(m->upLFS.get());
        rfs = dynamic_cast<RecRemote *>(m->upRFS.get());
        rootR = m->upRFS->GetRootInfo()->GetID();
        calls.Take();
    }
    ~SyncRig() {
        if (m) m->taskManager.Wait();
    }

    FileDB &db() { return *m->upDB; }
    FileSystem &fs(FileTableType side) { return *m->GetFileSystem(side); }
    std::string LPath(const std::string &id) const { return home.local + id; }

    // ---- items ----
    void WriteLocal(const std::string &id, const std::string &content, int64_t mtime = 0) {
        WriteFileBytes(LPath(id), content);
        if (mtime > 0) {
            struct timeval tv[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
            utimes(LPath(id).c_str(), tv);
        }
    }
    void MkLocal(const std::string &id) { mkdir(LPath(id).c_str(), 0770); }
    std::string SeedRemote(const std::string &path, const std::string &content) {
        return fake.SeedFile(path, content).Get("id").ToString();
    }
    std::string SeedRemoteFolder(const std::string &path) { return fake.SeedFolder(path).Get("id").ToString(); }
    void ModifyRemote(const std::string &changeJson) { fake.Modify(changeJson); }
    bool RemoteExists(const std::string &path) { return fake.Control("GET", "item?path=" + FakeGraph::Escape(path)).status == 200; }
    std::string RemoteContent(const std::string &path) { return fake.Content(path); }
    bool LocalExists(const std::string &id) {
        struct stat st;
        return lstat(LPath(id).c_str(), &st) == 0;
    }

    // ---- rows ----
    // Records the item as its side shows it now (insert, move or refresh).
    void Index(FileTableType side, const std::string &id, const std::string &oldId = std::string()) {
        std::unique_ptr<FileInfo> item = fs(side).GetFileInfo(id);
        db().UpdateFileInfo(oldId.empty() ? id : oldId, *item, side, nullptr);
    }
    std::string Fid(FileTableType side, const std::string &id) {
        TableResult r = db().SendQuery("SELECT FID FROM %q WHERE ID = '%q';", FileDB::GetFileTableName(side).c_str(),
                                       id.c_str());
        return r.empty() ? std::string() : RowValue(r.front(), "FID");
    }
    TableRow Row(FileTableType side, const std::string &id) {
        TableResult r = db().SendQuery("SELECT * FROM %q WHERE ID = '%q';", FileDB::GetFileTableName(side).c_str(),
                                       id.c_str());
        return r.empty() ? TableRow() : r.front();
    }
    // "CHANGED/DELETED" of a row, "-" when there is none.
    std::string Flags(FileTableType side, const std::string &id) {
        TableRow row = Row(side, id);
        if (row.empty()) return "-";
        return RowValue(row, "CHANGED") + "/" + RowValue(row, "DELETED");
    }
    void SetFlags(FileTableType side, const std::string &id, int changed, int deleted) {
        db().SendQuery("UPDATE %q SET CHANGED = %d, DELETED = %d WHERE ID = '%q';",
                       FileDB::GetFileTableName(side).c_str(), changed, deleted, id.c_str());
    }
    std::string Pair(const std::string &lid, const std::string &rid) {
        std::string l = Fid(FileTableType::Local, lid), r = Fid(FileTableType::Remote, rid);
        std::string mid = db().AddMap(l, r);
        db().UpdateChangedState(mid);
        return mid;
    }
    bool Paired(const std::string &lid, const std::string &rid) { return db().IsMapedbyID(lid, rid); }
    int MapCount() { return std::stoi(RowValue(db().SendQuery("SELECT count(*) AS n FROM MapTable;").front(), "n")); }

    // A folder on both sides, recorded and paired: local id "/name", remote id returned.
    std::string SyncedFolder(const std::string &path) {
        MkLocal(path);
        std::string rid = SeedRemoteFolder(path);
        Index(FileTableType::Local, path);
        Index(FileTableType::Remote, rid);
        Pair(path, rid);
        return rid;
    }
    // A file with the same content on both sides, recorded and paired.
    std::string SyncedFile(const std::string &path, const std::string &content) {
        WriteLocal(path, content);
        std::string rid = SeedRemote(path, content);
        Index(FileTableType::Local, path);
        Index(FileTableType::Remote, rid);
        Pair(path, rid);
        return rid;
    }
    // Folders /a and /b synced, holding /a/f.txt and /b/g.txt (the folders'
    // pairs made in the order given), then moved crosswise: here /a into
    // /b, on the drive b into a (recorded only when bIndexDrive). Gives the
    // drive ids of a and b.
    std::pair<std::string, std::string> CrossedMoves(bool bPairAFirst, bool bIndexDrive) {
        MkLocal("/a");
        MkLocal("/b");
        std::string a = SeedRemoteFolder("/a"), b = SeedRemoteFolder("/b");
        for (const char *id : {"/a", "/b"}) Index(FileTableType::Local, id);
        for (const std::string &id : {a, b}) Index(FileTableType::Remote, id);
        if (bPairAFirst) Pair("/a", a);
        Pair("/b", b);
        if (!bPairAFirst) Pair("/a", a);
        SyncedFile("/a/f.txt", "f");
        SyncedFile("/b/g.txt", "g");
        rename(LPath("/a").c_str(), LPath("/b/a").c_str());
        Index(FileTableType::Local, "/b/a", "/a");
        ModifyRemote(R"({"id": ")" + b + R"(", "parent_id": ")" + a + R"("})");
        if (bIndexDrive) Index(FileTableType::Remote, b);
        calls.Take();
        return std::make_pair(a, b);
    }
    std::vector<std::string> Calls() {
        m->taskManager.Wait();
        return calls.Take();
    }

    CloudSettingsGuard guard;
    FakeGraph fake;
    EngineHome home;
    CallLog calls;
    std::unique_ptr<SyncModule> m;
    RecLocal *lfs = nullptr;
    RecRemote *rfs = nullptr;
    std::string rootR;
};

// Calls as Calls() gives them: sorted.
inline std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

const FileTableType kL = FileTableType::Local;
const FileTableType kR = FileTableType::Remote;
