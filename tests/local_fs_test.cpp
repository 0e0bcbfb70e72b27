/*
 * Drives LocalFS against real folders in a temporary directory and checks listings, change
 * watching, file operations, confinement to the root and deletion. A fixture makes the root and
 * installs a clock that the test moves by hand; a test then prepares the disk, builds a LocalFS on
 * the root, acts on the disk or through the object, and compares ids, contents and errno values.
 * For changes, a reader thread queues what inotify reports, so the tree has to be walked first to
 * set the watches; afterwards the test makes its changes, waits until a marker file is queued,
 * moves the clock past the cool-down and drains the list. The default hash type and the
 * environment variables outlive a LocalFS, so tests that set them also put them back.
 */
#include "local_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fake_recycle_bin_fixture.h"
#include "temp_dir.h"
#include "throwaway_user.h"
#include "tools.h"

namespace {

// Creates an empty file. An existing file keeps its bytes because O_TRUNC is not given. A failed
// ASSERT leaves this helper, not the calling test, which then carries on without the file.
void Touch(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Makes one level, so parents have to be made first, and a folder that already exists fails the
// check.
void MakeDir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// Returns a sorted set, so comparisons do not depend on the order readdir gives. A folder that
// cannot be opened also yields an empty set; an empty result alone does not prove the folder is
// there.
std::set<std::string> Entries(const std::string &dir) {
    std::set<std::string> names;
    // The deleter closes the stream on return and is not run for a null pointer, so the early
    // return below needs no extra care.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return names;
    while (struct dirent *e = readdir(d.get()))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    return names;
}

// Uses lstat, so a link counts as existing even when its target does not. A failed lstat counts as
// absent, whatever its errno.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The errno of the system error that f throws, or 0 when it throws none.
template <typename F>
int ErrnoFrom(F f) {
    try {
        f();
    } catch (const std::exception &e) {
        // An exception that carries no errno becomes -1, so it cannot be mistaken for the 0 of a
        // call that did not throw.
        return ErrnoOf(e) != 0 ? ErrnoOf(e) : -1;
    }
    return 0;
}

// Drains a listing into items owned by the caller. Errors from opening the folder or from stepping
// through it pass straight out, which lets the tests on unreadable folders wrap this whole call in
// ErrnoFrom.
std::vector<std::unique_ptr<FileInfo>> ListAll(LocalFS &fs, const std::string &id) {
    std::vector<std::unique_ptr<FileInfo>> items;
    auto list = fs.ListFolder(id);
    while (list->HasNext() || list->HasMore()) items.push_back(list->Next());
    return items;
}

// Lists (and so watches) every folder under id.
void WatchTree(LocalFS &fs, const std::string &id) {
    // A folder is drained completely before the loop goes down a level. Links come back as Other
    // and are not entered, so a link that points back up the tree cannot make this recurse without
    // end.
    for (auto &item : ListAll(fs, id))
        if (item->GetFileType() == FileInfo::Folder) WatchTree(fs, item->GetID());
}

// Wall clock moved by the test; counts the reads made by other threads and
// can hold them (to keep the reader from draining the kernel queue).
class TestClock : public ClockSource {
public:
    // The constructing thread becomes the owner, whose reads are neither counted nor held. The
    // clock therefore has to be built on the thread that runs the test, or Close would block the
    // test itself.
    TestClock() : owner_(std::this_thread::get_id()) { Set_Clock_Source(this); }
    ~TestClock() override {
        // Opening first releases a thread still held in WallSeconds; once the clock is being
        // destroyed nobody else would signal it.
        Open();
        Set_Clock_Source(nullptr);
    }
    int64_t WallSeconds() override {
        // The count goes up and is announced before the wait, so WaitOthers can return while the
        // reading thread is still held. That is how a test knows the reader has stopped at a
        // change and may then act behind its back.
        if (std::this_thread::get_id() != owner_) {
            std::unique_lock<std::mutex> lock(m_);
            ++others_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !closed_; });
        }
        // Read after the hold, so a held thread gets the time at its release and not the time at
        // which it asked.
        return wall.load();
    }
    // Real time unless monoStep is set; then every read moves it on by that.
    int64_t MonotonicUs() override {
        // With monoStep at 1000000 the first read gives 1000000 and the second 2000000, so a
        // timeout of some seconds runs out after a few reads without real waiting. The sum is kept
        // in fakeMono when the step goes back to 0.
        int64_t step = monoStep.load();
        return step == 0 ? ClockSource::MonotonicUs() : fakeMono += step;
    }
    void Close() {
        // Affects reads that begin after this; a thread that has already passed its wait is not
        // stopped.
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = false;
        cv_.notify_all();
    }
    // Waits (real time) until another thread has read the clock n times.
    bool WaitOthers(int n) {
        std::unique_lock<std::mutex> lock(m_);
        // The count runs from construction and is not reset by Close or Open. A count already
        // reached returns at once; after 30 seconds without it the result is false.
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return others_ >= n; });
    }
    // In seconds, and it stands still until a test moves it, so the age of a change is exactly
    // what the test makes it. Atomic because the reader thread loads it while the test stores to
    // it.
    std::atomic<int64_t> wall{1000000};
    std::atomic<int64_t> monoStep{0};

private:
    std::atomic<int64_t> fakeMono{0};
    std::thread::id owner_;
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_, like closed_, since the test thread and the reading threads both touch them.
    int others_ = 0;
    bool closed_ = false;
};

// A change copied into plain values, so that it can be compared after the change object is gone.
// itemID is "?" when reading the item threw.
struct Seen {
    std::string id;
    bool deleted;
    std::string itemID;  // empty for a deletion
};

// Shared ground for the tests: a root inside a temporary folder, the hand-moved clock and the
// marker counter. Derived fixtures may point root elsewhere, and the helpers follow because they
// read it at each call.
class LocalFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp / "root";
        MakeDir(root);
    }
    // Ids start with a slash, so plain joining gives the disk path: id "/a" becomes root + "/a".
    std::string P(const std::string &id) { return root + id; }

    // Waits until the reader has queued a change of `last`, then lets every
    // queued change settle and hands them all out.
    std::vector<Seen> CollectUntil(LocalFS &fs, const std::string &last) {
        // Polls in real time, since the reader is another thread: 3000 rounds of 10 ms, about 30
        // seconds at the most. IsQueued looks without handing anything out.
        for (int i = 0; i < 3000 && !fs.IsQueued(last); ++i) usleep(10000);
        EXPECT_TRUE(fs.IsQueued(last)) << last;
        // An age has to exceed the cool-down, hence the + 1. What is queued was stamped with the
        // present wall time or an earlier one, so after this step the whole queue is old enough.
        // The clock stays moved for the rest of the test.
        clock.wall += LocalFS::ChangeCoolDownTime + 1;
        std::vector<Seen> seen;
        auto list = fs.ListChange();
        while (list->HasMore()) {
            auto change = list->Next();
            Seen s{change->GetFileID(), change->IsDeleted(), ""};
            try {
                // The item is read here, when the change is handed out, so it shows the state of
                // the disk now and, after a move, the new id. A null item leaves itemID empty.
                if (auto info = change->GetFileInfo()) s.itemID = info->GetID();
            } catch (const std::exception &) {
                // Keeps the change in the result, so the comparison shows it, instead of ending
                // the drain halfway.
                s.itemID = "?";
            }
            seen.push_back(s);
        }
        return seen;
    }
    // A fresh marker file; its change ends a collection.
    std::string Marker() {
        // The counter gives a new name for each call. Earlier markers are still on disk, and
        // touching one of those again would not create a file.
        std::string id = "/zz_marker_" + std::to_string(markers++);
        // When Marker() is written as an argument of CollectUntil, the file is made after the
        // test's changes and before the waiting starts. Events arrive in order, so once the marker
        // is queued the reader has passed those changes.
        Touch(P(id));
        return id;
    }
    // The changes seen, marker files left out, as "id>item" ("id>-" for a
    // deletion).
    static std::multiset<std::string> Summary(const std::vector<Seen> &seen) {
        // Order is dropped but repeats are kept: a change handed out twice appears twice here and
        // fails a comparison that expects it once.
        std::multiset<std::string> out;
        for (const auto &s : seen)
            if (s.id.rfind("/zz_marker_", 0) != 0) out.insert(s.id + ">" + (s.deleted ? "-" : s.itemID));
        return out;
    }

    // The same in the order handed out.
    static std::vector<std::string> Sequence(const std::vector<Seen> &seen) {
        // For tests in which the order itself matters, such as a move that must come before a new
        // file at the old path.
        std::vector<std::string> out;
        for (const auto &s : seen)
            if (s.id.rfind("/zz_marker_", 0) != 0) out.push_back(s.id + ">" + (s.deleted ? "-" : s.itemID));
        return out;
    }
    void WaitQueued(LocalFS &fs, const std::string &id) {
        // Unlike CollectUntil this neither moves the clock nor hands anything out, so a test can
        // give successive changes different times.
        for (int i = 0; i < 3000 && !fs.IsQueued(id); ++i) usleep(10000);
        ASSERT_TRUE(fs.IsQueued(id)) << id;
    }

    TempDir tmp;
    std::string root;
    TestClock clock;
    int markers = 0;
};

