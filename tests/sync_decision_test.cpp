// The decision for one pair, case by case, over a real local folder and the
// fake Graph service.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "sync_engine_rig.h"

namespace {

// One row of the table: a folder pair "/<dir>" with the file pair
// "/<dir>/f.txt" ("v1" on both sides), changed by `setup`, then decided.
struct Ctx {
    // The ids are filled in by the test loop and updated by the setup steps. The local id is the
    // path itself, so it changes with a move; the remote id stays the same when an item is renamed
    // or moved.
    std::string dir, lid, rid, rdir, mid;
};

// A row changes a synced pair in `setup` and states the expected outcome in `check`, which
// receives the calls made by the decision. The four switches default to on; a row that needs one
// off lists them at its end, so "true, true, true, false" turns off deletion on the remote side
// alone.
struct DecisionCase {
    const char *name;
    std::function<void(SyncRig &, Ctx &)> setup;
    std::function<void(SyncRig &, Ctx &, const std::vector<std::string> &)> check;
    bool upload = true, download = true, deleteLocal = true, deleteRemote = true;
};

// Removes the file and then reports the deletion to the index. The row stays behind, marked as
// changed and deleted, and that mark is what lets the decision tell a deletion from a row that is
// simply missing.
void DeleteLocal(SyncRig &r, Ctx &c) {
    ASSERT_EQ(unlink(r.LPath(c.lid).c_str()), 0);
    r.db().DeleteByFileID(c.lid, kL, nullptr);
}
// The counterpart on the drive: the item goes from the fake service and its row gets the deletion
// mark. Tests that want an unseen deletion call the service alone.
void DeleteRemote(SyncRig &r, Ctx &c) {
    r.fake.Delete(c.dir + "/f.txt");
    r.db().DeleteByFileID(c.rid, kR, nullptr);
}
// Without the index step the row would still describe the old content, and the decision would take
// the file as unchanged.
void ChangeLocal(SyncRig &r, Ctx &c, const std::string &content) {
    r.WriteLocal(c.lid, content, 1700000000);
    r.Index(kL, c.lid);
}
// The argument is a piece of JSON without braces. `"name": "g.txt"` becomes `{"id": "<rid>",
// "name": "g.txt"}`, so one helper covers new content, a new name and a new parent.
void ChangeRemote(SyncRig &r, Ctx &c, const std::string &json) {
    r.ModifyRemote(R"({"id": ")" + c.rid + "\", " + json + "}");
    r.Index(kR, c.rid);
}
// The index gets the new and the old path together, so the row follows the move and keeps its
// pair. Given the new path alone, it could not connect the two. The id in the context changes too,
// so later steps and checks use the new place.
void MoveLocal(SyncRig &r, Ctx &c, const std::string &to) {
    ASSERT_EQ(rename(r.LPath(c.lid).c_str(), r.LPath(to).c_str()), 0);
    r.Index(kL, to, c.lid);
    c.lid = to;
}

