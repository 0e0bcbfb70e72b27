// index_updater: the local and remote index updaters of the sync module.
#include "index_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "json_object.h"
#include "local_fs.h"
#include "sync_module.h"

// ---- Helpers ---------------------------------------------------------------

std::string Read_Cursor_File(const std::string &path) {
    // A missing file, broken JSON and a value that is not a string all end as an empty cursor,
    // which UpdateFileTable takes as the order to list everything from the start.
    try {
        Json cursor = Json::ParseFromFile(path);
        if (cursor.GetType() != Json::Type_String) return std::string();
        return cursor.ToString();
    } catch (const std::exception &e) {
        Log_Print("Load Cursor Error %s\n", e.what());
        return std::string();
    }
}

bool Write_Cursor_File(const std::string &path, const std::string &cursor) {
    if (Replace_File_Contents(path, Json(cursor).ToJsonString()) != 0) {
        Log_Print("Save Cursor Error %s\n", strerror(errno));
        return false;
    }
    return true;
}

// Sleeps in steps of at most 100 ms and looks at the flag before each, so a stop is noticed
// quickly: 250 ms becomes 100, 100 and 50. Returns false once running is cleared; with ms at zero
// or below it just reports the flag.
bool Wait_While_Running(const std::atomic<bool> &running, int64_t ms) {
    const int64_t kStepMs = 100;
    while (ms > 0) {
        if (!running) return false;
        int64_t step = std::min(ms, kStepMs);
        Sleep_Ms(step);
        ms -= step;
    }
    return running;
}

namespace {

// A failure left after its retries: the levels above do not retry it again.
[[noreturn]] void ThrowExhausted(const std::string &msg) {
    ThrowSystem(EIO, msg + " (" + strerror(EIO) + ")");
}

bool IsFolder(FileInfo &item) { return item.GetFileType() == FileInfo::Folder; }

// An entry that exists but cannot be examined (lstat fails other than ENOENT).
bool EntryUnreadable(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno != ENOENT;
}

// One change of a page, read from its side before the page's transaction.
struct PreparedChange {
    std::string id;
    bool deleted = false;
    std::unique_ptr<FileInfo> info;
    bool gone = false;  // the item vanished before it was read (ENOENT)
    // A local deletion whose folder moved before it was read: the item's
    // id at the new place, when nothing is there either.
    std::string movedGone;
};

// A drive page shows each item's latest state: only an item's last entry
// counts, and live items are recorded before deletions, so an item moved
// out of a folder deleted in the same page is never taken for part of that
// deletion.
void OrderDrivePage(std::vector<PreparedChange> &page) {
    // Worked through: live A, deleted B, deleted A, live C gives last A=2, B=1, C=3. Entry 0 is
    // dropped, C goes to ordered, B and A go to gone, and the page ends as C, B, A.
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < page.size(); ++i) last[page[i].id] = i;
    std::vector<PreparedChange> ordered, gone;
    for (size_t i = 0; i < page.size(); ++i) {
        if (last[page[i].id] != i) continue;
        (page[i].deleted || page[i].gone ? gone : ordered).push_back(std::move(page[i]));
    }
    for (PreparedChange &change : gone) ordered.push_back(std::move(change));
    page.swap(ordered);
}

}  // namespace

// Per re-scan state: folders already entered, by (device, inode).
struct SyncModule::ScanState {
    // ScanItem adds each local folder here before listing it and turns back if the pair is already
    // present, so a directory that contains itself through a bind mount cannot make the recursion
    // endless.
    std::set<std::pair<dev_t, ino_t>> visited;
};

// ---- DoUpdate ----------------------------------------------------------------