// ---- Items and listings ------------------------------------------------------

TEST_F(LocalFsTest, ListingTable) {
    WriteFileBytes(P("/a.txt"), "hello");
    MakeDir(P("/dir"));
    WriteFileBytes(P("/dir/inner"), "x");
    // The two ".@" names and the pipe below are absent from the table of wanted items; the
    // comparison of sizes fails if one of them is listed.
    MakeDir(P("/.@tmp"));
    Touch(P("/.@hidden"));
    ASSERT_EQ(symlink("a.txt", P("/lf").c_str()), 0);
    ASSERT_EQ(symlink("dir", P("/ld").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", P("/dangle").c_str()), 0);
    ASSERT_EQ(symlink("loop", P("/loop").c_str()), 0);  // cannot be resolved
    ASSERT_EQ(mkfifo(P("/pipe").c_str(), 0644), 0);

    LocalFS fs(root);
    // The expected state of one listed item. A size of -1 means that the size is not compared.
    struct Want {
        FileInfo::FileType type;
        bool deleted;
        std::string name;
        int64_t size;
    };
    std::map<std::string, Want> want = {
        {"/a.txt", {FileInfo::File, false, "a.txt", 5}},
        {"/dir", {FileInfo::Folder, false, "dir", -1}},
        // Links are never followed, whatever they name.
        {"/lf", {FileInfo::Other, false, "lf", -1}},
        {"/ld", {FileInfo::Other, false, "ld", -1}},
        {"/dangle", {FileInfo::Other, false, "dangle", -1}},
        {"/loop", {FileInfo::Other, false, "loop", -1}},
    };
    std::map<std::string, std::unique_ptr<FileInfo>> got;
    // Keyed by id because the listing order is that of the folder, which the test cannot foresee.
    for (auto &item : ListAll(fs, "/")) got[item->GetID()] = std::move(item);
    ASSERT_EQ(got.size(), want.size());
    for (const auto &w : want) {
        SCOPED_TRACE(w.first);
        ASSERT_TRUE(got.count(w.first));
        FileInfo &item = *got[w.first];
        EXPECT_EQ(item.GetFileType(), w.second.type);
        EXPECT_EQ(item.IsDeleted(), w.second.deleted);
        EXPECT_EQ(item.GetName(), w.second.name);
        if (w.second.size >= 0) {
            EXPECT_EQ(item.GetSize(), w.second.size);
        }
        EXPECT_EQ(item.GetParents(), std::list<std::string>{"/"});
        // Folders and links must answer with an empty hash. The regular file is left out here,
        // since hashing has its own test.
        if (item.GetFileType() != FileInfo::File || item.IsDeleted()) {
            EXPECT_EQ(item.GetHashValue(), "");
        }
    }
    // A link to a folder is refused although its target could be listed, and with an errno
    // different from that of a missing folder.
    EXPECT_EQ(ErrnoFrom([&] { fs.ListFolder("/ld"); }), ENOTDIR);
    EXPECT_EQ(ErrnoFrom([&] { fs.ListFolder("/missing"); }), ENOENT);

    auto inner = ListAll(fs, "/dir");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0]->GetID(), "/dir/inner");
    EXPECT_EQ(inner[0]->GetParents(), std::list<std::string>{"/dir"});

    auto rootItem = fs.GetRootInfo();
    EXPECT_EQ(rootItem->GetID(), "/");
    EXPECT_EQ(rootItem->GetName(), "/");
    EXPECT_EQ(rootItem->GetFileType(), FileInfo::Folder);
    EXPECT_TRUE(rootItem->GetParents().empty());
    EXPECT_EQ(ListAll(fs, "").size(), want.size());  // "" is the root too

    // The pipe is left out of the listing above, yet asking for it by id gives an item of type
    // Other.
    auto fifo = fs.GetFileInfo("/pipe");
    EXPECT_EQ(fifo->GetFileType(), FileInfo::Other);
    // A missing path is no error: the result is a deleted item of type File. Its parent comes from
    // the text of the id, "/no/such" giving "/no", although that folder does not exist either.
    auto missing = fs.GetFileInfo("/no/such");
    EXPECT_TRUE(missing->IsDeleted());
    EXPECT_EQ(missing->GetFileType(), FileInfo::File);
    EXPECT_EQ(missing->GetParents(), std::list<std::string>{"/no"});
    EXPECT_EQ(fs.GetFileInfo("/loop")->GetFileType(), FileInfo::Other);
    // A link in the middle of a path is an error and not a deletion, so an item behind a link is
    // not mistaken for one that is gone.
    EXPECT_EQ(ErrnoFrom([&] { fs.GetFileInfo("/ld/inner"); }), ENOTDIR);
}

TEST_F(LocalFsTest, EntryGoneBeforeItIsReadIsLeftOut) {
    MakeDir(P("/d"));
    for (const char *name : {"a", "b", "c"}) Touch(P("/d/" + std::string(name)));
    LocalFS fs(root);
    auto list = fs.ListFolder("/d");  // the first entry is read, the others not yet
    for (const char *name : {"a", "b", "c"}) ASSERT_EQ(unlink(P("/d/" + std::string(name)).c_str()), 0);
    std::vector<std::unique_ptr<FileInfo>> items;
    while (list->HasNext()) items.push_back(list->Next());
    // Three files, of which two vanished before they were read, leave one. Which one depends on
    // the folder order, so its name is not compared.
    ASSERT_EQ(items.size(), 1u) << "a vanished entry is no item, least of all a deleted one";
    EXPECT_FALSE(items[0]->IsDeleted());
}

TEST_F(LocalFsTest, EmptyFolderListing) {
    MakeDir(P("/empty"));
    LocalFS fs(root);
    // The cursor passed in has no effect on the result, and an exhausted listing returns a null
    // item instead of throwing.
    auto list = fs.ListFolder("/empty", "any cursor");
    EXPECT_FALSE(list->HasNext());
    EXPECT_FALSE(list->HasMore());
    EXPECT_EQ(list->Next(), nullptr);
    EXPECT_EQ(list->GetCursor(), "");
}

TEST_F(LocalFsTest, HashInTheDrivesKind) {
    WriteFileBytes(P("/h"), "hello");
    LocalFS fs(root);
    struct Case {
        const char *kind;
        std::string want;
    };
    // The SHA1 value is the digest of "hello". The other is computed from the file while it still
    // holds "hello", because the list is built before the first pass of the loop changes anything.
    for (const Case &c : {Case{"SHA1", "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D"},
                          Case{"QXOR", Get_File_QXor_Hash(P("/h"))}}) {
        LocalFile::SetDefaultHashType(c.kind);
        auto item = fs.GetFileInfo("/h");
        EXPECT_EQ(item->GetHashValue(), c.want) << c.kind;
        // The item has already computed its hash, so the new content must not show. The next pass
        // needs a file holding "hello" again, hence the second rewrite.
        WriteFileBytes(P("/h"), "changed");
        EXPECT_EQ(item->GetHashValue(), c.want) << "kept once computed";
        WriteFileBytes(P("/h"), "hello");
    }
    // The setter stands outside the try: an unknown kind is accepted there, and the exception is
    // expected from the lookup and hash call.
    LocalFile::SetDefaultHashType("MD5");
    try {
        fs.GetFileInfo("/h")->GetHashValue();
        ADD_FAILURE() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "Unknown Hash Type MD5");
    }
    // The hash kind is static and shared by the tests of this process, so it is put back.
    LocalFile::SetDefaultHashType("");
}

TEST_F(LocalFsTest, MissingRootFailsConstruction) {
    EXPECT_EQ(ErrnoFrom([&] { LocalFS fs(root + "/none"); }), ENOENT);
}

// ---- Change watching -------------------------------------------------------

TEST_F(LocalFsTest, NothingHandedOutUntilMoreThanTenSecondsOld) {
    LocalFS fs(root);
    WatchTree(fs, "/");
    // The clock does not move by itself, so the change is stamped with exactly this time, which
    // GetTime is compared with below.
    int64_t t = clock.wall.load();
    MakeDir(P("/x"));
    for (int i = 0; i < 3000 && !fs.IsQueued("/x"); ++i) usleep(10000);
    ASSERT_TRUE(fs.IsQueued("/x"));
    // The list is taken before the change is old enough. The same object must change its answer
    // once the clock has moved, so it cannot settle the question when it is created.
    auto list = fs.ListChange();
    // The age is now exactly 10, which is still too young; at t + 11 the change comes out. The
    // limit itself does not count as past.
    clock.wall = t + 10;
    EXPECT_FALSE(list->HasNext());
    EXPECT_FALSE(list->HasMore());
    clock.wall = t + 11;
    ASSERT_TRUE(list->HasMore());
    auto change = list->Next();
    EXPECT_EQ(change->GetFileID(), "/x");
    EXPECT_EQ(change->GetTime(), t);
    EXPECT_FALSE(change->IsDeleted());
    EXPECT_EQ(change->GetFileInfo()->GetFileType(), FileInfo::Folder);
    EXPECT_FALSE(list->HasMore());
    EXPECT_EQ(list->Next(), nullptr);
    EXPECT_EQ(list->GetCursor(), "");
}

