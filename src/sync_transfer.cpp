// sync_transfer: file content copies as tasks of the task manager.
//
// The fronts run on the sync loop's thread: they test the item's error key
// and queue a task (type Upload for a local source, Download for a remote
// one, the source id as the task id). The bodies run on task threads and
// fail by throwing. A new file lands beside whatever holds its name on the
// destination side (the side picks a free name); an update replaces the
// counterpart only while that is still what its row says (EAGAIN
// otherwise). After a copy, the rows of both items and their pair are
// written in one transaction. One row never pairs two items: a copy that
// lands on a place whose row still pairs what stood there takes the row,
// and that item is looked at again; a copy whose source's row was taken by
// another copy since it was read stays unpaired, looked at again itself. A
// source that changed while it was sent (the drive's hash of what arrived
// is not the one read before) is sent again: a new copy is discarded, an
// updated one is recorded as this side's own.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>

#include "sync_module.h"

namespace {

int64_t RowSize(const TableRow &row) {
    return static_cast<int64_t>(strtoll(RowValue(row, "SIZE").c_str(), nullptr, 10));
}

void CheckFreeSpace(FileSystem *destFS, int64_t size) {
    if (size > destFS->GetFreeSpace()) ThrowSystem(ENOSPC, strerror(ENOSPC));
}

// A drive item whose row names another place: it was moved or renamed
// after it was indexed.
bool MovedSinceIndexed(FileDB &db, FileInfo &item, FileTableType side) {
    if (side != FileTableType::Remote) return false;  // a local id is its path
    TableResult rows = db.SendQuery("SELECT NAME, PARENT FROM %q WHERE ID = '%q';",
                                    FileDB::GetFileTableName(side).c_str(), item.GetID().c_str());
    if (rows.empty()) return false;
    std::list<std::string> parents = item.GetParents();
    std::string parent = parents.empty() ? std::string() : parents.front();
    return RowValue(rows.front(), "NAME") != item.GetName() || RowValue(rows.front(), "PARENT") != parent;
}

// Writes the item into its rows, the content hash too (the local side's
// classification does not look at hashes, and a copy keeps size and time).
// A drive item moved since it was indexed keeps its indexed place: the
// remote updater reports the move, and only that carries it to this side.
void RecordItem(FileDB &db, FileInfo &item, FileTableType side) {
    if (!MovedSinceIndexed(db, item, side)) db.UpdateFileInfo(item.GetID(), item, side, nullptr);
    db.SendQuery("UPDATE %q SET SIZE = %lld, MTIME = %lld, HASH = '%q' WHERE ID = '%q';",
                 FileDB::GetFileTableName(side).c_str(), (long long)item.GetSize(),
                 (long long)item.GetModifiedTime(), item.GetHashValue().c_str(), item.GetID().c_str());
}

// A source found gone at its path is recorded as gone, except a local one
// whose folder is no longer where its row says: the file may only have
// moved with that folder, and the folder's own move or deletion carries the
// row along (dropping it here would leave the moved file unindexed).
void RecordSourceGone(FileDB &db, FileSystem &fs, const std::string &id, FileTableType side,
                      EventQueue *pEventQueue) {
    if (side == FileTableType::Local) {
        bool folderInPlace = false;
        try {
            std::unique_ptr<FileInfo> folder = fs.GetFileInfo(Dirname(id));
            folderInPlace = !folder->IsDeleted() && folder->GetFileType() == FileInfo::Folder;
        } catch (const std::runtime_error &) {
            // not readable: left to the index as well
        }
        if (!folderInPlace) {
            Log_Print("%s is gone with its folder, row left to the index\n", id.c_str());
            return;
        }
    }
    db.DeleteByFileID(id, side, pEventQueue);
}

}  // namespace

void SyncModule::DiscardCopy(FileInfo &copy, FileTableType side) {
    FileSystem *fs = GetFileSystem(side);
    try {
        std::unique_ptr<FileInfo> now = fs->GetFileInfo(copy.GetID());
        if (now->IsDeleted() || now->GetFileType() != FileInfo::File) return;
        // Only while it is still exactly what this transfer made.
        if (now->GetSize() != copy.GetSize() || now->GetHashValue() != copy.GetHashValue()) return;
        Log_Print("Discarding copy %s\n", copy.GetID().c_str());
        fs->Delete(copy.GetID());
    } catch (const std::runtime_error &e) {
        Log_Print("Discarding copy %s failed %s\n", copy.GetID().c_str(), e.what());
    }
}

// The pairs of a row with items other than the one known as `id`.
TableResult SyncModule::PairsWithOthers(const std::string &fid, FileTableType side, const std::string &id) {
    TableResult others;
    for (TableRow &row : upDB->GetMapedFileInfobyFID(fid, side))
        if (RowValue(row, "ID") != id) others.push_back(std::move(row));
    return others;
}

