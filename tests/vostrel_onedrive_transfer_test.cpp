// Cloud drive against the fake Graph service: folder listings, delta
// changes, downloads, uploads with their versions, and folder operations.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_settings_guard.h"
#include "fake_graph_fixture.h"
#include "manual_clock.h"
#include "temp_dir.h"
#include "tools.h"
#include "vostrel_onedrive.h"

namespace {

// An int64_t, so sizes built from it match the 64-bit size parameters of the helpers. The boundary
// that matters most is 4 * kMiB = 4194304 bytes, where uploads change from one request to a
// session.
const int64_t kMiB = 1024 * 1024;

// A manual clock that runs a hook before each sleep.
class HookClock : public ManualClock {
public:
    void SleepUs(int64_t us) override {
        // The wait is recorded in microseconds before the hook and the base class run, so 1000000
        // in an expected list stands for a one-second back-off. Tests with several cases clear the
        // list before each case.
        sleeps_.push_back(us);
        if (hook_) hook_();
        ManualClock::SleepUs(us);
    }
    std::vector<int64_t> sleeps_;
    std::function<void()> hook_;
};

// A drive whose item reads can run a hook first (the n-th read, from 1).
class HookedDrive : public OneDrive {
public:
    HookedDrive(OneDriveOAuth &auth, std::string temp) : OneDrive(auth, std::move(temp)) {}
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override {
        // The counter goes up before the hook, so the first read is number 1. The hook runs before
        // the base class reads the item, so a change the hook makes on the fake is already visible
        // to that same read. Tests that start a second transfer set reads_ back to 0 to count
        // afresh.
        ++reads_;
        if (hook_) hook_(reads_);
        return OneDrive::GetFileInfo(id);
    }
    int reads_ = 0;
    std::function<void(int)> hook_;
};

// A signed-in drive on its own fake, with the class-wide settings restored
// afterwards.
class Cloud {
public:
    explicit Cloud(const std::vector<std::string> &args = {})
        : fake(args) {
        // Both origins are class-wide settings, not members of one drive, so they have to point at
        // this fake before the drive below is used. Two Cloud objects alive at once would share
        // them.
        OneDrive::Set_Graph_Origin(fake.Origin());
        OneDriveOAuth::Set_Identity_Origin(fake.Origin());
        OneDriveOAuth::str_client_id = "11111111-2222-3333-4444-555555555555";
        OneDriveOAuth::str_client_secret = "FakeClientSecret1234567";
        FakeTokens tokens = fake.IssueTokens();
        Json file;
        file.AddObject("access_token", Json(tokens.access_token));
        file.AddObject("refresh_token", Json(tokens.refresh_token));
        // The expiry lies decades ahead, so the token read from this file does not count as
        // expired while a test runs.
        file.AddObject("expires_at", Json(static_cast<int64_t>(4102444800LL)));
        WriteFileBytes(dir / "auth.json", file.ToJsonString());
        // The drive gets this directory as its temporary folder, and downloads appear in it under
        // the item's id. It is made here with access for the owner alone, before the drive is
        // constructed.
        mkdir((dir / "temp").c_str(), 0700);
        struct passwd *pw = getpwuid(geteuid());
        auth.reset(new OneDriveOAuth(pw->pw_name, dir / "auth.json"));
        drive.reset(new HookedDrive(*auth, dir / "temp"));
    }
    ~Cloud() {
        // The drive was built from a reference to *auth, so it has to go first. The fake and the
        // temporary directory are members declared earlier and therefore outlive both.
        drive.reset();
        auth.reset();
    }

    // Requests logged since the mark, of one route ("" for all).
    std::vector<Json> Requests(int64_t since, const std::string &route = std::string()) const {
        // The mark goes to the fake, which returns the entries after it; the route is filtered
        // here. The usual pattern is to take Mark(), run one operation, then count or inspect what
        // that operation alone sent.
        Json log = fake.RequestLog(since).Get("requests");
        std::vector<Json> out;
        for (int i = 0; i < log.GetArraySize(); ++i) {
            Json r = log[i];
            if (route.empty() || r.Get("route").ToString() == route) out.push_back(r);
        }
        return out;
    }
    int64_t Mark() const { return fake.RequestLog().Get("last").ToInt64(); }

private:
    // Declared first, so it is constructed before the constructor body overwrites the class-wide
    // settings and destroyed after the other members. Moving it below them would change that
    // order.
    CloudSettingsGuard settings_;  // restored after everything below is gone

public:
    FakeGraph fake;
    TempDir dir;
    std::unique_ptr<OneDriveOAuth> auth;
    std::unique_ptr<HookedDrive> drive;
};

// A request header as the fake logged it; empty when absent.
std::string Header(const Json &request, const std::string &name) {
    Json headers = request.Get("headers");
    // A header that is absent and one with an empty value both give "", so a comparison with ""
    // means that no value was sent.
    return headers.Has(name) ? headers.Get(name).ToString() : std::string();
}

// The bytes depend on the seed alone: each one is the low eight bits of one generator draw. The
// same size and seed give the same content on each run, and a different seed gives different
// content of the same length.
std::string RandomBytes(int64_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(static_cast<size_t>(size), '\0');
    for (auto &c : out) c = static_cast<char>(gen());
    return out;
}

// A local file with the given content, access (created) and modified times.
void MakeLocalFile(const std::string &path, const std::string &content, int64_t created, int64_t modified) {
    // The content is written first because writing would move the modified time again. The access
    // time stands in for the creation time: times[0] is access and times[1] is modification, as
    // utimensat defines them.
    WriteFileBytes(path, content);
    struct timespec times[2] = {{static_cast<time_t>(created), 0}, {static_cast<time_t>(modified), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Sends a size and a seed instead of content, so the fake makes the bytes itself and large files
// need not travel in the seeding request. Tests fetch the expected bytes with Content() and use
// the returned id for the download.
std::string SeedRandom(const FakeGraph &fake, const std::string &path, int64_t size, int seed) {
    Json body;
    body.AddObject("path", Json(path));
    body.AddObject("size", Json(size));
    body.AddObject("seed", Json(seed));
    return fake.ControlJson("POST", "seed", body.ToJsonString()).Get("id").ToString();
}

// Runs fn and turns its exception into text that can be compared. A call that succeeds gives "<no
// failure>", which differs from an empty message. err is written only when fn throws, so a
// variable reused across calls keeps its earlier value after a success.
std::string MessageOf(const std::function<void()> &fn, int *err = nullptr) {
    try {
        fn();
    } catch (const std::exception &e) {
        if (err) *err = ErrnoOf(e);
        return e.what();
    }
    return "<no failure>";
}

}  // namespace

// ---- Folder listings -----------------------------------------------------

TEST(OneDriveListing, FolderOf2500ChildrenOverThreePages) {
    ManualClock clock;
    Cloud c;
    std::string folder = c.fake.SeedFolder("/big").Get("id").ToString();
    std::set<std::string> expected;
    for (int i = 0; i < 2500; ++i) {
        char name[32];
        // Four digits with leading zeros make text order equal to number order: f0002.txt sorts
        // before f0010.txt. The sorted set below can therefore serve as the expected listing
        // order.
        snprintf(name, sizeof name, "f%04d.txt", i);
        Json body;
        body.AddObject("path", Json(std::string("/big/") + name));
        body.AddObject("content", Json(""));
        c.fake.ControlJson("POST", "seed", body.ToJsonString());
        expected.insert(name);
    }
    int64_t mark = c.Mark();
    // ListFolder asks for the first page itself, before Next is called, which is why one request
    // is already in the log here.
    std::unique_ptr<FileList> list = c.drive->ListFolder(folder);
    std::vector<Json> first = c.Requests(mark, "graph");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Get("path").ToString(), "/v1.0/me/drive/items/" + folder + "/children");
    EXPECT_EQ(first[0].Get("query").ToString(), "top=1000");

    // Next alone walks all three pages in order.
    std::vector<std::string> names;
    for (int i = 0; i < 2500; ++i) names.push_back(list->Next()->GetName());
    EXPECT_EQ(names, std::vector<std::string>(expected.begin(), expected.end()));
    // At 1000 entries a page, 2500 children come as 1000, 1000 and 500, so three requests. The
    // mark was taken after seeding, and the count includes the first page that ListFolder fetched.
    EXPECT_EQ(c.Requests(mark, "graph").size(), 3u);
    EXPECT_EQ(list->GetCursor(), "");
    EXPECT_FALSE(list->HasNext());
    EXPECT_FALSE(list->HasMore());
    EXPECT_EQ(MessageOf([&] { list->Next(); }), "Out of list range.");
    EXPECT_EQ(c.Requests(mark, "graph").size(), 3u);  // nothing asked after the last page
}

TEST(OneDriveListing, CursorContinuesWithoutASecondQuery) {
    // The cap makes the fake cut pages at two entries, so the five files come as a b, c d and e.
    // After exactly two Next calls the first page is used up and the cursor points at the page
    // starting with c.
    Cloud c({"--page-size-cap", "2"});
    std::string folder = c.fake.SeedFolder("/f").Get("id").ToString();
    for (const char *n : {"a", "b", "c", "d", "e"}) c.fake.SeedFile(std::string("/f/") + n, n);
    std::unique_ptr<FileList> list = c.drive->ListFolder(folder);
    EXPECT_EQ(list->Next()->GetName(), "a");
    EXPECT_EQ(list->Next()->GetName(), "b");
    std::string cursor = list->GetCursor();
    ASSERT_NE(cursor.find('?'), std::string::npos);

    int64_t mark = c.Mark();
    // With a cursor the folder id plays no part: "ignored" is no item on the drive, and the
    // listing still goes on.
    std::unique_ptr<FileList> rest = c.drive->ListFolder("ignored", cursor);
    std::vector<Json> req = c.Requests(mark, "graph");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].Get("status").ToInt(), 200);
    // The cursor is a full address that already has its '?'. If the client added its own query to
    // it, a second '?' would end up inside the logged query.
    EXPECT_EQ(req[0].Get("query").ToString().find('?'), std::string::npos);
    std::vector<std::string> names;
    while (rest->HasMore()) names.push_back(rest->Next()->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"c", "d", "e"}));
    // An empty cursor is the plain listing.
    EXPECT_EQ(c.drive->ListFolder(folder, "")->Next()->GetName(), "a");
}

