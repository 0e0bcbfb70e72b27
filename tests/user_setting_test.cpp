/*
 * Checks Sync_Setting from its fresh state through JSON and file round trips to the rules that
 * exclude names, paths and sizes. The fixture builds a small NAS root in /tmp for the current user
 * and points VOSTREL_NAS_ROOT at it, so share paths such as /homes/user/Photos resolve to real
 * folders. Many load tests start from one complete document, change a single key and look at the
 * return code: 0 for success, -22 for a refused document. Loading a file without a usable document
 * gives -2, and a failed write gives -1. The Exclusion tests need no folders; they fill the public
 * fields directly and ask the check methods.
 */
#include "user_setting.h"
#include "tools.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A NAS root in a temporary folder holding the current user's home share.
class SettingsTest : public ::testing::Test {
protected:
    // The variable has to be set before a home path is looked up, and the folders must be there
    // before a test resolves a share path into them.
    void SetUp() override {
        char tmpl[] = "/tmp/user_setting_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The tests compare complete paths as text, so the root is resolved first in case /tmp is
        // a link.
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(tmpl, resolved), nullptr);
        root = resolved;
        setenv("VOSTREL_NAS_ROOT", root.c_str(), 1);
        user = Get_Current_User();
        home = root + "/volume1/homes/" + user;
        // One folder for the path that SetDefault chooses, and Photos for the one FullDocument
        // names.
        fs::create_directories(home + "/" + Sync_Setting::DefaultFolderName);
        fs::create_directories(home + "/Photos");
        hidden = home + "/.vostrel-onedrive";
        fs::create_directories(hidden);
        // Only the path is prepared; the file itself does not exist until a test writes it.
        file = hidden + "/sync_setting";
    }
    void TearDown() override {
        unsetenv("VOSTREL_NAS_ROOT");
        fs::remove_all(root);
    }

    // A complete document; `edit` changes it before it is loaded.
    json_object *FullDocument() const {
        // The caller owns the result and must release it with json_object_put. The list entries
        // contain capitals so that lowering on load can be seen, and "local_root_path" holds a
        // text that must not end up as the local path.
        return json_tokener_parse(
            ("{\"local_root\": \"/homes/" + user + "/Photos\", \"local_root_path\": \"ignored\", "
             "\"size_limit\": 100, \"upload_limit\": 50, \"download_limit\": 70, \"upload\": true, "
             "\"download\": true, \"delete_local\": true, \"delete_remote\": true, \"version\": 3, "
             "\"filter_extname\": [\"*.TMP\"], \"user_def_extname\": [\"Mp3\"], "
             "\"filter_path\": [\"/Old\"]}")
                .c_str());
    }

    // Takes over value: adding it hands it to the document, which is released at the end. A value
    // can therefore serve one call only.
    int LoadEdited(Sync_Setting &setting, const std::string &key, json_object *value) const {
        json_object *doc = FullDocument();
        // A null pointer already stands for JSON null, so removing a key needs a marker of its
        // own. It is compared and never dereferenced.
        if (value == reinterpret_cast<json_object *>(-1))
            json_object_object_del(doc, key.c_str());
        else
            json_object_object_add(doc, key.c_str(), value);
        int rc = setting.SetJson(doc);
        json_object_put(doc);
        return rc;
    }

    // The order of a folder listing is unspecified, so the result suits comparisons with a single
    // expected entry.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(hidden)) names.push_back(entry.path().filename());
        return names;
    }

    std::string root, user, home, hidden, file;
};

json_object *const kRemove = reinterpret_cast<json_object *>(-1);

// A file that cannot be opened gives an empty text, not an error.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Keys(json_object *obj) {
    std::vector<std::string> keys;
    // The library walks an object in the order its keys were added, so the result also shows the
    // order in a parsed file.
    json_object_object_foreach(obj, key, value) {
        (void)value;
        keys.push_back(key);
    }
    return keys;
}