TEST_F(LocalFsTest, CreateModifyDeleteEachHandedOutOnceWithTheLatestState) {
    LocalFS fs(root);
    WatchTree(fs, "/");
    WriteFileBytes(P("/f"), "one");
    // Creating and writing the file raises several events for one path, and they have to be merged
    // into a single change.
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/f>/f"}));

    // Opens, writes and closes the file 200 times, so many events arrive for one path; a single
    // change is expected.
    for (int i = 0; i < 200; ++i) {
        FILE *f = fopen(P("/f").c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs("more", f);
        fclose(f);
    }
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/f>/f"}));

    // The file is gone before its creation is handed out. The later event takes the place of the
    // earlier one, so just a deletion of /g remains.
    WriteFileBytes(P("/g"), "short-lived");
    ASSERT_EQ(unlink(P("/g").c_str()), 0);
    ASSERT_EQ(unlink(P("/f").c_str()), 0);
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/f>-", "/g>-"}));
}

TEST_F(LocalFsTest, RenameWithinAndAcrossFoldersIsOneChange) {
    MakeDir(P("/d1"));
    MakeDir(P("/d2"));
    WriteFileBytes(P("/a"), "a");
    WriteFileBytes(P("/d1/x"), "x");
    // Built once both folders exist, so that the walk sets a watch on each. A move between two
    // watched folders reports a departure and an arrival, which have to be joined into one change.
    LocalFS fs(root);
    WatchTree(fs, "/");
    ASSERT_EQ(rename(P("/a").c_str(), P("/b").c_str()), 0);
    ASSERT_EQ(rename(P("/d1/x").c_str(), P("/d2/y").c_str()), 0);
    // A name long enough to fill one read on its own: the other half of the
    // move comes from a second read.
    std::string longA = "/" + std::string(240, 'l'), longB = "/" + std::string(240, 'm');
    // Created and collected before it is renamed, so the move is the only change in the second
    // collection.
    WriteFileBytes(P(longA), "long");
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/a>/b", "/d1/x>/d2/y",
                                                                                longA + ">" + longA}));
    ASSERT_EQ(rename(P(longA).c_str(), P(longB).c_str()), 0);
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{longA + ">" + longB}));
}

TEST_F(LocalFsTest, RenamedFolderKeepsWatchingUnderTheNewId) {
    MakeDir(P("/top"));
    MakeDir(P("/top/mid"));
    MakeDir(P("/top/mid/low"));
    LocalFS fs(root);
    WatchTree(fs, "/");
    // The folders below get no change of their own; the single change of the top folder stands for
    // them.
    ASSERT_EQ(rename(P("/top").c_str(), P("/top2").c_str()), 0);
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/top>/top2"}));
    // The watch on this folder was set while its id was /top/mid/low. Getting /top2/mid/low/new
    // back shows that the stored ids below a renamed folder follow it.
    Touch(P("/top2/mid/low/new"));
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/top2/mid/low/new>/top2/mid/low/new"}));
}

TEST_F(LocalFsTest, HiddenNamesStayOutOfMovesAndChanges) {
    LocalFS fs(root);
    WatchTree(fs, "/");
    // The 240-character names play the same part as in the rename test: the two halves of a move
    // may come from separate reads, and hidden names must be recognised in that case too.
    std::string tempLong = "/.@" + std::string(240, 't');
    std::string plainLong = "/" + std::string(240, 'p');
    WriteFileBytes(P("/.@download"), "data");
    WriteFileBytes(P(tempLong), "data");
    WriteFileBytes(P("/visible"), "v");
    WriteFileBytes(P(plainLong), "v");
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())),
              (std::multiset<std::string>{"/visible>/visible", plainLong + ">" + plainLong}));
    // Into place from a hidden name: a new file. Out of sight: a deletion.
    ASSERT_EQ(rename(P("/.@download").c_str(), P("/placed").c_str()), 0);
    ASSERT_EQ(rename(P(tempLong).c_str(), P("/placed2").c_str()), 0);
    ASSERT_EQ(rename(P("/visible").c_str(), P("/.@gone").c_str()), 0);
    ASSERT_EQ(rename(P(plainLong).c_str(), P("/.@" + std::string(240, 'q')).c_str()), 0);
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())),
              (std::multiset<std::string>{"/placed>/placed", "/placed2>/placed2", "/visible>-", plainLong + ">-"}));
}

TEST_F(LocalFsTest, FolderMovedOutIsForgottenAndMovedBackInIsWalked) {
    MakeDir(P("/d"));
    MakeDir(P("/d/sub"));
    Touch(P("/d/sub/f"));
    // Lies in the same temporary folder as the root, so rename can move a folder across without
    // leaving the file system.
    std::string outside = tmp / "outside";
    MakeDir(outside);
    LocalFS fs(root);
    WatchTree(fs, "/");

    // The target folder is not watched, so only the departure is seen. It becomes one deletion of
    // /d, with nothing reported for the contents.
    ASSERT_EQ(rename(P("/d").c_str(), (outside + "/d").c_str()), 0);
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/d>-"}));
    Touch(outside + "/d/sub/while_out");  // out of the tree: not reported
    Touch(outside + "/d/top_while_out");
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{}));

    // An arrival without a departure counts as a new folder. It is walked, so five items are
    // reported, including the two files made while it was away.
    ASSERT_EQ(rename((outside + "/d").c_str(), P("/d").c_str()), 0);
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())),
              (std::multiset<std::string>{"/d>/d", "/d/sub>/d/sub", "/d/sub/f>/d/sub/f",
                                          "/d/sub/while_out>/d/sub/while_out", "/d/top_while_out>/d/top_while_out"}));
    // The walk must also have set new watches; without them this file would go unreported.
    Touch(P("/d/sub/after"));
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/d/sub/after>/d/sub/after"}));
}

TEST_F(LocalFsTest, NewFolderFilledQuicklyIsWalkedAndWatched) {
    LocalFS fs(root);
    WatchTree(fs, "/");
    // A watch on /n can be set only after the reader has seen the folder, and by then some of the
    // contents below may exist. They are found by walking it. An item seen both by the walk and by
    // a watch must still come out once.
    MakeDir(P("/n"));
    WriteFileBytes(P("/n/a"), "a");
    MakeDir(P("/n/s"));
    WriteFileBytes(P("/n/s/c"), "c");
    MakeDir(P("/n/s/t"));
    WriteFileBytes(P("/n/b"), "b");
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())),
              (std::multiset<std::string>{"/n>/n", "/n/a>/n/a", "/n/b>/n/b", "/n/s>/n/s", "/n/s/c>/n/s/c",
                                          "/n/s/t>/n/s/t"}));
    // The innermost folder was found by the walk or by a fresh watch; this checks that it is
    // watched as well.
    Touch(P("/n/s/t/deep"));
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/n/s/t/deep>/n/s/t/deep"}));
}

// A new folder renamed before the reader saw it appear is walked and
// watched under its new name: its files would never be reported otherwise.
TEST_F(LocalFsTest, NewFolderRenamedBeforeItWasWatchedIsWalkedUnderItsNewName) {
    LocalFS fs(root);
    WatchTree(fs, "/");
    clock.Close();  // the reader stops at its first change
    MakeDir(P("/n"));
    // Waits until the reader is held at the creation of /n. The write and the rename then happen
    // while it still knows the folder by its first name.
    ASSERT_TRUE(clock.WaitOthers(1));
    WriteFileBytes(P("/n/a"), "a");
    ASSERT_EQ(rename(P("/n").c_str(), P("/m").c_str()), 0);
    clock.Open();
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/n>/m", "/m/a>/m/a"}));
    Touch(P("/m/later"));
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/m/later>/m/later"}));
}

TEST_F(LocalFsTest, DeletedFolderIsOneDeletion) {
    MakeDir(P("/gone"));
    Touch(P("/gone/f"));
    LocalFS fs(root);
    WatchTree(fs, "/");
    ASSERT_EQ(unlink(P("/gone/f").c_str()), 0);
    ASSERT_EQ(rmdir(P("/gone").c_str()), 0);
    // Two items were removed, so two deletions are expected, and that of the folder must not come
    // twice.
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/gone/f>-", "/gone>-"}));
}