TEST(OneDriveListing, EmptyFolderAndEmptyPagesInBetween) {
    Cloud c;
    std::string empty = c.fake.SeedFolder("/empty").Get("id").ToString();
    int64_t mark = c.Mark();
    std::unique_ptr<FileList> none = c.drive->ListFolder(empty);
    // HasNext looks at the entries already loaded, while HasMore also takes a following page into
    // account. For an empty folder both are false, and asking them costs no further request.
    EXPECT_FALSE(none->HasNext());
    EXPECT_FALSE(none->HasMore());
    EXPECT_EQ(c.Requests(mark, "graph").size(), 1u);

    // A page the service hands out empty, with a next page after it.
    std::string folder = c.fake.SeedFolder("/g").Get("id").ToString();
    c.fake.SeedFile("/g/x", "x");
    Json page;
    // The injected answer is a valid page with no entries and a next address for the same folder.
    // The fault applies once, so following that address reaches the real listing, which holds x.
    page.AddObject("value", Json(Json::Type_Array));
    page.AddObject("@odata.nextLink", Json(c.fake.Origin() + "/v1.0/me/drive/items/" + folder + "/children?$top=5"));
    Json fault;
    fault.AddObject("route", Json("graph"));
    fault.AddObject("path", Json("/children$"));
    fault.AddObject("status", Json(200));
    fault.AddObject("body", page);
    c.fake.InjectFault(fault.ToJsonString());
    std::unique_ptr<FileList> list = c.drive->ListFolder(folder);
    // An empty page must not be taken for the end of the listing: HasNext is false here while
    // HasMore is true. A loop driven by HasNext alone would miss x.
    EXPECT_FALSE(list->HasNext());
    ASSERT_TRUE(list->HasMore());
    EXPECT_EQ(list->Next()->GetName(), "x");
}

TEST(OneDriveListing, FailuresAndForeignCursors) {
    Cloud c;
    EXPECT_EQ(MessageOf([&] { c.drive->ListFolder("NOSUCHID"); }), "The resource could not be found.");
    // This body is not JSON and so holds no service message. The failure text is then built from
    // the operation's own words and the status, giving "List files failed. 502".
    c.fake.InjectFault(R"({"route": "graph", "path": "/children$", "status": 502, "body": "gateway"})");
    EXPECT_EQ(MessageOf([&] { c.drive->ListFolder(""); }), "List files failed. 502");

    // A cursor outside the Graph origin is refused before any request, so
    // the token never leaves for it.
    std::string port = c.fake.Origin().substr(c.fake.Origin().rfind(':'));
    int64_t mark = c.Mark();
    // The first cursor has another host name with the right port, and the third is another host
    // altogether. The second adds a 0 to the port, so an origin ending in :5000 becomes :50000; it
    // begins with the right origin as text, and a bare prefix comparison would accept it.
    for (const std::string &cursor :
         {"http://localhost" + port + "/v1.0/me/drive/root/children?top=5",
          c.fake.Origin() + "0/v1.0/me/drive/root/children?x=1", std::string("https://evil.example/x?y")}) {
        EXPECT_THROW(c.drive->ListFolder("", cursor), std::runtime_error) << cursor;
        EXPECT_THROW(c.drive->ListChange(cursor), std::runtime_error) << cursor;
    }
    // The log is read without a route filter, so a request of any kind to the fake would show up,
    // also one made to renew the token.
    EXPECT_TRUE(c.Requests(mark).empty());
}

// ---- Delta changes -------------------------------------------------------

namespace {

// Every change of one pass: the last entry of each id wins.
std::map<std::string, std::unique_ptr<FileChange>> Pass(ChangeList &list, int *pages = nullptr) {
    std::map<std::string, std::unique_ptr<FileChange>> out;
    // n runs one ahead of the pages read, hence the n - 1 at the end. With one page, n goes from 1
    // to 2 and the result is 1; with three pages it ends at 4 and gives 3.
    int n = 1;
    do {
        // The loaded page is drained before HasMore is asked, because HasMore is what fetches the
        // next one. When the same id comes again, the assignment replaces the earlier change.
        while (list.HasNext()) {
            std::unique_ptr<FileChange> ch = list.Next();
            std::string id = ch->GetFileID();
            out[id] = std::move(ch);
        }
        ++n;
    } while (list.HasMore());
    if (pages) *pages = n - 1;
    return out;
}

}  // namespace