// Builds the table once. Rows with the same number show one decision under different switches or
// surroundings. Flags read as changed/deleted, so "1/0" is changed, "0/0" is in sync and "-" means
// that there is no row.
const std::vector<DecisionCase> &Cases() {
    static const std::vector<DecisionCase> cases = {
        {"1 no rows: the map row goes",
         [](SyncRig &r, Ctx &c) {
             // Neither id has a file row, so this map row connects nothing. The context's map id
             // is pointed at it, and the file pair prepared by the loop is left alone.
             std::string l = "900", rr = "901";
             c.mid = r.db().AddMap(l, rr);
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_TRUE(r.db().ListByMID(c.mid).empty());
             EXPECT_TRUE(r.db().SendQuery("SELECT * FROM MapTable WHERE MID = %s;", c.mid.c_str()).empty());
         }},
        {"2 L deleted, R excluded: only unpaired",
         [](SyncRig &r, Ctx &c) {
             // The row works on a second pair with an excluded name, so all three ids move over to
             // it. Exclusion has to win over the local deletion: the remote file must survive.
             c.rid = r.SyncedFile(c.dir + "/g.bak", "x");
             c.lid = c.dir + "/g.bak";
             c.mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, c.lid), kL).front(), "MID");
             DeleteLocal(r, c);
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_FALSE(r.Paired(c.lid, c.rid));
             EXPECT_EQ(r.Flags(kR, c.rid), "0/0");
             EXPECT_TRUE(r.RemoteExists(c.dir + "/g.bak"));
         }},
        {"3 L deleted, R unchanged: R deleted, rows gone", DeleteLocal,
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // A logged call begins with the side it ran on, then the operation and its arguments.
             // Sorting the expected list makes the comparison independent of the order of the
             // calls.
             EXPECT_EQ(calls, Sorted({"R:Delete " + c.rid}));
             EXPECT_FALSE(r.RemoteExists(c.dir + "/f.txt"));
             EXPECT_EQ(r.Flags(kL, c.lid), "-");
             EXPECT_EQ(r.Flags(kR, c.rid), "-");
         }},
        {"3 with remote delete off: nothing deleted, rows gone", DeleteLocal,
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // With the switch off the deletion is not repeated, but it still ends the pair: the
             // remote row goes although the file stays on the drive.
             EXPECT_TRUE(calls.empty());
             EXPECT_TRUE(r.RemoteExists(c.dir + "/f.txt"));
             EXPECT_EQ(r.Flags(kR, c.rid), "-");
         },
         true, true, true, false},
        {"4 L deleted, R changed: R re-created locally",
         [](SyncRig &r, Ctx &c) {
             // The change on the drive weighs more than the deletion here, so no version is lost.
             // The file is fetched and put into the local folder as new, under its old path, and
             // the pair with the same remote id is in sync again.
             DeleteLocal(r, c);
             ChangeRemote(r, c, R"("content": "v2")");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_EQ(calls, Sorted({"R:GetFile " + c.rid, "L:PutFile f.txt " + c.dir}));
             EXPECT_EQ(ReadFileBytes(r.LPath(c.lid)), "v2");
             EXPECT_TRUE(r.Paired(c.lid, c.rid));
             EXPECT_EQ(r.Flags(kL, c.lid), "0/0");
         }},
        {"5 R deleted, L unchanged: L deleted", DeleteRemote,
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_EQ(calls, Sorted({"L:Delete " + c.lid}));
             EXPECT_FALSE(r.LocalExists(c.lid));
             EXPECT_EQ(r.Flags(kL, c.lid), "-");
             EXPECT_EQ(r.Flags(kR, c.rid), "-");
         }},
        {"5 with local delete off: L stays", DeleteRemote,
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_TRUE(r.LocalExists(c.lid));
         },
         true, true, false, true},
        {"6 R deleted, L changed: L re-created remotely",
         [](SyncRig &r, Ctx &c) {
             DeleteRemote(r, c);
             ChangeLocal(r, c, "v2");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // The file goes up as a new item into the remote folder. It gets a new remote id, so
             // the check goes by path and does not look at the old id.
             EXPECT_EQ(calls, Sorted({"L:GetFile " + c.lid, "R:PutFile f.txt " + c.rdir}));
             EXPECT_EQ(r.RemoteContent(c.dir + "/f.txt"), "v2");
             EXPECT_EQ(r.Flags(kL, c.lid), "0/0");
         }},
        {"7 both unchanged: nothing", [](SyncRig &, Ctx &) {},
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_TRUE(r.Paired(c.lid, c.rid));
         }},
        {"8 R moved into an excluded folder: L deleted",
         [](SyncRig &r, Ctx &c) {
             // The folder is indexed before the move, so the decision knows the item's new parent
             // and can see that it is excluded. For this side that equals a deletion, and the
             // local file goes.
             std::string skip = r.SeedRemoteFolder("/skip");
             r.Index(kR, skip);
             ChangeRemote(r, c, R"("parent_path": "/skip")");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_EQ(calls, Sorted({"L:Delete " + c.lid}));
             EXPECT_FALSE(r.LocalExists(c.lid));
             EXPECT_FALSE(r.Paired(c.lid, c.rid));
         }},
        {"8 R moved into a new folder not paired yet: the pair waits",
         [](SyncRig &r, Ctx &c) {
             // The new folder has a row but no local partner yet, so there is no place to move the
             // local file to. Nothing is called and the pair is kept, and a later pass can do the
             // move once the folders are paired.
             std::string sub = r.SeedRemoteFolder(c.dir + "/new");
             r.Index(kR, sub);
             ChangeRemote(r, c, "\"parent_path\": \"" + c.dir + "/new\"");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_TRUE(r.LocalExists(c.lid));
             EXPECT_TRUE(r.Paired(c.lid, c.rid));
         }},
        {"9 R changed in place: downloaded over L, pair in sync",
         [](SyncRig &r, Ctx &c) { ChangeRemote(r, c, R"("content": "v2")"); },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_EQ(calls, Sorted({"R:GetFile " + c.rid, "L:UpdateFile " + c.lid}));
             EXPECT_EQ(ReadFileBytes(r.LPath(c.lid)), "v2");
             EXPECT_EQ(r.Flags(kL, c.lid), "0/0");
             EXPECT_EQ(r.Flags(kR, c.rid), "0/0");
         }},
        {"9 R changed, download off: nothing",
         [](SyncRig &r, Ctx &c) { ChangeRemote(r, c, R"("content": "v2")"); },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // The change must not reach the local file while downloads are off, so it still holds
             // "v1".
             EXPECT_TRUE(calls.empty());
             EXPECT_EQ(ReadFileBytes(r.LPath(c.lid)), "v1");
         },
         true, false},
        {"10 R renamed: L renamed",
         [](SyncRig &r, Ctx &c) { ChangeRemote(r, c, R"("name": "g.txt")"); },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // MoveFile takes the id, the new name and the target folder. A rename is a move
             // within the same folder.
             EXPECT_EQ(calls, Sorted({"L:MoveFile " + c.lid + " g.txt " + c.dir}));
             EXPECT_TRUE(r.Paired(c.dir + "/g.txt", c.rid));
             EXPECT_EQ(r.Flags(kR, c.rid), "0/0");
         }},
        {"10 R renamed with new content: renamed, then updated",
         [](SyncRig &r, Ctx &c) { ChangeRemote(r, c, R"("name": "g.txt", "content": "v2")"); },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // The list is sorted, so it does not show the order by itself. The id in UpdateFile
             // does: it is the path after the rename, which exists only once the move has been
             // done.
             EXPECT_EQ(calls, Sorted({"L:MoveFile " + c.lid + " g.txt " + c.dir, "R:GetFile " + c.rid,
                                 "L:UpdateFile " + c.dir + "/g.txt"}));
             EXPECT_EQ(ReadFileBytes(r.LPath(c.dir + "/g.txt")), "v2");
             EXPECT_EQ(r.Flags(kR, c.rid), "0/0");
         }},
        {"10 R renamed, download off: unpaired",
         [](SyncRig &r, Ctx &c) { ChangeRemote(r, c, R"("name": "g.txt")"); },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // A rename that may not be carried over would leave a pair with two different names,
             // so the pair is given up and both files stay.
             EXPECT_TRUE(calls.empty());
             EXPECT_FALSE(r.Paired(c.lid, c.rid));
         },
         true, false},
        {"11 L moved into an excluded folder: R deleted",
         [](SyncRig &r, Ctx &c) {
             // The mirror of the remote case: the copy on the drive goes, while the file in the
             // excluded folder stays on disk.
             r.MkLocal("/skip");
             r.Index(kL, "/skip");
             MoveLocal(r, c, "/skip/f.txt");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_EQ(calls, Sorted({"R:Delete " + c.rid}));
             EXPECT_TRUE(r.LocalExists(c.lid));
         }},
        {"11 L moved into a new folder not paired yet: the pair waits",
         [](SyncRig &r, Ctx &c) {
             r.MkLocal(c.dir + "/new");
             r.Index(kL, c.dir + "/new");
             MoveLocal(r, c, c.dir + "/new/f.txt");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_TRUE(r.RemoteExists(c.dir + "/f.txt"));
             EXPECT_TRUE(r.Paired(c.lid, c.rid));
         }},
        {"12 L changed in place: uploaded over R, pair in sync",
         [](SyncRig &r, Ctx &c) { ChangeLocal(r, c, "v2"); },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_EQ(calls, Sorted({"L:GetFile " + c.lid, "R:UpdateFile " + c.rid}));
             EXPECT_EQ(r.RemoteContent(c.dir + "/f.txt"), "v2");
             EXPECT_EQ(r.Flags(kL, c.lid), "0/0");
             EXPECT_EQ(r.Flags(kR, c.rid), "0/0");
         }},
        {"13 L renamed: R renamed",
         [](SyncRig &r, Ctx &c) { MoveLocal(r, c, c.dir + "/g.txt"); },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // The remote item keeps its id under the new name, and the target is the remote id of
             // the same folder.
             EXPECT_EQ(calls, Sorted({"R:MoveFile " + c.rid + " g.txt " + c.rdir}));
             EXPECT_TRUE(r.RemoteExists(c.dir + "/g.txt"));
             EXPECT_EQ(r.Flags(kL, c.lid), "0/0");
         }},
        {"13 L renamed, upload off: unpaired",
         [](SyncRig &r, Ctx &c) { MoveLocal(r, c, c.dir + "/g.txt"); },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_FALSE(r.Paired(c.lid, c.rid));
         },
         false, true},
        {"13 L renamed and edited, R gone unseen: L goes up again as new",
         [](SyncRig &r, Ctx &c) {
             // The move comes first, because the edit writes to the path now in the context. The
             // deletion on the drive is made in the service alone, so the remote row still looks
             // alive.
             MoveLocal(r, c, c.dir + "/g.txt");
             ChangeLocal(r, c, "v2");
             r.fake.Delete(c.dir + "/f.txt");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // The attempt to rename the remote item shows that it is gone. The local file is then
             // read and put up as a new item, and the pair with the old remote id ends.
             EXPECT_EQ(calls, Sorted({"R:MoveFile " + c.rid + " g.txt " + c.rdir, "L:GetFile " + c.lid,
                                 "R:PutFile g.txt " + c.rdir}));
             EXPECT_EQ(r.RemoteContent(c.dir + "/g.txt"), "v2");
             EXPECT_FALSE(r.Paired(c.lid, c.rid));
         }},
        {"10 R renamed, L gone unseen: R comes down again as new",
         [](SyncRig &r, Ctx &c) {
             ChangeRemote(r, c, R"("name": "g.txt")");
             // The file disappears from the disk without a word to the index, so the decision
             // still tries the local rename. When that fails the drive's file is fetched again,
             // and it pairs with the same remote id because that item never went away.
             ASSERT_EQ(unlink(r.LPath(c.lid).c_str()), 0);
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_EQ(calls, Sorted({"L:MoveFile " + c.lid + " g.txt " + c.dir, "R:GetFile " + c.rid,
                                 "L:PutFile g.txt " + c.dir}));
             EXPECT_EQ(ReadFileBytes(r.LPath(c.dir + "/g.txt")), "v1");
             EXPECT_TRUE(r.Paired(c.dir + "/g.txt", c.rid));
         }},
        {"14 both changed, file against folder: unpaired",
         [](SyncRig &r, Ctx &c) {
             // The change is made in the database alone; on disk the item is still a file. A file
             // and a folder cannot be two versions of one thing, so they are separated and neither
             // is touched.
             r.db().SendQuery("UPDATE LocalFiles SET ISFOLDER = 1, CHANGED = 1 WHERE ID = '%q';", c.lid.c_str());
             r.SetFlags(kR, c.rid, 1, 0);
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_FALSE(r.Paired(c.lid, c.rid));
         }},
        {"15 both changed, parents not paired with each other: nothing",
         [](SyncRig &r, Ctx &c) {
             std::string other = r.SeedRemoteFolder(c.dir + "/other");
             r.Index(kR, other);
             // The parent is rewritten in the row, so the item seems to lie in a remote folder
             // without a partner here. No common place can be worked out.
             r.db().SendQuery("UPDATE RemoteFiles SET PARENT = '%q', CHANGED = 1 WHERE ID = '%q';", other.c_str(),
                              c.rid.c_str());
             r.SetFlags(kL, c.lid, 1, 0);
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_TRUE(r.Paired(c.lid, c.rid));
             // The changed flag stays, so a later pass can decide the pair again.
             EXPECT_EQ(r.Flags(kL, c.lid), "1/0");
         }},
        {"15 L edited, R moved into another paired folder: both versions kept, each in its place",
         [](SyncRig &r, Ctx &c) {
             // The helper returns the folder's remote id, which is used as the new parent. That
             // folder has a partner here, unlike in the case before, so both places are known.
             std::string sub = r.SyncedFolder(c.dir + "/sub");
             ChangeLocal(r, c, "v2");
             ChangeRemote(r, c, R"("parent_id": ")" + sub + "\"");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // The edited "v2" goes up to the old folder as a new item, and the moved "v1" comes
             // down into the subfolder. The old remote id is then paired with the copy in the
             // subfolder.
             EXPECT_EQ(calls, Sorted({"L:GetFile " + c.lid, "R:PutFile f.txt " + c.rdir, "R:GetFile " + c.rid,
                                      "L:PutFile f.txt " + c.dir + "/sub"}));
             EXPECT_EQ(ReadFileBytes(r.LPath(c.lid)), "v2");
             EXPECT_EQ(r.RemoteContent(c.dir + "/f.txt"), "v2");
             EXPECT_EQ(ReadFileBytes(r.LPath(c.dir + "/sub/f.txt")), "v1");
             EXPECT_EQ(r.RemoteContent(c.dir + "/sub/f.txt"), "v1");
             EXPECT_FALSE(r.Paired(c.lid, c.rid));
             EXPECT_TRUE(r.Paired(c.dir + "/sub/f.txt", c.rid));
         }},
        {"16 both changed to the same content: in sync",
         [](SyncRig &r, Ctx &c) {
             ChangeLocal(r, c, "v2");
             ChangeRemote(r, c, R"("content": "v2")");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // Equal content needs no transfer: the flags are cleared on both sides and the pair
             // stays.
             EXPECT_TRUE(calls.empty());
             EXPECT_EQ(r.Flags(kL, c.lid), "0/0");
             EXPECT_EQ(r.Flags(kR, c.rid), "0/0");
         }},
        {"17 both changed, same content, names differ: the local item takes the remote name",
         [](SyncRig &r, Ctx &c) {
             ChangeRemote(r, c, R"("name": "g.txt")");
             // The local row is flagged as changed although nothing about the file is different.
             // That brings the pair to the decision for two changes, where equal content leaves
             // just the names to settle.
             r.SetFlags(kL, c.lid, 1, 0);
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_EQ(calls, Sorted({"L:MoveFile " + c.lid + " g.txt " + c.dir}));
             EXPECT_EQ(r.Flags(kL, c.dir + "/g.txt"), "0/0");
         }},
        {"17 the same with upload only: the remote item takes the local name",
         [](SyncRig &r, Ctx &c) {
             ChangeRemote(r, c, R"("name": "g.txt")");
             r.SetFlags(kL, c.lid, 1, 0);
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // With downloads off nothing may change here, so the names are brought together in
             // the other direction.
             EXPECT_EQ(calls, Sorted({"R:MoveFile " + c.rid + " f.txt " + c.rdir}));
             EXPECT_TRUE(r.RemoteExists(c.dir + "/f.txt"));
         },
         true, false},
        {"18 conflict: both versions kept on both sides",
         [](SyncRig &r, Ctx &c) {
             ChangeLocal(r, c, "mine");
             ChangeRemote(r, c, R"("content": "theirs")");
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // Both files are copied across as new items, and neither overwrites the other. On the
             // drive "f.txt" still holds "theirs". Here the incoming copy finds the name taken,
             // lands as "f (1).txt" and is paired with the old remote id.
             EXPECT_EQ(calls, Sorted({"L:GetFile " + c.lid, "R:PutFile f.txt " + c.rdir, "R:GetFile " + c.rid,
                                 "L:PutFile f.txt " + c.dir}));
             EXPECT_EQ(ReadFileBytes(r.LPath(c.lid)), "mine");
             EXPECT_EQ(ReadFileBytes(r.LPath(c.dir + "/f (1).txt")), "theirs");
             EXPECT_EQ(r.RemoteContent(c.dir + "/f.txt"), "theirs");
             EXPECT_FALSE(r.Paired(c.lid, c.rid));
             EXPECT_TRUE(r.Paired(c.dir + "/f (1).txt", c.rid));
         }},
        {"a missing row is no deletion: only unpaired",
         [](SyncRig &r, Ctx &c) { r.db().SendQuery("DELETE FROM LocalFiles WHERE ID = '%q';", c.lid.c_str()); },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_TRUE(r.RemoteExists(c.dir + "/f.txt"));
             // The remote row is flagged as changed and unpaired, so a later pass can treat it
             // like a new item.
             EXPECT_EQ(r.Flags(kR, c.rid), "1/0");
             EXPECT_TRUE(r.db().GetMapInfoByFID(r.Fid(kR, c.rid), kR).empty());
         }},
        {"both sides gone: rows cleaned, nothing re-created",
         [](SyncRig &r, Ctx &c) {
             DeleteLocal(r, c);
             DeleteRemote(r, c);
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             // With both items marked as deleted there is no version to save, so no call is made
             // and both rows go.
             EXPECT_TRUE(calls.empty());
             EXPECT_EQ(r.Flags(kL, c.lid), "-");
             EXPECT_EQ(r.Flags(kR, c.rid), "-");
             EXPECT_FALSE(r.LocalExists(c.lid));
         }},
        {"R excluded by an invalid local name: unpaired, L kept",
         [](SyncRig &r, Ctx &c) {
             // The name is written straight into the row. A name such as ".." cannot be used for a
             // local file, so the remote item counts as excluded, and the local file must not be
             // deleted for it.
             r.db().SendQuery("UPDATE RemoteFiles SET NAME = '..' WHERE ID = '%q';", c.rid.c_str());
         },
         [](SyncRig &r, Ctx &c, const std::vector<std::string> &calls) {
             EXPECT_TRUE(calls.empty());
             EXPECT_TRUE(r.LocalExists(c.lid));
             EXPECT_FALSE(r.Paired(c.lid, c.rid));
         }},
    };
    return cases;
}

}  // namespace