TEST_F(LocalFsTest, RenameAtTheFrontOutlivesANewerChangeOfItsOldPath) {
    WriteFileBytes(P("/a"), "a");
    LocalFS fs(root);
    WatchTree(fs, "/");
    // Three changes now concern the path /a: an edit, a move away and a new file. Keeping just the
    // newest change per path would lose the move to /b.
    WriteFileBytes(P("/a"), "edited");
    ASSERT_EQ(rename(P("/a").c_str(), P("/b").c_str()), 0);
    WriteFileBytes(P("/a"), "new");
    // The edit is superseded; the move is still learnt, before the new /a.
    EXPECT_EQ(Sequence(CollectUntil(fs, Marker())), (std::vector<std::string>{"/a>/b", "/a>/a"}));
    // Both entries for /a have been handed out, so the path must no longer count as queued.
    EXPECT_FALSE(fs.IsQueued("/a"));
}

// A rename still queued follows a later move of the item or of a folder
// above it; read at its first target it would be a deletion.
TEST_F(LocalFsTest, QueuedRenameFollowsALaterMove) {
    MakeDir(P("/d0"));
    MakeDir(P("/d2"));
    WriteFileBytes(P("/d0/f6"), "moved into a folder that moves on");
    WriteFileBytes(P("/a"), "renamed twice");
    WriteFileBytes(P("/x"), "renamed and back");
    WriteFileBytes(P("/d0/keep"), "moved beside the folder");
    LocalFS fs(root);
    WatchTree(fs, "/");
    // Its queued target /d2/f2 has to become /d0/d3/f2 when /d2 moves to /d0/d3 two lines below.
    ASSERT_EQ(rename(P("/d0/f6").c_str(), P("/d2/f2").c_str()), 0);
    // /d2x begins with the same text as /d2 but does not lie inside it. The later move of /d2 must
    // leave this target alone, so ids have to be matched by whole path parts.
    ASSERT_EQ(rename(P("/d0/keep").c_str(), P("/d2x").c_str()), 0);
    ASSERT_EQ(rename(P("/d2").c_str(), P("/d0/d3").c_str()), 0);
    ASSERT_EQ(rename(P("/a").c_str(), P("/b").c_str()), 0);
    // Both queued moves, from /a and from /b, must now lead to /c.
    ASSERT_EQ(rename(P("/b").c_str(), P("/c").c_str()), 0);
    ASSERT_EQ(rename(P("/x").c_str(), P("/y").c_str()), 0);
    // The file is back where it began. The move from /x then reads as /x itself and the one from
    // /y ends at /x, so neither turns into a deletion.
    ASSERT_EQ(rename(P("/y").c_str(), P("/x").c_str()), 0);
    EXPECT_EQ(Sequence(CollectUntil(fs, Marker())),
              (std::vector<std::string>{"/d0/f6>/d0/d3/f2", "/d0/keep>/d2x", "/d2>/d0/d3", "/a>/c", "/b>/c",
                                        "/x>/x", "/y>/x"}));
}

// Changes still queued follow a later move of their folder and wait for the
// move's own time: read at their first place, a new file would be lost and
// an edited one read as a deletion.
TEST_F(LocalFsTest, QueuedChangesFollowALaterMoveOfTheirFolder) {
    MakeDir(P("/d"));
    WriteFileBytes(P("/d/old"), "indexed");
    LocalFS fs(root);
    WatchTree(fs, "/");
    int64_t t = clock.wall.load();
    WriteFileBytes(P("/d/new"), "written before the move");
    WriteFileBytes(P("/d/old"), "edited before the move");
    WaitQueued(fs, "/d/new");
    WaitQueued(fs, "/d/old");
    // The move gets a later time than the two writes. At t + 11 the writes are 11 old but the move
    // is just 6, and they have to wait for it.
    clock.wall = t + 5;
    ASSERT_EQ(rename(P("/d").c_str(), P("/e").c_str()), 0);
    WaitQueued(fs, "/d");
    clock.wall = t + 11;
    EXPECT_FALSE(fs.ListChange()->HasMore()) << "a change of t was handed out before the move of t + 5";
    std::multiset<std::string> seen = Summary(CollectUntil(fs, Marker()));
    // Turned into a plain set, since the same path may be reported more than once here; what
    // counts is that each of the three shows its new place.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
              (std::set<std::string>{"/d/new>/e/new", "/d/old>/e/old", "/d>/e"}));
}

TEST_F(LocalFsTest, FolderModifyHeldBackWhileAChangeOfTheFolderWaits) {
    MakeDir(P("/d"));
    LocalFS fs(root);
    WatchTree(fs, "/");
    int64_t t = clock.wall.load();
    ASSERT_EQ(chmod(P("/d").c_str(), 0700), 0);  // seen by the root's watch and by /d's own
    WaitQueued(fs, "/d");
    clock.wall = t + 5;
    ASSERT_EQ(chmod(P("/d").c_str(), 0750), 0);  // held back: the change of t waits
    // The marker comes after the second chmod, so once it is queued the reader has dealt with that
    // chmod.
    WaitQueued(fs, Marker());
    // The first chmod is now 11 old and the second would be 6. Had the second replaced the first,
    // nothing would be ready, and HasMore would be false.
    clock.wall = t + 11;
    auto list = fs.ListChange();
    ASSERT_TRUE(list->HasMore()) << "a second change of /d was queued and superseded the first";
    auto change = list->Next();
    EXPECT_EQ(change->GetFileID(), "/d");
    EXPECT_EQ(change->GetTime(), t);
    EXPECT_FALSE(list->HasMore());  // the marker of t + 5 is not old enough
    EXPECT_FALSE(fs.IsQueued("/d"));

    // Once handed out, the next modify of the folder is queued again.
    ASSERT_EQ(chmod(P("/d").c_str(), 0755), 0);
    WaitQueued(fs, "/d");
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/d>/d"}));
}

TEST_F(LocalFsTest, LinkLoopIsAnOtherItemToTheReader) {
    LocalFS fs(root);
    WatchTree(fs, "/");
    ASSERT_EQ(symlink("loop", P("/loop").c_str()), 0);
    auto seen = CollectUntil(fs, Marker());
    // Only the id is looked for; the type is checked separately through GetFileInfo.
    auto it = std::find_if(seen.begin(), seen.end(), [](const Seen &s) { return s.id == "/loop"; });
    ASSERT_NE(it, seen.end());
    EXPECT_EQ(fs.GetFileInfo("/loop")->GetFileType(), FileInfo::Other);
    // A further change that still arrives shows that the reader keeps running after the link, and
    // BrokenErrno confirms it met no lasting error.
    Touch(P("/later"));
    EXPECT_EQ(Summary(CollectUntil(fs, Marker())), (std::multiset<std::string>{"/later>/later"}));
    EXPECT_EQ(fs.BrokenErrno(), 0);
}

TEST_F(LocalFsTest, KernelQueueOverflowQueuesTheRoot) {
    FILE *f = fopen("/proc/sys/fs/inotify/max_queued_events", "r");
    if (f == nullptr) GTEST_SKIP() << "no /proc/sys/fs/inotify/max_queued_events";
    int limit = 0;
    int got = fscanf(f, "%d", &limit);
    fclose(f);
    // Overflowing needs more files than the limit, so a limit that could not be read or is above
    // 200000 skips the test rather than filling the disk.
    if (got != 1 || limit <= 0 || limit > 200000)
        GTEST_SKIP() << "kernel event queue limit " << limit << " is too large to overflow here";

    MakeDir(P("/many"));
    LocalFS fs(root);
    WatchTree(fs, "/");
    clock.Close();  // the reader stops at its first change
    Touch(P("/first"));
    // From here the reader is held and takes nothing from the kernel queue, so the files made next
    // pile up there.
    ASSERT_TRUE(clock.WaitOthers(1));
    // A new file raises at least one event, and the names differ, so limit + 100 of them exceed
    // the queue. The kernel then drops events and leaves an overflow notice.
    for (int i = 0; i < limit + 100; ++i) Touch(P("/many/" + std::to_string(i)));
    clock.Open();
    // After lost events the reader cannot tell what changed, so it queues the root itself. The
    // wait is up to about 60 seconds, because a full queue has to be read first.
    for (int i = 0; i < 6000 && !fs.IsQueued("/"); ++i) usleep(10000);
    ASSERT_TRUE(fs.IsQueued("/"));
    auto seen = CollectUntil(fs, "/");
    auto it = std::find_if(seen.begin(), seen.end(), [](const Seen &s) { return s.id == "/"; });
    ASSERT_NE(it, seen.end());
    // The entry means that the whole tree may have changed: an existing root item, not a deletion.
    EXPECT_FALSE(it->deleted);
    EXPECT_EQ(it->itemID, "/");
}

// The descriptor of the object's inotify instance (the only one here).
int FindInotifyFd() {
    // Looks through the first 1024 descriptors for the link text that Linux gives an inotify
    // instance; -1 means that none was found.
    for (int fd = 0; fd < 1024; ++fd) {
        // readlink writes no terminator. The zeroed buffer and the length one short of its size
        // leave one in place, and a longer target is cut and simply does not match.
        char link[64], target[64] = {};
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:inotify") return fd;
    }
    return -1;
}