TEST(OneDriveDelta, PagesThenLaterChanges) {
    ManualClock clock;
    // Seven files and the two folders their paths create make nine items, ten entries with the
    // root. At four entries a page that is 4, 4 and 2, which is why at least three pages are
    // expected below.
    Cloud c({"--page-size-cap", "4"});
    std::map<std::string, std::string> ids;
    for (const char *p : {"/a.txt", "/b.txt", "/c.txt", "/d/e.txt", "/d/f.txt", "/g/h.txt", "/gone.txt"})
        ids[p] = c.fake.SeedFile(p, p).Get("id").ToString();
    ids["/d"] = c.fake.Item("/d").Get("id").ToString();
    ids["/g"] = c.fake.Item("/g").Get("id").ToString();

    int64_t mark = c.Mark();
    std::unique_ptr<ChangeList> list = c.drive->ListChange();
    std::vector<Json> req = c.Requests(mark, "graph");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].Get("path").ToString(), "/v1.0/me/drive/items/root/delta");
    int pages = 0;
    auto first = Pass(*list, &pages);
    EXPECT_EQ(first.size(), 10u);  // root, 9 items
    for (auto &kv : ids) EXPECT_EQ(first.count(kv.second), 1u) << kv.first;
    EXPECT_GE(pages, 3);
    for (auto &kv : first) {
        EXPECT_FALSE(kv.second->IsDeleted());
        // A live change carries no time of its own and reports 0. A deletion, further down,
        // reports the current time instead.
        EXPECT_EQ(kv.second->GetTime(), 0);
    }
    EXPECT_EQ(first[ids["/d/e.txt"]]->GetFileInfo()->GetName(), "e.txt");
    std::string cursor = list->GetCursor();
    EXPECT_NE(cursor.find("/delta?token="), std::string::npos);
    // The last HasMore asked the delta address once and found nothing.
    mark = c.Mark();
    EXPECT_FALSE(list->HasMore());
    EXPECT_EQ(c.Requests(mark, "graph").size(), 1u);
    EXPECT_EQ(list->GetCursor(), cursor);

    // Changes by another device: a creation, an edit, a move, a rename, a delete.
    std::string created = c.fake.SeedFile("/new.txt", "new").Get("id").ToString();
    c.fake.Modify(R"({"path": "/a.txt", "content": "edited"})");
    c.fake.Modify(R"({"path": "/b.txt", "parent_path": "/g"})");
    c.fake.Modify(R"({"path": "/c.txt", "name": "c2.txt"})");
    c.fake.Delete("/gone.txt");

    // A new list is started from the saved cursor, as a client would do after a restart. It must
    // report what happened since the cursor was taken and leave out untouched items such as
    // /d/e.txt.
    std::unique_ptr<ChangeList> later = c.drive->ListChange(cursor);
    auto changes = Pass(*later);
    // The presence of each id is asserted before the lookups below. operator[] on a map adds a
    // null pointer for a missing id, and the next call through it would crash the test program
    // instead of failing the test.
    for (const std::string &id : {created, ids["/a.txt"], ids["/b.txt"], ids["/c.txt"], ids["/gone.txt"]})
        ASSERT_EQ(changes.count(id), 1u) << id;
    EXPECT_EQ(changes.count(ids["/d/e.txt"]), 0u);
    EXPECT_EQ(changes[created]->GetFileInfo()->GetName(), "new.txt");
    // "edited" has six bytes, while the content seeded at first was the path "/a.txt", also six
    // characters long.
    EXPECT_EQ(changes[ids["/a.txt"]]->GetFileInfo()->GetSize(), 6);
    EXPECT_EQ(changes[ids["/b.txt"]]->GetFileInfo()->GetParents().front(), ids["/g"]);
    EXPECT_EQ(changes[ids["/c.txt"]]->GetFileInfo()->GetName(), "c2.txt");
    FileChange &gone = *changes[ids["/gone.txt"]];
    EXPECT_TRUE(gone.IsDeleted());
    EXPECT_EQ(gone.GetFileInfo(), nullptr);
    // The comparison can be exact because the manual clock stands still between the pass and this
    // line.
    EXPECT_EQ(gone.GetTime(), Now_Wall_Seconds());

    // An item gone after its change was read: ENOENT on reading it.
    c.fake.Delete("/new.txt");
    int err = 0;
    // The same call on the same change gave new.txt a moment ago, so the item is read from the
    // drive on each call and is not kept with the change. Callers have to expect this failure even
    // for a change that is not a deletion.
    MessageOf([&] { changes[created]->GetFileInfo(); }, &err);
    EXPECT_EQ(err, ENOENT);
}

TEST(OneDriveDelta, ExpiredCursorAndBrokenPages) {
    Cloud c;
    c.fake.SeedFile("/x", "x");
    std::unique_ptr<ChangeList> list = c.drive->ListChange("");
    Pass(*list);
    std::string cursor = list->GetCursor();

    c.fake.ExpireDeltaTokens();
    int err = 0;
    std::string msg = MessageOf([&] { c.drive->ListChange(cursor); }, &err);
    // The message is compared by its first 16 characters, the length of "Resync required.", so
    // text that follows it does not matter.
    EXPECT_EQ(msg.compare(0, 16, "Resync required."), 0) << msg;
    EXPECT_EQ(err, ESTALE);  // a refused cursor: the caller starts over
    // A failed fetch keeps the address.
    msg = MessageOf([&] { list->HasMore(); });
    EXPECT_EQ(msg.compare(0, 16, "Resync required."), 0) << msg;
    EXPECT_EQ(list->GetCursor(), cursor);
    // A bare 410 with no error body must lead to ESTALE too. The errno therefore cannot depend on
    // the service's message, which is replaced here by the general text with the status.
    c.fake.InjectFault(R"({"route": "graph", "path": "/delta$", "status": 410, "body": ""})");
    msg = MessageOf([&] { c.drive->ListChange(""); }, &err);
    EXPECT_EQ(msg.compare(0, 24, "List changes failed. 410"), 0) << msg;
    EXPECT_EQ(err, ESTALE);

    // A page without a next or a delta address is a failure.
    c.fake.InjectFault(R"({"route": "graph", "path": "/delta$", "status": 200, "body": {"value": [{"id": "q"}]}})");
    msg = MessageOf([&] { c.drive->ListChange(""); });
    EXPECT_EQ(msg, "List changes failed. The page has neither a next nor a delta link.");
}

// ---- Downloads -----------------------------------------------------------

namespace {

// Holds the medium together with the item, because the temporary file lives as long as its medium.
// Tests must keep this object alive while they read the downloaded file.
struct Download {
    std::unique_ptr<File_Media> media{new File_Media()};
    std::unique_ptr<FileInfo> item;
};

// If GetFile throws, d is destroyed on the way out and the temporary file goes with it. A test
// that needs the path after a failure has to call GetFile with a medium of its own.
Download Get(Cloud &c, const std::string &id) {
    Download d;
    d.item = c.drive->GetFile(*d.media, id);
    return d;
}

}  // namespace