// One rig serves the whole table. A row works in a folder of its own, "/row1", "/row2" and so on,
// which keeps the files of one row away from the next.
TEST(MapedSync, DecisionTable) {
    SyncRig rig;
    int n = 0;
    for (const DecisionCase &dc : Cases()) {
        SCOPED_TRACE(dc.name);
        Ctx c;
        c.dir = "/row" + std::to_string(++n);
        // The folder has to be paired before the file, so that the file's parents already belong
        // together. Its return value is the remote id that new uploads are expected to name as
        // their target.
        c.rdir = rig.SyncedFolder(c.dir);
        c.lid = c.dir + "/f.txt";
        c.rid = rig.SyncedFile(c.lid, "v1");
        c.mid = RowValue(rig.db().GetMapInfoByFID(rig.Fid(kL, c.lid), kL).front(), "MID");
        // The switches are assigned again for each row, so a switch that one row turned off does
        // not carry over to the next.
        rig.m->setting.bEnableUpload = dc.upload;
        rig.m->setting.bEnableDownload = dc.download;
        rig.m->setting.bDeleteLocal = dc.deleteLocal;
        rig.m->setting.bDeleteRemote = dc.deleteRemote;
        dc.setup(rig, c);
        // Calls logged while the pair was prepared are dropped, so the check sees just what the
        // decision did.
        rig.calls.Take();
        rig.m->MapedSync(c.mid);
        dc.check(rig, c, rig.Calls());
        // A row may expect a call to meet a missing item, but that must be handled within the
        // decision and not end as a listed error. An event left in the queue could also disturb
        // the rows after it.
        EXPECT_FALSE(rig.m->errorManager.HasError());
        EXPECT_TRUE(rig.m->event_queue.empty());
    }
}

