/*
 * Checks that a FileSystem which overrides just the plain ListFolder and ListChange still answers
 * the forms that take a cursor. A stub side counts the plain calls and remembers the last folder
 * id, and the test calls the cursor forms through the base class, then reads those records back.
 * The counters live in the stub, so they add up over the whole loop.
 */
#include "filesystem.h"

#include <gtest/gtest.h>

namespace {

// A side with no items that counts which listing forms were called.
class EmptyList : public FileList {
public:
    bool HasNext() override { return false; }
    bool HasMore() override { return false; }
    std::unique_ptr<FileInfo> Next() override { return nullptr; }
    std::string GetCursor() override { return std::string(); }
};

class EmptyChanges : public ChangeList {
public:
    bool HasNext() override { return false; }
    bool HasMore() override { return false; }
    std::unique_ptr<FileChange> Next() override { return nullptr; }
};

class CountingSide : public FileSystem {
public:
    int64_t GetQuotaSpace() override { return 0; }
    int64_t GetFreeSpace() override { return 0; }
    int64_t GetUsedSpace() override { return 0; }
    std::unique_ptr<FileInfo> CreatFolder(std::string, std::string) override { return nullptr; }
    std::unique_ptr<FileInfo> GetFileInfo(std::string) override { return nullptr; }
    std::unique_ptr<FileInfo> GetRootInfo() override { return nullptr; }
    std::unique_ptr<FileInfo> GetFile(File_Media &, std::string) override { return nullptr; }
    std::unique_ptr<FileInfo> PutFile(File_Media &, std::string, std::string) override {
        return nullptr;
    }
    std::unique_ptr<FileInfo> UpdateFile(File_Media &, std::string) override { return nullptr; }
    std::unique_ptr<FileInfo> MoveFile(std::string, std::string, std::string) override {
        return nullptr;
    }
    using FileSystem::ListChange;
    using FileSystem::ListFolder;
    // The using-declarations above matter because overriding one overload would otherwise hide the
    // base's cursor overloads from callers that hold a CountingSide.
    std::unique_ptr<FileList> ListFolder(std::string id) override {
        lastFolder = id;
        ++plainListings;
        return std::make_unique<EmptyList>();
    }
    std::unique_ptr<ChangeList> ListChange() override {
        ++plainChanges;
        return std::make_unique<EmptyChanges>();
    }
    std::unique_ptr<FileInfo> Delete(std::string) override { return nullptr; }

    std::string lastFolder;
    int plainListings = 0;
    int plainChanges = 0;
};

}  // namespace

TEST(FileSystemDefaults, CursorFormsFallBackToPlainForms) {
    CountingSide side;
    FileSystem &base = side;
    // An empty cursor and a non-empty one must both end in the plain form.
    for (const char *cursor : {"", "https://example.invalid/next"}) {
        auto list = base.ListFolder("/docs", cursor);
        ASSERT_NE(list, nullptr);
        auto changes = base.ListChange(cursor);
        ASSERT_NE(changes, nullptr);
        // EmptyChanges does not override GetCursor, so this value comes from the inherited
        // default.
        EXPECT_EQ(changes->GetCursor(), "");
    }
    // One plain listing per cursor makes two; a cursor form that returned its own list would leave
    // this at 0.
    EXPECT_EQ(side.plainListings, 2);
    EXPECT_EQ(side.lastFolder, "/docs");
    EXPECT_EQ(side.plainChanges, 2);
}