TEST(OneDriveDownload, WholeFileWithTimesAndNoToken) {
    HookClock clock;
    Cloud c;
    std::string id = SeedRandom(c.fake, "/big.bin", 3 * kMiB + 17, 5);
    c.fake.Modify(R"({"path": "/big.bin", "created": 1500000000, "modified": 1600000000})");
    Download d = Get(c, id);
    std::string path = d.media->GetFilePath();
    struct stat st;
    // The times are read before the content. Reading the file can move its access time, which
    // carries the creation time here, and the check for 1500000000 could then fail.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_atime, 1500000000);
    EXPECT_EQ(path, c.dir / "temp" + "/" + id);
    EXPECT_EQ(d.item->GetSize(), 3 * kMiB + 17);
    EXPECT_EQ(ReadFileBytes(path), c.fake.Content("/big.bin"));
    EXPECT_EQ(d.item->GetHashValue(), Get_File_Sha1_Hash(path));
    EXPECT_EQ(c.fake.Violations().Get("violations").GetArraySize(), 0);
    EXPECT_TRUE(clock.sleeps_.empty());

    // An empty file: no download request.
    std::string empty = c.fake.SeedFile("/empty", "", 1600000001, 1500000001).Get("id").ToString();
    int64_t mark = c.Mark();
    Download e = Get(c, empty);
    EXPECT_EQ(ReadFileBytes(e.media->GetFilePath()), "");
    EXPECT_TRUE(c.Requests(mark, "download").empty());
    ASSERT_EQ(stat(e.media->GetFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000001);
}

TEST(OneDriveDownload, ResumesAfterACutAndRestartsWhenRangeIsIgnored) {
    HookClock clock;
    Cloud c;
    std::string id = SeedRandom(c.fake, "/r.bin", 5 * kMiB, 7);
    std::string want = c.fake.Content("/r.bin");
    struct Case {
        const char *label;
        bool ignoreRange;
    } cases[] = {{"206 tail appended", false}, {"200 whole body from 0", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        c.fake.ClearFaults();
        // The first request takes this fault and breaks off after 1000000 bytes; the second
        // request takes the optional fault below. Faults left from the previous case are cleared
        // first so that each request meets the intended one.
        c.fake.InjectFault(R"({"route": "download", "close_after_bytes": 1000000})");
        if (k.ignoreRange) c.fake.InjectFault(R"({"route": "download", "ignore_range": true})");
        clock.sleeps_.clear();
        int64_t mark = c.Mark();
        Download d = Get(c, id);
        // Compared as a bool so that a mismatch does not print two strings of 5 MiB. When the
        // range is ignored, the whole 5242880 bytes come again and must replace the first 1000000;
        // appending them would give 6242880.
        EXPECT_EQ(ReadFileBytes(d.media->GetFilePath()) == want, true);
        std::vector<Json> dl = c.Requests(mark, "download");
        ASSERT_EQ(dl.size(), 2u);
        EXPECT_EQ(Header(dl[0], "Range"), "");
        EXPECT_EQ(Header(dl[1], "Range"), "bytes=1000000-");
        EXPECT_EQ(dl[1].Get("status").ToInt(), k.ignoreRange ? 200 : 206);
        EXPECT_EQ(clock.sleeps_, std::vector<int64_t>{1000000});
    }
}

TEST(OneDriveDownload, BackOffDoublesAndResetsOnProgress) {
    HookClock clock;
    Cloud c;
    std::string id = SeedRandom(c.fake, "/b.bin", 2 * kMiB, 9);
    // Three cuts before any body byte, then one after some bytes, then one
    // more with no progress, then success.
    c.fake.InjectFault(R"({"route": "download", "close_after_bytes": 0, "count": 3})");
    c.fake.InjectFault(R"({"route": "download", "close_after_bytes": 1000})");
    c.fake.InjectFault(R"({"route": "download", "close_after_bytes": 0})");
    Download d = Get(c, id);
    EXPECT_EQ(ReadFileBytes(d.media->GetFilePath()), c.fake.Content("/b.bin"));
    // The three cuts without progress wait 1, 2 and 4 seconds. The fourth attempt brings 1000
    // bytes, but the wait after it is still the next doubling, 8 seconds. Its progress shows one
    // step later: the fifth attempt fails with nothing and waits 1 second again.
    EXPECT_EQ(clock.sleeps_, (std::vector<int64_t>{1000000, 2000000, 4000000, 8000000, 1000000}));
}

TEST(OneDriveDownload, ContentChangedMeanwhileIsEAGAIN) {
    HookClock clock;
    Cloud c;
    std::string id = SeedRandom(c.fake, "/e.bin", 1 * kMiB, 3);
    auto edit = [&](int read) {
        // The first item read starts the download and the second comes before the resume. Changing
        // the file at that point gives it a new eTag, so the 1000 bytes already stored belong to
        // content that no longer exists.
        if (read == 2) c.fake.Modify(R"({"path": "/e.bin", "content": "changed"})");
    };
    // Changed while the transfer was broken: the next pass refuses to resume.
    c.fake.InjectFault(R"({"route": "download", "close_after_bytes": 1000})");
    c.drive->hook_ = edit;
    int err = 0;
    std::string msg = MessageOf([&] { Get(c, id); }, &err);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(msg.compare(0, 34, "resume failed,  ETAG is changed.(R"), 0) << msg;

    // Changed during a transfer that completed.
    id = SeedRandom(c.fake, "/f.bin", 1 * kMiB, 4);
    // The counter restarts so that read 2 belongs to this download. No cut is injected, so the
    // second read comes after all bytes have arrived, and even a complete file is refused when the
    // item has changed in the meantime.
    c.drive->reads_ = 0;
    c.drive->hook_ = [&](int read) {
        if (read == 2) c.fake.Modify(R"({"path": "/f.bin", "content": "changed"})");
    };
    msg = MessageOf([&] { Get(c, id); }, &err);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(msg.compare(0, 17, "ETAG is changed.("), 0) << msg;

    // A deleted item.
    c.drive->hook_ = nullptr;
    c.fake.Delete("/f.bin");
    MessageOf([&] { Get(c, id); }, &err);
    EXPECT_EQ(err, ENOENT);
}

TEST(OneDriveDownload, FailingStatusesUseTheFailureText) {
    HookClock clock;
    Cloud c;
    std::string id = SeedRandom(c.fake, "/s.bin", 100000, 1);
    struct Case {
        const char *fault;
        const char *expect;
    } cases[] = {
        {R"({"route": "download", "status": 404})", "Injected failure."},
        {R"({"route": "download", "status": 500, "body": "<html>oops</html>"})", "Download file failed. 500"},
        {R"({"route": "download", "status": 503, "code": "UnknownError"})", "Download file failed. 503"},
        // An error on a resumed attempt is read from the start of the file.
        {R"({"route": "download", "close_after_bytes": 50000})", "Access denied here."},
        // A finished transfer of the wrong size is no download.
        {R"({"route": "download", "status": 200, "body": {"x": 1}})", "Download file failed. Received 8 of 100000 bytes."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fault);
        c.fake.ClearFaults();
        c.fake.InjectFault(k.fault);
        // The fourth case needs a second fault: 50000 bytes arrive, the connection is cut, and the
        // resumed request gets a 403. The error text must not be searched for behind the 50000
        // bytes of file content already stored.
        if (std::string(k.fault).find("close_after") != std::string::npos)
            c.fake.InjectFault(R"({"route": "download", "status": 403, "message": "Access denied here."})");
        clock.sleeps_.clear();
        int64_t mark = c.Mark();
        Download d;
        EXPECT_EQ(MessageOf([&] { d.item = c.drive->GetFile(*d.media, id); }), k.expect);
        // The path is copied before the medium is destroyed, since it cannot be asked for
        // afterwards. The file has to be gone for each failing status, so no partial download
        // stays in the temporary folder.
        std::string temp = d.media->GetFilePath();
        d.media.reset();
        EXPECT_NE(access(temp.c_str(), F_OK), 0);  // the temporary file goes with the medium
        // One request for a plain failure and two where a cut comes first: a failing status ends
        // the download at once, whereas a broken connection is tried again.
        EXPECT_LE(c.Requests(mark, "download").size(), 2u);
    }
}

// ---- Uploads -------------------------------------------------------------

namespace {

// Pairs the item the drive returned with the hash of the local file, so a test can compare the two
// without knowing which kind of hash the drive uses.
struct Sent {
    std::unique_ptr<FileInfo> item;
    std::string hash;
};

// Uploads a new file when replaceId is empty and otherwise replaces the content of that item. In
// the second case name and parent are not used, and callers pass "" for them.
Sent PutLocal(Cloud &c, const std::string &local, const std::string &name, const std::string &parent,
              const std::string &replaceId = std::string()) {
    File_Media media(local, File_Media::Upload);
    Sent s;
    s.item = replaceId.empty() ? c.drive->PutFile(media, name, parent) : c.drive->UpdateFile(media, replaceId);
    // The kind of hash follows the drive type: QXor for a business drive and SHA-1 for a personal
    // one. It has to be the kind the returned item reports, or the comparison of the two would
    // fail on a correct upload.
    s.hash = OneDrive::bIsBusiness ? Get_File_QXor_Hash(local) : Get_File_Sha1_Hash(local);
    return s;
}

}  // namespace

TEST(OneDriveUpload, SizesNewAndReplacing) {
    HookClock clock;
    Cloud c;
    std::string folder = c.fake.SeedFolder("/up").Get("id").ToString();
    // The sizes sit on the edges. 4194303 is the largest single request and 4194304 the smallest
    // session. 8192001 leaves a last window of one byte, and 20983865 gives windows of 8192000,
    // 8192000 and 4599865 bytes.
    const int64_t sizes[] = {0, 1, 4 * kMiB - 1, 4 * kMiB, 8192000 + 1, 20 * kMiB + 12345};
    unsigned seed = 1;
    for (int64_t size : sizes) {
        // The order matters: the first round creates the file and the second looks up its id to
        // replace it.
        for (bool replace : {false, true}) {
            SCOPED_TRACE("size " + std::to_string(size) + (replace ? " replacing" : " new"));
            std::string name = "file " + std::to_string(size) + ".bin";
            std::string local = c.dir / "local.bin";
            // The seed moves on each round, so a replacement of one byte or more gets newly
            // generated content. The remainder added to the times varies them by size: 4194303
            // gives 303, so a modified time of 1600000303.
            std::string content = RandomBytes(size, seed++);
            MakeLocalFile(local, content, 1500000000 + size % 1000, 1600000000 + size % 1000);
            std::string oldId = replace ? c.fake.Item("/up/" + name).Get("id").ToString() : std::string();
            int64_t mark = c.Mark();
            Sent s = PutLocal(c, local, name, folder, oldId);

            // The item, its hash, content and times on the fake.
            EXPECT_EQ(s.item->GetName(), name);
            EXPECT_EQ(s.item->GetSize(), size);
            EXPECT_EQ(s.item->GetHashValue(), s.hash);
            if (replace) {
                EXPECT_EQ(s.item->GetID(), oldId);
            }
            Json rec = c.fake.Item("/up/" + name);
            EXPECT_EQ(rec.Get("sha1Hash").ToString(), Get_File_Sha1_Hash(local));
            EXPECT_EQ(rec.Get("created").ToInt64(), 1500000000 + size % 1000);
            EXPECT_EQ(rec.Get("modified").ToInt64(), 1600000000 + size % 1000);
            // Only small contents are compared byte for byte. For the larger ones the SHA-1
            // checked above already proves that the content is the same.
            if (size <= 4096) {
                EXPECT_EQ(c.fake.Content("/up/" + name), content);
            }

            // The requests: one PUT with an exact length, or a session in
            // windows of 8,192,000 bytes; no token on the session address.
            std::vector<Json> graph = c.Requests(mark, "graph");
            std::vector<Json> windows = c.Requests(mark, "upload");
            std::vector<std::string> ranges;
            for (const Json &w : windows) ranges.push_back(Header(w, "Content-Range"));
            if (size < 4 * kMiB) {
                EXPECT_TRUE(windows.empty());
                ASSERT_GE(graph.size(), 1u);
                // For a replacement the first logged request is the read of the item, which
                // supplies the name and parent used in the PUT address. A new file has no such
                // read, so its PUT comes first.
                size_t put = replace ? 1 : 0;  // a replacement reads the item first
                ASSERT_GT(graph.size(), put);
                EXPECT_EQ(graph[put].Get("method").ToString(), "PUT");
                EXPECT_EQ(graph[put].Get("path").ToString(),
                          "/v1.0/me/drive/items/" + folder + ":/" + HttpClient::Encode(name) + ":/content");
                // Only a new file asks the service to rename on a conflict. A replacement must
                // land on the existing name, so its query stays empty; with the rename rule it
                // could end up as a second item.
                EXPECT_EQ(graph[put].Get("query").ToString(),
                          replace ? "" : "@microsoft.graph.conflictBehavior=rename");
                EXPECT_EQ(Header(graph[put], "Content-Length"), std::to_string(size));
                EXPECT_EQ(Header(graph[put], "Transfer-Encoding"), "");
                EXPECT_EQ(graph[put].Get("status").ToInt(), replace ? 200 : 201);
            } else {
                std::vector<std::string> want;
                // Builds the expected ranges with inclusive ends. For 8192001 bytes they are
                // "bytes 0-8191999/8192001" and "bytes 8192000-8192000/8192001", the last window
                // holding a single byte.
                for (int64_t pos = 0; pos < size; pos += 8192000) {
                    int64_t end = std::min<int64_t>(pos + 8192000, size) - 1;
                    want.push_back("bytes " + std::to_string(pos) + "-" + std::to_string(end) + "/" +
                                   std::to_string(size));
                }
                EXPECT_EQ(ranges, want);
                EXPECT_EQ(windows.back().Get("status").ToInt(), replace ? 200 : 201);
                for (const Json &w : windows) EXPECT_EQ(Header(w, "Authorization"), "");
            }
            // Personal drive: no version requests.
            for (const Json &g : graph) EXPECT_EQ(g.Get("path").ToString().find("/versions"), std::string::npos);
        }
    }
    EXPECT_EQ(c.fake.Violations().Get("violations").GetArraySize(), 0);
    EXPECT_TRUE(clock.sleeps_.empty());
}

TEST(OneDriveUpload, NewFileOnATakenNameIsRenamed) {
    Cloud c;
    std::string folder = c.fake.SeedFolder("/r").Get("id").ToString();
    c.fake.SeedFile("/r/same.txt", "old");
    c.fake.SeedFile("/r/big.bin", "old");
    std::string local = c.dir / "l";
    MakeLocalFile(local, "new", 1500000000, 1600000000);
    EXPECT_EQ(PutLocal(c, local, "same.txt", folder).item->GetName(), "same 1.txt");
    // 4 MiB is the smallest size that goes through a session, so this covers the rename rule on
    // the second way of uploading as well as on the single request above.
    MakeLocalFile(local, RandomBytes(4 * kMiB, 3), 1500000000, 1600000000);
    EXPECT_EQ(PutLocal(c, local, "big.bin", folder).item->GetName(), "big 1.bin");
    EXPECT_EQ(c.fake.Content("/r/same.txt"), "old");
}

TEST(OneDriveUpload, FailingWindows) {
    HookClock clock;
    Cloud c;
    std::string folder = c.fake.SeedFolder("/w").Get("id").ToString();
    std::string local = c.dir / "w.bin";
    // One byte more than a window, so an undisturbed upload takes two PUTs. The window counts
    // below are to be read against that.
    MakeLocalFile(local, RandomBytes(8192000 + 1, 11), 1500000000, 1600000000);
    // The windows field counts the PUTs sent, failed ones included. In the first case the first
    // window fails once, so 3. In the second, skip 1 lets the first window through and the next
    // one fails twice, so 1 + 2 + 1 = 4. Where the failure persists there are 5 tries with a wait
    // after each, the last one of 16 seconds.
    struct Case {
        const char *fault;
        const char *expect;  // nullptr: success
        std::vector<int64_t> sleeps;
        size_t windows;
    } cases[] = {
        {R"({"route": "upload", "method": "PUT", "status": 500})", nullptr, {1000000}, 3},
        {R"({"route": "upload", "method": "PUT", "status": 500, "skip": 1, "count": 2})", nullptr,
         {1000000, 2000000}, 4},
        {R"({"route": "upload", "method": "PUT", "status": 500, "count": -1, "message": "Busy."})", "Busy.",
         {1000000, 2000000, 4000000, 8000000, 16000000}, 5},
        {R"({"route": "upload", "method": "PUT", "status": 401, "body": ""})", "Upload file failed. 401", {}, 1},
        {R"({"route": "upload", "method": "PUT", "status": 410, "message": "Session gone."})", "Session gone.", {},
         1},
        {R"({"route": "graph", "path": "createUploadSession", "status": 503})", "create_upload_session error.", {},
         0},
        // 202 with nothing of the window taken counts as a failed window.
        {R"({"route": "upload", "method": "PUT", "status": 202, "count": -1, "body": {}})",
         "Upload file failed. 202", {1000000, 2000000, 4000000, 8000000, 16000000}, 5},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fault);
        // A fault with count -1 does not run out by itself, so it has to be removed here or it
        // would hit the next case too.
        c.fake.ClearFaults();
        c.fake.InjectFault(k.fault);
        clock.sleeps_.clear();
        int64_t mark = c.Mark();
        // Each case uploads under its own name. Reusing one would meet the file of an earlier
        // successful case, and the service would store the new one under a changed name.
        std::string name = "w" + std::to_string(n++) + ".bin";
        std::string msg = MessageOf([&] { PutLocal(c, local, name, folder); });
        EXPECT_EQ(msg, k.expect ? k.expect : "<no failure>");
        EXPECT_EQ(clock.sleeps_, k.sleeps);
        EXPECT_EQ(c.Requests(mark, "upload").size(), k.windows);
        if (!k.expect) {
            EXPECT_EQ(c.fake.Item("/w/" + name).Get("sha1Hash").ToString(), Get_File_Sha1_Hash(local));
        }
    }
}

// The content is on the drive once the upload returns: a time update the
// service refuses is tried again, and when it keeps failing the upload still
// returns the one item it made (a failure would have the caller send the
// content again under a new name).
TEST(OneDriveUpload, ATimeUpdateThatFailsNeverFailsTheUpload) {
    HookClock clock;
    Cloud c;
    std::string folder = c.fake.SeedFolder("/t").Get("id").ToString();
    std::string local = c.dir / "t.txt";
    MakeLocalFile(local, "content", 1500000000, 1600000000);
    // The content goes up in one request, and a PATCH then sets the times. One failed PATCH costs
    // a single one-second wait and the times are set after all. When it keeps failing there are
    // two waits of one second, without doubling, and the times stay unset.
    struct Case {
        const char *fault;
        bool timesSet;
        std::vector<int64_t> sleeps;
    } cases[] = {
        {R"({"route": "graph", "method": "PATCH", "status": 500, "count": 1})", true, {1000000}},
        {R"({"route": "graph", "method": "PATCH", "status": 503, "count": -1})", false, {1000000, 1000000}},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fault);
        c.fake.ClearFaults();
        c.fake.InjectFault(k.fault);
        clock.sleeps_.clear();
        std::string name = "t" + std::to_string(n++) + ".txt";
        Sent s;
        EXPECT_EQ(MessageOf([&] { s = PutLocal(c, local, name, folder); }), "<no failure>");
        ASSERT_TRUE(s.item);
        EXPECT_EQ(s.item->GetName(), name);
        EXPECT_EQ(s.item->GetHashValue(), s.hash);
        // The returned item must be the one stored under the requested name, which shows that the
        // failing time update did not lead to a second upload.
        EXPECT_EQ(s.item->GetID(), c.fake.Item("/t/" + name).Get("id").ToString());
        EXPECT_EQ(c.fake.Item("/t/" + name).Get("modified").ToInt64() == 1600000000, k.timesSet);
        EXPECT_EQ(clock.sleeps_, k.sleeps);
    }
    c.fake.ClearFaults();
    // One item per upload, nothing under a second name.
    EXPECT_EQ(c.fake.Tree().Get("items").GetArraySize(), 4);
}

