/*
 * Checks the NAS platform helpers against a throwaway folder tree instead of a real device. The
 * fixture builds a temporary root, points VOSTREL_NAS_ROOT at it and derives the volume, home and
 * user strings from which the tests build input and expected output. Tests about shares write a
 * table under that root and then call the lookups and path conversions that depend on it. Failures
 * are checked as negative errno values, together with what the call leaves in its output
 * arguments.
 */
#include "nas_platform.h"

#include <cerrno>
#include <fcntl.h>
#include <json-c/json.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools.h"

namespace {

// Each test gets its own NAS root folder R.
class Platform : public testing::Test {
protected:
    // A fatal assertion here makes the test body be skipped, so no test runs with a half-built
    // root. The template must be a writable array because mkdtemp replaces the X characters in
    // place.
    void SetUp() override {
        char tmpl[] = "/tmp/platform_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Later checks compare paths as text, so the root is stored in the one spelling that
        // Realpath gives.
        root = Realpath(tmpl);
        setenv("VOSTREL_NAS_ROOT", root.c_str(), 1);
        // The tests run under whichever account starts them, and that account needs a passwd
        // entry. The name is copied out at once, since getpwuid returns a static record that a
        // later lookup may overwrite.
        struct passwd *pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        user = pw->pw_name;
        volume = root + "/volume1";
        home = volume + "/homes/" + user;
        // No share table is written here, so a test starts with the built-in shares unless it
        // calls WriteShares itself.
        Run("mkdir -p '" + home + "'");
    }
    void TearDown() override {
        unsetenv("VOSTREL_NAS_ROOT");
        Run("rm -rf '" + root + "'");
    }
    // A failed command ends this helper but not the test that called it: the assertion returns
    // from Run only, and the test is marked as failed while it goes on. The quotes around paths in
    // the commands keep a path with blanks in one piece.
    static void Run(const std::string &cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
    void WriteShares(const std::string &text) {
        Run("mkdir -p '" + root + "/etc/nas'");
        // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
        // the file closed before the next lookup reads it. Opening it this way also cuts an
        // earlier table, so tests can replace one table with another.
        std::ofstream(root + "/etc/nas/shares.json") << text;
    }
    // Folds both outcomes into one string, so that a table row needs a single expected value. A
    // return of 1 or more yields the buffer's text; anything lower yields "ERR" and the number,
    // for example "ERR-22" for -EINVAL on Linux.
    std::string ToVirtual(const std::string &abs) {
        char buf[4096];
        int rc = Get_Virtual_Path_From_Abs_Path(4, abs.c_str(), sizeof buf, buf);
        return rc >= 1 ? std::string(buf) : "ERR" + std::to_string(rc);
    }
    // The same folding for the opposite direction, which lets a test feed the result of one
    // conversion into the expectations of the other.
    std::string ToAbsolute(const std::string &virt) {
        char buf[4096];
        int rc = Get_Abs_Path_From_Virtual_Path(virt.c_str(), sizeof buf, buf);
        return rc >= 1 ? std::string(buf) : "ERR" + std::to_string(rc);
    }

    std::string root, volume, home, user;
};

}  // namespace

TEST_F(Platform, RootFromEnvironmentAndDefault) {
    EXPECT_EQ(Nas_Root(), root);
    EXPECT_EQ(Nas_Path("/usr/local/app/etc"), root + "/usr/local/app/etc");
    // The variable is cleared within the running process, so the next calls pass only if the root
    // is looked up anew and not remembered. With "/" as the root the joined path must still start
    // with one slash.
    unsetenv("VOSTREL_NAS_ROOT");
    EXPECT_EQ(Nas_Root(), "/");
    EXPECT_EQ(Nas_Path("/var/run/login.log"), "/var/run/login.log");
}

TEST_F(Platform, HomeShareOfAUser) {
    char buf[4096];
    // Success is 0 here, unlike the two path conversions, whose success is a length of at least 1.
    EXPECT_EQ(Obrix_Get_Shared_Folder_Path("Home", user.c_str(), sizeof buf, buf, 0), 0);
    EXPECT_EQ(std::string(buf), home);

    // A well-formed but unknown user gives -ENOENT. Names that could not be one folder below
    // "homes" give -EINVAL: ".." would lead back to the volume, and "a/b" would go one level
    // deeper. The last row has a valid user but a kind other than "Home".
    struct {
        const char *kind, *user;
        int rc;
    } failures[] = {
        {"Home", "no_such_user_vostrel", -ENOENT},
        {"Home", "..", -EINVAL},
        {"Home", "a/b", -EINVAL},
        {"Home", "", -EINVAL},
        {"Public", user.c_str(), -EINVAL},
    };
    for (const auto &f : failures) {
        // The old text makes the check below meaningful: the buffer can only be empty afterwards
        // if the failing call cleared it.
        strcpy(buf, "stale");
        EXPECT_EQ(Obrix_Get_Shared_Folder_Path(f.kind, f.user, sizeof buf, buf, 0), f.rc) << f.user;
        EXPECT_STREQ(buf, "");
    }
}

TEST_F(Platform, VirtualPathsRoundTrip) {
    // The volume part is dropped and the share name becomes the first component, so
    // "<root>/volume1/homes/u" and "/homes/u" stand for each other. The share folder itself
    // converts too.
    struct {
        std::string abs, virt;
    } cases[] = {
        {home, "/homes/" + user},
        {home + "/OnedriveBusiness/a b.txt", "/homes/" + user + "/OnedriveBusiness/a b.txt"},
        {volume + "/homes", "/homes"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ToVirtual(c.abs), c.virt);
        EXPECT_EQ(ToAbsolute(c.virt), c.abs);
    }
    // Doubled and trailing slashes are ignored.
    EXPECT_EQ(ToVirtual(volume + "//homes/" + user + "/"), "/homes/" + user);
    // Nothing named x was created, so the conversion must work on the text of the path and not
    // need the file to exist.
    EXPECT_EQ(ToAbsolute("/homes//x/"), volume + "/homes/x");
    // The other spelling of R (before links are resolved) is accepted too.
    Run("ln -s '" + root + "' '" + root + ".link'");
    // With the root given through the link, both spellings of an absolute path must lead to the
    // same virtual path. The link lies beside the root, where TearDown does not reach, so the test
    // removes it itself.
    setenv("VOSTREL_NAS_ROOT", (root + ".link").c_str(), 1);
    EXPECT_EQ(ToVirtual(root + ".link/volume1/homes/x"), "/homes/x");
    EXPECT_EQ(ToVirtual(volume + "/homes/x"), "/homes/x");
    Run("rm -f '" + root + ".link'");
}

TEST_F(Platform, ConversionsRejectBadPaths) {
    const std::string e_inval = "ERR" + std::to_string(-EINVAL);
    const std::string e_noent = "ERR" + std::to_string(-ENOENT);
    // Malformed paths give -EINVAL, well-formed ones outside a known share give -ENOENT. The last
    // row shows why a plain prefix comparison is not enough: "/volume10/homes" begins with
    // "/volume1", so the match has to end at a slash.
    struct {
        std::string abs, result;
    } to_virtual[] = {
        {"homes/" + user, e_inval},                      // relative
        {home + "/../../../etc", e_inval},               // ..
        {home + "/./x", e_inval},                        // .
        {"", e_inval},
        {"/etc/passwd", e_noent},                        // outside the volume
        {root, e_noent},
        {volume, e_noent},                               // the volume is no share
        {volume + "/Public/x", e_noent},                 // unknown share
        {root + "/volume10/homes", e_noent},             // a look-alike prefix
    };
    for (const auto &c : to_virtual) EXPECT_EQ(ToVirtual(c.abs), c.result) << c.abs;

    // "/.." expects -EINVAL although it names no share either, so the check for dot components has
    // to win over the share lookup.
    struct {
        std::string virt, result;
    } to_absolute[] = {
        {"homes/x", e_inval}, {"/homes/../etc", e_inval}, {"/homes/x/..", e_inval},
        {"/", e_noent},       {"/Public", e_noent},       {"/..", e_inval},
    };
    for (const auto &c : to_absolute) EXPECT_EQ(ToAbsolute(c.virt), c.result) << c.virt;

    char buf[16];
    EXPECT_EQ(Get_Virtual_Path_From_Abs_Path(4, nullptr, sizeof buf, buf), -EINVAL);
    EXPECT_EQ(Get_Abs_Path_From_Virtual_Path(nullptr, sizeof buf, buf), -EINVAL);
    // A size of 0 has no room even for the terminating zero byte, so it counts as a bad argument
    // and not as a short buffer.
    EXPECT_EQ(Get_Abs_Path_From_Virtual_Path("/homes", 0, buf), -EINVAL);
}

TEST_F(Platform, BufferLimitsAreKept) {
    // Exactly fitting, and one byte short.
    std::string virt = "/homes/" + user;
    // The size counts the terminator, the return value does not. For a user "u" the result
    // "/homes/u" has 8 characters: a buffer of 9 returns 8, and a buffer of 8 fails.
    std::vector<char> buf(virt.size() + 1, 'x');
    EXPECT_EQ(Get_Virtual_Path_From_Abs_Path(4, home.c_str(), static_cast<int>(buf.size()), buf.data()),
              static_cast<int>(virt.size()));
    EXPECT_EQ(std::string(buf.data()), virt);
    EXPECT_EQ(Get_Virtual_Path_From_Abs_Path(4, home.c_str(), static_cast<int>(buf.size() - 1),
                                             buf.data()),
              -ENAMETOOLONG);
    EXPECT_EQ(buf[0], '\0');

    // A canary after the stated size stays untouched.
    char small[8 + 4];
    // The array has 12 bytes but the calls are told 8 or 3, so indexes 8 to 11 must keep their
    // '#'. In the second call the virtual path has 8 characters, but its absolute form with the
    // root in front is far longer.
    memset(small, '#', sizeof small);
    EXPECT_EQ(Obrix_Get_Shared_Folder_Path("Home", user.c_str(), 8, small, 0), -ENAMETOOLONG);
    EXPECT_EQ(Get_Abs_Path_From_Virtual_Path("/homes/a", 8, small), -ENAMETOOLONG);
    EXPECT_EQ(Get_Share_Name_From_Path(0, home.c_str(), 3, small), -ENAMETOOLONG);
    for (int i = 8; i < 12; ++i) EXPECT_EQ(small[i], '#');

    // A path over the system limit is refused, not cut.
    std::string longer = home + "/" + std::string(5000, 'a');
    // The error is -EINVAL, not -ENAMETOOLONG, because the input is at fault here and not the size
    // of the caller's buffer.
    EXPECT_EQ(ToVirtual(longer), "ERR" + std::to_string(-EINVAL));
}

TEST_F(Platform, ShareNamesInBothFormsFromOneTable) {
    // "homes" is not listed, yet the first case below still expects it, so a table adds to the
    // built-in share and does not replace it.
    WriteShares(R"({"shares": [{"name": "Public", "recycle_bin": false},
                               {"name": "media", "recycle_bin": true}]})");
    Run("mkdir -p '" + volume + "/Public/docs'");
    struct {
        std::string path;
        const char *share;
    } cases[] = {
        {home + "/OnedriveBusiness", "homes"},
        {volume + "/Public/docs", "Public"},
        {volume + "/media", "media"},
    };
    for (const auto &c : cases) {
        // The first argument picks the form of the call. With 1 the name comes back as an
        // allocated string that the caller must free; with 0 it is written into the caller's
        // buffer of the given size.
        char *name = nullptr;
        EXPECT_EQ(Get_Share_Name_From_Path(1, c.path.c_str(), &name), 0) << c.path;
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.share);
        free(name);
        char buf[4096];
        EXPECT_EQ(Get_Share_Name_From_Path(0, c.path.c_str(), sizeof buf, buf), 0);
        EXPECT_STREQ(buf, c.share);
    }
    // On failure the pointer must stay null, so a caller has nothing to free. The three paths are
    // an unlisted share, a folder outside the volume and a listed share left again through "..".
    for (const std::string &bad : {volume + "/Other/x", std::string("/etc"), volume + "/Public/../x"}) {
        char *name = nullptr;
        EXPECT_LT(Get_Share_Name_From_Path(1, bad.c_str(), &name), 0) << bad;
        EXPECT_EQ(name, nullptr);
        char buf[64];
        EXPECT_LT(Get_Share_Name_From_Path(0, bad.c_str(), sizeof buf, buf), 0) << bad;
    }
    EXPECT_EQ(ToVirtual(volume + "/Public/docs"), "/Public/docs");
    EXPECT_EQ(ToAbsolute("/media/a"), volume + "/media/a");
}