// A folder deleted locally while the drive's rows may still be stale (its
// first index pass not over yet, as after a restart): the pair waits instead
// of being dissolved, so the deletion still reaches the drive once it is
// indexed, and a drive file changed meanwhile survives on both sides.
TEST(MapedSync, ADeletionWaitsForTheOtherSidesFirstIndex) {
    SyncRig r;
    std::string rp = r.SyncedFolder("/p");
    std::string rs = r.SyncedFile("/p/s.txt", "same");
    std::string rf = r.SyncedFile("/p/f.txt", "v1");
    std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/p"), kL).front(), "MID");
    // The files go before the folder, because rmdir removes only an empty folder.
    for (const char *file : {"/p/s.txt", "/p/f.txt"}) ASSERT_EQ(unlink(r.LPath(file).c_str()), 0);
    ASSERT_EQ(rmdir(r.LPath("/p").c_str()), 0);
    r.db().DeleteByFileID("/p", kL, nullptr);
    // Changed on the drive; the remote updater has not seen it yet.
    r.ModifyRemote(R"({"id": ")" + rf + R"(", "content": "v2"})");

    // The flag says that the drive's rows cannot be relied on yet. They show "f.txt" as unchanged
    // although the service already has "v2", and a decision now would delete the newer version.
    r.m->mTableIndexed[kR] = false;
    r.m->TreeSync("1", true);
    EXPECT_TRUE(r.Calls().empty());
    EXPECT_TRUE(r.Paired("/p", rp));
    // The deletion mark is still in place, so the next pass finds the deletion again. The remote
    // rows have not been touched in the meantime.
    EXPECT_EQ(r.Flags(kL, "/p"), "1/1");
    EXPECT_EQ(r.Flags(kR, rs), "0/0");

    // The remote updater catches up, then the next pass decides.
    r.Index(kR, rf);
    // Now the two files part ways. "s.txt" is unchanged on the drive, so its deletion is carried
    // over; "f.txt" is known as changed, so "v2" comes back here together with its folder.
    r.m->mTableIndexed[kR] = true;
    r.m->TreeSync("1", true);
    r.Calls();
    EXPECT_FALSE(r.RemoteExists("/p/s.txt"));
    EXPECT_EQ(r.RemoteContent("/p/f.txt"), "v2");
    EXPECT_EQ(ReadFileBytes(r.LPath("/p/f.txt")), "v2");
    EXPECT_FALSE(r.LocalExists("/p/s.txt"));
    EXPECT_FALSE(r.m->errorManager.HasError());
}