TEST(OneDriveUpload, BusinessDriveDropsTheExtraVersion) {
    HookClock clock;
    Cloud c({"--drive-type", "business"});
    // The flag is class-wide and decides which hash PutLocal computes, so the test stops here if
    // the drive was not recognised as a business drive.
    ASSERT_TRUE(OneDrive::bIsBusiness);
    std::string folder = c.fake.SeedFolder("/b").Get("id").ToString();
    std::string id = c.fake.SeedFile("/b/doc.txt", "first", 1400000000).Get("id").ToString();
    // The smaller size goes by one request and the larger, 4194309 bytes, by a session. The
    // remainder by 7 gives them different modified times, 1600000003 and 1600000000, so the second
    // round cannot pass on the time left by the first.
    for (int64_t size : {int64_t(10), 4 * kMiB + 5}) {
        SCOPED_TRACE(size);
        std::string local = c.dir / "doc.txt";
        MakeLocalFile(local, RandomBytes(size, 21), 1500000000, 1600000000 + size % 7);
        Json before = c.fake.Item("/b/doc.txt").Get("versions");
        Sent s = PutLocal(c, local, "", "", id);
        EXPECT_EQ(s.item->GetHashValue(), s.hash);
        Json versions = c.fake.Item("/b/doc.txt").Get("versions");
        // The update leaves one new version: the content with the local time.
        ASSERT_EQ(versions.GetArraySize(), before.GetArraySize() + 1);
        EXPECT_EQ(StringtoTime(versions[0].Get("lastModifiedDateTime").ToString()), 1600000000 + size % 7);
        // The newest version is at index 0. The one behind it must be the version that was newest
        // before the update, so cleaning up removed neither the older history nor the new content.
        EXPECT_EQ(versions[1].Get("id").ToString(), before[0].Get("id").ToString());
    }
    // A new file too.
    std::string local = c.dir / "n.txt";
    MakeLocalFile(local, "n", 1500000000, 1600000000);
    PutLocal(c, local, "n.txt", folder);
    EXPECT_EQ(c.fake.Item("/b/n.txt").Get("versions").GetArraySize(), 1);

    // A refused version delete fails the update, content and times in place.
    c.fake.InjectFault(R"({"route": "graph", "method": "DELETE", "path": "/versions/", "status": 403})");
    MakeLocalFile(local, "m", 1500000000, 1600000500);
    std::string nid = c.fake.Item("/b/n.txt").Get("id").ToString();
    EXPECT_EQ(MessageOf([&] { PutLocal(c, local, "", "", nid); }), "delete_versions code 403");
    EXPECT_EQ(c.fake.Item("/b/n.txt").Get("modified").ToInt64(), 1600000500);
}