// The order matters: this list is compared with the keys as written, so a new setting must be
// added here at its place in the output.
const std::vector<std::string> kFileKeys = {
    "local_root", "local_root_path", "size_limit", "upload_limit", "download_limit", "upload", "download",
    "delete_local", "delete_remote", "version", "filter_extname", "user_def_extname", "filter_path"};

}  // namespace

TEST_F(SettingsTest, FreshObjectHasDefaultsAndCannotBeWritten) {
    Sync_Setting setting;
    EXPECT_EQ(setting.str_LocalRoot, "");
    EXPECT_STREQ(setting.GetLocalRoot(), "");
    EXPECT_EQ(setting.GetUploadLimit(), 0);
    EXPECT_EQ(setting.GetDownloadLimit(), 0);
    EXPECT_TRUE(setting.IsUploadEnabled());
    EXPECT_TRUE(setting.IsDownloadEnabled());
    EXPECT_FALSE(setting.IsLocalDeleteEnabled());
    EXPECT_FALSE(setting.IsRemoteDeleteEnabled());
    EXPECT_EQ(setting.GetFileSizeLimit(), 0u);
    EXPECT_EQ(setting.GetVersion(), 0);

    // The pointer starts out non-null to show that a failed GetJson clears it. The second pointer
    // keeps the object reachable so that it can be released.
    json_object *out = json_object_new_object();
    json_object *held = out;
    EXPECT_EQ(setting.GetJson(&out), -22);
    EXPECT_EQ(out, nullptr);
    json_object_put(held);
    EXPECT_EQ(setting.GetJson(nullptr), -22);
    // Without a local root the settings are refused before anything is written, so no file
    // appears.
    EXPECT_EQ(setting.Save(file), -22);
    EXPECT_EQ(setting.Save(""), -22);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsTest, DefaultsForUserAreWrittenWithEveryKeyInOrder) {
    Sync_Setting setting;
    // Two values set beforehand show what SetDefault touches: the version goes back to 0, the
    // upload limit of 9 stays.
    setting.iUploadLimit = 9;
    setting.SetVersion(7);
    ASSERT_EQ(setting.SetDefault(user), 0);
    EXPECT_EQ(setting.str_LocalRoot, "/homes/" + user + "/OnedriveBusiness");
    EXPECT_EQ(setting.str_LocalPath, home + "/OnedriveBusiness");
    // GetLocalRoot returns the full path on disk, not the share path held in str_LocalRoot.
    EXPECT_STREQ(setting.GetLocalRoot(), (home + "/OnedriveBusiness").c_str());
    EXPECT_EQ(setting.GetVersion(), 0);
    EXPECT_EQ(setting.GetUploadLimit(), 9);  // untouched

    ASSERT_EQ(setting.Save(file), 0);
    std::string text = ReadFile(file);
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty form";
    json_object *doc = json_tokener_parse(text.c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Keys(doc), kFileKeys);
    json_object_put(doc);
}

TEST_F(SettingsTest, DefaultsForUnknownUserFailWithoutChange) {
    Sync_Setting setting;
    EXPECT_EQ(setting.SetDefault("no_such_nas_user_x9"), -22);
    // Both paths stay empty, so the object still counts as one that cannot be saved.
    EXPECT_EQ(setting.str_LocalRoot, "");
    EXPECT_EQ(setting.str_LocalPath, "");
}

