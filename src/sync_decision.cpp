// sync_decision: the decision for one pair (SyncModule::MapedSync).
//
// From the two rows' flags, the exclusions, the directions, the deletion
// switches and the index state, one outcome: nothing, in sync, carry the
// changed side's content, name or place over, delete the other side's item,
// re-create a changed survivor, dissolve the pair, or on a conflict keep both
// versions as new items beside each other (so does a file changed on one
// side and moved on the other). A folder moved into a folder that the
// other side moved into it keeps the other side's place.
//
// What is never done here: delete because a row is missing (absence is no
// user's deletion), delete an excluded item or one whose counterpart is only
// excluded, delete or replace an item that changed since it was indexed
// (the storage operations refuse with EAGAIN), re-create an item whose
// two sides are both gone, or settle a deletion before the other side has
// been indexed once (the pair waits for a later pass).
#include <cerrno>

#include "sync_module.h"

namespace {

bool IsChanged(const TableRow &row) { return RowValue(row, "CHANGED") != "0"; }
bool IsDeleted(const TableRow &row) { return RowValue(row, "DELETED") == "1"; }

void LogRow(const char *side, const TableRow &row) {
    std::string text = side;
    for (const auto &column : row) text += "\t" + column.first + "->" + column.second;
    Log_Print("MapedSync %s\n", text.c_str());
}

}  // namespace

void SyncModule::RecreateItem(TableRow &row, FileTableType side) {
    const std::string &parent = RowValue(row, "PARENT");
    TableResult parents = upDB->GetMapedFileInfobyID(parent, side);
    if (parents.empty()) {
        Log_Print("Parent ID %s\n", parent.c_str());
        ThrowRuntime("Parent map error");
    }
    for (TableRow &p : parents) {
        std::string pid = RowValue(p, "ID");
        if (CopyNewItemUnder(row, side, pid)) return;
    }
}

bool SyncModule::KeepUnsyncedOfUncarried(const std::string &str_mid, const TableRow &live, FileTableType side) {
    const std::string table = FileDB::GetFileTableName(side);
    // The subtree, folders before their children; whether each row holds
    // (or is) something not synced yet.
    std::vector<TableRow> rows;
    std::map<std::string, std::string> parentOf;  // FID -> parent's FID
    std::set<std::string> unsynced;               // FIDs holding unsynced content
    std::vector<std::string> queue = {RowValue(live, "FID")};
    std::set<std::string> seen;
    for (size_t i = 0; i < queue.size(); ++i) {
        if (!seen.insert(queue[i]).second) continue;
        TableRow row = upDB->GetFileInfoByFID(queue[i], side);
        if (RowValue(row, "DELETED") == "1") continue;
        bool bFolder = RowValue(row, "ISFOLDER") == "1";
        if (!bFolder && (IsChanged(row) || upDB->GetMapInfoByFID(queue[i], side).empty())) {
            for (std::string fid = queue[i]; !fid.empty(); fid = parentOf[fid]) unsynced.insert(fid);
        }
        if (bFolder) {
            for (const TableRow &child : upDB->ListByParentsFID(queue[i], side)) {
                parentOf[RowValue(child, "FID")] = queue[i];
                queue.push_back(RowValue(child, "FID"));
            }
        }
        rows.push_back(row);
    }
    if (unsynced.empty()) return false;
    Log_Print("Mid %s: deletion not carried, %d unsynced rows kept for the next pass\n", str_mid.c_str(),
              (int)unsynced.size());
    upDB->DeleteMIDTree(str_mid);
    // Children first, so that a folder's rows go after its own children's.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const std::string &fid = RowValue(*it, "FID");
        if (unsynced.count(fid)) continue;
        upDB->SendQuery("DELETE FROM %q WHERE FID = '%q';", table.c_str(), fid.c_str());
    }
    return true;
}