TEST(OneDriveUpload, UpdateOfAGoneItem) {
    Cloud c;
    std::string id = c.fake.SeedFile("/x", "x").Get("id").ToString();
    // The id was valid when it was read and the item is deleted before the upload, as happens when
    // another device removes a file that is about to be updated.
    c.fake.Delete("/x");
    std::string local = c.dir / "x";
    MakeLocalFile(local, "y", 1500000000, 1600000000);
    int err = 0;
    MessageOf([&] { PutLocal(c, local, "", "", id); }, &err);
    EXPECT_EQ(err, ENOENT);
}

TEST(OneDriveUpload, FileThatShrankAfterOpeningFailsInsteadOfHanging) {
    Cloud c;
    for (int64_t size : {int64_t(1000), int64_t(8192000 + 4096)}) {  // one request, then a session
        std::string local = c.dir / "shrinks";
        MakeLocalFile(local, std::string(static_cast<size_t>(size), 'a'), 1500000000, 1600000000);
        File_Media media(local, File_Media::Upload);
        // The medium is opened before the file is cut to 100 bytes, so the 1000 or 8196096 bytes
        // present at opening are no longer there when the upload reads them.
        ASSERT_EQ(truncate(local.c_str(), 100), 0);
        EXPECT_FALSE(MessageOf([&] { c.drive->PutFile(media, "shrinks.bin", "root"); }).empty()) << size;
    }
}