TEST_F(Platform, ShareRecordsCarryTheRecycleBinFlag) {
    // Returns the negative error of a failed lookup, otherwise the flag as 0 or 1. The flag is
    // read before the record is released, because the record belongs to the caller only until
    // then.
    auto flag = [](const char *share) {
        _smb_share_ *record = nullptr;
        int rc = Get_Samba_Share(share, &record);
        int result = rc < 0 ? rc : record->bRecycleBin;
        if (record) Release_Share_List(record);
        return result;
    };
    // Without a table: "homes" alone, with a recycle bin.
    EXPECT_EQ(flag("homes"), 1);
    EXPECT_EQ(flag("Public"), -ENOENT);

    // An entry for "homes" overrides its built-in setting, and an entry without "recycle_bin"
    // counts as off.
    WriteShares(R"({"shares": [{"name": "homes", "recycle_bin": false},
                               {"name": "Public", "recycle_bin": true}, {"name": "plain"}]})");
    EXPECT_EQ(flag("homes"), 0);
    EXPECT_EQ(flag("Public"), 1);
    EXPECT_EQ(flag("plain"), 0);
    _smb_share_ *record = nullptr;
    ASSERT_EQ(Get_Samba_Share("Public", &record), 0);
    EXPECT_STREQ(record->szName, "Public");
    EXPECT_EQ(std::string(record->szPath), volume + "/Public");
    Release_Share_List(record);

    // A broken table fails every share lookup rather than guessing.
    for (const char *broken : {"{", R"({"shares": {}})", R"({"shares": [{"name": "../x"}]})",
                               R"({"shares": [{"name": "a", "recycle_bin": "yes"}]})"}) {
        // The four texts fail at different depths: unfinished JSON, a "shares" that is no list, a
        // name that would leave the volume, and a flag that is no boolean. Even "homes", which
        // needs no table, must fail then.
        WriteShares(broken);
        EXPECT_EQ(flag("homes"), -EINVAL) << broken;
        EXPECT_EQ(ToVirtual(home), "ERR" + std::to_string(-EINVAL)) << broken;
    }
}