bool SyncModule::ParentWillPair(const TableRow &row, FileTableType side) {
    bool bCarry = side == FileTableType::Local ? setting.IsUploadEnabled() : setting.IsDownloadEnabled();
    if (!bCarry) return false;
    TableResult parents = upDB->SendQuery("SELECT * FROM %q WHERE ID = '%q';", FileDB::GetFileTableName(side).c_str(),
                                          RowValue(row, "PARENT").c_str());
    for (const TableRow &parent : parents) {
        if (IsDeleted(parent) || RowValue(parent, "ISFOLDER") != "1") continue;
        if (RowValue(parent, "FID") == "1" || !IsRowExcluded(parent, side, false)) return true;
    }
    return false;
}

void SyncModule::MapedSync(std::string str_mid) {
    std::map<FileTableType, TableRow> pair = upDB->ListByMID(str_mid);
    auto lit = pair.find(FileTableType::Local);
    auto rit = pair.find(FileTableType::Remote);
    if (lit != pair.end()) LogRow("Local ", lit->second);
    if (rit != pair.end()) LogRow("Remote ", rit->second);

    // Case 1: no rows.
    if (lit == pair.end() && rit == pair.end()) {
        upDB->DeleteMID(str_mid);
        return;
    }
    // A missing row is no deletion: the pair is only dissolved, and the
    // survivor is looked at again as an unpaired item (a marked one is gone).
    if (lit == pair.end() || rit == pair.end()) {
        FileTableType side = lit != pair.end() ? FileTableType::Local : FileTableType::Remote;
        const TableRow &row = lit != pair.end() ? lit->second : rit->second;
        upDB->DeleteMID(str_mid);
        if (IsDeleted(row))
            upDB->DeleteByFID(RowValue(row, "FID"), side, nullptr);
        else
            upDB->SendQuery("UPDATE %q SET CHANGED = 1 WHERE FID = '%q';", FileDB::GetFileTableName(side).c_str(),
                            RowValue(row, "FID").c_str());
        return;
    }
    TableRow &L = lit->second;
    TableRow &R = rit->second;
    const std::string lfid = RowValue(L, "FID");
    const std::string rfid = RowValue(R, "FID");
    bool upload = setting.IsUploadEnabled();
    bool download = setting.IsDownloadEnabled();

    // Both sides gone: the rows go, nothing is re-created or deleted.
    if (IsDeleted(L) && IsDeleted(R)) {
        upDB->DeleteMID(str_mid);
        upDB->DeleteByFID(lfid, FileTableType::Local, nullptr);
        upDB->DeleteByFID(rfid, FileTableType::Remote, nullptr);
        return;
    }
    bool lChanged = IsChanged(L);
    bool rChanged = IsChanged(R);
    // A row marked deleted is gone whatever its place: its path is not
    // looked up (the rows above it may be gone already).
    bool lExcluded = IsDeleted(L) ? IsNameExcluded(RowValue(L, "NAME"), FileTableType::Local)
                                  : IsRowExcluded(L, FileTableType::Local, false);
    bool rExcluded = IsDeleted(R) ? IsNameExcluded(RowValue(R, "NAME"), FileTableType::Remote)
                                  : IsRowExcluded(R, FileTableType::Remote, false);
    // Case 2, its mirror, and an item a new rule excludes: an exclusion only
    // dissolves the pair, it never deletes the counterpart. An item moved
    // or renamed into an excluded place has left the synced tree: gone.
    if (((IsDeleted(L) || lExcluded) && rExcluded) || ((IsDeleted(R) || rExcluded) && lExcluded) ||
        (lExcluded && !lChanged) || (rExcluded && !rChanged)) {
        upDB->DeleteMID(str_mid);
        return;
    }
    bool lGone = IsDeleted(L) || lExcluded;
    bool rGone = IsDeleted(R) || rExcluded;

    // Cases 3 and 5: one side gone, the other unchanged: delete it too.
    if (lGone != rGone && !(lGone ? rChanged : lChanged)) {
        FileTableType goneSide = lGone ? FileTableType::Local : FileTableType::Remote;
        FileTableType liveSide = GetNextType(goneSide);
        TableRow &live = lGone ? R : L;
        const std::string &goneFid = lGone ? lfid : rfid;
        // Until the live side's first index pass ends its row may be stale
        // (a change made while the daemon was down): the pair waits, so the
        // deletion is neither lost nor carried over unseen changes.
        if (!mTableIndexed[liveSide]) {
            Log_Print("Mid %s: deletion waits for the %s index\n", str_mid.c_str(),
                      liveSide == FileTableType::Remote ? "remote" : "local");
            return;
        }
        bool bAllowed = liveSide == FileTableType::Remote ? upload && setting.IsRemoteDeleteEnabled()
                                                          : download && setting.IsLocalDeleteEnabled();
        DeleteOutcome outcome = bAllowed ? RemoveItem(live, liveSide) : DeleteOutcome::Skipped;
        // What stays because it was not synced goes over now, as a changed
        // survivor does (nothing else would bring the dissolved pair's
        // items back before the next full pass).
        bool bCopy = liveSide == FileTableType::Remote ? mTableIndexed[FileTableType::Local] && download
                                                       : mTableIndexed[FileTableType::Remote] && upload;
        if (outcome == DeleteOutcome::Skipped && RowValue(live, "ISFOLDER") == "1" &&
            KeepUnsyncedOfUncarried(str_mid, live, liveSide)) {
            upDB->DeleteByFID(goneFid, goneSide, nullptr);
            if (bCopy) RecreateItem(live, liveSide);
            return;
        }
        if (outcome == DeleteOutcome::Kept) {
            // What stayed is copied back as unpaired items.
            upDB->DeleteMIDTree(str_mid);
            upDB->DeleteByFID(goneFid, goneSide, nullptr);
            if (bCopy) RecreateItem(live, liveSide);
            return;
        } else {
            upDB->DeleteMID(str_mid);
            upDB->DeleteByFID(RowValue(live, "FID"), liveSide, nullptr);
        }
        upDB->DeleteByFID(goneFid, goneSide, nullptr);
        return;
    }
    // Cases 4 and 6: one side gone, the other changed: re-create it.
    if (lGone || rGone) {
        FileTableType goneSide = lGone ? FileTableType::Local : FileTableType::Remote;
        FileTableType liveSide = GetNextType(goneSide);
        TableRow &live = lGone ? R : L;
        // The pairs beneath go too: the survivor's content is copied again
        // with it (paired and unchanged, it would never be looked at).
        DissolveKeepingMovedIn(str_mid, live, liveSide, lGone ? L : R);
        upDB->DeleteByFID(lGone ? lfid : rfid, goneSide, nullptr);
        bool bAllowed = liveSide == FileTableType::Remote ? mTableIndexed[FileTableType::Local] && download
                                                          : mTableIndexed[FileTableType::Remote] && upload;
        if (bAllowed) RecreateItem(live, liveSide);
        return;
    }
    // Case 7.
    if (!lChanged && !rChanged) return;

    // Cases 8 to 13: one side changed.
    if (lChanged != rChanged) {
        FileTableType chSide = rChanged ? FileTableType::Remote : FileTableType::Local;
        FileTableType otherSide = GetNextType(chSide);
        TableRow &ch = rChanged ? R : L;
        TableRow &other = rChanged ? L : R;
        bool bCarry = chSide == FileTableType::Remote ? download : upload;
        TableResult parents = upDB->GetParentMapedFileInfoByFID(RowValue(ch, "FID"), chSide);
        if (parents.empty()) {
            // Cases 8 and 11: moved into a folder without a pair.
            if (ParentWillPair(ch, chSide)) {
                Log_Print("Mid %s waits for its new parent's pair\n", str_mid.c_str());
                return;
            }
            DeleteOutcome outcome = bCarry ? RemoveItem(other, otherSide) : DeleteOutcome::Skipped;
            if (outcome == DeleteOutcome::Kept) {
                upDB->DeleteMIDTree(str_mid);
            } else {
                upDB->DeleteMID(str_mid);
                if (outcome == DeleteOutcome::Deleted) upDB->DeleteByFID(RowValue(other, "FID"), otherSide, nullptr);
            }
            return;
        }
        const TableRow &P = parents.front();
        bool bSamePlace = RowValue(other, "PARENT") == RowValue(P, "ID") && RowValue(other, "NAME") == RowValue(ch, "NAME");
        if (bSamePlace) {
            // Cases 9 and 12.
            if (bCarry && !upDB->UpdateChangedState(str_mid))
                SyncUpdateFile(chSide, RowValue(ch, "ID"), RowValue(other, "ID"));
            return;
        }
        // Cases 10 and 13: moved or renamed.
        if (!bCarry) {
            upDB->DeleteMID(str_mid);
            return;
        }
        if (IsDeleted(P)) {
            // Moved into a folder that is gone on the other side: that
            // deletion is decided on its own pair. Both copies stay, unless
            // the moved item is gone since (dissolved, the pair would bring
            // the other side's item back here): the pair waits for the index.
            if (!ReadLiveItem(chSide, RowValue(ch, "ID"))) {
                Log_Print("Mid %s moved into a folder gone there, and gone since: waits\n", str_mid.c_str());
                return;
            }
            Log_Print("Mid %s moved into a folder gone on the other side, pair dissolved\n", str_mid.c_str());
            upDB->DeleteMIDTree(str_mid);
            return;
        }
        if (RowValue(ch, "ISFOLDER") == "1" && IsRowWithin(RowValue(P, "ID"), RowValue(other, "ID"), otherSide)) {
            // The other side moved the new parent into this folder.
            KeepOtherPlace(str_mid, ch, chSide, other);
            return;
        }
        std::string key = chSide == FileTableType::Remote ? RowValue(L, "ID")
                                                          : Path_Join(RowValue(L, "PARENT"), RowValue(R, "NAME"));
        const TableRow otherSeen = other;  // the move below rewrites the row
        bool bTaken = false;
        try {
            SynMoveFile(otherSide, RowValue(other, "ID"), RowValue(ch, "NAME"), RowValue(P, "ID"), key, &bTaken);
        } catch (const std::runtime_error &e) {
            if (ErrnoOf(e) != ENOENT) throw;
            // The item or the folder to move it to is gone there; failing
            // here would stop every later pass at this pair.
            if (!ReadLiveItem(chSide, RowValue(ch, "ID"))) {
                // The moved item is gone since (deleted or moved on): the
                // pair waits for the index to show it. Dissolved, it would
                // bring the other side's item back here.
                Log_Print("Mid %s cannot be moved (%s), and gone since: waits\n", str_mid.c_str(), e.what());
                return;
            }
            Log_Print("Mid %s cannot be moved (%s), pair dissolved\n", str_mid.c_str(), e.what());
            if (!ReadLiveItem(otherSide, RowValue(otherSeen, "ID"))) {
                // The item itself is gone there: its row goes (a live row
                // left unpaired would be copied back), and what was moved
                // into it from elsewhere keeps its pair.
                DissolveKeepingMovedIn(str_mid, ch, chSide, otherSeen);
                upDB->DeleteByFID(RowValue(otherSeen, "FID"), otherSide, nullptr);
            } else {
                upDB->DeleteMIDTree(str_mid);
            }
            // The moved item goes over again as a new one: nothing else would
            // bring it before the next full pass.
            try {
                RecreateItem(ch, chSide);
            } catch (const std::runtime_error &again) {
                if (ErrnoOf(again) != ENOENT) throw;
                Log_Print("Mid %s: %s not copied again (%s)\n", str_mid.c_str(), RowValue(ch, "ID").c_str(),
                          again.what());
            }
            return;
        }
        if (bTaken && RowValue(ch, "ISFOLDER") == "1") {
            // Another item holds the name there: marked in sync, the two
            // names would differ for good. The other side's place is kept.
            // (A file's pair may differ in name by design, a conflict copy
            // named by each side: its content still goes over below.)
            Log_Print("Mid %s: the name %s is taken there\n", str_mid.c_str(), RowValue(ch, "NAME").c_str());
            KeepOtherPlace(str_mid, ch, chSide, other);
            return;
        }
        if (!upDB->UpdateChangedState(str_mid)) {
            // The moved item's id may have changed (a local id is its path).
            // Its content is replaced only while it is what was decided on:
            // an edit there that the move brought to light is kept.
            std::map<FileTableType, TableRow> now = upDB->ListByMID(str_mid);
            if (now.count(FileTableType::Local) && now.count(FileTableType::Remote))
                SyncUpdateFile(chSide, RowValue(now[chSide], "ID"), RowValue(now[otherSide], "ID"), &otherSeen);
        }
        return;
    }

    // Cases 14 to 18: both changed.
    if (RowValue(R, "ISFOLDER") != RowValue(L, "ISFOLDER")) {
        upDB->DeleteMID(str_mid);
        return;
    }
    if (!upDB->IsMapedbyID(RowValue(L, "PARENT"), RowValue(R, "PARENT"))) {
        KeepBothOfMovedApart(str_mid, L, R);
        return;
    }
    if (IsFileMatch(L, R)) {
        if (RowValue(R, "NAME") != RowValue(L, "NAME")) {
            if (download)
                SynMoveFile(FileTableType::Local, RowValue(L, "ID"), RowValue(R, "NAME"), RowValue(L, "PARENT"),
                            RowValue(L, "ID"));
            else if (upload)
                SynMoveFile(FileTableType::Remote, RowValue(R, "ID"), RowValue(L, "NAME"), RowValue(R, "PARENT"),
                            Path_Join(RowValue(L, "PARENT"), RowValue(R, "NAME")));
        }
        upDB->UpdateChangedState(str_mid);
        return;
    }
    // Case 18: a conflict keeps both versions.
    Log_Print("file conflict %s %s\n", RowValue(R, "ID").c_str(), RowValue(L, "ID").c_str());
    upDB->DeleteMID(str_mid);
    if (upload && RowValue(L, "ISFOLDER") == "0") {
        TableResult dest = upDB->GetMapedFileInfobyID(RowValue(L, "PARENT"), FileTableType::Local);
        if (dest.size() != 1) ThrowRuntime("Parent map error");
        std::string destId = RowValue(dest.front(), "ID");
        SyncNewFile(L, FileTableType::Local, destId);
    }
    if (download && RowValue(R, "ISFOLDER") == "0") {
        TableResult dest = upDB->GetMapedFileInfobyID(RowValue(R, "PARENT"), FileTableType::Remote);
        if (dest.size() != 1) ThrowRuntime("Parent map error");
        std::string destId = RowValue(dest.front(), "ID");
        SyncNewFile(R, FileTableType::Remote, destId);
    }
}