TEST_F(LocalFsTest, FailedReadIsReportedOnceTheQueueIsDrained) {
    LocalFS fs(root);
    WatchTree(fs, "/");
    // One change is queued before the reader is broken, to see whether it survives.
    Touch(P("/before"));
    for (int i = 0; i < 3000 && !fs.IsQueued("/before"); ++i) usleep(10000);
    int fd = FindInotifyFd();
    ASSERT_GE(fd, 0);
    // Put a descriptor that cannot be read where the reader reads.
    int writeOnly = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    // dup2 closes what stood under the reader's number and puts the write-only descriptor there in
    // one step. The number stays in use, and a read on it fails with EBADF.
    ASSERT_EQ(dup2(writeOnly, fd), fd);
    close(writeOnly);
    for (int i = 0; i < 3000 && fs.BrokenErrno() == 0; ++i) usleep(10000);
    EXPECT_EQ(fs.BrokenErrno(), EBADF);

    clock.wall += LocalFS::ChangeCoolDownTime + 1;
    auto list = fs.ListChange();
    ASSERT_TRUE(list->HasMore());  // what was queued is still handed out
    EXPECT_EQ(list->Next()->GetFileID(), "/before");
    // With the queue empty, HasMore must throw the saved error instead of answering false, which a
    // caller would take for a quiet folder.
    EXPECT_EQ(ErrnoFrom([&] { list->HasMore(); }), EBADF);
}

// ---- File operations -------------------------------------------------------

TEST_F(LocalFsTest, GetNewNameTable) {
    for (const char *name : {"report.pdf", "report (1).pdf", "archive.tar.gz", "Makefile", ".profile", "notes."})
        Touch(P("/" + std::string(name)));
    LocalFS fs(root);
    // The number goes in front of the last dot, so archive.tar.gz gives "archive.tar (1).gz". In
    // .profile that dot comes first and the part before it is empty, which gives " (1).profile".
    // Numbers already taken are skipped: report (1).pdf exists, so (2) is next. A free name comes
    // back unchanged.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
        {"Makefile", "Makefile (1)"},     {".profile", " (1).profile"},
        {"notes.", "notes (1)."},         {"free.txt", "free.txt"},
    };
    for (const auto &c : cases) EXPECT_EQ(fs.GetNewName(c.first, "/"), c.second) << c.first;
    ASSERT_EQ(symlink("nowhere", P("/dangling").c_str()), 0);
    EXPECT_EQ(fs.GetNewName("dangling", "/"), "dangling (1)") << "a dangling link is never replaced";
}

// A downloaded file: a temporary medium holding the bytes.
std::unique_ptr<File_Media> Downloaded(const std::string &path, const std::string &bytes) {
    auto media = std::make_unique<File_Media>(path, File_Media::Download);
    // The callback takes a pointer to non-const bytes, so it is given a copy of the constant
    // argument.
    std::string copy = bytes;
    File_Media::Download_Callback(&copy[0], 1, copy.size(), media.get());
    // Fixed times, different from the present, so a test can tell whether they were carried over
    // to the file.
    media->SetModifiedTime(1500000000);
    media->SetCreatedTime(1400000000);
    return media;
}

TEST_F(LocalFsTest, PutFileCleansTheNameAndTakesAFreeOne) {
    MakeDir(P("/.@tmp"));
    // Cleaning turns "a:b?.txt" into "a_b_.txt", which this file already occupies. The result
    // "a_b_ (1).txt" shows that the name is cleaned first and a free one is sought afterwards.
    Touch(P("/a_b_.txt"));
    LocalFS fs(root);
    auto media = Downloaded(P("/.@tmp/1"), "content");
    auto item = fs.PutFile(*media, "a:b?.txt", "/");
    EXPECT_EQ(item->GetID(), "/a_b_ (1).txt");
    EXPECT_EQ(ReadFileBytes(P("/a_b_ (1).txt")), "content");
    EXPECT_EQ(item->GetModifiedTime(), 1500000000);
    auto media2 = Downloaded(P("/.@tmp/2"), "x");
    EXPECT_EQ(fs.PutFile(*media2, "back\\slash", "/")->GetID(), "/back_slash");
}

TEST_F(LocalFsTest, TwoThreadsPuttingOneNameGetTwoFiles) {
    MakeDir(P("/.@tmp"));
    LocalFS fs(root);
    auto m1 = Downloaded(P("/.@tmp/1"), "one");
    auto m2 = Downloaded(P("/.@tmp/2"), "two");
    std::string id1, id2;
    // Both threads want the same free name at once. Looking for a free name and then moving the
    // file there as two unguarded steps could let one replace the other.
    std::thread t1([&] { id1 = fs.PutFile(*m1, "same.txt", "/")->GetID(); });
    std::thread t2([&] { id2 = fs.PutFile(*m2, "same.txt", "/")->GetID(); });
    t1.join();
    t2.join();
    // Either thread may win, so the ids and the contents are compared as sets. Finding both
    // contents shows that neither file was overwritten.
    EXPECT_EQ((std::set<std::string>{id1, id2}), (std::set<std::string>{"/same.txt", "/same (1).txt"}));
    EXPECT_EQ((std::set<std::string>{ReadFileBytes(P("/same.txt")), ReadFileBytes(P("/same (1).txt"))}),
              (std::set<std::string>{"one", "two"}));
}

TEST_F(LocalFsTest, BadNamesAreRefusedBeforeTheDiskIsTouched) {
    MakeDir(P("/.@tmp"));
    Touch(P("/src"));
    MakeDir(P("/sub"));
    LocalFS fs(root);
    // The names in the root are noted first. The media are written inside .@tmp, below this level,
    // so they do not disturb the comparison.
    auto before = Entries(root);
    // The last name is built with an explicit length of 3; a plain literal would end at the zero
    // byte and give the valid name "a".
    for (const std::string &bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("../x"), std::string("a\0b", 3)}) {
        SCOPED_TRACE("name \"" + bad + "\"");
        EXPECT_EQ(ErrnoFrom([&] { fs.CreatFolder(bad, "/sub"); }), EINVAL);
        EXPECT_EQ(ErrnoFrom([&] { fs.MoveFile("/src", bad, "/sub"); }), EINVAL);
        auto media = Downloaded(P("/.@tmp/m"), "x");
        EXPECT_EQ(ErrnoFrom([&] { fs.PutFile(*media, bad, "/sub"); }), EINVAL);
    }
    EXPECT_EQ(Entries(root), before);
    EXPECT_TRUE(Entries(P("/sub")).empty());
}

TEST_F(LocalFsTest, CreatFolderTakesAFreeName) {
    MakeDir(P("/docs"));
    LocalFS fs(root);
    EXPECT_EQ(fs.CreatFolder("docs", "/")->GetID(), "/docs (1)");
    // CreatFolder keeps the colon and the question mark, whereas PutFile replaces them with
    // underscores.
    auto odd = fs.CreatFolder("a:b?", "/docs");
    EXPECT_EQ(odd->GetID(), "/docs/a:b?");
    EXPECT_EQ(odd->GetFileType(), FileInfo::Folder);
}

TEST_F(LocalFsTest, MoveFileNeverReplacesAndReportsGoneItems) {
    WriteFileBytes(P("/a"), "A");
    WriteFileBytes(P("/b"), "B");
    MakeDir(P("/dir"));
    LocalFS fs(root);
    EXPECT_EQ(ErrnoFrom([&] { fs.MoveFile("/a", "b", "/"); }), EEXIST);
    // Moving an item onto its own name is refused like any other taken target.
    EXPECT_EQ(ErrnoFrom([&] { fs.MoveFile("/a", "a", "/"); }), EEXIST);
    // The target name c is free, so ENOENT can only come from the missing source.
    EXPECT_EQ(ErrnoFrom([&] { fs.MoveFile("/gone", "c", "/"); }), ENOENT);
    EXPECT_EQ(ReadFileBytes(P("/a")), "A");
    EXPECT_EQ(ReadFileBytes(P("/b")), "B");
    auto moved = fs.MoveFile("/a", "c", "/dir");
    EXPECT_EQ(moved->GetID(), "/dir/c");
    EXPECT_EQ(ReadFileBytes(P("/dir/c")), "A");
    EXPECT_FALSE(Exists(P("/a")));
}

TEST_F(LocalFsTest, GetFileReadsRegularFilesOnly) {
    WriteFileBytes(P("/r"), "12345");
    MakeDir(P("/d"));
    ASSERT_EQ(mkfifo(P("/pipe").c_str(), 0644), 0);
    LocalFS fs(root);
    File_Media media;
    auto item = fs.GetFile(media, "/r");
    EXPECT_EQ(item->GetID(), "/r");
    EXPECT_EQ(media.Get_Size(), 5);
    EXPECT_EQ(ErrnoFrom([&] { fs.GetFile(media, "/d"); }), EISDIR);
    // Must be refused without a blocking open: opening a pipe for reading waits until somebody
    // opens it for writing, and here nobody does.
    EXPECT_EQ(ErrnoFrom([&] { fs.GetFile(media, "/pipe"); }), EINVAL);
    try {
        fs.GetFile(media, "/a.txt");
        ADD_FAILURE() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), ENOENT);
        // The text is compared exactly, with the errno text in it twice, so a change to the
        // wording of the message fails here.
        EXPECT_STREQ(e.what(), "/a.txt is deleted. (No such file or directory): No such file or directory");
    }
}