void SyncModule::DoUpdate(SyncModule *module, FileTableType side) {
    // UpdateFileTable loops by itself until bRunning is cleared, so this loop comes round again
    // only after an exception. n is the back-off exponent.
    int n = 0;
    while (module->bRunning) {
        try {
            module->UpdateFileTable(side);
        } catch (const std::runtime_error &e) {
            LocalFS *local = side == FileTableType::Local ? dynamic_cast<LocalFS *>(module->upLFS.get()) : nullptr;
            if (local != nullptr && local->BrokenErrno() != 0) {
                // The watcher is gone: a rebuilt module starts a new one.
                Log_Print("DoUpdate watcher stopped %s\n", e.what());
                module->bWorkerFailed = true;
                throw;
            }
            Log_Print("DoUpdate Catched Exception %s\n", e.what());
            Log_Print("Sleep %d\n", 1 << n);
            // The pause doubles with each failure, 1, 2, 4 seconds and so on, until n reaches
            // kMaxBackoffExponent. A stop cuts the pause short.
            Wait_While_Running(module->bRunning, (1LL << n) * 1000);
            n = std::min(n + 1, kMaxBackoffExponent);
        }
    }
}

// ---- Cursor ----------------------------------------------------------------

std::string SyncModule::GetCursor(FileTableType side) {
    // The local side keeps no cursor, so UpdateFileTable scans it from the root at the start of a
    // run.
    if (side != FileTableType::Remote) return std::string();
    return Read_Cursor_File(Path_Join(str_conf_folder, Cursor_File_Name));
}

void SyncModule::SetCursor(FileTableType side, std::string cursor) {
    if (side != FileTableType::Remote) return;
    Write_Cursor_File(Path_Join(str_conf_folder, Cursor_File_Name), cursor);
}

// ---- UpdateFileTable ---------------------------------------------------------