void SyncModule::KeepOtherPlace(const std::string &str_mid, const TableRow &ch, FileTableType chSide,
                                const TableRow &other) {
    FileTableType otherSide = GetNextType(chSide);
    Log_Print("Mid %s: the %s place is kept\n", str_mid.c_str(), NameOf(otherSide));
    const TableRow &L = chSide == FileTableType::Local ? ch : other;
    const TableRow &R = chSide == FileTableType::Local ? other : ch;
    for (const TableRow &Q : upDB->GetMapedFileInfobyID(RowValue(other, "PARENT"), otherSide)) {
        // Back to where the other side has it, unless that is inside it here.
        if (IsRowWithin(RowValue(Q, "ID"), RowValue(ch, "ID"), chSide)) continue;
        std::string key = chSide == FileTableType::Local ? RowValue(L, "ID")
                                                         : Path_Join(RowValue(L, "PARENT"), RowValue(R, "NAME"));
        SynMoveFile(chSide, RowValue(ch, "ID"), RowValue(other, "NAME"), RowValue(Q, "ID"), key);
        break;
    }
    upDB->UpdateChangedState(str_mid);
}

void SyncModule::DissolveKeepingMovedIn(const std::string &str_mid, const TableRow &live, FileTableType liveSide,
                                        const TableRow &gone) {
    FileTableType goneSide = GetNextType(liveSide);
    // Children whose counterparts lie outside the gone item were moved in
    // from elsewhere: their pairs stay, so the re-created folder's
    // reconciliation moves those counterparts in instead of copying them.
    std::vector<std::pair<std::string, std::string>> kept;  // local FID, remote FID
    if (RowValue(live, "ISFOLDER") == "1") {
        for (const TableRow &child : upDB->ListByParentsFID(RowValue(live, "FID"), liveSide)) {
            for (const TableRow &map : upDB->GetMapInfoByFID(RowValue(child, "FID"), liveSide)) {
                const std::string &cfid = RowValue(map, goneSide == FileTableType::Local ? "LFID" : "RFID");
                TableResult rows = upDB->SendQuery("SELECT ID, DELETED FROM %q WHERE FID = '%q';",
                                                   FileDB::GetFileTableName(goneSide).c_str(), cfid.c_str());
                if (rows.empty() || IsRowWithin(RowValue(rows.front(), "ID"), RowValue(gone, "ID"), goneSide))
                    continue;
                kept.emplace_back(RowValue(map, "LFID"), RowValue(map, "RFID"));
            }
        }
    }
    upDB->DeleteMIDTree(str_mid);
    for (auto &k : kept) {
        Log_Print("Mid %s: the pair of FID %s moved in stays\n", str_mid.c_str(),
                  (liveSide == FileTableType::Local ? k.first : k.second).c_str());
        upDB->AddMap(k.first, k.second);
    }
}