TEST_F(Platform, UsersAndUnsubstitutedHomePaths) {
    int uid = -1, gid = -1;
    EXPECT_EQ(Obrix_Get_User_Ids(user.c_str(), &uid, &gid), 0);
    EXPECT_EQ(uid, static_cast<int>(geteuid()));
    EXPECT_EQ(gid, static_cast<int>(getpwuid(geteuid())->pw_gid));
    EXPECT_EQ(Obrix_Get_User_Ids("no_such_user_vostrel", &uid, &gid), -ENOENT);

    // A result of 0 means the path does not start with the component "/Home" and is left to the
    // caller. The match is case-sensitive and covers the whole component, so "/homes/x" and
    // "/Homes/x" are not touched.
    struct {
        const char *path;
        std::string result;  // "" for a result of 0
    } cases[] = {
        {"/Home", home},
        {"/Home/", home},
        {"/Home/OnedriveBusiness/x", home + "/OnedriveBusiness/x"},
        {"/Homes/x", ""},
        {"/homes/x", ""},
        {"Home/x", ""},
    };
    for (const auto &c : cases) {
        char buf[4096];
        int rc = Get_Abs_Path_From_Unsubstituted_Home_Path(c.path, user.c_str(), sizeof buf, buf);
        if (c.result.empty()) {
            EXPECT_EQ(rc, 0) << c.path;
        } else {
            EXPECT_GT(rc, 0) << c.path;
            EXPECT_EQ(std::string(buf), c.result);
        }
    }
    char buf[4096];
    // Below "/Home" a bad path or an unknown user is a real error, negative and so distinct from
    // the 0 for a path that is not concerned.
    EXPECT_LT(Get_Abs_Path_From_Unsubstituted_Home_Path("/Home/../x", user.c_str(), sizeof buf, buf), 0);
    EXPECT_LT(Get_Abs_Path_From_Unsubstituted_Home_Path("/Home/x", "no_such_user_vostrel",
                                                        sizeof buf, buf), 0);
    EXPECT_GE(Obrix_Absolute_Path_To_Virtual_Path(4, home.c_str(), sizeof buf, buf, 0), 0);
    EXPECT_EQ(std::string(buf), "/homes/" + user);
    EXPECT_EQ(Is_Volume_Readonly(1), 0);
}