TEST_F(SettingsTest, SaveAndLoadRoundTripEveryKey) {
    Sync_Setting saved;
    ASSERT_EQ(saved.SetDefault(user), 0);
    saved.iUploadLimit = 120;
    saved.iDownloadLimit = 340;
    saved.bEnableUpload = true;
    saved.bEnableDownload = true;
    saved.bDeleteLocal = true;
    saved.bDeleteRemote = true;
    // A whole number of MiB, because the file stores the limit in that unit and a fraction would
    // not survive the round trip.
    saved.iFileSizeLimit = 3ULL << 20;
    saved.SetVersion(5);
    // Entries are already in lower case and no folder lies within another; loading would otherwise
    // change them and the comparison below would fail.
    saved.listExExtendName = {"*.tmp", "~*"};
    saved.listUserDefExtendName = {"mp3", "wav"};
    saved.listExPath = {"/music", "/photos 2"};
    ASSERT_EQ(saved.Save(file), 0);

    Sync_Setting loaded;
    ASSERT_EQ(loaded.Load(file), 0);
    EXPECT_EQ(loaded.str_LocalRoot, saved.str_LocalRoot);
    EXPECT_EQ(loaded.str_LocalPath, saved.str_LocalPath);
    EXPECT_EQ(loaded.GetUploadLimit(), 120);
    EXPECT_EQ(loaded.GetDownloadLimit(), 340);
    EXPECT_TRUE(loaded.IsUploadEnabled());
    EXPECT_TRUE(loaded.IsDownloadEnabled());
    EXPECT_TRUE(loaded.IsLocalDeleteEnabled());
    EXPECT_TRUE(loaded.IsRemoteDeleteEnabled());
    EXPECT_EQ(loaded.GetFileSizeLimit(), 3ULL << 20);
    EXPECT_EQ(loaded.GetVersion(), 5);
    EXPECT_EQ(loaded.listExExtendName, saved.listExExtendName);
    EXPECT_EQ(loaded.listUserDefExtendName, saved.listUserDefExtendName);
    EXPECT_EQ(loaded.listExPath, saved.listExPath);

    // Directions off: the deletion flags are written but read back as false.
    saved.bEnableUpload = false;
    saved.bEnableDownload = false;
    ASSERT_EQ(saved.Save(file), 0);
    // The same object is loaded again, so its deletion flags are true from the first load and must
    // be actively cleared.
    ASSERT_EQ(loaded.Load(file), 0);
    EXPECT_FALSE(loaded.IsUploadEnabled());
    EXPECT_FALSE(loaded.IsDownloadEnabled());
    EXPECT_FALSE(loaded.IsLocalDeleteEnabled());
    EXPECT_FALSE(loaded.IsRemoteDeleteEnabled());
}

TEST_F(SettingsTest, LoadWithoutDocumentGivesMinusTwo) {
    Sync_Setting setting;
    EXPECT_EQ(setting.Load(hidden + "/missing"), -2);
    std::ofstream(file) << "not json {";
    // Text that is not JSON gives the same code as a missing file, while a parsed document with
    // bad content gives -22.
    EXPECT_EQ(setting.Load(file), -2);
}

TEST_F(SettingsTest, RequiredKeysAndNullValues) {
    struct Case {
        const char *key;
        json_object *value;  // kRemove: the key is deleted
        int rc;
    };
    // Three keys are optional: "local_root_path", "version" and "user_def_extname". A wrong type
    // is refused for "filter_extname" but treated as absent for "user_def_extname". The local root
    // must be absolute and may not climb out with "..".
    const Case cases[] = {
        {"local_root", kRemove, -22},
        {"local_root", nullptr, -22},  // JSON null counts as absent
        {"local_root", json_object_new_string("relative/path"), -22},
        {"local_root", json_object_new_string("/homes/../etc"), -22},
        {"size_limit", kRemove, -22},
        {"upload_limit", kRemove, -22},
        {"download_limit", nullptr, -22},
        {"upload", kRemove, -22},
        {"download", kRemove, -22},
        {"delete_local", kRemove, -22},
        {"delete_remote", nullptr, -22},
        {"filter_extname", kRemove, -22},
        {"filter_extname", json_object_new_string("*.tmp"), -22},
        {"filter_path", nullptr, -22},
        {"filter_path", json_object_new_object(), -22},
        {"local_root_path", kRemove, 0},
        {"version", kRemove, 0},
        {"version", nullptr, 0},
        {"user_def_extname", kRemove, 0},
        {"user_def_extname", nullptr, 0},
        {"user_def_extname", json_object_new_string("mp3"), 0},
    };
    for (const Case &c : cases) {
        Sync_Setting setting;
        // Old values are put in first so that a key missing from the document is seen to reset its
        // field, not leave it alone.
        setting.listUserDefExtendName = {"old"};
        setting.iVersion = 9;
        EXPECT_EQ(LoadEdited(setting, c.key, c.value), c.rc) << c.key;
        if (c.rc == 0) {
            // The complete document holds version 3; with the key removed or null the field falls
            // back to 0.
            EXPECT_EQ(setting.iVersion, std::string(c.key) == "version" ? 0 : 3) << c.key;
            if (std::string(c.key) == "user_def_extname") {
                EXPECT_TRUE(setting.listUserDefExtendName.empty());
            }
        }
    }
    Sync_Setting setting;
    EXPECT_EQ(setting.SetJson(nullptr), -22);
}

