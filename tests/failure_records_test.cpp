/*
 * Checks how ErrorManager counts failures per key and when a key becomes blocked. Each Add counts
 * against the info text, and from the third counted failure on Check reports the key, HasError is
 * true and the list shows its latest record. ResetInfo and ResetID forget keys and their counts.
 * Failures caused by a stale index are passed in the same way but are not counted.
 */
#include "json_object.h"
#include "tools.h"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

void AddTimes(ErrorManager &manager, const std::string &info, int times, const std::string &id = "id") {
    for (int i = 0; i < times; ++i) manager.Add("Upload", id, info, "failed", 10);
}

// Keeps the order of the list, which the tests below rely on.
std::vector<std::string> ListedInfos(ErrorManager &manager) {
    Json list = manager.GetJsonList();
    std::vector<std::string> infos;
    for (int i = 0; i < static_cast<int>(list.GetArraySize()); ++i)
        infos.push_back(list.GetArrayIndex(i).Get("info").ToString());
    return infos;
}

}  // namespace

TEST(ErrorManager, ThirdFailureBlocksAndListsTheLatestRecord) {
    ErrorManager manager;
    manager.Add("Upload", "id-1", "/docs/a.txt", "first", 1);
    manager.Add("Upload", "id-1", "/docs/a.txt", "second", 2);
    // Two failures are below the threshold: the key is neither blocked nor listed.
    EXPECT_FALSE(manager.Check("/docs/a.txt"));
    EXPECT_FALSE(manager.HasError());
    EXPECT_EQ(manager.GetJsonList().GetArraySize(), 0);

    // The third failure has another type and id but the same info, and it still completes the
    // count, as only the info is the key.
    manager.Add("Download", "id-2", "/docs/a.txt", "Upload failed. 507", 5368709120LL);
    EXPECT_TRUE(manager.Check("/docs/a.txt"));
    // The key is matched exactly; a parent folder or a trailing slash makes it a different key.
    EXPECT_FALSE(manager.Check("/docs"));
    EXPECT_FALSE(manager.Check("/docs/a.txt/"));
    EXPECT_TRUE(manager.HasError());

    Json list = manager.GetJsonList();
    ASSERT_EQ(list.GetArraySize(), 1);
    // Type, id, message and size all come from the last record, not the first. The size is above
    // 32 bits and must come out whole.
    EXPECT_EQ(list.GetArrayIndex(0).ToJsonString(),
              "{ \"type\": \"Download\", \"id\": \"id-2\", \"info\": \"\\/docs\\/a.txt\", "
              "\"msg\": \"Upload failed. 507\", \"size\": 5368709120 }");

    // Further failures keep the key blocked.
    manager.Add("Upload", "id-2", "/docs/a.txt", "again", 3);
    EXPECT_TRUE(manager.Check("/docs/a.txt"));
}

TEST(ErrorManager, ResetInfoAndResetIdForgetTheKey) {
    ErrorManager manager;
    AddTimes(manager, "/a", 3, "shared");
    AddTimes(manager, "/b", 3, "shared");
    AddTimes(manager, "/c", 3, "other");

    // Resetting an unknown key changes nothing.
    manager.ResetInfo("/missing");
    EXPECT_EQ(ListedInfos(manager), (std::vector<std::string>{"/a", "/b", "/c"}));

    manager.ResetInfo("/c");
    EXPECT_FALSE(manager.Check("/c"));

    // One id can stand behind several keys, and all of them are released together.
    manager.ResetID("shared");
    EXPECT_FALSE(manager.Check("/a"));
    EXPECT_FALSE(manager.Check("/b"));
    EXPECT_FALSE(manager.HasError());
    EXPECT_EQ(manager.GetJsonList().GetArraySize(), 0);

    // Counting starts again from one.
    AddTimes(manager, "/a", 2, "shared");
    EXPECT_FALSE(manager.Check("/a"));
    AddTimes(manager, "/a", 1, "shared");
    EXPECT_TRUE(manager.Check("/a"));
}

TEST(ErrorManager, ListHoldsTheHundredSmallestBlockedKeys) {
    ErrorManager manager;
    std::vector<std::string> expected;
    AddTimes(manager, "/A", 3);  // smallest key
    expected.push_back("/A");
    for (int i = 0; i < 150; ++i) {
        // The zero padding makes byte order the same as number order, so the expected list can be
        // built while counting up.
        char key[16];
        snprintf(key, sizeof key, "/k%03d", i);
        AddTimes(manager, key, 3);
        // /A and /k000 to /k098 fill the hundred; /k099 to /k149 are blocked too but fall outside
        // the list.
        if (expected.size() < 100) expected.push_back(key);
        // Keys with fewer failures in between are neither listed nor counted.
        AddTimes(manager, std::string(key) + "x", 2);
    }
    // Were bytes compared as signed values, this key would sort ahead of the /k keys and push one
    // of them out of the list.
    AddTimes(manager, "/\xc3\xa9t\xc3\xa9", 3);  // bytes above 0x7f sort last

    std::vector<std::string> listed = ListedInfos(manager);
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed, expected);
}

// Three failures in all, but spread over two keys: the count is kept per key, not in total.
TEST(ErrorManager, OnlyTwiceFailedKeysAreNoError) {
    ErrorManager manager;
    AddTimes(manager, "/a", 2);
    AddTimes(manager, "/b", 1);
    EXPECT_FALSE(manager.HasError());
    EXPECT_EQ(manager.GetJsonList().GetArraySize(), 0);
}

// A failure against a stale index (the item or its place changed or went
// since it was indexed) never blocks the key; any other failure still does.
TEST(ErrorManager, StaleIndexFailuresDoNotBlock) {
    // Zero stands for a failure that carries no errno; it counts like an ordinary one.
    struct {
        int err;
        bool blocks;
    } cases[] = {{EAGAIN, false}, {ENOENT, false}, {ESTALE, false}, {EACCES, true}, {0, true}};
    for (auto &c : cases) {
        ErrorManager manager;
        // Five rounds go well past the threshold of three, so a key that is still free was not
        // counted at all.
        for (int i = 0; i < 5; ++i) {
            try {
                // This throws, so the line below is reached only with a real errno.
                if (c.err == 0) ThrowRuntime("refused");
                ThrowSystem(c.err, "failed");
            } catch (const std::exception &e) {
                EXPECT_EQ(ErrorManager::IsStaleIndexFailure(e), !c.blocks) << c.err;
                // This overload takes the exception itself and decides from it whether the failure
                // counts.
                manager.Add("Upload", "id", "/a.txt", e, 1);
            }
        }
        EXPECT_EQ(manager.Check("/a.txt"), c.blocks) << c.err;
        EXPECT_EQ(manager.HasError(), c.blocks) << c.err;
    }
    // Stale failures between counted ones do not add to the count.
    ErrorManager manager;
    manager.Add("Upload", "id", "/b.txt", "refused", 1);
    // The final false keeps this failure out of the count. The refusals around it make two, and
    // the key is blocked only by the third one below.
    manager.Add("Upload", "id", "/b.txt", "changed since indexed", 1, false);
    manager.Add("Upload", "id", "/b.txt", "refused", 1);
    EXPECT_FALSE(manager.Check("/b.txt"));
    manager.Add("Upload", "id", "/b.txt", "refused", 1);
    EXPECT_TRUE(manager.Check("/b.txt"));
}