TEST_F(Platform, NamedLocksExcludeAndTimeOut) {
    // The folder of this path does not exist under the root, so the lock must work from the name
    // alone and not open a file at that place.
    std::string name = root + "/usr/local/app/etc/userlist.json";
    int fd = -1;
    ASSERT_EQ(Get_File_Lock(name.c_str(), 15000, fd), 0);
    EXPECT_GE(fd, 0);

    int other = -1;
    // The second request comes from the same process, so a lock owned per process, such as a POSIX
    // record lock, would not shut it out. It fails after its waiting time and leaves the
    // descriptor at -1.
    EXPECT_EQ(Get_File_Lock(name.c_str(), 50, other), -ENOLCK);
    EXPECT_EQ(other, -1);
    int unrelated = -1;
    ASSERT_EQ(Get_File_Lock((name + ".2").c_str(), 0, unrelated), 0);
    Release_File_Lock(unrelated);

    EXPECT_EQ(Release_File_Lock(fd), 0);
    EXPECT_EQ(fd, -1);
    // A waiting time of 0 succeeds only if the release really freed the lock.
    ASSERT_EQ(Get_File_Lock(name.c_str(), 0, other), 0);
    Release_File_Lock(other);

    struct stat st;
    EXPECT_EQ(stat((root + "/var/lock/nas").c_str(), &st), 0);  // lock files under R
    EXPECT_EQ(Get_File_Lock("", 0, fd), -EINVAL);
}

