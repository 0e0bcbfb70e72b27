// sync_event: handling of queued sync events between full reconciliations
// (EventSync).
//
// Each event's row is read again and tested against the exclusions (files
// by name, size and path; folders by name and path). A paired item moved
// into an excluded place loses its pair; its counterpart is deleted only
// when it holds no unsynced change. A paired move is carried to the other
// side when the direction that carries it is on (otherwise the pair goes to
// the decision, which dissolves it), followed by the content when that
// changed too; a folder moved onto a name taken there keeps the other
// side's place; a folder move crossed by one on the other side, and a move whose
// counterpart already sits in place, go to the decision. Other events
// of paired items go to the decision; unpaired items are created in every
// parent counterpart; one inside folders the index forgot (a deletion the
// settings did not carry) brings those folders back first, without what
// else they hold (a full pass, which drops the queued events, looks for
// such items in every table too). Failures propagate to the
// sync loop, which falls back to full reconciliation.
#include <deque>
#include <list>
#include <set>

#include "sync_module.h"

void SyncModule::EventSync() {
    while (bEventSync) {
        SyncEvent event = event_queue.pop_front();
        if (event.syncState == SyncState::NoChanged) break;
        Log_Print("Event %s %s fid %s\n", NameOf(event.tableType), NameOf(event.syncState), event.str_fid.c_str());
        if (event.syncState == SyncState::Error) {
            bEventSync = false;
            Log_Print("Disable EventSync\n");
            break;
        }
        if (event.tableType == FileTableType::Other) {
            Log_Print("Skip Type Event\n");
            continue;
        }
        HandleEvent(event);
    }
    taskManager.Wait();
}

void SyncModule::HandleEvent(const SyncEvent &event) {
    FileTableType side = event.tableType;
    TableRow row;
    try {
        row = upDB->GetFileInfoByFID(event.str_fid, side);
    } catch (const std::runtime_error &) {
        if (event.syncState == SyncState::Deleted) return;
        throw;
    }
    if (RowValue(row, "DELETED") == "0" && upDB->GetMapInfoByFID(event.str_fid, side).empty() &&
        CopyWithForgottenParents(row, side))
        return;
    if (IsRowExcluded(row, side, true)) {
        Log_Print("Exclude Event\n");
        if (event.syncState == SyncState::Moved) HandleExcludedMove(side, event.str_fid);
        return;
    }
    TableResult counterparts = upDB->GetMapedFileInfobyFID(event.str_fid, side);
    if (!counterparts.empty()) {
        if (event.syncState == SyncState::Moved) {
            HandlePairedMove(row, side, counterparts);
            return;
        }
        Log_Print("Find mapinfos\n");
        for (const TableRow &I : counterparts) {
            Log_Print("MapedSync mid %s\n", RowValue(I, "MID").c_str());
            MapedSync(RowValue(I, "MID"));
        }
        return;
    }
    HandleUnpaired(row, side, event.str_fid);
}

void SyncModule::HandleExcludedMove(FileTableType side, const std::string &str_fid) {
    TableResult counterparts = upDB->GetMapedFileInfobyFID(str_fid, side);
    if (counterparts.empty()) return;
    const TableRow &C = counterparts.front();
    FileTableType otherSide = GetNextType(side);
    if (IsRowExcluded(C, otherSide, true)) {
        Log_Print("MapedFile Exclude\n");
        return;
    }
    Log_Print("Delete\n");
    // A counterpart with changes not synced yet is kept, only unpaired.
    DeleteOutcome outcome = DeleteOutcome::Kept;
    if (RowValue(C, "CHANGED") == "0") outcome = RemoveItem(C, otherSide);
    upDB->DeleteMIDTree(RowValue(C, "MID"));
    if (outcome == DeleteOutcome::Deleted) upDB->DeleteByFID(RowValue(C, "FID"), otherSide, nullptr);
}

void SyncModule::HandlePairedMove(const TableRow &row, FileTableType side, TableResult &counterparts) {
    FileTableType otherSide = GetNextType(side);
    bool bCarry = side == FileTableType::Local ? setting.IsUploadEnabled() : setting.IsDownloadEnabled();
    if (!bCarry) {
        for (const TableRow &I : counterparts) MapedSync(RowValue(I, "MID"));
        return;
    }
    TableResult parents = upDB->GetMapedFileInfobyID(RowValue(row, "PARENT"), side);
    if (parents.empty()) ThrowRuntime("Can't find parent MapInfo");
    for (const TableRow &I : counterparts) {
        const std::string &mid = RowValue(I, "MID");
        bool bOtherChanged = RowValue(I, "CHANGED") != "0";
        bool bInPlace = true;
        for (const TableRow &P : parents) {
            if (RowValue(I, "NAME") == RowValue(row, "NAME") && RowValue(I, "PARENT") == RowValue(P, "ID")) continue;
            bInPlace = false;
            if (RowValue(row, "ISFOLDER") == "1" && IsRowWithin(RowValue(P, "ID"), RowValue(I, "ID"), otherSide)) {
                // Crossed by a move on the other side: the decision settles it.
                MapedSync(mid);
                break;
            }
            std::string key = side == FileTableType::Local ? Path_Join(RowValue(row, "PARENT"), RowValue(I, "NAME"))
                                                           : RowValue(I, "ID");
            bool bTaken = false;
            SynMoveFile(otherSide, RowValue(I, "ID"), RowValue(row, "NAME"), RowValue(P, "ID"), key, &bTaken);
            if (bTaken && RowValue(row, "ISFOLDER") == "1") {
                // Another item holds the name there: the other side's place
                // is kept, as the decision keeps it.
                Log_Print("Mid %s: the name %s is taken there\n", mid.c_str(), RowValue(row, "NAME").c_str());
                KeepOtherPlace(mid, row, side, I);
                break;
            }
            if (upDB->UpdateChangedState(mid) || bOtherChanged || RowValue(row, "ISFOLDER") == "1") continue;
            // The content changed with the move: carried as the decision
            // would (a counterpart with its own change goes to the conflict
            // rule instead).
            std::map<FileTableType, TableRow> now = upDB->ListByMID(mid);
            if (now.count(FileTableType::Local) && now.count(FileTableType::Remote))
                SyncUpdateFile(side, RowValue(now[side], "ID"), RowValue(now[otherSide], "ID"), &I);
        }
        // Already where the move put it (its folder moved with it): what
        // else changed goes to the decision.
        if (bInPlace) MapedSync(mid);
    }
}