void SyncModule::UpdateFileTable(FileTableType side) {
    // Runs until a stop or an exception. For each page of changes it reads the items, writes them
    // in one transaction, saves the cursor and re-scans changed folders. When no page is left it
    // settles the sweep and the failed folders, then waits before asking the same change list
    // again.
    Log_Print("UpdateFileTable\n");
    // An exception leaves this true, so the table counts as still indexing until a later pass
    // reaches the end of the loop below.
    mTableIsIndexing[side] = true;
    FileSystem *fs = GetFileSystem(side);
    const bool bLocal = side == FileTableType::Local;
    if (bLocal) CheckLocalDevice();

    std::string cursor = GetCursor(side);
    const std::string marker = Path_Join(str_conf_folder, Full_Listing_File_Name);
    // With upRemoteSweep still set, this module itself was interrupted: its seen set is intact and
    // the saved cursor carries the listing on. With only the marker on disk the seen set is lost,
    // and a sweep at the end would delete rows that earlier pages had confirmed.
    if (!bLocal && !upRemoteSweep && !cursor.empty() && access(marker.c_str(), F_OK) == 0) {
        // An earlier module stopped half-way through a full listing.
        Log_Print("Full listing cut short, reading everything again\n");
        cursor.clear();
    }
    std::unique_ptr<ChangeList> changes;
    try {
        changes = fs->ListChange(cursor);
    } catch (const std::runtime_error &e) {
        // Only a refused cursor starts over; anything else is retried with
        // the same cursor after the back-off.
        if (cursor.empty() || ErrnoOf(e) != ESTALE) throw;
        Log_Print("Cursor refused, reading everything again\n");
        cursor.clear();
        changes = fs->ListChange();
    }
    // The sweep must begin before the first page is written, so that the highest FID it records
    // covers just the rows that were there before the listing.
    if (!bLocal && cursor.empty()) BeginRemoteSweep();

    if (cursor.empty() && bLocal) TreeUpdate(*fs->GetRootInfo(), side, true);

    while (bRunning) {
        while (bRunning && changes->HasMore()) {
            if (bLocal) CheckLocalDevice();
            // Read the page's items first, then write them in one transaction.
            std::vector<PreparedChange> page;
            bool bRescanAll = false;
            while (changes->HasNext()) {
                std::unique_ptr<FileChange> change = changes->Next();
                PreparedChange prepared;
                prepared.id = change->GetFileID();
                prepared.deleted = change->IsDeleted();
                Log_Print("change id:%s deleted:%s\n", prepared.id.c_str(), prepared.deleted ? "true" : "false");
                if (bLocal && prepared.id == "/") {
                    bRescanAll = true;  // the kernel dropped events
                    continue;
                }
                // Example: /a/x is deleted, then /a is renamed to /b before this is read. The id
                // is /a/x and GetMovedID gives /b/x; if nothing exists there, movedGone is set. An
                // error here is only logged, as the deletion still goes ahead under the original
                // id.
                if (bLocal && prepared.deleted && change->GetMovedID() != prepared.id) {
                    try {
                        const std::string movedId = change->GetMovedID();
                        if (fs->GetFileInfo(movedId)->IsDeleted()) prepared.movedGone = movedId;
                    } catch (const std::runtime_error &e) {
                        Log_Print("Moved place of %s not read: %s\n", prepared.id.c_str(), e.what());
                    }
                }
                if (!prepared.deleted) {
                    try {
                        prepared.info = change->GetFileInfo();
                        // The hash is asked for here so that reading the file's content happens
                        // before the transaction, and an unreadable file stops the page while
                        // nothing of it is written.
                        if (prepared.info && prepared.info->GetFileType() == FileInfo::File &&
                            !prepared.info->IsDeleted())
                            prepared.info->GetHashValue();
                    } catch (const std::runtime_error &e) {
                        // Rethrowing drops the whole page before the cursor moves, so a remote
                        // page is asked for again from the last saved cursor.
                        if (ErrnoOf(e) != ENOENT) {
                            Log_Print("Get fileinfo error %s\n", e.what());
                            throw;
                        }
                        Log_Print("FileInfo not found Deleting\n");
                        prepared.gone = true;
                    }
                }
                page.push_back(std::move(prepared));
            }
            if (!bLocal) OrderDrivePage(page);
            std::vector<std::unique_ptr<FileInfo>> rescans;
            {
                FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
                mTableIsIndexing[side] = true;
                for (PreparedChange &change : page) {
                    if (change.deleted) {
                        Log_Print("Deleting\n");
                        if (bLocal)
                            errorManager.ResetInfo(change.id);
                        else
                            errorManager.ResetID(change.id);
                        // Its rows moved on with the folder before it was
                        // read (the daemon's own move records that at once).
                        std::string id = change.id;
                        // With /a/x moved to /b/x, the row may already be stored under /b/x. Only
                        // when no row is left under /a/x does the deletion go to the new id;
                        // otherwise the old id still names the right row.
                        if (!change.movedGone.empty() &&
                            upDB->SendQuery("SELECT FID FROM %q WHERE ID = '%q';",
                                            FileDB::GetFileTableName(side).c_str(), id.c_str())
                                .empty()) {
                            Log_Print("Deleting %s at its folder's new place\n", change.movedGone.c_str());
                            id = change.movedGone;
                        }
                        upDB->DeleteByFileID(id, side, &event_queue);
                        continue;
                    }
                    if (change.gone) {
                        upDB->DeleteByFileID(change.id, side, &event_queue);
                        continue;
                    }
                    if (!change.info || change.info->GetFileType() == FileInfo::Other) continue;
                    Log_Print("Updating\n");
                    // Events go to a queue of their own first, so that leading NoChanged ones can
                    // be dropped and the recorded errors are cleared only when something did
                    // change.
                    EventQueue temp;
                    try {
                        upDB->UpdateFileInfo(change.id, *change.info, side, &temp);
                    } catch (const std::runtime_error &e) {
                        if (ErrnoOf(e) != ENOENT) {
                            Log_Print("Get fileinfo error %s\n", e.what());
                            throw;
                        }
                        Log_Print("FileInfo not found Deleting\n");
                        upDB->DeleteByFileID(change.id, side, &event_queue);
                        continue;
                    }
                    bool forwarding = false;
                    while (!temp.empty()) {
                        SyncEvent event = temp.pop_front();
                        // NoChanged, NoChanged, a real event, NoChanged leaves the last two for
                        // event_queue: only what comes ahead of the first real event is dropped,
                        // and the rest keeps its order.
                        if (!forwarding && event.syncState == SyncState::NoChanged) continue;
                        if (!forwarding) {
                            forwarding = true;
                            if (bLocal) {
                                errorManager.ResetInfo(change.id);
                                errorManager.ResetInfo(change.info->GetID());
                            } else {
                                errorManager.ResetID(change.id);
                            }
                        }
                        event_queue.push_back(event);
                    }
                    Log_Print("Updated\n");
                    // A folder's subtree is re-scanned once the page is saved.
                    if (bLocal && change.id == change.info->GetID() && IsFolder(*change.info) &&
                        !change.info->IsDeleted())
                        rescans.push_back(std::move(change.info));
                }
                guard.Commit();
            }
            // Ids are marked as seen only after the commit, so a page that failed is not counted.
            if (!bLocal && upRemoteSweep)
                for (const PreparedChange &change : page) upRemoteSweep->seen.insert(change.id);
            // The cursor must follow the commit. If the process dies between the two, the page is
            // merely applied a second time; the other way round its changes would be lost.
            SetCursor(side, changes->GetCursor());
            if (bRescanAll) {
                TreeUpdate(*fs->GetRootInfo(), side, true);
            } else {
                // These rows were just saved, so bUpdate is false and only what lies beneath is
                // compared.
                for (auto &folder : rescans) TreeUpdate(*folder, side, false);
            }
        }
        // The inner loop also ends on a stop, with pages still unread. Going on would let
        // FinishRemoteSweep delete rows that were simply not listed yet, and would report the
        // table as indexed.
        if (!bRunning) break;
        if (!bLocal && upRemoteSweep) FinishRemoteSweep();
        if (!mTableIndexed[side]) {
            mTableIndexed[side] = true;
            Log_Print("%s Index over\n", NameOf(side));
        }
        if (bLocal) RescanFailedFolders();
        mTableIsIndexing[side] = false;
        Wait_While_Running(bRunning, (bLocal ? kLocalWaitSeconds : kRemoteWaitSeconds) * 1000LL);
    }
}