void SyncModule::PairCopy(const TableRow &src, FileTableType srcType, const TableRow &dest) {
    FileTableType destType = GetNextType(srcType);
    const std::string &srcFid = RowValue(src, "FID");
    const std::string &destFid = RowValue(dest, "FID");
    // The copy took a free place whose row still pairs what stood there
    // (gone or moved away since it was indexed): that pair goes.
    for (const TableRow &other : PairsWithOthers(destFid, destType, RowValue(src, "ID"))) {
        Log_Print("%s %s was paired with %s, pair dissolved\n", NameOf(destType), RowValue(dest, "ID").c_str(),
                  RowValue(other, "ID").c_str());
        upDB->DeleteMIDTree(RowValue(other, "MID"));
        event_queue.push_back(SyncEvent(srcType, SyncState::New, RowValue(other, "FID")));
    }
    // The source's row was taken by another copy since it was read (what
    // was read is gone from there): this copy is an item of its own.
    if (!PairsWithOthers(srcFid, srcType, RowValue(dest, "ID")).empty()) {
        Log_Print("%s %s was paired meanwhile, the copy %s stays unpaired\n", NameOf(srcType),
                  RowValue(src, "ID").c_str(), RowValue(dest, "ID").c_str());
        upDB->SendQuery("UPDATE %q SET CHANGED = 1 WHERE FID = '%q';", FileDB::GetFileTableName(destType).c_str(),
                        destFid.c_str());
        event_queue.push_back(SyncEvent(destType, SyncState::New, destFid));
        return;
    }
    std::string str_mid = upDB->AddMap(FileTableType::Local, srcType == FileTableType::Local ? srcFid : destFid,
                                       srcType == FileTableType::Local ? destFid : srcFid);
    upDB->UpdateChangedState(str_mid);
}

// ---- Fronts ----------------------------------------------------------------

void SyncModule::SyncNewFile(TableRow &mFileInfo, FileTableType srcType, std::string &str_dest_parent) {
    const std::string &strID = RowValue(mFileInfo, "ID");
    Log_Print("Coping file %s -> %s\n", strID.c_str(), str_dest_parent.c_str());
    std::string key =
        srcType == FileTableType::Local ? strID : Path_Join(str_dest_parent, RowValue(mFileInfo, "NAME"));
    if (errorManager.Check(key)) {
        Log_Print("Skip by ErrorManager. %s\n", key.c_str());
        return;
    }
    std::shared_ptr<TableRow> row(Copy_Map(mFileInfo).release());
    std::string destParent = str_dest_parent;
    Task::Body body([this, row, srcType, destParent](Task *task) { NewFileBody(task, *row, srcType, destParent); });
    std::string taskID = strID;
    taskManager.AddTask(std::move(body), srcType == FileTableType::Local ? Task::Upload : Task::Download, taskID);
}

void SyncModule::SyncUpdateFile(FileTableType srcType, std::string str_src_id, std::string str_dest_id,
                                const TableRow *pDestSeen) {
    Log_Print("Update file %s -> %s\n", str_src_id.c_str(), str_dest_id.c_str());
    std::string key = srcType == FileTableType::Local ? str_src_id : str_dest_id;
    if (errorManager.Check(key)) {
        Log_Print("Skip by ErrorManager. %s\n", key.c_str());
        return;
    }
    // The destination as this decision saw it: the body replaces only that
    // content, even when the index has caught up with a newer one meanwhile.
    TableResult seen = upDB->SendQuery("SELECT * FROM %q WHERE ID = '%q';",
                                       FileDB::GetFileTableName(GetNextType(srcType)).c_str(), str_dest_id.c_str());
    std::shared_ptr<TableRow> destSeen =
        std::make_shared<TableRow>(pDestSeen ? *pDestSeen : seen.empty() ? TableRow() : seen.front());
    Task::Body body([this, srcType, str_src_id, str_dest_id, destSeen](Task *task) {
        UpdateFileBody(task, srcType, str_src_id, str_dest_id, *destSeen);
    });
    taskManager.AddTask(std::move(body), srcType == FileTableType::Local ? Task::Upload : Task::Download,
                        str_src_id);
}

// ---- Bodies ----------------------------------------------------------------