TEST_F(Platform, ConfFilesAndUpdatePaths) {
    std::string file = root + "/pid";
    std::ofstream(file) << "1234\n";
    // The mode is set explicitly because the umask would otherwise decide it, and the temporary
    // file is compared with it below.
    chmod(file.c_str(), 0640);
    char *text = nullptr;
    ASSERT_EQ(Cache_Conf_File(file.c_str(), &text), 0);
    EXPECT_STREQ(text, "1234\n");
    free(text);
    text = nullptr;
    EXPECT_EQ(Cache_Conf_File((root + "/missing").c_str(), &text), -ENOENT);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(text, nullptr);

    // Through a link: the real path is the link's target.
    Run("ln -s pid '" + root + "/pid.link'");
    char *real = nullptr, *temp = nullptr;
    // Returns two allocated strings. The temporary file lies in the real file's folder, so rename
    // can replace the target in one step on the same file system while the link stays a link.
    ASSERT_EQ(Prepare_Update_Paths((root + "/pid.link").c_str(), real, temp), 0);
    EXPECT_EQ(std::string(real), file);
    EXPECT_EQ(Dirname(temp), root);
    struct stat st;
    ASSERT_EQ(lstat(temp, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The temporary file carries the mode of the file it will replace, so the rename does not
    // change who may read it.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(rename(temp, real), 0);
    free(real);
    free(temp);

    // A new file in an existing folder; a missing folder fails.
    real = temp = nullptr;
    ASSERT_EQ(Prepare_Update_Paths((root + "/new.json").c_str(), real, temp), 0);
    EXPECT_EQ(std::string(real), root + "/new.json");
    // The call creates the temporary file even when the target does not exist yet, so an abandoned
    // update has to remove it.
    unlink(temp);
    free(real);
    free(temp);
    real = temp = nullptr;
    EXPECT_EQ(Prepare_Update_Paths((root + "/no/dir/x.json").c_str(), real, temp), -ENOENT);
    EXPECT_EQ(real, nullptr);
    EXPECT_EQ(temp, nullptr);
}

TEST_F(Platform, ConfFilesAreNeverReadThroughLinksOrPastTheCap) {
    std::string target = root + "/secret";
    std::ofstream(target) << "root only";
    Run("ln -s secret '" + root + "/link'");
    char *text = nullptr;
    // -ELOOP is what open reports when it is told not to follow a link and meets one.
    EXPECT_EQ(Cache_Conf_File((root + "/link").c_str(), &text), -ELOOP);
    EXPECT_EQ(Cache_Conf_File(root.c_str(), &text), -EINVAL) << "a folder";
    // A plain open of a pipe for reading waits for a writer. None ever comes here, so such an open
    // would hang the test.
    Run("mkfifo '" + root + "/fifo'");
    EXPECT_EQ(Cache_Conf_File((root + "/fifo").c_str(), &text), -EINVAL) << "no wait on a pipe";
    // One byte past the limit is enough. truncate makes a sparse file, so the size costs hardly
    // any disk space.
    Run("truncate -s " + std::to_string(kConfFileMaxBytes + 1) + " '" + root + "/big'");
    EXPECT_EQ(Cache_Conf_File((root + "/big").c_str(), &text), -EFBIG);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(Json_From_File((root + "/link").c_str()), nullptr);
}

TEST_F(Platform, LockFolderMustBeTheCallers) {
    Run("mkdir -p '" + root + "/var/lock/nas'");
    Run("chmod 0777 '" + root + "/var/lock/nas'");
    int fd = -1;
    EXPECT_EQ(Get_File_Lock("x", 0, fd), -EPERM) << "others could swap lock files";
    EXPECT_EQ(fd, -1);
    Run("chmod 0755 '" + root + "/var/lock/nas'");
    ASSERT_EQ(Get_File_Lock("x", 0, fd), 0);
    // Close-on-exec keeps the descriptor out of programs started later, which could otherwise hold
    // the lock after this process releases it.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    Release_File_Lock(fd);
}

TEST_F(Platform, ReadOnlySwitchHomeAvailabilityAndChildEnvironment) {
    EXPECT_EQ(Is_Volume_Readonly(1), 0);
    // The mere presence of the empty marker file switches the answer.
    Run("mkdir -p '" + root + "/etc/nas' && touch '" + root + "/etc/nas/volume_readonly'");
    EXPECT_EQ(Is_Volume_Readonly(1), 1);

    EXPECT_EQ(Obrix_Is_Home_Share_Available_For_User(0, 0, user.c_str()), 0);
    EXPECT_NE(Obrix_Is_Home_Share_Available_For_User(0, 1, user.c_str()), 0) << "directory accounts";
    EXPECT_NE(Obrix_Is_Home_Share_Available_For_User(0, 0, "no_such_user_vostrel"), 0);
    // The account still exists at this point, so the -ENOENT comes from the missing folder on
    // disk.
    Run("rm -rf '" + home + "'");
    EXPECT_EQ(Obrix_Is_Home_Share_Available_For_User(0, 0, user.c_str()), -ENOENT);

    // The child's environment holds exactly these two entries; the other variables of the test
    // process are not handed on.
    std::vector<std::string> env = Nas_Child_Environment();
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0].compare(0, 5, "PATH="), 0);
    EXPECT_EQ(env[1], "VOSTREL_NAS_ROOT=" + root);
}