void SyncModule::KeepBothOfMovedApart(const std::string &str_mid, TableRow &L, TableRow &R) {
    if (RowValue(L, "ISFOLDER") == "1") return;
    TableResult lDest = upDB->GetMapedFileInfobyID(RowValue(L, "PARENT"), FileTableType::Local);
    TableResult rDest = upDB->GetMapedFileInfobyID(RowValue(R, "PARENT"), FileTableType::Remote);
    if (lDest.empty() || rDest.empty()) return;
    Log_Print("Mid %s changed on both sides in different places: both kept\n", str_mid.c_str());
    upDB->DeleteMID(str_mid);
    if (setting.IsUploadEnabled() && RowValue(lDest.front(), "DELETED") != "1") {
        std::string destId = RowValue(lDest.front(), "ID");
        SyncNewFile(L, FileTableType::Local, destId);
    }
    if (setting.IsDownloadEnabled() && RowValue(rDest.front(), "DELETED") != "1") {
        std::string destId = RowValue(rDest.front(), "ID");
        SyncNewFile(R, FileTableType::Remote, destId);
    }
}

bool SyncModule::CopyNewItemUnder(TableRow &row, FileTableType side, std::string &str_dest_parent) {
    std::string key =
        side == FileTableType::Local ? RowValue(row, "ID") : Path_Join(str_dest_parent, RowValue(row, "NAME"));
    if (errorManager.Check(key)) {
        Log_Print("Skip by ErrorManager. %s\n", key.c_str());
        return false;
    }
    if (RowValue(row, "ISFOLDER") == "1") {
        std::string mid = SyncNewFolder(row, side, str_dest_parent);
        TreeSync(mid, true);
    } else {
        SyncNewFile(row, side, str_dest_parent);
    }
    return true;
}
