// Change classification throughput of the file database: 100,000 listed
// local items (1,000 folders, 99,000 files) classified into an empty
// database, then again unchanged, then with 1% of the files changed. Each
// folder's listing is one transaction, as an index batch is. Next to it, the
// same rows written by plain INSERT texts in the same transactions, and a
// sample classified with one transaction per item (no batch).
// The log lines go to standard error; run with 2>/dev/null.
#include "filedatabase.h"
#include "filesystem.h"
#include "tools.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kTopFolders = 10;
constexpr int kSubFolders = 99;  // per top folder: 10 + 990 = 1,000 folders
constexpr int kFilesPerFolder = 99;
constexpr int kUnbatchedSample = 2000;

class BenchItem : public FileInfo {
public:
    std::string GetID() override { return id; }
    std::string GetName() override { return name; }
    int64_t GetSize() override { return size; }
    int64_t GetCreatedTime() override { return mtime; }
    int64_t GetModifiedTime() override { return mtime; }
    std::list<std::string> GetParents() override { return {parent}; }
    bool IsDeleted() override { return false; }
    FileType GetFileType() override { return folder ? Folder : File; }
    std::string GetHashValue() override { return folder ? "" : "AAAAAAAAAAAAAAAAAAAAAAAAAAA="; }

    std::string id, name, parent;
    int64_t size = 0, mtime = 1700000000;
    bool folder = false;
};

// One listing: a folder's id and the items it holds.
struct Listing {
    std::vector<BenchItem> items;
};

std::vector<Listing> MakeTree() {
    std::vector<Listing> tree;
    auto item = [](const std::string &parent, const std::string &name, bool folder) {
        BenchItem i;
        i.parent = parent;
        i.name = name;
        i.id = (parent == "/" ? "" : parent) + "/" + name;
        i.folder = folder;
        i.size = folder ? 4096 : 1000 + static_cast<int64_t>(name.size()) * 37;
        return i;
    };
    Listing root;
    std::vector<std::string> folders;
    for (int t = 0; t < kTopFolders; t++) {
        root.items.push_back(item("/", "top " + std::to_string(t), true));
        folders.push_back(root.items.back().id);
    }
    tree.push_back(root);
    for (int t = 0; t < kTopFolders; t++) {
        Listing top;
        for (int s = 0; s < kSubFolders; s++) {
            top.items.push_back(item(folders[t], "sub " + std::to_string(s), true));
            folders.push_back(top.items.back().id);
        }
        tree.push_back(top);
    }
    // Files: 99 in every folder; top folders already list their subfolders.
    size_t listingOf = 1;
    for (size_t f = 0; f < folders.size(); f++) {
        Listing *l;
        if (f < static_cast<size_t>(kTopFolders)) {
            l = &tree[listingOf++];
        } else {
            tree.push_back(Listing());
            l = &tree.back();
        }
        for (int n = 0; n < kFilesPerFolder; n++)
            l->items.push_back(item(folders[f], "file_" + std::to_string(n) + ".dat", false));
    }
    return tree;
}

size_t CountItems(const std::vector<Listing> &tree) {
    size_t n = 0;
    for (const Listing &l : tree) n += l.items.size();
    return n;
}

double Seconds() { return Now_Monotonic_Us() / 1e6; }

// Classifies every listing, one transaction per listing; returns seconds.
double ClassifyAll(FileDB &db, std::vector<Listing> &tree, EventQueue &queue) {
    double t0 = Seconds();
    for (Listing &l : tree) {
        FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
        for (BenchItem &i : l.items) db.UpdateFileInfo(i, FileTableType::Local, &queue);
        guard.Commit();
    }
    return Seconds() - t0;
}

// The same rows written by plain INSERT texts, one transaction per listing.
double PlainInserts(const std::string &path, std::vector<Listing> &tree) {
    FileDB db(path);
    double t0 = Seconds();
    for (Listing &l : tree) {
        FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
        for (BenchItem &i : l.items)
            db.SendQuery("INSERT INTO LocalFiles (ID, NAME, PARENT, SIZE, MTIME, ISFOLDER, CHANGED, "
                         "DELETED, HASH) VALUES ('%q', '%q', '%q', %lld, %lld, %d , 1, 0, '%q');",
                         i.id.c_str(), i.name.c_str(), i.parent.c_str(), (long long)i.size,
                         (long long)i.mtime, i.folder ? 1 : 0, i.GetHashValue().c_str());
        guard.Commit();
    }
    return Seconds() - t0;
}

int64_t FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/vostrel_db_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string path = dir + "/db.sqlite";
    const std::string plainPath = dir + "/plain.sqlite";
    const std::string samplePath = dir + "/sample.sqlite";

    std::vector<Listing> tree = MakeTree();
    const double items = static_cast<double>(CountItems(tree));
    {
        FileDB db(path);
        db.SetRoot("/", FileTableType::Local);
        db.SetRoot("ROOT", FileTableType::Remote);
        db.SetRootMap();
        EventQueue queue;

        double tNew = ClassifyAll(db, tree, queue);
        queue.clear();
        double tSame = ClassifyAll(db, tree, queue);
        size_t changedEvents = queue.size();
        int changed = 0;
        for (Listing &l : tree)
            for (BenchItem &i : l.items)
                if (!i.folder && (++changed % 100) == 0) i.mtime += 60;
        queue.clear();
        double tChanged = ClassifyAll(db, tree, queue);
        double tPlain = PlainInserts(plainPath, tree);

        printf("db_items: %.0f items\n", items);
        printf("db_classify_new: %.0f items/s\n", items / tNew);
        printf("db_classify_unchanged: %.0f items/s\n", items / tSame);
        printf("db_classify_changed_1pct: %.0f items/s\n", items / tChanged);
        printf("db_unchanged_events: %zu events\n", changedEvents);
        printf("db_changed_events: %zu events\n", queue.size());
        printf("db_plain_insert: %.0f items/s\n", items / tPlain);
        printf("db_classify_new_vs_plain_insert: %.2f ratio\n", tPlain / tNew);
        printf("db_file_size: %lld bytes\n", (long long)FileSize(path));
        printf("db_bytes_per_item: %.0f bytes\n", FileSize(path) / items);
    }
    {
        // Without a batch every classification commits on its own.
        FileDB db(samplePath);
        db.SetRoot("/", FileTableType::Local);
        EventQueue queue;
        int n = 0;
        double t0 = Seconds();
        for (Listing &l : tree)
            for (BenchItem &i : l.items)
                if (n++ < kUnbatchedSample) db.UpdateFileInfo(i, FileTableType::Local, &queue);
        double t = Seconds() - t0;
        printf("db_classify_new_unbatched: %.0f items/s\n", kUnbatchedSample / t);
    }
    remove(path.c_str());
    remove(plainPath.c_str());
    remove(samplePath.c_str());
    rmdir(dir.c_str());
    return 0;
}