// ---- Folder creation, moves, times, deletes ------------------------------

TEST(OneDriveItems, CreateMoveTimesDelete) {
    Cloud c;
    std::string root = c.drive->GetRootInfo()->GetID();
    std::unique_ptr<FileInfo> made = c.drive->CreatFolder("docs", root);
    EXPECT_EQ(made->GetFileType(), FileInfo::Folder);
    EXPECT_EQ(made->GetName(), "docs");

    // A taken name: EEXIST with the service's message.
    int err = 0;
    // The same name in capitals counts as taken, since the service does not distinguish case in
    // names.
    std::string msg = MessageOf([&] { c.drive->CreatFolder("DOCS", root); }, &err);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(msg.compare(0, 40, "The specified item name already exists.("), 0) << msg;
    // A gone parent: ENOENT with the service's message (a stale index,
    // which does not block the key).
    msg = MessageOf([&] { c.drive->CreatFolder("x", "NOPE"); }, &err);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(msg.compare(0, 32, "The resource could not be found."), 0) << msg;
    // An upload into a gone folder, by one request and by a session.
    for (int64_t size : {int64_t(10), int64_t(8192000 + 4096)}) {
        std::string local = c.dir / "into-gone";
        MakeLocalFile(local, std::string(static_cast<size_t>(size), 'g'), 1500000000, 1600000000);
        File_Media media(local, File_Media::Upload);
        MessageOf([&] { c.drive->PutFile(media, "g.bin", "NOPE"); }, &err);
        EXPECT_EQ(err, ENOENT) << size;
    }
    // The status and code say that the name is taken, but the body has no message. The result is
    // then the general text and no errno. err still held ENOENT from the step before, so the 0
    // comes from this failure.
    c.fake.InjectFault(R"({"route": "graph", "path": "/children$", "status": 409, "body": {"error": {"code": "nameAlreadyExists"}}})");
    msg = MessageOf([&] { c.drive->CreatFolder("y", root); }, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(msg, "Create folder failed. 409");

    // Moves and renames keep the item's times.
    std::string file = c.fake.SeedFile("/a.txt", "a", 1600000000, 1500000000).Get("id").ToString();
    c.fake.SeedFile("/docs/taken.txt", "t");
    // One call both renames the file and moves it into docs. The file stays there, and the folder
    // delete further down relies on that.
    std::unique_ptr<FileInfo> moved = c.drive->MoveFile(file, "b.txt", made->GetID());
    EXPECT_EQ(moved->GetName(), "b.txt");
    EXPECT_EQ(moved->GetParents().front(), made->GetID());
    EXPECT_EQ(moved->GetModifiedTime(), 1600000000);
    EXPECT_EQ(moved->GetCreatedTime(), 1500000000);
    msg = MessageOf([&] { c.drive->MoveFile(file, "taken.txt", made->GetID()); }, &err);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(msg.compare(0, 20, "Move target exists.("), 0) << msg;
    msg = MessageOf([&] { c.drive->MoveFile(file, "bad:name", made->GetID()); }, &err);
    EXPECT_EQ(msg, "The provided name contains invalid characters.");
    int64_t mark = c.Mark();
    MessageOf([&] { c.drive->MoveFile("GONE", "z", root); }, &err);
    EXPECT_EQ(err, ENOENT);
    // The item is looked up before it is changed, so for an unknown id the move ends with ENOENT
    // before a PATCH is sent.
    for (const Json &r : c.Requests(mark)) EXPECT_NE(r.Get("method").ToString(), "PATCH");

    // Times.
    std::unique_ptr<FileInfo> timed = c.drive->UpdateFileTime(file, 1400000000, 1450000000);
    EXPECT_EQ(timed->GetCreatedTime(), 1400000000);
    EXPECT_EQ(timed->GetModifiedTime(), 1450000000);
    // With the code UnknownError the service's message is passed over in favour of the operation's
    // own text and the status, as in the failing downloads.
    c.fake.InjectFault(R"({"route": "graph", "method": "PATCH", "status": 500, "code": "UnknownError"})");
    EXPECT_EQ(MessageOf([&] { c.drive->UpdateFileTime(file, 1, 2); }), "Update file info failed. 500");

    // Deletes of a file and of a folder with its contents.
    std::string other = c.fake.SeedFile("/o.txt", "o").Get("id").ToString();
    EXPECT_EQ(c.drive->Delete(other), nullptr);
    MessageOf([&] { c.drive->GetFileInfo(other); }, &err);
    EXPECT_EQ(err, ENOENT);
    // The file moved into docs earlier goes with its folder, so reading it by id must now give
    // ENOENT as well.
    EXPECT_EQ(c.drive->Delete(made->GetID()), nullptr);
    MessageOf([&] { c.drive->GetFileInfo(file); }, &err);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(MessageOf([&] { c.drive->Delete(other); }), "The resource could not be found.");
    c.fake.SeedFile("/p.txt", "p");
    // A successful delete answers without content, status 204. A plain 200 is therefore treated as
    // a failure even though it lies in the success range.
    c.fake.InjectFault(R"({"route": "graph", "method": "DELETE", "status": 200, "body": ""})");
    EXPECT_EQ(MessageOf([&] { c.drive->Delete(c.fake.Item("/p.txt").Get("id").ToString()); }),
              "Delete file/folder failed. 200");
}

// A delete as read goes only while the drive item is as it was read: an
// edit, rename or move since keeps it (EAGAIN); an eTag that could end the
// header line is never sent.
TEST(OneDriveItems, DeleteAsSeenKeepsAnItemChangedSinceItWasRead) {
    Cloud c;
    c.fake.SeedFolder("/g");
    struct Case {
        const char *change;  // made on the drive after the read; nullptr: none
        int err;             // -1: deleted
    } cases[] = {
        {nullptr, -1},
        {R"({"path": "/d.txt", "content": "edited"})", EAGAIN},
        {R"({"path": "/d.txt", "name": "e.txt"})", EAGAIN},
        {R"({"path": "/d.txt", "parent_path": "/g"})", EAGAIN},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.change ? k.change : "unchanged");
        std::string id = c.fake.SeedFile("/d.txt", "as read").Get("id").ToString();
        // The item is read before the change is made, so seen keeps the old eTag. DeleteAsSeen
        // must judge by that one; if it took a newly read eTag, the delete would go through in all
        // the cases.
        std::unique_ptr<FileInfo> seen = c.drive->GetFileInfo(id);
        if (k.change) c.fake.Modify(k.change);
        int err = -1;
        std::string msg = MessageOf([&] { c.drive->DeleteAsSeen(id, *seen); }, &err);
        if (k.err == -1) {
            EXPECT_EQ(msg, "<no failure>");
            MessageOf([&] { c.drive->GetFileInfo(id); }, &err);
            EXPECT_EQ(err, ENOENT);
        } else {
            EXPECT_EQ(err, k.err) << msg;
            EXPECT_NE(c.drive->GetFileInfo(id), nullptr);
            // Removes the item by id, because its name may now be e.txt or its folder /g. The next
            // round seeds /d.txt again and needs the path free.
            c.drive->Delete(id);
        }
    }
    std::string id = c.fake.SeedFile("/h.txt", "h").Get("id").ToString();
    // Inside the raw string \r\n are JSON escapes, and they become a real carriage return and line
    // feed when parsed. Placed in a request header, this eTag would end its line and start another
    // header, X-Other.
    OneDriveFile hostile(Json::ParseString(R"({"id": ")" + id + R"(", "name": "h.txt", "size": 1, "file": {},
        "eTag": "x\r\nX-Other: 1", "fileSystemInfo": {"createdDateTime": "2020-01-01T00:00:00Z",
        "lastModifiedDateTime": "2020-01-01T00:00:00Z"}})"));
    EXPECT_EQ(MessageOf([&] { c.drive->DeleteAsSeen(id, hostile); }), "Unusable eTag of " + id);
    // The content is still there, so the refusal came before the item was deleted.
    EXPECT_EQ(c.fake.Content("/h.txt"), "h");
}

