// sync_folder: folder creation, moves and deletions, run at once on the sync
// loop's thread, and the exclusion and "unchanged since indexed" tests the
// reconciliation units share.
//
// A deletion never removes what the database does not hold as synced: a
// file is deleted only while it is still what its row says, a folder only
// loses the children whose rows are live, paired, unchanged and not
// excluded, and is removed only when that leaves it empty. Symbolic links
// are never followed (the local side lists them as Other items). A folder
// move the side refuses because the side itself moved the target inside the
// folder since it was indexed is no failure of the item: it is not recorded,
// so it never blocks the item, and is decided again once the rows show it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "sync_module.h"

namespace {

// Numbers come back from the database as text. strtoll gives 0 when the text holds no digits, so
// an empty SIZE or MTIME compares as 0 instead of raising an error.
int64_t RowNumber(const TableRow &row, const char *column) {
    return static_cast<int64_t>(strtoll(RowValue(row, column).c_str(), nullptr, 10));
}

// The label names the way the change travels: touching the local side counts as a download,
// touching the other side as an upload. Error records use it, so it must be given the side being
// changed, not the source.
const char *DirectionName(FileTableType changedSide) {
    return Task::TypeName[changedSide == FileTableType::Local ? Task::Download : Task::Upload];
}

}  // namespace

// ---- Shared tests ----------------------------------------------------------