void SyncModule::NewFileBody(Task *task, const TableRow &fileInfo, FileTableType srcType,
                             const std::string &str_dest_parent) {
    FileTableType destType = GetNextType(srcType);
    FileSystem *srcFS = GetFileSystem(srcType);
    FileSystem *destFS = GetFileSystem(destType);
    const std::string &strID = RowValue(fileInfo, "ID");
    File_Media *pFM = task->GetFileMedia();
    pFM->SetBandwidthLimiter(srcType == FileTableType::Local ? &uploadBL : &downloadBL);

    std::string str_displayName;
    try {
        str_displayName = upDB->GetPathByID(strID, srcType);
    } catch (const std::runtime_error &) {
        str_displayName = RowValue(fileInfo, "NAME");
    }
    task->SetMsg(str_displayName);
    int64_t size = RowSize(fileInfo);
    task->SetSize(size);
    CheckFreeSpace(destFS, size);

    Log_Print("Getting File %s\n", strID.c_str());
    std::unique_ptr<FileInfo> upSFile;
    std::string strSrcHash;
    try {
        upSFile = srcFS->GetFile(*pFM, strID);
        // The content sent is the content hashed now, before it goes out.
        strSrcHash = upSFile->GetHashValue();
        RecordItem(*upDB, *upSFile, srcType);
    } catch (const std::runtime_error &e) {
        if (ErrnoOf(e) == ENOENT) RecordSourceGone(*upDB, *srcFS, strID, srcType, &event_queue);
        Log_Print("Get file %s failed %s\n", strID.c_str(), e.what());
        throw;
    }

    Log_Print("Putting File %s\n", strID.c_str());
    std::unique_ptr<FileInfo> file = destFS->PutFile(*pFM, RowValue(fileInfo, "NAME"), str_dest_parent);
    std::string strDestHash = file->GetHashValue();
    if (!strDestHash.empty() && !strSrcHash.empty() && strDestHash != strSrcHash) {
        // The source changed while it went out: the copy holds content no
        // one wrote, and would come back as a conflict copy.
        DiscardCopy(*file, destType);
        ThrowRuntime("Hash Not Match " + strDestHash + " " + strSrcHash);
    }

    Log_Print("Waitting sqlite lock\n");
    {
        FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
        Log_Print("Get sqlite lock\n");
        RecordItem(*upDB, *file, destType);
        TableRow destInfo = upDB->GetFileInfoByIDParents(file->GetID(), str_dest_parent, destType);
        PairCopy(fileInfo, srcType, destInfo);
        task->ResetFileMedia();
        guard.Commit();
    }
    Log_Print("SyncNewFile File %s Over\n", strID.c_str());
    errorManager.ResetInfo(str_displayName);
    errorManager.ResetID(strID);
}

void SyncModule::UpdateFileBody(Task *task, FileTableType srcType, const std::string &str_src_id,
                                const std::string &str_dest_id, const TableRow &destSeen) {
    FileTableType destType = GetNextType(srcType);
    FileSystem *srcFS = GetFileSystem(srcType);
    FileSystem *destFS = GetFileSystem(destType);
    File_Media *pFM = task->GetFileMedia();
    task->SetMsg(srcType == FileTableType::Local ? str_src_id : str_dest_id);

    std::unique_ptr<FileInfo> fileInfo = srcFS->GetFileInfo(str_src_id);
    if (fileInfo->IsDeleted()) {
        RecordSourceGone(*upDB, *srcFS, str_src_id, srcType, &event_queue);
        ThrowSystem(ENOENT, str_src_id + " is deleted. (" + strerror(ENOENT) + ")");
    }
    task->SetSize(fileInfo->GetSize());
    CheckFreeSpace(destFS, fileInfo->GetSize());
    pFM->SetBandwidthLimiter(srcType == FileTableType::Local ? &uploadBL : &downloadBL);

    std::unique_ptr<FileInfo> upSFile = srcFS->GetFile(*pFM, str_src_id);
    const std::string strSrcHash = upSFile->GetHashValue();
    // The counterpart is replaced only while it is what the decision saw,
    // in its row and on its side; a change made there meanwhile is kept
    // (the next pass sees both).
    if (destSeen.empty()) ThrowSystem(EAGAIN, str_dest_id + " changed since indexed");
    if (!ReadUnchangedItem(str_dest_id, destType, &destSeen)) {
        // A drive item gone meanwhile is recorded as gone, so the next pass
        // copies the source there anew instead of refusing until the delta
        // poll reports it. (A local path may only have moved.)
        if (destType == FileTableType::Remote) upDB->DeleteByFileID(str_dest_id, destType, &event_queue);
        ThrowSystem(EAGAIN, str_dest_id + " changed since indexed");
    }
    std::unique_ptr<FileInfo> file = destFS->UpdateFile(*pFM, str_dest_id);
    std::string strDestHash = file->GetHashValue();
    if (destType == FileTableType::Remote && !strDestHash.empty() && !strSrcHash.empty() &&
        strDestHash != strSrcHash) {
        // The source changed while it went out: the drive holds what was
        // read, a version no one wrote. It is recorded as this side's own
        // write, not as a change made there (that would make a conflict
        // copy of it); the source, still changed, goes again next pass.
        FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
        RecordItem(*upDB, *file, destType);
        upDB->SendQuery("UPDATE %q SET CHANGED = 0 WHERE ID = '%q';", FileDB::GetFileTableName(destType).c_str(),
                        file->GetID().c_str());
        task->ResetFileMedia();
        guard.Commit();
        ThrowSystem(EAGAIN, str_src_id + " changed while it was sent");
    }

    FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
    RecordItem(*upDB, *upSFile, srcType);
    RecordItem(*upDB, *file, destType);
    TableResult srcRows = upDB->SendQuery("SELECT FID FROM %q WHERE ID = '%q';",
                                          FileDB::GetFileTableName(srcType).c_str(), str_src_id.c_str());
    for (const TableRow &src : srcRows) {
        for (const TableRow &dest : upDB->GetMapedFileInfobyFID(RowValue(src, "FID"), srcType)) {
            if (RowValue(dest, "ID") == file->GetID()) upDB->UpdateChangedState(RowValue(dest, "MID"));
        }
    }
    task->ResetFileMedia();
    guard.Commit();
}