// ---- Full remote listing ------------------------------------------------------

void SyncModule::BeginRemoteSweep() {
    // Notes which rows exist before a full listing, so that FinishRemoteSweep can delete those the
    // listing did not name.
    const std::string marker = Path_Join(str_conf_folder, Full_Listing_File_Name);
    upRemoteSweep.reset();
    TableResult rows = upDB->SendQuery("SELECT MAX(FID) AS M, COUNT(*) AS N FROM %q;", FileDB::RemoteFileTable);
    int64_t count = rows.empty() ? 0 : strtoll(RowValue(rows.front(), "N").c_str(), nullptr, 10);
    if (count <= 1) {
        // Nothing indexed but the root: there is nothing to sweep.
        unlink(marker.c_str());
        return;
    }
    upRemoteSweep.reset(new RemoteSweep());
    // Rows with a higher FID came in after this point and are not candidates for the sweep.
    upRemoteSweep->i64MaxFid = strtoll(RowValue(rows.front(), "M").c_str(), nullptr, 10);
    if (Replace_File_Contents(marker, "{}") != 0) Log_Print("Save full listing marker error %s\n", strerror(errno));
}

void SyncModule::FinishRemoteSweep() {
    // Taking the sweep out of the member ends it even if the deletions throw. The marker then
    // remains, and with a saved cursor the next UpdateFileTable starts the full listing afresh.
    std::unique_ptr<RemoteSweep> sweep = std::move(upRemoteSweep);
    {
        FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
        TableResult rows = upDB->SendQuery("SELECT ID FROM %q WHERE FID > 1 AND FID <= %lld;",
                                           FileDB::RemoteFileTable, (long long)sweep->i64MaxFid);
        for (const TableRow &row : rows) {
            const std::string &id = RowValue(row, "ID");
            // With i64MaxFid at 40, a row with FID 12 is deleted if its id is missing from seen
            // and stays if it is there, while FID 41 is not in the result at all. The query also
            // leaves out FID 1.
            if (sweep->seen.count(id)) continue;
            Log_Print("Not in the full listing, deleting %s\n", id.c_str());
            errorManager.ResetID(id);
            upDB->DeleteByFileID(id, FileTableType::Remote, &event_queue);
        }
        guard.Commit();
    }
    // Removed only after the commit, because until then the marker is what forces a new full
    // listing after a restart.
    unlink(Path_Join(str_conf_folder, Full_Listing_File_Name).c_str());
}

