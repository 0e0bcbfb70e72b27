// sync_module: construction, workers and teardown of the sync engine.
#include "sync_module.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "index_updater.h"
#include "local_fs.h"
#include "oauth.h"
#include "vostrel_onedrive.h"

// Joined to the user's home by ConfFolder. InitPath then places the settings, token, socket and
// database names inside it.
const char *const Setting_Folder_Name = ".vostrel-onedrive";
const char *const Lock_File_Name = "lock";
const char *const Log_File_Name = "log.txt";
const char *const Setting_File_Name = "sync_setting";
const char *const Oauth_File_Name = "auth.json";
const char *const Local_Socket_Name = "local_socket";
const char *const Sqlite_File_Name = "db.sqlite";
// Sits directly under the local root, not in the settings folder, so it lies inside the tree being
// synced.
const char *const Temp_Folder_Name = ".@vostrel_temp";
const char *const Cursor_File_Name = "cursor.json";
const char *const Full_Listing_File_Name = "full_listing";
const char *const Pid_File_Name = "pid";

// ---- SyncEnvironment -------------------------------------------------------

SyncEnvironment::~SyncEnvironment() = default;

std::string SyncEnvironment::UserName() { return Get_Current_User(); }

std::string SyncEnvironment::ConfFolder() { return Path_Join(Get_Home_Path(UserName()), Setting_Folder_Name); }

std::unique_ptr<FileSystem> SyncEnvironment::OpenLocal(const std::string &root) {
    return std::unique_ptr<FileSystem>(new LocalFS(root));
}

std::unique_ptr<OneDriveOAuth> SyncEnvironment::OpenAuth(const std::string &user, const std::string &path) {
    return std::unique_ptr<OneDriveOAuth>(new OneDriveOAuth(user, path));
}

// The drive is opened on an auth object it does not own; Teardown therefore releases the remote
// side before upAuth.
std::unique_ptr<FileSystem> SyncEnvironment::OpenRemote(OneDriveOAuth &auth, const std::string &tempPath) {
    return std::unique_ptr<FileSystem>(new OneDrive(auth, tempPath));
}

// ---- Construction ----------------------------------------------------------

SyncModule::SyncModule() : SyncModule(std::unique_ptr<SyncEnvironment>(new SyncEnvironment())) {}

// A constructor that throws gets no destructor call, so cleanup has to happen here. Futures from
// std::async block in their destructors until the thread ends, and with bRunning still true that
// wait might not finish.
SyncModule::SyncModule(std::unique_ptr<SyncEnvironment> env) : upEnv(std::move(env)) {
    try {
        Construct();
    } catch (...) {
        // Every started worker ends and is joined before a member goes.
        Teardown();
        throw;
    }
}

// The order matters: flags, then paths and settings, then the two sides and the database, and the
// index workers only once both roots are stored.
void SyncModule::Construct() {
    bSyncing = true;
    mTableIndexed[FileTableType::Local] = false;
    mTableIndexed[FileTableType::Remote] = false;
    mTableIsIndexing[FileTableType::Local] = false;
    mTableIsIndexing[FileTableType::Remote] = false;
    bRunning = true;
    bNoFolder = false;
    bEventSync = false;
    iDoneEvent = 0;

    // A settings failure throws here, before any worker has been started.
    InitPath();

    fStatus = std::async(std::launch::async, [this] { Status_Repeater(); });

    try {
        upLFS = upEnv->OpenLocal(strLocalRoot);
    } catch (const std::exception &e) {
        Log_Print("Open local folder %s failed %s\n", strLocalRoot.c_str(), e.what());
        // The status worker is already running, so bNoFolder is set while it lives. The pause
        // keeps the module up for a while before the failure is passed on, and ends early if
        // bRunning is cleared.
        bNoFolder = true;
        Wait_While_Running(bRunning, kNoFolderPauseSeconds * 1000LL);
        bRunning = false;
        throw;
    }
    struct stat st;
    if (stat(strLocalRoot.c_str(), &st) != 0) ThrowSystem(errno, "Local folder unreadable " + strLocalRoot);
    // The device number is kept so that CheckLocalDevice can later notice another file system at
    // the same path.
    devLocalRoot = st.st_dev;
    bHaveLocalDevice = true;

    upDB.reset(new FileDB(strSqlitePath));
    upAuth = upEnv->OpenAuth(upEnv->UserName(), str_oauth_path);
    upRFS = upEnv->OpenRemote(*upAuth, strTempPath);
    // Makes local hashes the same kind as the drive's, without which they could not be compared.
    // It is set before the index workers start.
    LocalFile::SetDefaultHashType(OneDrive::Get_Hash_Type());

    uint64_t maxSize = OneDrive::GetMaxSyncSize();
    // Zero is replaced by the service's maximum, and larger values are cut to it. With a maximum
    // of 100, limits of 0, 500 and 50 become 100, 100 and 50.
    if (setting.iFileSizeLimit == 0 || setting.iFileSizeLimit > maxSize) setting.iFileSizeLimit = maxSize;

    std::string strRemoteRoot = upRFS->GetRootInfo()->GetID();
    upDB->SetRoot("/", FileTableType::Local);
    upDB->SetRoot(strRemoteRoot, FileTableType::Remote);
    upDB->SetRootMap();

    // The local index starts before the hash repair, so it need not wait for the drive requests
    // made there.
    updater = std::async(std::launch::async, &SyncModule::DoUpdate, this, FileTableType::Local);

    // Runs on this thread to its end before the remote worker starts, so the two do not rewrite
    // remote rows at the same time.
    if (!OneDrive::bIsBusiness) FixHash();

    updater2 = std::async(std::launch::async, &SyncModule::DoUpdate, this, FileTableType::Remote);

    taskManager.SetExceptionCallback([this](const std::runtime_error &e, Task::TaskType type, std::string id,
                                            std::string msg, int64_t size) {
        OnTaskFailure(e, type, std::move(id), std::move(msg), size);
    });

    configMointer = std::async(std::launch::async, [this] { ConfigMonitor(); });
    Log_Print("init finish\n");
}