TEST_F(SettingsTest, FailedLoadKeepsWhatWasReadBeforeTheFailure) {
    Sync_Setting setting;
    // These markers show how far loading got. The keys are read in a fixed order, and whatever
    // comes after the failing one keeps its earlier value.
    setting.listExExtendName = {"keep"};
    setting.listExPath = {"/keep"};
    setting.bDeleteRemote = true;
    // A result of -22 therefore does not mean an unchanged object: root, limits and directions
    // below are already the new ones, so a caller cannot go on using the object as if nothing had
    // been loaded.
    EXPECT_EQ(LoadEdited(setting, "delete_local", kRemove), -22);
    EXPECT_EQ(setting.str_LocalRoot, "/homes/" + user + "/Photos");
    EXPECT_EQ(setting.str_LocalPath, home + "/Photos");
    // The document says 100, which is counted in MiB: 100 * 1048576 = 104857600 bytes.
    EXPECT_EQ(setting.GetFileSizeLimit(), 104857600u);
    EXPECT_EQ(setting.GetUploadLimit(), 50);
    EXPECT_EQ(setting.GetDownloadLimit(), 70);
    EXPECT_TRUE(setting.IsUploadEnabled());
    EXPECT_TRUE(setting.IsDownloadEnabled());
    EXPECT_TRUE(setting.bDeleteRemote);  // not reached
    EXPECT_EQ(setting.listExExtendName, std::set<std::string>{"keep"});
    EXPECT_EQ(setting.listExPath, std::set<std::string>{"/keep"});

    // Download off: "delete_local" is not needed and reads as false.
    Sync_Setting off;
    // Starts as true so that the false below can only come from the load.
    off.bDeleteLocal = true;
    json_object *doc = FullDocument();
    json_object_object_del(doc, "delete_local");
    json_object_object_add(doc, "download", json_object_new_boolean(0));
    EXPECT_EQ(off.SetJson(doc), 0);
    EXPECT_FALSE(off.IsLocalDeleteEnabled());
    json_object_put(doc);
}

TEST_F(SettingsTest, ValuesOfOtherTypesAreConverted) {
    Sync_Setting setting;
    json_object *doc = FullDocument();
    json_object_object_add(doc, "upload_limit", json_object_new_string("64"));
    json_object_object_add(doc, "upload", json_object_new_int(0));
    // A null entry is skipped, a number becomes its text, and "/X" is lowered like other entries.
    json_object_object_add(doc, "filter_path", json_tokener_parse("[null, \"/X\", 5]"));
    ASSERT_EQ(setting.SetJson(doc), 0);
    EXPECT_EQ(setting.GetUploadLimit(), 64);
    EXPECT_FALSE(setting.IsUploadEnabled());
    EXPECT_EQ(setting.listExPath, (std::set<std::string>{"/x", "5"}));
    json_object_put(doc);
}