TEST_F(Platform, JsonListsAndDictionaries) {
    json_object *doc = Json_Dict_Init();
    json_object *list = Json_List_Init();
    EXPECT_EQ(Json_List_Add_Str(list, "a"), 0);
    // An added child belongs to its parent from then on, so the test frees just the outermost
    // object at the end.
    EXPECT_EQ(Json_List_Add_Dict(list, Json_Dict_Init()), 0);
    EXPECT_EQ(Json_Dict_Add_List(doc, "user", list), 0);
    EXPECT_EQ(Json_Dict_Add_Str(doc, "s", "x"), 0);
    // The number does not fit into 32 bits, so it would come back changed if it were narrowed on
    // the way.
    EXPECT_EQ(Json_Dict_Add_Int(doc, "n", 5000000000LL), 0);
    EXPECT_EQ(Json_Dict_Add_Bool(doc, "b", true), 0);
    EXPECT_EQ(std::string(Json_To_String(doc)), R"({"user":["a",{}],"s":"x","n":5000000000,"b":true})");
    json_object *found = nullptr;
    ASSERT_EQ(Json_Dict_Find_List(doc, "user", &found), 0);
    EXPECT_EQ(Json_List_Size(found), 2);
    EXPECT_STREQ(Json_Get_String(Json_List_Child(found, 0)), "a");
    EXPECT_EQ(Json_Get_String(Json_List_Child(found, 1)), nullptr);
    EXPECT_EQ(Json_List_Child(found, 2), nullptr);
    EXPECT_NE(Json_Dict_Find_List(doc, "s", &found), 0);
    // Replacing a member keeps one of that name.
    EXPECT_EQ(Json_Dict_Add_List(doc, "user", Json_List_Init()), 0);
    EXPECT_EQ(std::string(Json_To_String(doc)), R"({"user":[],"s":"x","n":5000000000,"b":true})");

    std::string path = root + "/doc.json";
    ASSERT_EQ(Json_To_File(path.c_str(), doc), 0);
    json_object *back = Json_From_File(path.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(Json_To_String(back), Json_To_String(doc));
    Json_Free(back);
    EXPECT_LT(Json_To_File((root + "/missing/doc.json").c_str(), doc), 0);
    EXPECT_EQ(Json_From_String("{broken"), nullptr);
    Json_Free(doc);
}