bool SyncModule::IsValidLocalName(const std::string &name) {
    // A name has to work as one path component. "a..b" passes, while ".." would climb out of the
    // folder, "a/b" would name two levels, and a NUL would cut the name short in C calls.
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The drive can hold names that no local directory entry can carry, so on that side an unusable
// name counts as excluded before the settings are asked.
bool SyncModule::IsNameExcluded(const std::string &name, FileTableType side) {
    if (side == FileTableType::Remote && !IsValidLocalName(name)) return true;
    return setting.CheckExcludeName(name);
}

// Name, size and path are tested in that order, so the path lookup in the database runs only for
// rows the first two let through. That lookup can throw, and RemoveFolder's handler around this
// call relies on telling such errors apart.
bool SyncModule::IsRowExcluded(const TableRow &row, FileTableType side, bool bTestSize) {
    if (IsNameExcluded(RowValue(row, "NAME"), side)) return true;
    bool bFolder = RowValue(row, "ISFOLDER") == "1";
    if (bTestSize && !bFolder &&
        setting.CheckExcludeSize(strtoull(RowValue(row, "SIZE").c_str(), nullptr, 10)))
        return true;
    return setting.CheckExcludePath(upDB->GetPathByID(RowValue(row, "ID"), side));
}

// Compares what the side reports now with the stored row. A deleted item, or a file that became a
// folder or the reverse, is always a mismatch.
bool SyncModule::IsItemAsIndexed(FileInfo &item, const TableRow &row, FileTableType side) {
    if (item.IsDeleted()) return false;
    bool bFolder = RowValue(row, "ISFOLDER") == "1";
    FileInfo::FileType type = item.GetFileType();
    if (type != (bFolder ? FileInfo::Folder : FileInfo::File)) return false;
    // A folder's row says nothing of its content, so an existing folder of the right type is
    // enough here. RemoveFolder judges the children one by one.
    if (bFolder) return true;
    if (side == FileTableType::Remote) {
        std::string now = item.GetHashValue();
        const std::string &then = RowValue(row, "HASH");
        // With both hashes present they decide alone: an equal hash with a new modification time
        // still counts as unchanged. If either is empty, size and time decide below.
        if (!now.empty() && !then.empty()) return now == then;
    }
    // Both must match exactly: size 10 at time 500 against a row with size 10 and time 501 is a
    // change.
    return item.GetSize() == RowNumber(row, "SIZE") && item.GetModifiedTime() == RowNumber(row, "MTIME");
}

// The same rules as IsItemAsIndexed, applied to two rows. Keep the two in step, or a row could
// pass one test and fail the other for the same content.
bool SyncModule::IsRowAsSeen(const TableRow &row, const TableRow &seen, FileTableType side) {
    if (RowValue(row, "ISFOLDER") != RowValue(seen, "ISFOLDER")) return false;
    if (RowValue(row, "ISFOLDER") == "1") return true;
    if (side == FileTableType::Remote) {
        const std::string &now = RowValue(row, "HASH");
        const std::string &then = RowValue(seen, "HASH");
        if (!now.empty() && !then.empty()) return now == then;
    }
    return RowNumber(row, "SIZE") == RowNumber(seen, "SIZE") && RowNumber(row, "MTIME") == RowNumber(seen, "MTIME");
}

// Three results must be kept apart: an item means it is there and matches its row, null means it
// is gone from the side, and EAGAIN means the row is missing or something changed, so the decision
// has to be made again.
std::unique_ptr<FileInfo> SyncModule::ReadUnchangedItem(const std::string &str_id, FileTableType side,
                                                        const TableRow *pSeen) {
    TableResult rows = upDB->SendQuery("SELECT * FROM %q WHERE ID = '%q';",
                                       FileDB::GetFileTableName(side).c_str(), str_id.c_str());
    // A missing row must not return null, because RemoveFile and RemoveFolder take null as proof
    // that the item is already gone.
    if (rows.empty()) ThrowSystem(EAGAIN, str_id + " changed since indexed");
    // A row re-indexed since the decision holds content the decision never
    // saw: the item is as indexed, but not as decided.
    if (pSeen && !IsRowAsSeen(rows.front(), *pSeen, side)) {
        Log_Print("%s %s changed since decided\n", NameOf(side), str_id.c_str());
        ThrowSystem(EAGAIN, str_id + " changed since indexed");
    }
    std::unique_ptr<FileInfo> item = ReadLiveItem(side, str_id);
    if (!item) return nullptr;
    if (!IsItemAsIndexed(*item, rows.front(), side)) {
        Log_Print("%s %s changed since indexed\n", NameOf(side), str_id.c_str());
        // A drive item is recorded as read here, so the next pass decides on
        // it instead of refusing again until the delta poll brings it. (A
        // local file waits for its own index, which lets writes settle.)
        if (side == FileTableType::Remote) {
            try {
                // A failed refresh is only logged, since the caller must get the EAGAIN below
                // whether or not the row could be updated.
                upDB->UpdateFileInfo(str_id, *item, side, &event_queue);
            } catch (const std::runtime_error &e) {
                Log_Print("Refresh of %s failed %s\n", str_id.c_str(), e.what());
            }
        }
        ThrowSystem(EAGAIN, str_id + " changed since indexed");
    }
    return item;
}

std::unique_ptr<FileInfo> SyncModule::ReadLiveItem(FileTableType side, const std::string &str_id) {
    std::unique_ptr<FileInfo> item;
    try {
        item = GetFileSystem(side)->GetFileInfo(str_id);
    } catch (const std::runtime_error &e) {
        // ENOENT alone is read as absence. Any other failure, such as a lost connection, has to
        // propagate, or an unreachable item would pass for a deleted one.
        if (ErrnoOf(e) == ENOENT) return nullptr;
        throw;
    }
    if (item->IsDeleted()) return nullptr;
    return item;
}

// Climbs the PARENT links of the stored rows without asking the side. An item counts as within
// itself, and the comparison comes before the root test, so asking about the root as ancestor also
// works.
bool SyncModule::IsRowWithin(const std::string &str_id, const std::string &str_ancestor, FileTableType side) {
    std::set<std::string> seen;
    // The insert doubles as the loop guard. If A's parent is B and B's parent is A, a search for C
    // visits A and B, fails to insert A again and ends with false.
    for (std::string id = str_id; seen.insert(id).second;) {
        if (id == str_ancestor) return true;
        TableResult rows = upDB->SendQuery("SELECT FID, PARENT FROM %q WHERE ID = '%q';",
                                           FileDB::GetFileTableName(side).c_str(), id.c_str());
        // FID 1 is the sync root, above which nothing is followed; a missing row breaks the chain
        // and gives the same answer.
        if (rows.empty() || RowValue(rows.front(), "FID") == "1") return false;
        id = RowValue(rows.front(), "PARENT");
    }
    return false;  // the parent links form a loop
}

// Unlike IsRowWithin, this walks the parents as the side reports them now, because it is asked
// when a move was refused and the rows may be out of date.
bool SyncModule::MovesIntoItself(FileTableType side, const std::string &strID, const std::string &strParent) {
    // Only a folder holds anything: nothing is read for a file.
    TableResult rows = upDB->SendQuery("SELECT ISFOLDER FROM %q WHERE ID = '%q';",
                                       FileDB::GetFileTableName(side).c_str(), strID.c_str());
    if (rows.empty() || RowValue(rows.front(), "ISFOLDER") != "1") return false;
    // The folders from the target up to (not including) the item.
    std::vector<std::unique_ptr<FileInfo>> way;
    bool bInside = false;
    try {
        std::set<std::string> seen;
        // Two limits end the walk: kMaxFolderDepth steps, or a folder met a second time. Either
        // one leaves bInside false.
        for (std::string id = strParent; (int)seen.size() < kMaxFolderDepth && seen.insert(id).second;) {
            // Tested before the folder is read, so a target equal to the item itself is recognised
            // without any request, and the item never enters the list.
            if (id == strID) {
                bInside = true;
                break;
            }
            std::unique_ptr<FileInfo> folder = GetFileSystem(side)->GetFileInfo(id);
            if (folder->IsDeleted()) break;
            std::list<std::string> parents = folder->GetParents();
            if (parents.empty()) break;
            way.push_back(std::move(folder));
            id = parents.front();
        }
    } catch (const std::runtime_error &e) {
        Log_Print("Place of %s not read: %s\n", strParent.c_str(), e.what());
        // An unreadable chain proves nothing, so the answer is no and SynMoveFile records the
        // original refusal instead.
        return false;
    }
    if (!bInside) return false;
    Log_Print("%s %s: its target %s lies inside it\n", NameOf(side), strID.c_str(), strParent.c_str());
    // The drive's rows follow what was read, outermost first, so the next
    // pass sees the crossing. (Local rows wait for their own index.)
    if (side == FileTableType::Remote) {
        // The list starts at the target, so it is walked backwards. Moving A into C, where C lies
        // in B and B in A, collects C, B and writes B, then C: a parent's row is updated before
        // its child's.
        for (auto it = way.rbegin(); it != way.rend(); ++it) {
            try {
                // Each row has its own try, so one failed write neither stops the others nor
                // changes the result.
                upDB->UpdateFileInfo((*it)->GetID(), **it, side, &event_queue);
            } catch (const std::runtime_error &e) {
                Log_Print("Refresh of %s failed %s\n", (*it)->GetID().c_str(), e.what());
            }
        }
    }
    return true;
}

// ---- Folder creation -------------------------------------------------------

std::string SyncModule::SyncNewFolder(TableRow &mFileInfo, FileTableType srcType, std::string &str_dest_parent) {
    // Creates the folder on the opposite side, stores its row and pairs it with the source,
    // returning the pair's MID. str_dest_parent is the parent's ID on the destination side.
    FileTableType destType = GetNextType(srcType);
    FileSystem *destFS = GetFileSystem(destType);
    Log_Print("Creat Folder %s -> @%s\n", RowValue(mFileInfo, "ID").c_str(), str_dest_parent.c_str());
    if (RowValue(mFileInfo, "ISFOLDER") != "1") ThrowRuntime("Not Folder");

    // Error keys are local-style paths in both directions. For a local source the row's PARENT is
    // the local folder; for a remote source the destination parent is. A local row with PARENT
    // "/docs" and NAME "a" gets the key "/docs/a".
    const std::string keyParent =
        srcType == FileTableType::Local ? RowValue(mFileInfo, "PARENT") : str_dest_parent;
    const std::string strName = RowValue(mFileInfo, "NAME");
    const std::string strFirstKey = Path_Join(keyParent, strName);
    auto record = [&](const std::string &name, const std::runtime_error &e) {
        errorManager.Add(DirectionName(destType), "", Path_Join(keyParent, name), e, 0);
        // The callers test the original name's key.
        if (name != strName) errorManager.Add(DirectionName(destType), "", strFirstKey, e, 0);
    };

    std::string strNewName = strName;
    std::unique_ptr<FileInfo> file;
    // A taken name gets another suffix on each round: "Docs", "Docs (1)", "Docs (1) (1)". The
    // limit is tested before the creation, so at most kMaxFolderNameTries attempts are made.
    for (int tries = 0; !file; ++tries) {
        if (tries >= kMaxFolderNameTries) {
            std::runtime_error e("No free folder name for " + strFirstKey);
            record(strNewName, e);
            ThrowRuntime(e.what());
        }
        Log_Print("Creating Folder %s\n", strNewName.c_str());
        try {
            file = destFS->CreatFolder(strNewName, str_dest_parent);
        } catch (const std::runtime_error &e) {
            if (ErrnoOf(e) == EEXIST) {
                Log_Print("Folder %s exist.\n", strNewName.c_str());
                strNewName += " (1)";
                continue;
            }
            record(strNewName, e);
            throw;
        }
    }
    std::string strNewID = file->GetID();
    Log_Print("Created Folder ID %s\n", strNewID.c_str());
    // The row has to be stored first, because the lookup that follows is what yields the new FID
    // needed for pairing.
    upDB->UpdateFileInfo(strNewID, *file, destType, &event_queue);
    TableRow infos = upDB->GetFileInfoByIDParents(strNewID, str_dest_parent, destType);
    std::string str_new_fid = RowValue(infos, "FID");
    Log_Print("Created FID %s\n", str_new_fid.c_str());

    // An existing pair is reused, so the folder does not end up in two; more than one means the
    // map is inconsistent and the function gives up.
    TableResult midResult = upDB->GetMapInfoByFID(str_new_fid, destType);
    std::string str_mid;
    if (midResult.empty()) {
        std::string strSrcFid = RowValue(mFileInfo, "FID");
        // AddMap is given the local FID first whatever the direction. For a remote source with FID
        // 7 and a new local folder with FID 12, the arguments are 12, then 7.
        str_mid = upDB->AddMap(FileTableType::Local, srcType == FileTableType::Local ? strSrcFid : str_new_fid,
                               srcType == FileTableType::Local ? str_new_fid : strSrcFid);
        Log_Print("new mid %s %s <-> %s\n", str_mid.c_str(), strSrcFid.c_str(), str_new_fid.c_str());
    } else if (midResult.size() == 1) {
        str_mid = RowValue(midResult.front(), "MID");
        Log_Print("Find mid %s\n", str_mid.c_str());
    } else {
        ThrowRuntime("FID map dup.");
    }
    upDB->UpdateChangedState(str_mid);
    // Clears the same two keys that record() can set; leaving the original name's key would keep
    // callers skipping a folder that now exists.
    errorManager.ResetInfo(Path_Join(keyParent, strNewName));
    if (strNewName != strName) errorManager.ResetInfo(strFirstKey);
    return str_mid;
}

// ---- Moves -----------------------------------------------------------------

bool SyncModule::SynMoveFile(FileTableType tableType, std::string strID, std::string strName, std::string strParent,
                             std::string strPath, bool *pTaken) {
    // False covers two cases, a move held back by an earlier error and a name already taken. Only
    // the second sets pTaken, which is why it is reset before anything else.
    if (pTaken) *pTaken = false;
    if (errorManager.Check(strPath)) {
        Log_Print("Skip by ErrorManager. %s\n", strPath.c_str());
        return false;
    }
    try {
        std::unique_ptr<FileInfo> file = GetFileSystem(tableType)->MoveFile(strID, strName, strParent);
        // The row follows the item the side returned. Null takes the place of event_queue, so this
        // call is given no queue to report the module's own move to.
        upDB->UpdateFileInfo(strID, *file, tableType, nullptr);
    } catch (const std::runtime_error &e) {
        // A taken name is left out of errorManager, so the key stays open and the caller can
        // answer with another name.
        if (ErrnoOf(e) == EEXIST) {
            if (pTaken) *pTaken = true;
            return false;
        }
        // The side moved folders since they were indexed, so that the target
        // now lies inside the item: not the item's fault, and decided again
        // once the rows show it.
        if (ErrnoOf(e) != ENOENT && MovesIntoItself(tableType, strID, strParent))
            ThrowSystem(EAGAIN, strID + " would move into itself: the side moved since it was indexed");
        // Reached for ENOENT and for refusals the side's current folder chain does not explain.
        // The EAGAIN thrown above leaves the function before this line, which is how a crossing
        // move stays unrecorded.
        errorManager.Add(DirectionName(tableType), "", strPath, e, 0);
        throw;
    }
    // Errors are looked up by path and by ID, so success has to clear both.
    errorManager.ResetInfo(strPath);
    errorManager.ResetID(strID);
    return true;
}

// ---- Deletions -------------------------------------------------------------

void SyncModule::DeleteFile(std::string str_id, FileTableType tableType) { RemoveFile(str_id, tableType, true); }

// The outcome is dropped: a folder that was kept or skipped is a normal result here, and only
// exceptions reach the caller.
void SyncModule::DeleteFolder(std::string str_id, FileTableType tableType) { RemoveFolder(str_id, tableType); }

namespace {

// The error key of an item to delete: its local-style path.
std::string DeletionKey(FileDB &db, const std::string &str_id, FileTableType side) {
    // A local ID is itself the path. A remote ID has to be resolved, and if that fails the ID
    // serves as the key, so a deletion always has one.
    if (side == FileTableType::Local) return str_id;
    try {
        return db.GetPathByID(str_id, FileTableType::Remote);
    } catch (const std::runtime_error &) {
        return str_id;
    }
}

}  // namespace

// bStrict decides what a changed file means. For a direct request it is recorded and thrown as
// EAGAIN; during a folder walk it returns Kept, so one edited child does not abort the rest.
SyncModule::DeleteOutcome SyncModule::RemoveFile(const std::string &str_id, FileTableType tableType, bool bStrict) {
    bool bLocal = tableType == FileTableType::Local;
    // Deleting on a side needs two switches, the direction that writes to that side and the
    // deletion option for it. A local deletion is part of downloading.
    bool bAllowed = bLocal ? setting.IsDownloadEnabled() && setting.IsLocalDeleteEnabled()
                           : setting.IsUploadEnabled() && setting.IsRemoteDeleteEnabled();
    if (!bAllowed) return DeleteOutcome::Skipped;
    std::string strPath = DeletionKey(*upDB, str_id, tableType);
    if (errorManager.Check(strPath)) {
        Log_Print("Skip by ErrorManager. %s\n", str_id.c_str());
        return DeleteOutcome::Skipped;
    }
    std::unique_ptr<FileInfo> item;
    try {
        item = ReadUnchangedItem(str_id, tableType);
    } catch (const std::runtime_error &e) {
        // Errors other than EAGAIN are recorded and thrown in both modes.
        if (ErrnoOf(e) != EAGAIN || bStrict) {
            errorManager.Add(DirectionName(tableType), str_id, strPath, e, 0);
            throw;
        }
        return DeleteOutcome::Kept;
    }
    // Null means the file is already gone. That counts as Deleted, so old errors are cleared and a
    // folder walk goes on to forget its rows.
    if (item) {
        try {
            // Checked again at the very deletion: a write since the look
            // above keeps the file.
            GetFileSystem(tableType)->DeleteAsSeen(str_id, *item);
        } catch (const std::runtime_error &e) {
            if (ErrnoOf(e) == EAGAIN && !bStrict) return DeleteOutcome::Kept;
            errorManager.Add(DirectionName(tableType), str_id, strPath, e, 0);
            throw;
        }
    }
    errorManager.ResetInfo(strPath);
    errorManager.ResetID(str_id);
    return DeleteOutcome::Deleted;
}

// Works depth first: synced children go first, then the folder if nothing is left. An exception
// from a child ends the whole walk, and what was deleted before it stays deleted. The rows of the
// folder itself are left to the caller.
SyncModule::DeleteOutcome SyncModule::RemoveFolder(const std::string &str_id, FileTableType tableType) {
    bool bLocal = tableType == FileTableType::Local;
    std::string strPath = DeletionKey(*upDB, str_id, tableType);
    if (errorManager.Check(strPath)) {
        Log_Print("Skip by ErrorManager. %s\n", str_id.c_str());
        return DeleteOutcome::Skipped;
    }
    bool bAllowed = bLocal ? setting.IsDownloadEnabled() && setting.IsLocalDeleteEnabled()
                           : setting.IsUploadEnabled() && setting.IsRemoteDeleteEnabled();
    if (!bAllowed) return DeleteOutcome::Skipped;

    FileSystem *fs = GetFileSystem(tableType);
    TableResult rows = upDB->SendQuery("SELECT * FROM %q WHERE ID = '%q';",
                                       FileDB::GetFileTableName(tableType).c_str(), str_id.c_str());
    // Stops before the side is asked or any child is touched, since removing the root would empty
    // the whole sync tree.
    for (const TableRow &row : rows)
        if (RowValue(row, "FID") == "1") ThrowRuntime("The sync root is never deleted.");
    auto fail = [&](const std::runtime_error &e) {
        errorManager.Add(DirectionName(tableType), str_id, strPath, e, 0);
    };
    std::unique_ptr<FileInfo> folder;
    try {
        // For a folder this checks presence and type only. A mismatch is recorded and thrown even
        // inside a walk, as there is no lenient mode like RemoveFile's.
        folder = ReadUnchangedItem(str_id, tableType);
    } catch (const std::runtime_error &e) {
        fail(e);
        throw;
    }
    if (!folder) {
        errorManager.ResetID(str_id);
        errorManager.ResetInfo(strPath);
        return DeleteOutcome::Deleted;
    }

    bool bKept = false;
    std::unique_ptr<FileList> listing = fs->ListFolder(str_id);
    while (listing->HasNext() || listing->HasMore()) {
        std::unique_ptr<FileInfo> child = listing->Next();
        std::string childId = child->GetID();
        FileInfo::FileType type = child->GetFileType();
        TableRow row;
        bool bSynced = false;
        if (type != FileInfo::Other) {
            try {
                row = upDB->GetFileInfoByIDParents(childId, str_id, tableType);
                // A child must have a live row, a pair and no exclusion. A file must also have no
                // pending change, which would be lost with it; a folder's CHANGED flag is ignored
                // because the recursion judges its content.
                bSynced = RowValue(row, "DELETED") == "0" &&
                          !upDB->GetMapInfoByFID(RowValue(row, "FID"), tableType).empty() &&
                          (type == FileInfo::Folder || RowValue(row, "CHANGED") == "0") &&
                          !IsRowExcluded(row, tableType, true);
            } catch (const std::runtime_error &e) {
                // Errno 0 marks an error that carries no system code, here a lookup without
                // exactly one row. Real system errors must not be mistaken for an unsynced child.
                if (ErrnoOf(e) != 0) throw;
                // No row (created since the last index pass) or two rows.
                bSynced = false;
            }
        }
        // The walk continues after a kept child, so its synced siblings are still deleted although
        // the folder itself stays.
        if (!bSynced) {
            Log_Print("Keep %s: not synced\n", childId.c_str());
            bKept = true;
            continue;
        }
        DeleteOutcome outcome = type == FileInfo::Folder ? RemoveFolder(childId, tableType)
                                                         : RemoveFile(childId, tableType, false);
        // Rows go only after the item did. Skipped counts as kept too, since the child is still
        // there.
        if (outcome == DeleteOutcome::Deleted)
            ForgetRows(RowValue(row, "FID"), tableType);
        else
            bKept = true;
    }
    // Looks again for children added during the walk. The local side needs no second listing,
    // because removing a directory that is not empty fails below.
    if (!bKept && !bLocal) {
        // The service deletes a folder with whatever it holds by then.
        std::unique_ptr<FileList> again = fs->ListFolder(str_id);
        bKept = again->HasNext() || again->HasMore();
    }
    if (bKept) {
        Log_Print("Keep folder %s: not empty\n", str_id.c_str());
        return DeleteOutcome::Kept;
    }
    try {
        fs->Delete(str_id);
    } catch (const std::runtime_error &e) {
        int err = ErrnoOf(e);
        // POSIX lets rmdir report a directory with entries as either ENOTEMPTY or EEXIST, so both
        // mean that something appeared meanwhile.
        if (bLocal && (err == ENOTEMPTY || err == EEXIST)) {
            Log_Print("Keep folder %s: not empty\n", str_id.c_str());
            return DeleteOutcome::Kept;
        }
        fail(e);
        throw;
    }
    errorManager.ResetID(str_id);
    errorManager.ResetInfo(strPath);
    return DeleteOutcome::Deleted;
}

// A file named directly is deleted in strict mode, so a change since indexing surfaces as an error
// instead of a silent Kept.
SyncModule::DeleteOutcome SyncModule::RemoveItem(const TableRow &row, FileTableType side) {
    if (RowValue(row, "ISFOLDER") == "1") return RemoveFolder(RowValue(row, "ID"), side);
    return RemoveFile(RowValue(row, "ID"), side, true);
}

// Drops the pairs and then the row of a deleted item. A FID without a row is accepted quietly, so
// forgetting twice does no harm.
void SyncModule::ForgetRows(const std::string &str_fid, FileTableType side) {
    TableRow row;
    try {
        row = upDB->GetFileInfoByFID(str_fid, side);
    } catch (const std::runtime_error &e) {
        if (ErrnoOf(e) != 0) throw;
        return;
    }
    bool bFolder = RowValue(row, "ISFOLDER") == "1";
    for (const TableRow &map : upDB->GetMapInfoByFID(str_fid, side)) {
        // A folder's pair has the pairs of its content below it, so the whole subtree goes; a file
        // has just its own.
        if (bFolder)
            upDB->DeleteMIDTree(RowValue(map, "MID"));
        else
            upDB->DeleteMID(RowValue(map, "MID"));
    }
    // Comes last, because the row's type and its pairs are looked up through this FID.
    upDB->DeleteByFID(str_fid, side, nullptr);
}