// A boolean read from a string "false", "0" or -1 once turned deletion on.
TEST_F(SettingsTest, BooleansTakeOnlyTheirOwnSpellings) {
    struct Case {
        const char *json;
        int rc;
        bool value;  // when rc is 0
    };
    // Accepted are JSON booleans, the integers 0 and 1, and the strings "true" and "false" in
    // exactly that spelling. Anything else is refused with -22, even values with an obvious
    // meaning such as 1.0 or "False".
    const Case cases[] = {
        {"true", 0, true},    {"false", 0, false},   {"\"true\"", 0, true}, {"\"false\"", 0, false},
        {"1", 0, true},       {"0", 0, false},       {"-1", -22, false},    {"2", -22, false},
        {"\"0\"", -22, false}, {"\"False\"", -22, false}, {"\"\"", -22, false}, {"0.0", -22, false},
        {"1.0", -22, false},  {"[]", -22, false},    {"{}", -22, false},
    };
    // Each key is paired with the member it fills, so the same table runs against all four flags.
    const std::pair<const char *, bool Sync_Setting::*> keys[] = {
        {"upload", &Sync_Setting::bEnableUpload},
        {"download", &Sync_Setting::bEnableDownload},
        {"delete_local", &Sync_Setting::bDeleteLocal},
        {"delete_remote", &Sync_Setting::bDeleteRemote},
    };
    for (const auto &key : keys) {
        for (const Case &c : cases) {
            Sync_Setting setting;
            testing::internal::CaptureStderr();
            // The value is parsed anew for each run because the document takes it over. Both
            // directions are on in the complete document, so the deletion flags are really read.
            int rc = LoadEdited(setting, key.first, json_tokener_parse(c.json));
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(rc, c.rc) << key.first << " = " << c.json;
            if (c.rc == 0) {
                EXPECT_EQ(setting.*key.second, c.value) << key.first << " = " << c.json;
            } else {
                // The log must name the key, since the return code alone does not tell which one
                // was refused.
                EXPECT_NE(log.find(std::string("Load ") + key.first + " error"), std::string::npos)
                    << key.first << " = " << c.json << ": " << log;
            }
        }
    }
}

// 2^44 + 1 MiB once wrapped to 1 MiB, and -1 to no limit at all.
TEST_F(SettingsTest, SizeLimitOutsideItsRangeIsRefused) {
    struct Case {
        const char *json;
        int rc;
        uint64_t bytes;  // when rc is 0
    };
    // The limit is multiplied by 2^20 and kept in 64 bits, so it must stay below 2^44 =
    // 17592186044416. Only integers count here: a string such as "100" is refused, although
    // "upload_limit" accepts one.
    const Case cases[] = {
        {"0", 0, 0},
        {"17592186044415", 0, 17592186044415ULL << 20},  // the largest that fits
        {"17592186044416", -22, 0},
        {"17592186044417", -22, 0},
        {"9223372036854775807", -22, 0},
        {"18446744073709551615", -22, 0},
        {"-1", -22, 0},
        {"-9223372036854775808", -22, 0},
        {"1e300", -22, 0},
        {"100.5", -22, 0},
        {"\"100\"", -22, 0},
        {"true", -22, 0},
    };
    for (const Case &c : cases) {
        Sync_Setting setting;
        testing::internal::CaptureStderr();
        int rc = LoadEdited(setting, "size_limit", json_tokener_parse(c.json));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.json;
        if (c.rc == 0) {
            EXPECT_EQ(setting.GetFileSizeLimit(), c.bytes) << c.json;
        } else {
            // A refused value leaves the field as it was, here the 0 of a fresh object.
            EXPECT_EQ(setting.GetFileSizeLimit(), 0u) << c.json;
            EXPECT_NE(log.find("Load size_limit error"), std::string::npos) << c.json;
        }
    }
}