// A folder deleted on one side while the other side renamed it: the renamed
// folder is re-created where it is gone, with what it holds (its files'
// pairs went with the deletion, so they are copied again, not left behind).
TEST(MapedSync, AFolderReCreatedAfterADeletionBringsItsFiles) {
    // The two rounds mirror each other and must end alike: the folder as "/q" with its file on
    // both sides, and no "/p" left.
    for (FileTableType gone : {kL, kR}) {
        SCOPED_TRACE(gone == kL ? "deleted here, renamed on the drive" : "deleted on the drive, renamed here");
        SyncRig r;
        std::string rp = r.SyncedFolder("/p");
        std::string rf = r.SyncedFile("/p/f.txt", "kept");
        std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/p"), kL).front(), "MID");
        if (gone == kL) {
            ASSERT_EQ(unlink(r.LPath("/p/f.txt").c_str()), 0);
            ASSERT_EQ(rmdir(r.LPath("/p").c_str()), 0);
            r.db().DeleteByFileID("/p", kL, nullptr);
            // The rename is indexed before the decision, so the folder counts as changed on the
            // drive and wins over the deletion here.
            r.ModifyRemote(R"({"id": ")" + rp + R"(", "name": "q"})");
            r.Index(kR, rp);
        } else {
            r.fake.Delete("/p");
            r.db().DeleteByFileID(rp, kR, nullptr);
            ASSERT_EQ(rename(r.LPath("/p").c_str(), r.LPath("/q").c_str()), 0);
            // The old path lets the row follow the rename, so the map id read earlier still
            // belongs to this folder.
            r.Index(kL, "/q", "/p");
        }
        r.m->MapedSync(mid);
        r.Calls();
        EXPECT_EQ(ReadFileBytes(r.LPath("/q/f.txt")), "kept");
        EXPECT_EQ(r.RemoteContent("/q/f.txt"), "kept");
        EXPECT_FALSE(r.LocalExists("/p"));
        EXPECT_FALSE(r.RemoteExists("/p"));
        EXPECT_FALSE(r.m->errorManager.HasError());
    }
}