// ---- Re-scan -------------------------------------------------------------------

void SyncModule::TreeUpdate(FileInfo &item, FileTableType side, bool bUpdate) {
    ScanState state;
    ScanItem(item, side, bUpdate, state);
}

void SyncModule::RescanFailedFolders() {
    if (setFailedFolders.empty()) return;
    int64_t now = Now_Monotonic_Us();
    if (now - i64LastFailedRescanUs < kRescanFailedSeconds * 1000000LL) return;
    i64LastFailedRescanUs = now;
    // A copy is walked because the scans change the set: ListChildren erases an id on success and
    // RecordFolderFailure inserts it.
    std::set<std::string> failed = setFailedFolders;
    for (const std::string &id : failed) {
        if (!bRunning) return;
        std::unique_ptr<FileInfo> folder = upLFS->GetFileInfo(id);
        if (folder->IsDeleted() || !IsFolder(*folder)) {
            // Gone or replaced: an ordinary scan of its parent settles it.
            setFailedFolders.erase(id);
            errorManager.ResetInfo(id);
            std::unique_ptr<FileInfo> parent = upLFS->GetFileInfo(Dirname(id));
            if (!parent->IsDeleted() && IsFolder(*parent)) TreeUpdate(*parent, FileTableType::Local, false);
            continue;
        }
        // No erase is needed here: ListChildren takes the id out once the folder lists, and
        // ScanItem puts it back if an entry still cannot be examined.
        TreeUpdate(*folder, FileTableType::Local, false);
    }
}

void SyncModule::RecordFolderFailure(const std::string &id, const std::string &msg) {
    Log_Print("Folder %s unreadable, rows kept: %s\n", id.c_str(), msg.c_str());
    setFailedFolders.insert(id);
    // The first failure starts the clock, so the first retry comes a full interval later; with the
    // stamp left at 0 it could be due at once.
    if (i64LastFailedRescanUs == 0) i64LastFailedRescanUs = Now_Monotonic_Us();
    // Recorded as a blocked key, so the status lists it and nothing acts on it.
    for (int i = 0; i < ErrorManager::kBlockAfter; ++i)
        errorManager.Add(Task::TypeName[Task::Upload], id, id, msg, 0);
}