TEST_F(SettingsTest, SizeLimitIsStoredInWholeMebibytes) {
    Sync_Setting setting;
    ASSERT_EQ(LoadEdited(setting, "size_limit", json_object_new_int64(100)), 0);
    EXPECT_EQ(setting.GetFileSizeLimit(), 104857600u);
    ASSERT_EQ(LoadEdited(setting, "size_limit", json_object_new_int64(20480)), 0);
    // 20480 MiB are 20 GiB, more than 32 bits can hold, so this also shows that the multiplication
    // is done in 64 bits.
    EXPECT_EQ(setting.GetFileSizeLimit(), 21474836480ULL);

    setting.iFileSizeLimit = 1572864;  // 1.5 MiB
    json_object *out = nullptr;
    ASSERT_EQ(setting.GetJson(&out), 0);
    json_object *size = nullptr;
    // The lookup only lends the value; it belongs to the outer object and goes with it.
    ASSERT_TRUE(json_object_object_get_ex(out, "size_limit", &size));
    // 1572864 / 1048576 is 1.5 and is cut to 1, so a limit that is not a whole number of MiB gets
    // smaller when saved.
    EXPECT_EQ(json_object_get_int64(size), 1);
    EXPECT_EQ(Keys(out), kFileKeys);
    json_object_put(out);
}

TEST_F(SettingsTest, ListsAreLoweredAndNestedFoldersDropped) {
    struct Case {
        const char *filter_path;
        std::set<std::string> expected;
    };
    // A folder covers another only up to a slash: "/a" removes "/a/b" and "/a/b/c" but not "/ab"
    // or "/a.b". Space, "!" and "." sort before the slash, so "/a b" comes between "/a" and
    // "/a/c"; comparing an entry just with its sorted neighbour would miss the nesting.
    const Case cases[] = {
        {"[\"/Photos\", \"/photos/2019\", \"/photos 2\"]", {"/photos", "/photos 2"}},
        {"[\"/a/b/c\", \"/A\", \"/ab\", \"/a/b\", \"/a.b\"]", {"/a", "/a.b", "/ab"}},
        {"[\"/x/y\", \"/x/y/z\", \"/x/yz\"]", {"/x/y", "/x/yz"}},
        {"[]", {}},
        // Names that sort between a folder and its content (" ", "!", ".").
        {"[\"/a\", \"/a b\", \"/a/c\", \"/a!\", \"/a!/d\", \"/a.b/c\"]", {"/a", "/a b", "/a!", "/a.b/c"}},
        {"[\"/a b/c\", \"/a/c\", \"/a b\", \"/a\"]", {"/a", "/a b"}},
        // A final slash is dropped; an entry naming the root is ignored.
        {"[\"/Docs/\", \"/docs/old\", \"/Music//\"]", {"/docs", "/music"}},
        {"[\"/\", \"\", \"//\", \"/Keep\"]", {"/keep"}},
        {"[\"/\"]", {}},
    };
    for (const Case &c : cases) {
        Sync_Setting setting;
        ASSERT_EQ(LoadEdited(setting, "filter_path", json_tokener_parse(c.filter_path)), 0);
        EXPECT_EQ(setting.listExPath, c.expected) << c.filter_path;
    }

    // Entries compare as at most 4095 bytes with their slash: an entry of
    // 4093 bytes still holds its sub-folders, one of 4094 bytes no longer.
    const std::string p4093 = "/" + std::string(4092, 'p'), p4094 = "/" + std::string(4093, 'q');
    Sync_Setting longer;
    json_object *list = json_object_new_array();
    // Four entries go in and three come out: the sub-folder of the 4093-byte entry is dropped, the
    // one of the 4094-byte entry stays.
    for (const std::string &path : {p4093, p4093 + "/x", p4094, p4094 + "/x"})
        json_object_array_add(list, json_object_new_string(path.c_str()));
    ASSERT_EQ(LoadEdited(longer, "filter_path", list), 0);
    EXPECT_EQ(longer.listExPath, (std::set<std::string>{p4093, p4094, p4094 + "/x"}));

    Sync_Setting setting;
    ASSERT_EQ(LoadEdited(setting, "filter_extname", json_tokener_parse("[\"*.TMP\", \"*.tmp\", \"ÄB*\"]")), 0);
    // Only ASCII letters are lowered: the B changes, the Ä keeps its bytes. The two spellings of
    // the first rule then fall together into one entry.
    EXPECT_EQ(setting.listExExtendName, (std::set<std::string>{"*.tmp", "Äb*"}));
    ASSERT_EQ(LoadEdited(setting, "user_def_extname", json_tokener_parse("[\"MP3\", \"mp3\"]")), 0);
    EXPECT_EQ(setting.listUserDefExtendName, std::set<std::string>{"mp3"});
}