void SyncModule::HandleUnpaired(TableRow &row, FileTableType side, const std::string &str_fid) {
    if (RowValue(row, "DELETED") == "1") {
        // Gone and unpaired: its row goes, nothing is created.
        upDB->DeleteByFID(str_fid, side, nullptr);
        return;
    }
    bool bCarry = side == FileTableType::Local ? setting.IsUploadEnabled() : setting.IsDownloadEnabled();
    if (!bCarry) {
        Log_Print("Exclude Event\n");
        return;
    }
    Log_Print("mapinfos is empty\n");
    if (upDB->GetParentMidByFID(str_fid, side).empty()) ThrowRuntime("Can't find parent MapInfo");
    TableResult parents = upDB->GetMapedFileInfobyID(RowValue(row, "PARENT"), side);
    if (parents.empty()) ThrowRuntime("Can't find MapInfo");
    for (const TableRow &P : parents) {
        std::string pid = RowValue(P, "ID");
        Log_Print("Dest Parent ID %s\n", pid.c_str());
        CopyNewItemUnder(row, side, pid);
    }
}

bool SyncModule::CopyWithForgottenParents(const TableRow &row, FileTableType side) {
    const std::string table = FileDB::GetFileTableName(side);
    auto indexed = [&](const std::string &id) {
        return !upDB->SendQuery("SELECT FID FROM %q WHERE ID = '%q';", table.c_str(), id.c_str()).empty();
    };
    std::string id = RowValue(row, "PARENT");
    if (id.empty() || indexed(id)) return false;
    // The forgotten folders, topmost first.
    std::deque<std::unique_ptr<FileInfo>> chain;
    std::set<std::string> seen;
    while (!indexed(id)) {
        if (chain.size() >= (size_t)kMaxForgottenDepth || !seen.insert(id).second) return false;
        std::unique_ptr<FileInfo> folder = ReadLiveItem(side, id);
        if (!folder || folder->GetFileType() != FileInfo::Folder) return false;
        std::list<std::string> parents = folder->GetParents();
        if (parents.empty()) return false;
        id = parents.front();
        chain.push_front(std::move(folder));
    }
    Log_Print("%s %s lies in %d forgotten folders, indexed again\n", NameOf(side), RowValue(row, "ID").c_str(),
              (int)chain.size());
    {
        FileDB::SqliteBeginGuard guard = upDB->GetBeginGuard();
        for (auto &folder : chain) upDB->UpdateFileInfo(folder->GetID(), *folder, side, nullptr);
        guard.Commit();
    }
    TableResult top = upDB->SendQuery("SELECT * FROM %q WHERE ID = '%q';", table.c_str(),
                                      chain.front()->GetID().c_str());
    if (top.empty()) return false;
    if (IsRowExcluded(top.front(), side, true)) {
        Log_Print("Exclude Event\n");
        return true;
    }
    HandleUnpaired(top.front(), side, RowValue(top.front(), "FID"));
    return true;
}

void SyncModule::CopyItemsInForgottenFolders() {
    if (!mTableIndexed[FileTableType::Local] || !mTableIndexed[FileTableType::Remote]) return;
    for (FileTableType side : {FileTableType::Local, FileTableType::Remote}) {
        const std::string table = FileDB::GetFileTableName(side);
        TableResult orphans = upDB->SendQuery(
            "SELECT * FROM %q WHERE DELETED = 0 AND FID != 1 AND PARENT NOT IN (SELECT ID FROM %q);", table.c_str(),
            table.c_str());
        for (const TableRow &row : orphans) {
            const std::string &fid = RowValue(row, "FID");
            // An earlier one may have brought this one along.
            TableResult now = upDB->SendQuery("SELECT * FROM %q WHERE FID = '%q';", table.c_str(), fid.c_str());
            if (now.empty() || !upDB->GetMapInfoByFID(fid, side).empty()) continue;
            try {
                CopyWithForgottenParents(now.front(), side);
            } catch (const std::runtime_error &e) {
                // Tried again on the next full pass.
                Log_Print("%s %s in forgotten folders not copied: %s\n", NameOf(side), RowValue(row, "ID").c_str(),
                          e.what());
            }
        }
    }
}