// Fills children with the folder's items by id. False means the folder could not be read or is
// gone, and ScanItem then leaves its rows untouched: an unread folder must not look like an empty
// one.
bool SyncModule::ListChildren(FileInfo &folder, FileTableType side,
                              std::map<std::string, std::unique_ptr<FileInfo>> &children) {
    const std::string id = folder.GetID();
    std::string last;
    for (int attempt = 1; attempt <= kTreeUpdateAttempts; ++attempt) {
        // A retry starts clean, so that no item of a broken-off listing is carried over.
        children.clear();
        try {
            Log_Print("List %s\n", id.c_str());
            std::unique_ptr<FileList> list = GetFileSystem(side)->ListFolder(id);
            while (list->HasNext() || list->HasMore()) {
                while (list->HasNext()) {
                    std::unique_ptr<FileInfo> child = list->Next();
                    if (!child) break;
                    std::string childId = child->GetID();
                    children[childId] = std::move(child);
                }
            }
            Log_Print("List %s over\n", id.c_str());
            if (side == FileTableType::Local && setFailedFolders.erase(id) != 0) errorManager.ResetInfo(id);
            return true;
        } catch (const std::runtime_error &e) {
            last = e.what();
            if (ErrnoOf(e) == ENOENT) return false;  // gone: its parent's scan settles it
            if (attempt < kTreeUpdateAttempts) {
                Log_Print("TreeUpdate %s retrying...\n", last.c_str());
                if (!Wait_While_Running(bRunning, kTreeUpdatePauseSeconds * 1000LL)) break;
            }
        }
    }
    if (side == FileTableType::Local) RecordFolderFailure(id, last);
    return false;
}