void SyncModule::InitPath() {
    str_conf_folder = upEnv->ConfFolder();
    // The hidden folder holds tokens: only its owner may look inside.
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path is left alone. The mask
    // includes the setuid, setgid and sticky bits: a mode of 02700 differs from 0700 and is
    // corrected.
    if (lstat(str_conf_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) != 0700) {
        if (chmod(str_conf_folder.c_str(), 0700) != 0)
            Log_Print("chmod %s failed %s\n", str_conf_folder.c_str(), strerror(errno));
    }
    strSettingPath = Path_Join(str_conf_folder, Setting_File_Name);
    str_oauth_path = Path_Join(str_conf_folder, Oauth_File_Name);
    if (setting.Load(strSettingPath) != 0) ThrowRuntime("Load Setting Error.");
    strSocketPath = Path_Join(str_conf_folder, Local_Socket_Name);
    strSqlitePath = Path_Join(str_conf_folder, Sqlite_File_Name);
    // Valid only after the load above, since the local root comes from the settings.
    strLocalRoot = setting.str_LocalPath;
    strTempPath = Path_Join(strLocalRoot, Temp_Folder_Name);
    mkdir(strTempPath.c_str(), 0700);
    downloadBL.SetBandwidth(setting.GetDownloadLimit());
    uploadBL.SetBandwidth(setting.GetUploadLimit());
}

// The pointer stays owned by the module. It is null until Construct has opened that side and again
// after Teardown.
FileSystem *SyncModule::GetFileSystem(FileTableType side) {
    return side == FileTableType::Local ? upLFS.get() : upRFS.get();
}

std::unique_ptr<TableRow> SyncModule::Copy_Map(const TableRow &row) {
    Log_Print("Copy_Map\n");
    Log_Print("map_info %zu\n", row.size());
    return std::unique_ptr<TableRow>(new TableRow(row));
}

// ---- Hash repair -----------------------------------------------------------

void SyncModule::FixHash() {
    mTableIsIndexing[FileTableType::Remote] = true;
    // Picks rows whose hash is neither empty nor 40 characters long: a length of 28 is chosen, 0
    // and 40 are not.
    TableResult rows = upDB->SendQuery(
        "Select FID, ID from RemoteFiles where length(HASH)!=0 and length(HASH)!=40;");
    for (const TableRow &row : rows) {
        const std::string &fid = RowValue(row, "FID");
        const std::string &id = RowValue(row, "ID");
        Log_Print("Fix hash %s\n", id.c_str());
        bool settled = false;
        for (int attempt = 1; attempt <= kHashRepairAttempts && !settled && bRunning; ++attempt) {
            try {
                std::unique_ptr<FileInfo> item = upRFS->GetFileInfo(id);
                upDB->UpdateFileInfo(id, *item, FileTableType::Remote, &event_queue);
                // Settled means there is nothing more to do for the row, either because it was
                // refreshed or because the item is gone and its row was removed.
                settled = true;
            } catch (const std::runtime_error &e) {
                if (ErrnoOf(e) == ENOENT) {
                    upDB->DeleteByFID(fid, FileTableType::Remote, &event_queue);
                    settled = true;
                } else {
                    Log_Print("Fix hash %s failed %s\n", id.c_str(), e.what());
                    // No pause follows the last attempt, as no retry comes after it.
                    if (attempt < kHashRepairAttempts)
                        Wait_While_Running(bRunning, kHashRepairPauseSeconds * 1000LL);
                }
            }
        }
        if (!settled) {
            // Matching falls back to the times for this item.
            Log_Print("Fix hash %s gave up, hash cleared\n", id.c_str());
            // With an empty hash IsItemAsIndexed compares size and time instead, and the query
            // above no longer selects the row on the next start.
            upDB->SendQuery("UPDATE %q SET HASH = '' WHERE FID = '%q';", FileDB::RemoteFileTable, fid.c_str());
        }
    }
}

