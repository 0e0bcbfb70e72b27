// sync_tree: the full reconciliation of one folder pair (TreeSync).
//
// Lists the changed children and all child folders of both sides; unpairs
// children that the settings now exclude; decides every paired changed file;
// pairs unpaired children of the same name and content (greedy, in listing
// order); copies the rest across as the directions and the index state
// allow (never over an item already there); then decides every paired
// child folder and descends into it. An unpaired row still marked deleted
// is gone: its row is removed, it is never copied. A pair still marked
// deleted on one side is not descended into.
#include <cstdlib>
#include <list>

#include "sync_module.h"

namespace {

// Work lists for one folder pair, filled from both sides before anything is decided. The MIDs sit
// in sets, so a pair listed from the local and the remote side is handled once. The two maps hold
// unpaired FIDs by name in listing order, and a name in sUnmappedName may have entries in only one
// of them.
struct ChildSets {
    std::set<std::string> sChildrenMID;
    std::set<std::string> sChildrenFolderMID;
    std::set<std::string> sUnmappedName;
    std::map<std::string, std::list<std::string>> mvLNameMap;
    std::map<std::string, std::list<std::string>> mvRNameMap;
};

}  // namespace

// Sorts the listed children of one side into the sets.
static void SortChildren(SyncModule &module, const TableRow &L, FileTableType side, const TableResult &children,
                         ChildSets &sets) {
    FileDB &db = *module.upDB;
    for (const TableRow &child : children) {
        const std::string &fid = RowValue(child, "FID");
        TableResult maps = db.GetMapInfoByFID(fid, side);
        TableRow row = db.GetFileInfoByFID(fid, side);
        const std::string &name = RowValue(row, "NAME");
        bool bFolder = RowValue(row, "ISFOLDER") == "1";
        if (!bFolder) {
            // The size limit is tested for files only; an empty SIZE parses as 0.
            if (module.IsNameExcluded(name, side) ||
                module.setting.CheckExcludeSize(strtoull(RowValue(row, "SIZE").c_str(), nullptr, 10))) {
                Log_Print("%s is excluded\n", name.c_str());
                for (const TableRow &map : maps) db.DeleteMID(RowValue(map, "MID"));
                continue;
            }
        } else {
            // L is the local parent in both calls, so a remote folder is tested under the local
            // path it would get: remote child "b" under local parent "/x/a" is checked as
            // "/x/a/b".
            std::string path =
                side == FileTableType::Local ? RowValue(row, "ID") : Path_Join(RowValue(L, "ID"), name);
            if (module.setting.CheckExcludePath(path) || module.IsNameExcluded(name, side)) {
                Log_Print("%s is excluded\n", name.c_str());
                for (const TableRow &map : maps) db.DeleteMIDTree(RowValue(map, "MID"));
                continue;
            }
        }
        if (maps.empty()) {
            if (RowValue(row, "DELETED") == "1") {
                // Gone from its side and no longer paired: nothing to copy.
                db.DeleteByFID(fid, side, nullptr);
                continue;
            }
            sets.sUnmappedName.insert(name);
            (side == FileTableType::Local ? sets.mvLNameMap : sets.mvRNameMap)[name].push_back(fid);
            continue;
        }
        (bFolder ? sets.sChildrenFolderMID : sets.sChildrenMID).insert(RowValue(maps.front(), "MID"));
    }
}

namespace {

// Holds one pair on the descent for the scope of its reconciliation.
class DescentEntry {
public:
    // Only stores the MID; the caller must already have inserted it. The set is held by reference
    // and must outlive this object.
    DescentEntry(std::set<std::string> &descent, const std::string &mid) : s(descent), m(mid) {}
    ~DescentEntry() { s.erase(m); }
    DescentEntry(const DescentEntry &) = delete;
    DescentEntry &operator=(const DescentEntry &) = delete;

private:
    std::set<std::string> &s;
    std::string m;
};

}  // namespace