// Brings one folder and what lies below it in line with the table: list the children, compare them
// with the rows, hash what is new or changed, write the differences in one transaction, then
// descend. state is shared by the whole recursion.
void SyncModule::ScanItem(FileInfo &item, FileTableType side, bool bUpdate, ScanState &state) {
    if (item.GetFileType() == FileInfo::Other) return;
    const bool bLocal = side == FileTableType::Local;
    const std::string id = item.GetID();
    // Only the item a scan starts from may need its own row written; for the folders below, the
    // parent's transaction has already done it.
    if (bUpdate) {
        if (item.GetFileType() == FileInfo::File && !item.IsDeleted()) item.GetHashValue();
        upDB->UpdateFileInfo(id, item, side, &event_queue);
    }
    if (!IsFolder(item) || item.IsDeleted() || !bRunning) return;

    if (bLocal) {
        struct stat st;
        std::string path = Path_Join(strLocalRoot, id);
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return;
        if (!state.visited.insert(std::make_pair(st.st_dev, st.st_ino)).second) {
            Log_Print("TreeUpdate %s already visited\n", id.c_str());
            return;
        }
    }

    std::map<std::string, std::unique_ptr<FileInfo>> children;
    if (!ListChildren(item, side, children)) return;

    TableResult rows = upDB->SendQuery("SELECT * FROM %q WHERE PARENT = '%q';",
                                       FileDB::GetFileTableName(side).c_str(), id.c_str());
    std::vector<FileInfo *> folderUpdates;
    std::vector<FileInfo *> fileUpdates;
    std::vector<std::string> deletions;
    std::deque<std::unique_ptr<FileInfo>> subfolders;
    std::string unreadable;
    for (const TableRow &row : rows) {
        const std::string &rowId = RowValue(row, "ID");
        auto it = children.find(rowId);
        bool rowFolder = RowValue(row, "ISFOLDER") == "1";
        bool rowDeleted = RowValue(row, "DELETED") == "1";
        // An item matches its row only if both are folders or both are not. When folder x has
        // become a file x, the row goes to deletions while the child stays in children and is
        // added as new.
        if (it != children.end() && it->second->GetFileType() != FileInfo::Other &&
            IsFolder(*it->second) == rowFolder) {
            FileInfo &child = *it->second;
            if (rowFolder) {
                if (child.GetName() != RowValue(row, "NAME") || child.IsDeleted() != rowDeleted)
                    folderUpdates.push_back(&child);
                // Moving the pointer leaves the object where it is, so the address stored in
                // folderUpdates stays valid.
                subfolders.push_back(std::move(it->second));
                children.erase(it);
            } else {
                if (child.GetName() != RowValue(row, "NAME") ||
                    child.GetModifiedTime() != strtoll(RowValue(row, "MTIME").c_str(), nullptr, 10) ||
                    child.IsDeleted() != rowDeleted) {
                    fileUpdates.push_back(&child);
                    subfolders.push_back(std::move(it->second));  // kept alive; files are skipped below
                } else {
                    it->second.reset();
                }
                // What is left in children after this loop has no matching row and counts as new.
                children.erase(it);
            }
        } else if (bLocal && it != children.end() && EntryUnreadable(Path_Join(strLocalRoot, rowId))) {
            // Cannot be examined: not a deletion. Kept and tried again later.
            unreadable = rowId;
            children.erase(it);
        } else {
            deletions.push_back(rowId);
        }
    }
    // Comes after ListChildren, which cleared the folder's failure; adding it again keeps the
    // folder on the retry list. The message names only the last such entry.
    if (!unreadable.empty())
        RecordFolderFailure(id, "Entry cannot be examined " + unreadable + " (" + strerror(EACCES) + ")");
    std::vector<FileInfo *> newItems;
    for (auto &kv : children) {
        if (!kv.second || kv.second->GetFileType() == FileInfo::Other) continue;
        newItems.push_back(kv.second.get());
    }

    // Hash outside the database lock; a file that cannot be read keeps its
    // row and is recorded.
    auto hashable = [&](FileInfo *file) {
        if (file->GetFileType() != FileInfo::File || file->IsDeleted()) return true;
        try {
            file->GetHashValue();
            return true;
        } catch (const std::runtime_error &e) {
            Log_Print("Hash %s failed %s\n", file->GetID().c_str(), e.what());
            // A file dropped from fileUpdates keeps its old row, so the next scan finds the same
            // difference and tries again. One that vanished is not recorded as an error.
            if (bLocal && ErrnoOf(e) != ENOENT)
                errorManager.Add(Task::TypeName[Task::Upload], file->GetID(), file->GetID(), e.what(), 0);
            return false;
        }
    };
    fileUpdates.erase(std::remove_if(fileUpdates.begin(), fileUpdates.end(), [&](FileInfo *f) { return !hashable(f); }),
                      fileUpdates.end());
    newItems.erase(std::remove_if(newItems.begin(), newItems.end(), [&](FileInfo *f) { return !hashable(f); }),
                   newItems.end());

    // The folder's rows in one transaction, retried as one.
    std::string last;
    bool saved = false;
    for (int attempt = 1; attempt <= kTreeUpdateAttempts && !saved; ++attempt) {
        try {
            if (bLocal) CheckLocalDevice();
            FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
            for (FileInfo *child : folderUpdates) upDB->UpdateFileInfo(child->GetID(), *child, side, &event_queue);
            for (FileInfo *child : fileUpdates) upDB->UpdateFileInfo(child->GetID(), *child, side, &event_queue);
            // Deletions must come before new items. A folder that became a file has the same id in
            // both lists; in the other order the fresh row would be the one deleted.
            for (const std::string &rowId : deletions) upDB->DeleteByFileID(rowId, side, &event_queue);
            for (FileInfo *child : newItems) upDB->UpdateFileInfo(child->GetID(), *child, side, &event_queue);
            guard.Commit();
            saved = true;
        } catch (const std::runtime_error &e) {
            last = e.what();
            if (ErrnoOf(e) == ENODEV) throw;  // the volume went away: no retry
            if (attempt < kTreeUpdateAttempts) {
                Log_Print("TreeUpdate %s retrying...\n", last.c_str());
                // During a stop the error goes up at once instead of waiting out the pauses.
                if (!Wait_While_Running(bRunning, kTreeUpdatePauseSeconds * 1000LL)) throw;
            }
        }
    }
    if (!saved) ThrowExhausted(last);

    // Then the subfolders, old and new.
    for (FileInfo *child : newItems)
        if (IsFolder(*child)) ScanItem(*child, side, false, state);
    // The deque also holds changed files, which IsFolder passes over. After a stop the remaining
    // calls return before they list anything.
    for (auto &folder : subfolders)
        if (IsFolder(*folder)) ScanItem(*folder, side, false, state);
}