// A folder renamed here whose counterpart the drive deleted (its row not
// marked yet): the move meets the gone folder. The folder is made again on
// the drive with what it holds; a file moved into it from elsewhere keeps
// its pair and is moved in there, not copied beside its old place.
TEST(MapedSync, AFolderRenamedHereAndGoneThereComesBackWithItsMovedInFile) {
    SyncRig rig;
    std::string d2 = rig.SyncedFolder("/d2");
    rig.SyncedFile("/d2/x.txt", "in the folder");
    std::string a = rig.SyncedFile("/a.txt", "moved in");
    // The service alone loses the folder; the row of "/d2" still shows it as present and
    // unchanged.
    rig.fake.Delete("/d2");
    // The order matters: the file moves into the folder first, then the folder is renamed around
    // it. Each disk step is followed by its index step, so the rows go through the same states as
    // the disk.
    ASSERT_EQ(rename(rig.LPath("/a.txt").c_str(), rig.LPath("/d2/a.txt").c_str()), 0);
    rig.Index(kL, "/d2/a.txt", "/a.txt");
    ASSERT_EQ(rename(rig.LPath("/d2").c_str(), rig.LPath("/d1").c_str()), 0);
    rig.Index(kL, "/d1", "/d2");
    // The pair is found under the new path, because the map row refers to the file's row, and that
    // row survived the rename.
    std::string mid = RowValue(rig.db().GetMapInfoByFID(rig.Fid(kL, "/d1"), kL).front(), "MID");
    rig.calls.Take();
    rig.m->MapedSync(mid);
    rig.Calls();
    EXPECT_EQ(rig.RemoteContent("/d1/a.txt"), "moved in");
    EXPECT_EQ(rig.RemoteContent("/d1/x.txt"), "in the folder");
    EXPECT_FALSE(rig.RemoteExists("/a.txt"));
    // The same remote id at the new place proves that the file was moved on the drive. A fresh
    // copy would have a new id and would leave "/a.txt" behind.
    EXPECT_TRUE(rig.Paired("/d1/a.txt", a));
    EXPECT_EQ(rig.Flags(kR, d2), "-");
}