TEST_F(SettingsTest, SaveReplacesTheFileKeepingModeAndLeavesNoTemporary) {
    Sync_Setting setting;
    ASSERT_EQ(setting.SetDefault(user), 0);
    ASSERT_EQ(setting.Save(file), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The old file still exists while its replacement is written, so the new one cannot be given
    // the same inode number.
    ino_t first = st.st_ino;

    // A mode other than the 0644 of a new file, to show that it is taken over from the file being
    // replaced.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    setting.iUploadLimit = 77;
    ASSERT_EQ(setting.Save(file), 0);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(st.st_ino, first) << "replaced by a rename, not rewritten in place";
    // The settings file is the only entry, so the temporary file used for the replacement is gone.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sync_setting"});

    Sync_Setting loaded;
    ASSERT_EQ(loaded.Load(file), 0);
    EXPECT_EQ(loaded.GetUploadLimit(), 77);
}

TEST_F(SettingsTest, SaveKeepsTheOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' on this machine";
    Sync_Setting setting;
    ASSERT_EQ(setting.SetDefault(user), 0);
    ASSERT_EQ(setting.Save(file), 0);
    // The file now belongs to someone else than the process. A replacement starts out owned by
    // root, so Save has to hand it over to the previous owner and group.
    ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(setting.Save(file), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
}

TEST_F(SettingsTest, FailedSaveLeavesNothingBehind) {
    Sync_Setting setting;
    ASSERT_EQ(setting.SetDefault(user), 0);
    // The parent folder does not exist, so no file can be created there.
    EXPECT_EQ(setting.Save(hidden + "/no_folder/sync_setting"), -1);
    // The target is a folder: the rename fails, the temporary file goes.
    fs::create_directories(file);
    EXPECT_EQ(setting.Save(file), -1);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sync_setting"});
    EXPECT_TRUE(fs::is_directory(file));

    // Cleared first so that the value checked below comes from this call. Removing the temporary
    // file must not overwrite the errno of the failed rename.
    errno = 0;
    EXPECT_EQ(Replace_File_Contents(file, "{}"), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sync_setting"});
}

TEST_F(SettingsTest, SaveReplacesALinkInsteadOfWritingThroughIt) {
    std::string outside = root + "/outside.txt";
    std::ofstream(outside) << "keep";
    ASSERT_EQ(symlink(outside.c_str(), file.c_str()), 0);
    Sync_Setting setting;
    ASSERT_EQ(setting.SetDefault(user), 0);
    ASSERT_EQ(setting.Save(file), 0);
    // The rename swaps the link itself for a new file, so the file it pointed to keeps its
    // content.
    EXPECT_EQ(ReadFile(outside), "keep");
    // symlink_status looks at the entry itself; a plain status would follow a link and report a
    // regular file even if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
}

// ---- Exclusion tests -------------------------------------------------------

TEST(Exclusion, Names) {
    struct Case {
        std::set<std::string> rules;
        std::string name;
        bool excluded;
    };
    // 255 characters are the longest name allowed; the table tries exactly that and one more.
    const std::string name255(255, 'n');
    // Built-in rules apply even with an empty rule set. A reserved name counts alone or followed
    // by a dot, so "con.txt" is excluded and "console" is not. In the user's rules a star works
    // only at the start or end: "a*b" matches just the literal name. A rule that is empty or a
    // lone star excludes nothing, while "**" matches any name.
    const Case cases[] = {
        {{}, "report.docx", false},
        {{}, "THUMBS.DB", true},
        {{}, "con", true},
        {{}, "con.txt", true},
        {{}, "lpt1.log", true},
        {{}, "thumbs.db.bak", true},
        {{}, "Forms", true},
        {{}, "console", false},
        {{}, "lpt10", false},
        {{}, "~lock.docx", true},
        {{}, ".hidden", true},
        {{}, " lead", true},
        {{}, "Iconic.png", true},
        {{}, "ICON", true},
        {{}, "my.icon", false},
        {{}, "ends.", true},
        {{}, "a_vti_b", true},
        {{}, "a#b%c{d", false},
        {{}, name255, false},
        {{}, name255 + "n", true},
        {{}, "", false},
        {{"*.tmp"}, "a.TMP", true},
        {{"*.tmp"}, "a.tmp.txt", false},
        {{"~*"}, "~x", true},
        {{"draft*"}, "Draft-1.doc", true},
        {{"draft*"}, "my draft", false},
        {{"*cache*"}, "webCache.db", true},
        {{"**"}, "anything", true},
        {{"a*b"}, "axxb", false},
        {{"a*b"}, "A*B", true},
        {{"notes.txt"}, "Notes.TXT", true},
        {{"notes.txt"}, "notes.txt.bak", false},
        {{"*", ""}, "file", false},
    };
    for (const Case &c : cases) {
        Sync_Setting setting;
        // The field is set directly, without the lowering done on load, so the rules in the table
        // are written in lower case; the names may use any case.
        setting.listExExtendName = c.rules;
        EXPECT_EQ(setting.CheckExcludeName(c.name), c.excluded) << "'" << c.name << "'";
    }
}

TEST(Exclusion, Paths) {
    struct Case {
        std::set<std::string> folders;
        std::string path;
        bool excluded;
    };
    // A listed folder excludes itself and its content but not a sibling like "/photos2". The
    // built-in rules look at each component and differ from those for names: reserved words count
    // only as a whole component, so "/a/con.txt" passes, a final dot is accepted, and characters
    // such as #, % and { exclude the path.
    const Case cases[] = {
        {{"/photos"}, "/Photos", true},
        {{"/photos"}, "/photos/2019/img.jpg", true},
        {{"/photos"}, "/photos2", false},
        {{"/photos"}, "/photos2/a", false},
        {{"/a/b"}, "/a", false},
        {{"/a/b"}, "/A/B/c", true},
        {{}, "/docs/report.pdf", false},
        {{}, "/docs/.git/config", true},
        {{}, "/docs/a.b/c", false},
        {{}, "/~tmp/a", true},
        {{}, "/a/ b", true},
        {{}, "/a/ICONS/b", true},
        {{}, "/a/my.icon", false},
        {{}, "/nul/x", true},
        {{}, "/a/forms", true},
        {{}, "/a/forms.txt", false},
        {{}, "/a/con.txt", false},
        {{}, "/a/Thumbs.db", true},
        {{}, "/x_vti_y/z", true},
        {{}, "/a#b", true},
        {{}, "/50%/x", true},
        {{}, "/{x}", true},
        {{}, "/ends.", false},
    };
    for (const Case &c : cases) {
        Sync_Setting setting;
        // Set directly like the rules for names, so the folders must already be in lower case; the
        // path is compared without regard to case.
        setting.listExPath = c.folders;
        EXPECT_EQ(setting.CheckExcludePath(c.path), c.excluded) << c.path;
    }
}

TEST(Exclusion, Sizes) {
    struct Case {
        uint64_t limit;
        uint64_t size;
        bool excluded;
    };
    // A limit of 0 means no limit. The limit itself is still allowed and one byte more is
    // excluded: 1048576 passes, 1048577 does not. The last row repeats this at 15 GiB, beyond 32
    // bits.
    const Case cases[] = {
        {0, 0, false},
        {0, 21474836480ULL, false},
        {1ULL << 20, 1ULL << 20, false},
        {1ULL << 20, (1ULL << 20) + 1, true},
        {1ULL << 20, 0, false},
        {16106127360ULL, 16106127361ULL, true},
    };
    for (const Case &c : cases) {
        Sync_Setting setting;
        setting.iFileSizeLimit = c.limit;
        EXPECT_EQ(setting.CheckExcludeSize(c.size), c.excluded) << c.limit << " " << c.size;
    }
}