// With bRecursive false, child folder pairs are still decided at the end but not entered. A folder
// pair made here by matching is entered either way.
void SyncModule::TreeSync(std::string str_mid, bool bRecursive) {
    Log_Print("Sync mid %s\n", str_mid.c_str());
    // The set holds the pairs on the current path down, not every pair visited. If pair 1 leads to
    // 2 and 2 back to 1, the second insert of 1 fails and the recursion ends; once 1 has returned
    // it can be entered again.
    if (!setTreeSyncDescent.insert(str_mid).second) {
        Log_Print("Sync mid %s is its own ancestor, not descended again\n", str_mid.c_str());
        return;
    }
    // Created only after the insert succeeded. Placed before that test, its destructor would erase
    // the ancestor's entry on the early return. From here on, each return or exception removes the
    // MID.
    DescentEntry onDescent(setTreeSyncDescent, str_mid);
    std::map<FileTableType, TableRow> midResult = upDB->ListByMID(str_mid);
    if (!midResult.count(FileTableType::Local) || !midResult.count(FileTableType::Remote)) {
        Log_Print("Sync mid %s miss\n", str_mid.c_str());
        return;
    }
    TableRow L = midResult[FileTableType::Local];
    TableRow R = midResult[FileTableType::Remote];
    if (RowValue(L, "ISFOLDER") != "1" || RowValue(R, "ISFOLDER") != "1") {
        Log_Print("Sync mid %s not folder\n", str_mid.c_str());
        return;
    }
    if (RowValue(L, "DELETED") == "1" || RowValue(R, "DELETED") == "1") {
        // A pair whose deletion is not settled yet: nothing is copied into it.
        Log_Print("Sync mid %s gone on one side\n", str_mid.c_str());
        return;
    }
    std::string strLID = RowValue(L, "ID");
    std::string strRID = RowValue(R, "ID");

    ChildSets sets;
    SortChildren(*this, L, FileTableType::Local, upDB->ListChangedByParentsFID(RowValue(L, "FID"), FileTableType::Local),
                 sets);
    SortChildren(*this, L, FileTableType::Remote,
                 upDB->ListChangedByParentsFID(RowValue(R, "FID"), FileTableType::Remote), sets);

    Log_Print("Sync mapped files %zu\n", sets.sChildrenMID.size());
    for (const std::string &mid : sets.sChildrenMID) {
        // A paired file is decided only once both tables are indexed; the folder loop at the end
        // needs just one of them.
        if (mTableIndexed[FileTableType::Remote] && mTableIndexed[FileTableType::Local]) {
            Log_Print("MapedSync mid %s\n", mid.c_str());
            MapedSync(mid);
            Log_Print("MapedSync mid %s end\n", mid.c_str());
        }
    }

    Log_Print("Sync unmapped files %zu\n", sets.sUnmappedName.size());
    for (const std::string &name : sets.sUnmappedName) {
        // For a name present on one side only, operator[] adds an empty list for the other, so the
        // matching finds nothing and the whole list is left to copy.
        std::list<std::string> &lList = sets.mvLNameMap[name];
        std::list<std::string> &rList = sets.mvRNameMap[name];
        Log_Print("Trysync %s %zu %zu\n", name.c_str(), lList.size(), rList.size());
        // Each remote item takes the first local item that matches, and both leave their lists.
        // With local a1, a2 and remote b1, b2, where only b1 and a2 match, a1 and b2 remain as
        // copy candidates.
        for (auto rit = rList.begin(); rit != rList.end();) {
            bool bAddrit = true;
            for (auto lit = lList.begin(); lit != lList.end(); ++lit) {
                TableRow lFileInfo = upDB->GetFileInfoByFID(*lit, FileTableType::Local);
                TableRow rFileInfo = upDB->GetFileInfoByFID(*rit, FileTableType::Remote);
                if (!IsFileMatch(lFileInfo, rFileInfo)) continue;
                Log_Print("Find match %s %s <-> %s\n", name.c_str(), lit->c_str(), rit->c_str());
                std::string lfid = *lit;
                std::string rfid = *rit;
                std::string str_new_mid = upDB->AddMap(lfid, rfid);
                Log_Print("new mid %s %s <-> %s\n", str_new_mid.c_str(), lfid.c_str(), rfid.c_str());
                upDB->UpdateChangedState(str_new_mid);
                // erase already returns the next remote item, so bAddrit is cleared to keep the
                // outer loop from skipping one. The break below is needed because lit is invalid
                // once erased.
                rit = rList.erase(rit);
                lList.erase(lit);
                bAddrit = false;
                // This pair is not put into sChildrenFolderMID, so the final loop does not handle
                // it and its children are reconciled here.
                if (RowValue(lFileInfo, "ISFOLDER") == "1") TreeSync(str_new_mid, true);
                break;
            }
            if (bAddrit) ++rit;
        }
        Log_Print("Search match over\n");

        if (setting.IsUploadEnabled()) {
            for (const std::string &fid : lList) {
                // Until the remote table is indexed, a missing match does not show that the item
                // is absent there, so nothing is uploaded yet.
                if (!mTableIndexed[FileTableType::Remote]) continue;
                TableRow fileInfo = upDB->GetFileInfoByFID(fid, FileTableType::Local);
                Log_Print("New File %s\n", RowValue(fileInfo, "ID").c_str());
                std::string strPath = RowValue(fileInfo, "ID");
                if (errorManager.Check(strPath)) {
                    Log_Print("Skip by ErrorManager. %s\n", strPath.c_str());
                    continue;
                }
                // A folder is paired at once and its MID joins the final loop, which can then fill
                // it in this same pass. A file is only queued as a task.
                if (RowValue(fileInfo, "ISFOLDER") == "1")
                    sets.sChildrenFolderMID.insert(SyncNewFolder(fileInfo, FileTableType::Local, strRID));
                else
                    SyncNewFile(fileInfo, FileTableType::Local, strRID);
            }
        }
        // Not an alternative to the upload: if both sides hold an "a.txt" with different content
        // and both directions are enabled, each one is queued for copying to the other side.
        if (setting.IsDownloadEnabled()) {
            for (const std::string &fid : rList) {
                if (!mTableIndexed[FileTableType::Local]) continue;
                TableRow fileInfo = upDB->GetFileInfoByFID(fid, FileTableType::Remote);
                Log_Print("New File %s\n", RowValue(fileInfo, "ID").c_str());
                // The error key is the local path in this direction too, here the one the item
                // would get under the local folder.
                std::string strPath = Path_Join(strLID, RowValue(fileInfo, "NAME"));
                if (errorManager.Check(strPath)) {
                    Log_Print("Skip by ErrorManager. %s\n", strPath.c_str());
                    continue;
                }
                if (RowValue(fileInfo, "ISFOLDER") == "1")
                    sets.sChildrenFolderMID.insert(SyncNewFolder(fileInfo, FileTableType::Remote, strLID));
                else
                    SyncNewFile(fileInfo, FileTableType::Remote, strLID);
            }
        }
    }

    if (mTableIndexed[FileTableType::Remote] || mTableIndexed[FileTableType::Local]) {
        for (const std::string &mid : sets.sChildrenFolderMID) {
            // The folder's own decision comes before its children. TreeSync reads the pair afresh,
            // so it stops by itself if that decision removed the pair or left one side marked
            // deleted.
            MapedSync(mid);
            if (bRecursive) TreeSync(mid, true);
        }
    }
    Log_Print("Sync mid %s end\n", str_mid.c_str());
}