// A folder moved here into a folder the drive deleted, with no deletion
// carried (seed 49): when the folder was deleted here too before the move
// was decided, the pair was dissolved (the move failed, or the drive's
// deletion was indexed already) and the drive's folder came back here with
// the files deleted here. Now the pair waits for the deletion here: only
// what the drive added comes back. A moved folder still here keeps both
// copies.
TEST(MapedSync, AFolderMovedIntoAFolderGoneThereAndDeletedHereStaysDeleted) {
    for (int i = 0; i < 4; ++i) {
        // The four rounds combine both questions: 0 is deleted here and unseen there, 1 still here
        // and unseen, 2 deleted and seen, 3 still here and seen.
        bool deletedHere = i % 2 == 0, goneRowSeen = i >= 2;
        SCOPED_TRACE(std::string(deletedHere ? "deleted here after the move" : "still here") +
                     (goneRowSeen ? ", deletion there indexed" : ", deletion there not indexed yet"));
        SyncRig r;
        // With both switches off, a deletion on one side is not repeated on the other. The old
        // folder on the drive therefore stays and could come back here.
        r.m->setting.bDeleteLocal = false;
        r.m->setting.bDeleteRemote = false;
        r.SyncedFolder("/d3");
        r.SyncedFile("/d3/f.txt", "synced");
        std::string d4 = r.SyncedFolder("/d4");
        std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/d3"), kL).front(), "MID");
        // This file exists on the drive alone. It is what must come back here in all four rounds,
        // whatever happens to the folder that held it.
        r.Index(kR, r.SeedRemote("/d3/new.txt", "added on the drive"));
        r.fake.Delete("/d4");
        // The move needs "/d4" as its target on the drive, and the service has just lost it.
        ASSERT_EQ(rename(r.LPath("/d3").c_str(), r.LPath("/d4/d0").c_str()), 0);
        r.Index(kL, "/d4/d0", "/d3");
        if (deletedHere) {
            ASSERT_EQ(unlink(r.LPath("/d4/d0/f.txt").c_str()), 0);
            ASSERT_EQ(rmdir(r.LPath("/d4/d0").c_str()), 0);
            ASSERT_EQ(rmdir(r.LPath("/d4").c_str()), 0);
        }
        // Marks the row as changed and deleted but leaves it in the table, as if the drive's
        // deletion had been indexed and not yet decided.
        if (goneRowSeen) r.SetFlags(kR, d4, 1, 1);
        r.calls.Take();

        // A moved folder still here may stop the pass at /d4 until the
        // index sees the drive's deletion.
        try {
            r.m->TreeSync("1", true);
        } catch (const std::runtime_error &e) {
            // An exception is accepted just in the rounds where the folder still exists here;
            // after a deletion the pass has to get through.
            EXPECT_FALSE(deletedHere) << e.what();
        }
        r.Calls();
        // The indexes catch up, then the passes decide.
        if (deletedHere) r.db().DeleteByFileID("/d4", kL, nullptr);
        // By now the deletion of "/d4" is known in all rounds. The two passes that follow must not
        // throw, and the second can act on what the first one re-created or unpaired.
        r.db().DeleteByFileID(d4, kR, nullptr);
        ASSERT_NO_THROW(r.m->TreeSync("1", true));
        r.Calls();
        ASSERT_NO_THROW(r.m->TreeSync("1", true));
        r.Calls();

        EXPECT_EQ(r.RemoteContent("/d3/f.txt"), "synced");
        EXPECT_EQ(r.RemoteContent("/d3/new.txt"), "added on the drive");
        EXPECT_EQ(ReadFileBytes(r.LPath("/d3/new.txt")), "added on the drive");
        if (deletedHere) {
            // The file deleted here must not return with its old folder, although the drive still
            // has it and "new.txt" next to it does come back.
            EXPECT_FALSE(r.LocalExists("/d3/f.txt"));
            EXPECT_FALSE(r.LocalExists("/d4"));
            EXPECT_FALSE(r.RemoteExists("/d4"));
        } else {
            // Here the move is resolved by keeping both places: the old folder comes back from the
            // drive and the moved one goes up, so each path exists on both sides.
            EXPECT_EQ(ReadFileBytes(r.LPath("/d3/f.txt")), "synced");
            EXPECT_EQ(ReadFileBytes(r.LPath("/d4/d0/f.txt")), "synced");
            EXPECT_EQ(r.RemoteContent("/d4/d0/f.txt"), "synced");
        }
        EXPECT_FALSE(r.m->errorManager.HasError());
    }
}