TEST_F(LocalFsTest, SpaceFiguresAddUp) {
    LocalFS fs(root);
    int64_t quota = fs.GetQuotaSpace();
    EXPECT_GT(quota, 0);
    // Each figure is its own reading of a disk other processes write to:
    // retry until two readings in a row see the same disk state.
    bool consistent = false;
    for (int attempt = 0; attempt < 200 && !consistent; ++attempt) {
        int64_t used = fs.GetUsedSpace();
        int64_t free = fs.GetFreeSpace();
        EXPECT_GE(used, 0);
        EXPECT_GE(free, 0);
        // The quota is read once more after the two parts. Equality means that nothing was written
        // in between that altered the sum.
        consistent = used + free == fs.GetQuotaSpace();
    }
    EXPECT_TRUE(consistent) << "used + free never matched the quota";
}

// ---- Confinement to the root ------------------------------------------------

// A folder beside the root that no operation may read or change.
class LocalFsOutsideTest : public LocalFsTest {
protected:
    void SetUp() override {
        // Runs first because it sets root, on which P() depends below.
        LocalFsTest::SetUp();
        outside = tmp / "outside";
        MakeDir(outside);
        WriteFileBytes(outside + "/secret.txt", "secret");
        MakeDir(P("/.@tmp"));
        WriteFileBytes(P("/src"), "src");
        MakeDir(P("/real"));
    }
    void ExpectOutsideUnchanged() {
        EXPECT_EQ(Entries(outside), (std::set<std::string>{"secret.txt"}));
        EXPECT_EQ(ReadFileBytes(outside + "/secret.txt"), "secret");
        EXPECT_EQ(ReadFileBytes(P("/src")), "src");
    }
    // Every operation with the folder id and the file id given; each must
    // fail with err.
    void ExpectAllRefused(LocalFS &fs, const std::string &folder, const std::string &file, int err) {
        SCOPED_TRACE("folder " + folder + ", file " + file);
        // The medium lives in the temporary folder of the root and is itself valid, so a refusal
        // is due to the ids alone.
        auto media = Downloaded(P("/.@tmp/m"), "attack");
        EXPECT_EQ(ErrnoFrom([&] { fs.PutFile(*media, "x", folder); }), err);
        EXPECT_EQ(ErrnoFrom([&] { fs.UpdateFile(*media, file); }), err);
        EXPECT_EQ(ErrnoFrom([&] { fs.CreatFolder("n", folder); }), err);
        // Here the source is valid and the target folder is not. The next call turns this round,
        // with the root as a valid target, so both ends of a move are checked separately.
        EXPECT_EQ(ErrnoFrom([&] { fs.MoveFile("/src", "moved", folder); }), err);
        EXPECT_EQ(ErrnoFrom([&] { fs.MoveFile(file, "stolen", "/"); }), err);
        EXPECT_EQ(ErrnoFrom([&] { fs.Delete(file); }), err);
        EXPECT_EQ(ErrnoFrom([&] { fs.ListFolder(folder); }), err);
        EXPECT_EQ(ErrnoFrom([&] { fs.GetFileInfo(file); }), err);
        File_Media read;
        EXPECT_EQ(ErrnoFrom([&] { fs.GetFile(read, file); }), err);
        // The failed GetFile must leave the medium without an opened file.
        EXPECT_EQ(read.Get_Size(), 0);
    }
    std::string outside;
};

TEST_F(LocalFsOutsideTest, IdsThatLeaveTheRootAreRefused) {
    LocalFS fs(root);
    struct Case {
        std::string folder, file;
    };
    // The pairs use "..", "." and an embedded zero byte. sizeof minus 1 keeps the zero byte and
    // drops just the terminator. Cut at that byte, the ids would read /real and /src, which are
    // valid, so the whole string has to be checked.
    for (const Case &c : {Case{"/../outside", "/../outside/secret.txt"}, Case{"/..", "/../outside/secret.txt"},
                          Case{"/real/../../outside", "/real/../../outside/secret.txt"},
                          Case{"/real/.", "/real/./../../outside/secret.txt"},
                          Case{std::string("/real\0/../../outside", sizeof "/real\0/../../outside" - 1),
                               std::string("/src\0/x", sizeof "/src\0/x" - 1)}})
        ExpectAllRefused(fs, c.folder, c.file, EINVAL);
    // For an id that leaves the root the question itself is an error, not a plain false.
    EXPECT_EQ(ErrnoFrom([&] { fs.IsExist("/../outside/secret.txt"); }), EINVAL);
    EXPECT_EQ(ErrnoFrom([&] { fs.GetNewName("secret.txt", "/../outside"); }), EINVAL);
    ExpectOutsideUnchanged();
    EXPECT_EQ(Entries(root), (std::set<std::string>{".@tmp", "src", "real"}));
}

TEST_F(LocalFsOutsideTest, NothingIsReachedThroughALinkedFolder) {
    // One link stands directly in the root and the other a level down, so both the first and a
    // later part of a path are checked.
    ASSERT_EQ(symlink(outside.c_str(), P("/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), P("/real/deep").c_str()), 0);
    LocalFS fs(root);
    ExpectAllRefused(fs, "/link", "/link/secret.txt", ENOTDIR);
    ExpectAllRefused(fs, "/real/deep", "/real/deep/secret.txt", ENOTDIR);
    // The id is well formed, so the answer here is false and not an exception: nothing behind a
    // link counts as existing.
    EXPECT_FALSE(fs.IsExist("/link/secret.txt"));
    ExpectOutsideUnchanged();
}

TEST_F(LocalFsOutsideTest, ALinkedFileIsNeitherReadNorWrittenThrough) {
    ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), P("/lf").c_str()), 0);
    // With a hash kind set, reading through the link would give a digest, so the empty value below
    // means something.
    LocalFile::SetDefaultHashType("SHA1");
    LocalFS fs(root);
    auto item = fs.GetFileInfo("/lf");
    EXPECT_EQ(item->GetFileType(), FileInfo::Other);
    EXPECT_EQ(item->GetHashValue(), "");
    File_Media read;
    EXPECT_EQ(ErrnoFrom([&] { fs.GetFile(read, "/lf"); }), EINVAL);
    // A download onto the link replaces the link itself.
    auto media = Downloaded(P("/.@tmp/m"), "fresh");
    // The item is a regular file afterwards. The final check that the outside is unchanged shows
    // that the bytes did not go through the link.
    EXPECT_EQ(fs.UpdateFile(*media, "/lf")->GetFileType(), FileInfo::File);
    EXPECT_EQ(ReadFileBytes(P("/lf")), "fresh");
    LocalFile::SetDefaultHashType("");
    ExpectOutsideUnchanged();
}

TEST_F(LocalFsOutsideTest, OperationsInsideNestedFoldersStillWork) {
    LocalFile::SetDefaultHashType("SHA1");
    LocalFS fs(root);
    auto folder = fs.CreatFolder("n", "/real");
    EXPECT_EQ(folder->GetID(), "/real/n");
    auto media = Downloaded(P("/.@tmp/m"), "hello");
    auto put = fs.PutFile(*media, "f.txt", "/real/n");
    EXPECT_EQ(put->GetID(), "/real/n/f.txt");
    EXPECT_EQ(put->GetHashValue(), "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D");
    auto again = Downloaded(P("/.@tmp/m2"), "hello");
    // The name is taken by the file put just before, so the second one is numbered.
    EXPECT_EQ(fs.PutFile(*again, "f.txt", "/real/n")->GetID(), "/real/n/f (1).txt");
    File_Media read;
    fs.GetFile(read, "/real/n/f.txt");
    EXPECT_EQ(read.Get_Size(), 5);
    char buf[16];
    EXPECT_EQ(std::string(buf, File_Media::Upload_Callback(buf, 1, sizeof buf, &read)), "hello");
    EXPECT_EQ(fs.MoveFile("/real/n/f.txt", "g.txt", "/")->GetID(), "/g.txt");
    // The order matters: f.txt has been moved out and the second file goes now, because a folder
    // is deleted only when it is empty.
    EXPECT_TRUE(fs.Delete("/real/n/f (1).txt")->IsDeleted());
    EXPECT_TRUE(fs.Delete("/real/n")->IsDeleted());
    EXPECT_EQ(ReadFileBytes(P("/g.txt")), "hello");
    LocalFile::SetDefaultHashType("");
    ExpectOutsideUnchanged();
}