// ---- Task failures ---------------------------------------------------------

void SyncModule::OnTaskFailure(const std::runtime_error &e, Task::TaskType type, std::string id, std::string msg,
                               int64_t size) {
    Log_Print("taskManager got Execption %s %s '%s' '%s'\n", e.what(), Task::TypeName[type], id.c_str(),
              msg.c_str());
    // A transfer refused against a stale index does not block its key.
    errorManager.Add(Task::TypeName[type], id, msg, e, size);
    // The event also wakes the main loop, which treats a queue that is not empty as work to do.
    event_queue.push_back(SyncEvent(FileTableType::Other, SyncState::Error, std::string(e.what())));
}

// ---- Settings watcher ------------------------------------------------------

void SyncModule::ConfigMonitor() {
    const int64_t kQuietMs = 5000;
    char buf[4096];
    while (bRunning) {
        Log_Print("waiting\n");
        // An inotify watch follows the file itself, not its name. Opening a new one each round
        // picks up a settings file that was replaced by renaming another over it.
        ScopedFd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (fd.get() < 0) ThrowSystem(errno, "inotify_init failed");
        inotify_add_watch(fd.get(), strSettingPath.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
        bool ready = false;
        while (bRunning && !ready) ready = IS_FD_Readable(fd.get(), 100);
        if (!bRunning) return;
        if (read(fd.get(), buf, sizeof buf) <= 0) continue;
        // Drain until the file has been quiet for 5 seconds.
        int64_t quiet = 0;
        // Saving can take several writes. Fifty polls of 100 ms without an event make up the 5
        // seconds, and an event after 4900 ms starts the count again.
        while (bRunning && quiet < kQuietMs) {
            if (IS_FD_Readable(fd.get(), 0)) {
                if (read(fd.get(), buf, sizeof buf) > 0) quiet = 0;
                continue;
            }
            Sleep_Ms(100);
            quiet += 100;
        }
        if (!bRunning) return;
        // Loaded into a separate object, so a failed load leaves the current limits in force. Only
        // the two bandwidth limits are taken over; other changed values do not reach the running
        // module.
        Sync_Setting fresh;
        if (fresh.Load(strSettingPath) == 0) {
            Log_Print("Setting changed: download %d upload %d\n", fresh.GetDownloadLimit(), fresh.GetUploadLimit());
            downloadBL.SetBandwidth(fresh.GetDownloadLimit());
            uploadBL.SetBandwidth(fresh.GetUploadLimit());
        }
    }
}

// ---- Teardown --------------------------------------------------------------

void SyncModule::CollectWorker(std::future<void> &worker, const char *name) {
    // A future is invalid if its worker was never started or was already collected, so a partly
    // built module can be stopped too.
    if (!worker.valid()) return;
    try {
        worker.get();
    } catch (...) {
        // Keeps the first failure in the order of collection, which need not be the first in time.
        if (!firstWorkerFailure) firstWorkerFailure = std::current_exception();
    }
    Log_Print("%s end\n", name);
}

// May be called repeatedly: the mutex makes a second caller wait, and it then gets the stored
// failure.
std::exception_ptr SyncModule::Stop() {
    std::lock_guard<std::mutex> lock(stopMutex);
    if (bStopped) return firstWorkerFailure;
    // Has to come before the workers are collected, because get() blocks until each has seen the
    // flag and returned.
    bRunning = false;
    Log_Print("SyncModule Descructer\n");
    CollectWorker(updater, "updater");
    CollectWorker(updater2, "updater2");
    CollectWorker(configMointer, "configMointer");
    CollectWorker(fStatus, "fStatus");
    // Running transfers end here; their failures still reach the callback.
    taskManager.Stop();
    bStopped = true;
    return firstWorkerFailure;
}

void SyncModule::ThrowIfWorkerFailed() {
    // Sync calls this outside its try blocks, so the exception leaves the main loop instead of
    // being retried like a failed pass. The worker's own exception is available from Stop.
    if (bWorkerFailed) ThrowRuntime("A worker of the sync module stopped.");
}

// Workers and transfers end first, since they may still be using the file systems released
// afterwards. Resetting a pointer that was never set does nothing, so this also suits a failed
// construction.
void SyncModule::Teardown() {
    Stop();
    upLFS.reset();
    upRFS.reset();
    upAuth.reset();
    Log_Print("SyncModule end\n");
}

SyncModule::~SyncModule() { Teardown(); }

// When a volume is unmounted, its mount point can remain as an empty directory. Without the device
// comparison that would look as if every local file had been deleted.
void SyncModule::CheckLocalDevice() {
    struct stat st;
    if (stat(strLocalRoot.c_str(), &st) != 0) ThrowSystem(errno, "Local folder unreadable " + strLocalRoot);
    if (bHaveLocalDevice && st.st_dev != devLocalRoot)
        ThrowSystem(ENODEV, "Local folder moved to another device " + strLocalRoot);
}