// ---- Log hygiene ---------------------------------------------------------

// Download and upload-session addresses are pre-authenticated: neither they
// nor the token reach the log, also when transfers fail and are resumed.
TEST(OneDriveTransferLog, NoAddressOrTokenReachesTheLog) {
    HookClock clock;
    // Capturing starts before the drive exists, and the inner block ends before the text is
    // fetched, so messages from signing in and from shutting down are searched too.
    testing::internal::CaptureStderr();
    std::vector<std::string> keys;
    std::string token;
    {
        Cloud c;
        token = Json::ParseString(ReadFileBytes(c.dir / "auth.json")).Get("access_token").ToString();
        std::string folder = c.fake.SeedFolder("/l").Get("id").ToString();
        std::string id = SeedRandom(c.fake, "/l/d.bin", 2 * kMiB, 2);
        int64_t mark = c.Mark();
        c.fake.InjectFault(R"({"route": "download", "close_after_bytes": 1000})");
        c.fake.InjectFault(R"({"route": "download", "status": 403})");
        EXPECT_THROW(Get(c, id), std::runtime_error);
        std::string local = c.dir / "u.bin";
        MakeLocalFile(local, RandomBytes(8192000 + 1, 5), 1500000000, 1600000000);
        c.fake.InjectFault(R"({"route": "upload", "method": "PUT", "status": 500, "skip": 1})");
        PutLocal(c, local, "u.bin", folder);
        c.fake.InjectFault(R"({"route": "upload", "method": "PUT", "status": 410, "skip": 1})");
        EXPECT_THROW(PutLocal(c, local, "v.bin", folder), std::runtime_error);
        for (const Json &r : c.Requests(mark)) {
            std::string path = r.Get("path").ToString();
            // Keeps what follows the route prefix, the part that makes each address usable without
            // a token. The transfers above send at least seven such requests: two downloads, three
            // windows for u.bin with one repeated, and two for v.bin.
            for (const char *route : {"/_download/", "/_upload/"})
                if (path.compare(0, strlen(route), route) == 0) keys.push_back(path.substr(strlen(route)));
        }
    }
    std::string log = testing::internal::GetCapturedStderr();
    // These two checks show that the log was captured and that the retries wrote to it. With an
    // empty log the searches for the token and the keys would succeed without proving anything.
    EXPECT_NE(log.find("Resume from 1000"), std::string::npos) << "the resumed download was logged";
    EXPECT_NE(log.find("upload error 500"), std::string::npos) << "the failed window was logged";
    EXPECT_GE(keys.size(), 4u);
    ASSERT_GE(token.size(), 8u);
    EXPECT_EQ(log.find(token), std::string::npos);
    for (const std::string &key : keys) {
        // Searching for an empty string finds it in any text, and a very short key could turn up
        // by chance. The minimum length keeps the search meaningful.
        ASSERT_GE(key.size(), 8u);
        EXPECT_EQ(log.find(key), std::string::npos) << "found in the log: " << key;
    }
}