// A folder moved here out of a folder the drive deleted, whose row an
// earlier deletion not carried had already removed: the drive's row has no
// path any more. The decision goes on without it (it used to fail every
// full pass) and the moved folder goes up again.
TEST(MapedSync, ADeletedRowWithoutAPathIsStillDecided) {
    SyncRig r;
    std::string rp = r.SyncedFolder("/p");
    std::string rd = r.SyncedFolder("/p/d");
    r.SyncedFile("/p/d/f.txt", "moved");
    std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/p/d"), kL).front(), "MID");
    ASSERT_EQ(rename(r.LPath("/p/d").c_str(), r.LPath("/q").c_str()), 0);
    r.Index(kL, "/q", "/p/d");
    r.fake.Delete("/p");
    // The child is marked as deleted first, then the parent's row is removed altogether. A path is
    // put together from the parent rows, so none can be built for the child any more.
    r.db().DeleteByFileID(rd, kR, nullptr);
    r.db().SendQuery("DELETE FROM RemoteFiles WHERE ID = '%q';", rp.c_str());

    r.m->MapedSync(mid);
    r.Calls();
    // The local folder was moved and so counts as changed, which wins over the deletion there. It
    // goes up under its new name, and its file goes with it.
    EXPECT_EQ(r.RemoteContent("/q/f.txt"), "moved");
    EXPECT_EQ(ReadFileBytes(r.LPath("/q/f.txt")), "moved");
    EXPECT_FALSE(r.m->errorManager.HasError());
}

// A folder renamed onto a name another item holds on the other side (seed
// 131: the drive renamed d3 to d2 while d2 stayed here): the pair used to be
// marked in sync with the two names different for good. Now the other
// side's name is kept, and the pair's items still match by name. (A file's
// pair keeps its names: it may differ in name by design, a conflict copy.)
TEST(MapedSync, AFolderRenamedOntoANameTakenThereKeepsTheOtherName) {
    for (FileTableType renamed : {kR, kL}) {
        SCOPED_TRACE(renamed == kR ? "renamed on the drive" : "renamed here");
        SyncRig r;
        std::string rid = r.SyncedFolder("/a");
        r.SyncedFile("/a/f.txt", "inside");
        std::string mid = RowValue(r.db().GetMapInfoByFID(r.Fid(kL, "/a"), kL).front(), "MID");
        if (renamed == kR) {
            // The taken name belongs to a plain file, unrelated to the pair. Renaming the folder
            // to "b" here would collide with it.
            r.WriteLocal("/b", "unrelated here");
            r.Index(kL, "/b");
            r.ModifyRemote(R"({"id": ")" + rid + R"(", "name": "b"})");
            r.Index(kR, rid);
        } else {
            // The item on the drive is not indexed, so the clash shows only when the rename is
            // tried there.
            r.SeedRemote("/b", "unrelated there");
            ASSERT_EQ(rename(r.LPath("/a").c_str(), r.LPath("/b").c_str()), 0);
            r.Index(kL, "/b", "/a");
        }
        r.m->MapedSync(mid);
        r.Calls();
        // Both rounds end with the name "a": the side that made the rename is set back, because
        // its new name cannot be used on the other side. Clean flags mean that the pair is settled
        // and is not tried again on each pass.
        EXPECT_TRUE(r.Paired("/a", rid));
        EXPECT_EQ(RowValue(r.Row(kR, rid), "NAME"), "a");
        EXPECT_EQ(r.Flags(kL, "/a"), "0/0");
        EXPECT_EQ(r.Flags(kR, rid), "0/0");
        EXPECT_EQ(ReadFileBytes(r.LPath("/a/f.txt")), "inside");
        EXPECT_EQ(r.RemoteContent("/a/f.txt"), "inside");
        // The item holding the name stays as it was.
        if (renamed == kR) {
            EXPECT_EQ(ReadFileBytes(r.LPath("/b")), "unrelated here");
            // The renamed folder has left the name "b" again, so nothing of the pair remains under
            // it.
            EXPECT_FALSE(r.RemoteExists("/b"));
        } else {
            EXPECT_EQ(r.RemoteContent("/b"), "unrelated there");
            EXPECT_FALSE(r.LocalExists("/b"));
        }
        EXPECT_FALSE(r.m->errorManager.HasError());
    }
    // A file paired under another name there (a conflict copy) whose name
    // here is taken there: an edit goes over, both names stay.
    SyncRig r;
    // This file gets no row of its own; it is there to hold the name that the paired item would
    // need if the names were made equal.
    r.SeedRemote("/f6.txt", "the drive's own");
    r.WriteLocal("/f6.txt", "v1");
    std::string rid = r.SeedRemote("/f6 1.txt", "v1");
    r.Index(kL, "/f6.txt");
    r.Index(kR, rid);
    // The pair is made directly between two different names, "/f6.txt" here and "/f6 1.txt" there,
    // as a conflict leaves them.
    std::string mid = r.Pair("/f6.txt", rid);
    r.WriteLocal("/f6.txt", "v2 edited", 1700000000);
    r.Index(kL, "/f6.txt");
    r.m->MapedSync(mid);
    r.Calls();
    // The edit follows the pair and not the name. Had it gone by name, it would have overwritten
    // the drive's own "/f6.txt".
    EXPECT_EQ(r.RemoteContent("/f6 1.txt"), "v2 edited");
    EXPECT_EQ(r.RemoteContent("/f6.txt"), "the drive's own");
    EXPECT_EQ(ReadFileBytes(r.LPath("/f6.txt")), "v2 edited");
    EXPECT_TRUE(r.Paired("/f6.txt", rid));
}