TEST_F(LocalFsOutsideTest, TreeDeeperThanAPathCanNameIsWalkedNameByName) {
    // Every name is short, the whole path longer than a path may be.
    std::string id;
    // O_PATH is enough, since the descriptor serves only as the starting point for the mkdirat and
    // openat calls.
    int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // 18 names of 250 characters with their slashes make 4518, more than the 4096 of PATH_MAX on
    // Linux. The tree is built from one descriptor to the next because no single path could name
    // its end.
    for (int i = 0; i < 18 && fd >= 0; ++i) {
        std::string name(250, static_cast<char>('a' + i));
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        id += "/" + name;
    }
    ASSERT_GE(fd, 0);
    int file = openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(fd);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "hello", 5), 5);
    close(file);
    // Checks the premise: with a shorter path the calls below could succeed without walking name
    // by name.
    ASSERT_GT(root.size() + id.size(), static_cast<size_t>(PATH_MAX));
    {
        LocalFile::SetDefaultHashType("SHA1");
        LocalFS fs(root);
        auto items = ListAll(fs, id);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->GetID(), id + "/f.txt");
        EXPECT_EQ(items[0]->GetParents(), std::list<std::string>{id});
        EXPECT_EQ(items[0]->GetHashValue(), "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D");
        File_Media read;
        EXPECT_EQ(fs.GetFile(read, id + "/f.txt")->GetSize(), 5);
        EXPECT_EQ(read.Get_Size(), 5);
        auto media = Downloaded(P("/.@tmp/m"), "x");
        EXPECT_EQ(fs.PutFile(*media, "f.txt", id)->GetID(), id + "/f (1).txt");
        EXPECT_EQ(fs.CreatFolder("n", id)->GetFileType(), FileInfo::Folder);
        // One end of this move is too deep for a path and the other is the root, so both have to
        // be given relative to open folders.
        EXPECT_EQ(fs.MoveFile(id + "/f (1).txt", "g.txt", "/")->GetID(), "/g.txt");
        EXPECT_EQ(ReadFileBytes(P("/g.txt")), "x");
        EXPECT_TRUE(fs.Delete(id + "/n")->IsDeleted());
        EXPECT_TRUE(fs.Delete(id + "/f.txt")->IsDeleted());
        EXPECT_EQ(ListAll(fs, id).size(), 0u);
        LocalFile::SetDefaultHashType("");
    }
    ExpectOutsideUnchanged();
    // Too deep for the temporary folder's own clean-up.
    ASSERT_EQ(system(("rm -rf '" + root + "/" + std::string(250, 'a') + "'").c_str()), 0);
}

// ---- Folders that cannot be read (as a user without the rights) -----------

class LocalFsUnreadableTest : public LocalFsTest {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the members left unset are not
        // used.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a throwaway user (root reads every folder)";
        user = std::make_unique<ThrowawayUser>("vlfs");
        if (!user->made) GTEST_SKIP() << "useradd is not available";
        LocalFsTest::SetUp();
        // Lets the other user pass through the temporary folder to reach the root.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        // The other user owns the root and can therefore create folders and markers in it.
        ASSERT_EQ(chown(root.c_str(), user->uid, user->gid), 0);
    }
    std::unique_ptr<ThrowawayUser> user;
};

TEST_F(LocalFsUnreadableTest, UnreadableFolderFailsItsListingAndNeverReadsAsGone) {
    MakeDir(P("/ok"));
    Touch(P("/ok/f"));
    MakeDir(P("/closed"));  // cannot be opened
    Touch(P("/closed/f"));
    MakeDir(P("/unsearchable"));  // names readable, entries not
    Touch(P("/unsearchable/f"));
    ASSERT_EQ(chmod(P("/closed").c_str(), 0), 0);
    // Mode 0644 has no search bit: the names can be read, but looking one up fails with EACCES.
    ASSERT_EQ(chmod(P("/unsearchable").c_str(), 0644), 0);
    // The lambda collects its findings as text, acting as the other user, and the checks are made
    // on that text afterwards.
    std::string got = user->RunInChild([&] {
        std::string out;
        LocalFS fs(root);
        for (auto &item : ListAll(fs, "/"))
            out += item->GetID() + ":" + std::to_string(item->GetFileType()) + (item->IsDeleted() ? "-" : "") + " ";
        out += "| ok " + std::to_string(ListAll(fs, "/ok").size());
        for (const char *id : {"/closed", "/unsearchable"})
            out += " | list " + std::string(id) + " " + std::to_string(ErrnoFrom([&] { ListAll(fs, id); }));
        for (const char *id : {"/closed/f", "/unsearchable/f"})
            out += " | info " + std::string(id) + " " + std::to_string(ErrnoFrom([&] { fs.GetFileInfo(id); }));
        return out;
    });
    std::string acces = std::to_string(EACCES);
    // The 1 is the number of the folder type. The space after it matters: a folder read as deleted
    // would show as "/closed:1- " and not match.
    for (const char *want : {"/ok:1 ", "/closed:1 ", "/unsearchable:1 "}) EXPECT_NE(got.find(want), std::string::npos) << got;
    EXPECT_NE(got.find("| ok 1"), std::string::npos) << got;
    // Reading a file inside such a folder must give EACCES and not a deleted item, or files still
    // on disk would seem to be gone.
    for (const std::string &want : {"list /closed " + acces, "list /unsearchable " + acces, "info /closed/f " + acces,
                                   "info /unsearchable/f " + acces})
        EXPECT_NE(got.find(want), std::string::npos) << got;
}

TEST_F(LocalFsUnreadableTest, ReaderSurvivesANewFolderItCannotList) {
    std::string got = user->RunInChild([&] {
        LocalFS fs(root);
        WatchTree(fs, "/");
        // Mode 0 shuts out even the owner, so the reader sees the new folder but cannot walk it.
        if (mkdir(P("/locked").c_str(), 0) != 0) return std::string("mkdir failed");
        auto first = Sequence(CollectUntil(fs, Marker()));
        Touch(P("/later"));
        auto second = Sequence(CollectUntil(fs, Marker()));
        std::string out;
        for (const auto &s : first) out += s + " ";
        out += "| ";
        for (const auto &s : second) out += s + " ";
        return out + "| broken " + std::to_string(fs.BrokenErrno());
    });
    // The closed folder itself is still reported, the next change arrives, and no lasting error is
    // recorded.
    EXPECT_EQ(got, "/locked>/locked | /later>/later | broken 0");
}

// ---- Deletion ----------------------------------------------------------------

std::string Hex(const std::string &bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned, since a byte of 0x80 or more could otherwise be negative and index before
    // the table. Example: "/f" becomes "2f66".
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// The sync folder lies in the "homes" share of a NAS stand-in of its own,
// whose recycle bin the fake service fills.
class LocalFsDeleteTest : public LocalFsTest {
protected:
    // Does not call the base SetUp, because the root belongs inside the share here.
    void SetUp() override {
        nas = tmp / "nas";
        // The empty string makes the folder nas itself. Parents stand before children because
        // MakeDir makes a single level.
        for (const char *d : {"", "/volume1", "/volume1/homes", "/volume1/homes/alice"}) MakeDir(nas + d);
        root = nas + "/volume1/homes/alice/sync";
        MakeDir(root);
        bin = nas + "/volume1/homes/@Recycle";
        requests = tmp / "requests.log";
        // Set before a test builds its LocalFS, and cleared in TearDown so that other tests do not
        // see it.
        setenv("VOSTREL_NAS_ROOT", nas.c_str(), 1);
    }
    void TearDown() override { unsetenv("VOSTREL_NAS_ROOT"); }

    FakeRecycleBin::Options Service(const std::string &reply = "") {
        FakeRecycleBin::Options opt;
        opt.bin = bin;
        opt.reply = reply;
        opt.log = requests;
        return opt;
    }

    std::string nas, bin, requests;
};

TEST_F(LocalFsDeleteTest, FileGoesToTheRecycleBin) {
    FakeRecycleBin service(Service());
    // The service has to be listening before Delete is called; without one the file would be
    // unlinked and would not reach the bin.
    ASSERT_TRUE(service.Ready());
    WriteFileBytes(P("/f"), "data");
    LocalFS fs(root);
    auto item = fs.Delete("/f");
    EXPECT_TRUE(item->IsDeleted());
    EXPECT_EQ(item->GetName(), "f");
    // The item returned for a deleted file still tells what it was: its 4 bytes, its name and its
    // type.
    EXPECT_EQ(item->GetSize(), 4);
    EXPECT_EQ(item->GetFileType(), FileInfo::File);
    EXPECT_FALSE(Exists(P("/f")));
    EXPECT_EQ(ReadFileBytes(bin + "/f"), "data");
    // The log holds exactly one line: the hex form of "1" followed by the full disk path of the
    // file.
    EXPECT_EQ(ReadFileBytes(requests), Hex("1" + root + "/f") + "\n");
}

TEST_F(LocalFsDeleteTest, ServiceRepliesTable) {
    struct Case {
        std::string reply;
        int err;      // errno of Delete, 0 for success
        bool stays;   // the file is still in place afterwards
    };
    // Of these replies just "1" makes Delete fail. With "2" and with text that is no number it
    // returns normally while the file stays, so a return from Delete does not prove that the file
    // is gone.
    for (const Case &c : {Case{"1", EPERM, true}, Case{"2", 0, true}, Case{"13", 0, false},
                          Case{"not a number", 0, true}}) {
        SCOPED_TRACE("reply " + c.reply);
        FakeRecycleBin service(Service(c.reply));
        ASSERT_TRUE(service.Ready());
        WriteFileBytes(P("/f"), "data");
        LocalFS fs(root);
        EXPECT_EQ(ErrnoFrom([&] { fs.Delete("/f"); }), c.err);
        EXPECT_EQ(Exists(P("/f")), c.stays);
        // Clears what a reply left in place, so the next pass starts from a new file. If the file
        // is already gone this fails without effect.
        unlink(P("/f").c_str());
    }
}

TEST_F(LocalFsDeleteTest, WithoutTheServiceFilesAreUnlinked) {
    // A unique name on which nothing listens, so the connection finds no service.
    setenv("VOSTREL_RECYCLE_SOCKET", FakeRecycleBin::UniqueName().c_str(), 1);
    WriteFileBytes(P("/f"), "data");
    LocalFS fs(root);
    EXPECT_TRUE(fs.Delete("/f")->IsDeleted());
    EXPECT_FALSE(Exists(P("/f")));
    unsetenv("VOSTREL_RECYCLE_SOCKET");
}

TEST_F(LocalFsDeleteTest, SlowServiceKeepsTheFile) {
    FakeRecycleBin::Options opt = Service();
    opt.delay = 3600;
    FakeRecycleBin service(opt);
    ASSERT_TRUE(service.Ready());
    WriteFileBytes(P("/f"), "data");
    LocalFS fs(root);
    clock.monoStep = 1000000;  // each look at the clock is a second later
    // A service that does not answer in time is an error that keeps the file. It is not treated
    // like an absent service, where the file is unlinked.
    EXPECT_EQ(ErrnoFrom([&] { fs.Delete("/f"); }), ETIMEDOUT);
    clock.monoStep = 0;
    EXPECT_EQ(ReadFileBytes(P("/f")), "data");
}

TEST_F(LocalFsDeleteTest, ServiceOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the fake service as another user";
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user \"nobody\" to run the fake service as";
    FakeRecycleBin::Options opt;
    opt.bin = bin;
    opt.user = "nobody";
    FakeRecycleBin service(opt);
    ASSERT_TRUE(service.Ready());
    WriteFileBytes(P("/f"), "data");
    LocalFS fs(root);
    // A service run by the wrong user makes Delete fail outright; it must not fall back to
    // unlinking.
    EXPECT_EQ(ErrnoFrom([&] { fs.Delete("/f"); }), EPERM);
    EXPECT_EQ(ReadFileBytes(P("/f")), "data");
}

TEST_F(LocalFsDeleteTest, ShareWithoutRecycleBinUnlinksWithoutAsking) {
    MakeDir(nas + "/etc");
    MakeDir(nas + "/etc/nas");
    // The description of the share switches its recycle bin off.
    WriteFileBytes(nas + "/etc/nas/shares.json", R"({"shares": [{"name": "Public", "recycle_bin": false}]})");
    MakeDir(nas + "/volume1/Public");
    // Moves the root into that share before the LocalFS is built; P() follows because it reads
    // root at each call.
    root = nas + "/volume1/Public/sync";
    MakeDir(root);
    FakeRecycleBin service(Service());
    ASSERT_TRUE(service.Ready());
    WriteFileBytes(P("/f"), "data");
    LocalFS fs(root);
    EXPECT_TRUE(fs.Delete("/f")->IsDeleted());
    EXPECT_FALSE(Exists(P("/f")));
    // The service is running and logs its requests, so a missing log shows that it was not asked.
    EXPECT_FALSE(Exists(requests));
}

TEST_F(LocalFsDeleteTest, FoldersOnlyWhenEmptyAndNeverTheRoot) {
    MakeDir(P("/empty"));
    MakeDir(P("/full"));
    WriteFileBytes(P("/full/f"), "keep");
    LocalFS fs(root);
    auto item = fs.Delete("/empty");
    EXPECT_TRUE(item->IsDeleted());
    EXPECT_EQ(item->GetFileType(), FileInfo::Folder);
    EXPECT_FALSE(Exists(P("/empty")));
    // A folder with contents is refused and the contents stay; Delete does not go down into it.
    EXPECT_EQ(ErrnoFrom([&] { fs.Delete("/full"); }), ENOTEMPTY);
    EXPECT_EQ(ReadFileBytes(P("/full/f")), "keep");
    // Deleting what is not there succeeds, even when the parent folder is missing too, so a
    // deletion can be repeated.
    EXPECT_TRUE(fs.Delete("/never/there")->IsDeleted());
    EXPECT_EQ(ErrnoFrom([&] { fs.Delete("/"); }), EINVAL);
    EXPECT_TRUE(Exists(root));
}

// A file is deleted as seen only while nothing touched it since the look:
// even a rewrite that keeps its size and modified time keeps it, and so
// does another file put in its place.
TEST_F(LocalFsDeleteTest, AsSeenOnlyWhileUntouched) {
    // No service answers under this name, so a deletion that goes ahead unlinks the file and does
    // not depend on a reply.
    setenv("VOSTREL_RECYCLE_SOCKET", FakeRecycleBin::UniqueName().c_str(), 1);
    LocalFS fs(root);
    struct Case {
        const char *name;
        std::function<void()> touch;
        int err;
    };
    const std::string f = P("/f");
    for (const Case &c : {Case{"untouched", [] {}, 0},
                          Case{"rewritten, same size and times",
                               [&] {
                                   struct stat st;
                                   // The times are noted before the rewrite and put back after it,
                                   // and "DATA" is as long as "data". What still differs is the
                                   // change time of the inode, which utimensat cannot set to a
                                   // chosen value.
                                   ASSERT_EQ(lstat(f.c_str(), &st), 0);
                                   WriteFileBytes(f, "DATA");
                                   struct timespec ts[2] = {st.st_atim, st.st_mtim};
                                   ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
                               },
                               EAGAIN},
                          Case{"replaced by another file",
                               [&] {
                                   WriteFileBytes(f + ".new", "data");
                                   // The new file has the same name, size and bytes but another
                                   // inode.
                                   ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
                               },
                               EAGAIN}}) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(f, "data");
        // The look is taken anew in each pass, before the touch, and is what DeleteAsSeen compares
        // the file with.
        std::unique_ptr<FileInfo> seen = fs.GetFileInfo("/f");
        c.touch();
        EXPECT_EQ(ErrnoFrom([&] { fs.DeleteAsSeen("/f", *seen); }), c.err);
        // A refused deletion must leave the file in place, and a successful one must remove it.
        EXPECT_EQ(Exists(f), c.err != 0);
        unlink(f.c_str());
    }
    unsetenv("VOSTREL_RECYCLE_SOCKET");
}

TEST_F(LocalFsDeleteTest, LinksAreRemovedNeverTheirTargets) {
    FakeRecycleBin service(Service());
    ASSERT_TRUE(service.Ready());
    WriteFileBytes(P("/target"), "t");
    MakeDir(P("/dir"));
    WriteFileBytes(P("/dir/inner"), "i");
    ASSERT_EQ(symlink("target", P("/lf").c_str()), 0);
    ASSERT_EQ(symlink("dir", P("/ld").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", P("/dangle").c_str()), 0);
    LocalFS fs(root);
    EXPECT_TRUE(fs.Delete("/lf")->IsDeleted());
    EXPECT_FALSE(Exists(P("/lf")));
    // Exists looks at the link itself, so this finds the link in the bin and not its target.
    EXPECT_TRUE(Exists(bin + "/lf"));
    // The link goes although the folder it names is not empty; it is handled as a link and not as
    // a folder.
    EXPECT_TRUE(fs.Delete("/ld")->IsDeleted());
    EXPECT_FALSE(Exists(P("/ld")));
    EXPECT_TRUE(fs.Delete("/ld/inner")->IsDeleted());  // gone with the link
    // The link is put back for the next call. With a link in the path the deletion is an error,
    // whereas a missing parent just above counted as already deleted.
    ASSERT_EQ(symlink("dir", P("/ld").c_str()), 0);
    EXPECT_EQ(ErrnoFrom([&] { fs.Delete("/ld/inner"); }), ENOTDIR);
    EXPECT_TRUE(fs.Delete("/dangle")->IsDeleted());
    EXPECT_EQ(ReadFileBytes(P("/target")), "t");
    EXPECT_EQ(ReadFileBytes(P("/dir/inner")), "i");
}

}  // namespace
