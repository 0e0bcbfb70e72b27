/*
 * Runs File_Media against real files in temporary folders: reads go through the static upload
 * callback, writes through the download callback, and then the medium is closed, destroyed or
 * moved. Feed and Drain call those callbacks as a transfer would, and the tests compare bytes,
 * positions, times and errno values with what the file system holds. Tests of rates and waits use
 * a ManualClock, which turns them into exact numbers. The copy tests need a second writable file
 * system and are skipped when there is none.
 */
#include "tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <curl/curl.h>
#include <random>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manual_clock.h"
#include "temp_dir.h"

namespace {

// The i / 251 term breaks the 256-byte period that i * 7 alone would have. Byte 4096 is 16 while
// byte 0 is 0, so a chunk read 4096 bytes off its place can't compare equal.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// ADD_FAILURE is used because gtest's ASSERT macros return without a value and don't compile in a
// function that returns one.
struct stat StatOf(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) ADD_FAILURE() << "stat " << path << ": " << strerror(errno);
    return st;
}

// utimensat takes the access time first, then the modification time. A failed ASSERT leaves this
// helper but not the test that called it.
void SetTimes(const std::string &path, int64_t atime, int64_t mtime) {
    struct timespec ts[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << strerror(errno);
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Names come in readdir order, which is unspecified, and a folder that can't be opened gives an
// empty list.
std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

// Writes bytes through the download callback.
size_t Feed(File_Media &m, const std::string &bytes) {
    // The callback takes a writable pointer, hence the copy. &copy[0] is valid for an empty string
    // too, so feeding zero bytes works.
    std::string copy = bytes;
    return File_Media::Download_Callback(&copy[0], 1, copy.size(), &m);
}

// Reads through the upload callback in requests of at most `ask` bytes.
std::string Drain(File_Media &m, size_t ask) {
    // Ends at the first 0, whether the window or the file is used up. Use it where the read can't
    // abort: CURL_READFUNC_ABORT is a positive number and would be taken as a length.
    std::string out;
    std::vector<char> buf(ask);
    size_t n;
    while ((n = File_Media::Upload_Callback(buf.data(), 1, ask, &m)) > 0) out.append(buf.data(), n);
    return out;
}

// A second file system for the copy path: /dev/shm when it is one.
std::string OtherFileSystemThan(const std::string &dir) {
    struct stat a, b;
    if (stat(dir.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0) return std::string();
    // On the same device a rename would succeed and the copy path would not be reached, so this
    // counts as having no second file system.
    if (a.st_dev == b.st_dev || access("/dev/shm", W_OK) != 0) return std::string();
    return "/dev/shm";
}

}  // namespace

TEST(FileMedia, EmptyMedium) {
    File_Media m;
    EXPECT_EQ(m.Get_Size(), 0);
    EXPECT_EQ(m.GetProgress(), 0);
    EXPECT_EQ(m.GetCurrentBW(), 0);
    EXPECT_FALSE(m.IsTemp());
    EXPECT_EQ(m.GetError(), 0);
    EXPECT_EQ(m.GetString(), "");
    char buf[16];
    EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &m), 0u);
    m.CloseFile();
}

TEST(FileMedia, UploadOpensWithSizeAndTimesAndRefusesBadPaths) {
    TempDir dir;
    WriteFileBytes(dir / "a", Pattern(1234));
    SetTimes(dir / "a", 1500000000, 1600000000);
    File_Media m(dir / "a", File_Media::Upload);
    EXPECT_EQ(m.Get_Size(), 1234);
    // The access time set above comes back as the created time.
    EXPECT_EQ(m.GetCreatedTime(), 1500000000);
    EXPECT_EQ(m.GetModifiedTime(), 1600000000);
    EXPECT_FALSE(m.IsTemp());
    EXPECT_EQ(Drain(m, 100), Pattern(1234));

    // Linux lets a folder be opened read-only, so the open by itself would not reveal the second
    // case.
    const std::pair<std::string, int> bad[] = {{dir / "missing", ENOENT}, {dir.path(), EISDIR}};
    for (const auto &c : bad) {
        File_Media b;
        try {
            b.SetPath(c.first, File_Media::Upload);
            ADD_FAILURE() << "no error for " << c.first;
        } catch (const std::exception &e) {
            EXPECT_EQ(ErrnoOf(e), c.second) << c.first;
        }
    }
}

TEST(FileMedia, UploadWindows) {
    TempDir dir;
    const std::string data = Pattern(10000);
    WriteFileBytes(dir / "a", data);
    File_Media m(dir / "a", File_Media::Upload);

    // Chunks of 4096 as an upload session sends them, the second sent twice.
    std::string sent;
    // The windows come out as 4096, 4096 and 1808 bytes, because Set_Leng cuts the last one to
    // what is left of the 10000.
    for (int64_t start = 0; start < 10000; start += 4096) {
        m.Set_Leng(4096);
        EXPECT_EQ(m.Get_Leng(), std::min<int64_t>(4096, 10000 - start));
        std::string chunk = Drain(m, 1000);
        EXPECT_EQ(chunk, data.substr(start, 4096));
        EXPECT_EQ(m.Get_Leng(), 0);
        if (start == 4096) {
            // Update_Pos has not run for this chunk yet, so Reset_Pos goes back to its start. The
            // window must be set again because the first read used it up.
            m.Reset_Pos();
            m.Set_Leng(4096);
            EXPECT_EQ(Drain(m, 4096), chunk);
        }
        m.Update_Pos();
        EXPECT_EQ(m.Get_Pos(), start + static_cast<int64_t>(chunk.size()));
        sent += chunk;
    }
    EXPECT_EQ(sent, data);
    m.Set_Leng(4096);
    EXPECT_EQ(m.Get_Leng(), 0);  // at the end

    // A window of 0 returns at once, even under a slow limiter.
    ManualClock clock;
    BandwidthLimiter slow;
    slow.SetBandwidth(1);
    m.SetBandwidthLimiter(&slow);
    m.Set_Pos(0);
    m.Set_Leng(0);
    char buf[64];
    EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &m), 0u);
    EXPECT_EQ(clock.Slept(), 0);
    // The limiter is declared after the medium and so is destroyed before it; detaching it leaves
    // no dangling pointer.
    m.SetBandwidthLimiter(nullptr);
}

TEST(FileMedia, UploadWindowOfAFileThatShrankAborts) {
    TempDir dir;
    WriteFileBytes(dir / "a", Pattern(1000));
    File_Media m(dir / "a", File_Media::Upload);
    m.Set_Leng(1000);
    ASSERT_EQ(truncate((dir / "a").c_str(), 300), 0);  // an editor rewrites it
    char buf[4096];
    EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &m), 300u);
    // 700 of the 1000 bytes in the window are still owed. Returning 0 would tell curl that the
    // body ended normally, so the transfer has to be aborted.
    EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &m), static_cast<size_t>(CURL_READFUNC_ABORT));

    // Without a window (a plain read to the end) the end of file is just 0.
    File_Media whole(dir / "a", File_Media::Upload);
    EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &whole), 300u);
    EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &whole), 0u);
}

TEST(FileMedia, UploadGivesUnusedBytesBackToTheLimiter) {
    ManualClock clock;
    TempDir dir;
    WriteFileBytes(dir / "a", Pattern(1000));
    BandwidthLimiter limiter;
    limiter.SetBandwidth(100);
    clock.Advance(10 * 1000000);  // reserve full: 204800
    File_Media m(dir / "a", File_Media::Upload);
    m.SetBandwidthLimiter(&limiter);
    std::vector<char> buf(65536);
    EXPECT_EQ(File_Media::Upload_Callback(buf.data(), 1, buf.size(), &m), 1000u);
    // The callback could take up to 65536 bytes but the file gave 1000. Had the other 64536 been
    // kept, only 139264 would be left; the clock stands still, so no refill can hide that.
    EXPECT_EQ(limiter.GetAvailableSize(1, 204800 - 1000), 203800u);
    EXPECT_EQ(clock.Slept(), 0);
}

TEST(FileMedia, DownloadWritesATemporaryFileRemovedOnDestruction) {
    TempDir dir;
    WriteFileBytes(dir / "part", "old content that must go");
    {
        File_Media m(dir / "part", File_Media::Download);
        EXPECT_TRUE(m.IsTemp());
        EXPECT_EQ(Feed(m, "abc"), 3u);
        EXPECT_EQ(m.GetProgress(), 0);  // size never set
        m.SetSize(6);
        EXPECT_EQ(Feed(m, "def"), 3u);
        EXPECT_DOUBLE_EQ(m.GetProgress(), 1.0);
        m.Update_Pos();
        EXPECT_EQ(m.Get_Pos(), 6);
        EXPECT_EQ(m.GetString(), "abcdef");
        EXPECT_EQ(Feed(m, "g"), 1u);  // writing goes on after GetString
        // Closing leaves the temporary file in place; it is the destructor that removes it.
        m.CloseFile();
        EXPECT_EQ(ReadFileBytes(dir / "part"), "abcdefg");
    }
    EXPECT_FALSE(Exists(dir / "part"));

    File_Media bad;
    EXPECT_THROW(bad.SetPath(dir / "no/such/folder/part", File_Media::Download), std::system_error);
}

TEST(FileMedia, GetStringLimits) {
    TempDir dir;
    // Each pair is the number of bytes fed and the length expected back. 4095 bytes come back
    // whole, while 4096 or more give an empty string instead of a cut one.
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 1}, {4095, 4095}, {4096, 0}, {100000, 0}};
    for (const auto &c : cases) {
        File_Media m(dir / "body", File_Media::Download);
        std::string bytes = Pattern(c.first);
        ASSERT_EQ(Feed(m, bytes), bytes.size());
        std::string got = m.GetString();
        EXPECT_EQ(got, bytes.substr(0, c.second)) << c.first;
        m.Update_Pos();
        EXPECT_EQ(m.Get_Pos(), static_cast<int64_t>(c.first));  // position kept
    }
}

TEST(FileMedia, ProgressAndRateOverTheLastSecond) {
    ManualClock clock;
    TempDir dir;
    File_Media m(dir / "part", File_Media::Download);
    m.SetSize(4000);
    EXPECT_EQ(m.GetCurrentBW(), 0);
    Feed(m, Pattern(1000));
    EXPECT_DOUBLE_EQ(m.GetProgress(), 0.25);
    EXPECT_DOUBLE_EQ(m.GetCurrentBW(), 1000.0 * 1000);  // never divided by less than 1 ms
    clock.Advance(500000);
    Feed(m, Pattern(1000));
    EXPECT_DOUBLE_EQ(m.GetCurrentBW(), 2000.0 * 1000 / 500);
    // This leaves 2000 bytes in two records, the older made at 0.5 s. At 1.1 s that is 600 ms,
    // about 3333 bytes per second.
    clock.Advance(600000);
    Feed(m, Pattern(1000));  // the first record is now 1.1 s old and leaves
    EXPECT_DOUBLE_EQ(m.GetProgress(), 0.75);
    EXPECT_DOUBLE_EQ(m.GetCurrentBW(), 2000.0 * 1000 / 600);
    // Old records leave when new bytes arrive, so both still count here: 2000 bytes over 2.6 s,
    // about 769 per second.
    clock.Advance(2000000);  // a stall: the rate falls with the age
    EXPECT_DOUBLE_EQ(m.GetCurrentBW(), 2000.0 * 1000 / 2600);
}

TEST(FileMedia, CloseWritesDownloadTimes) {
    TempDir dir;
    File_Media m(dir / "part", File_Media::Download);
    Feed(m, "content");
    m.SetModifiedTime(1600000000);
    // POSIX has no call that sets a creation time, so the created time is stored as the access
    // time.
    m.SetCreatedTime(1500000000);
    m.CloseFile();
    struct stat st = StatOf(dir / "part");
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_atime, 1500000000);
}

TEST(FileMedia, UploadCloseRestoresAccessTimeAndKeepsANewerEdit) {
    TempDir dir;
    WriteFileBytes(dir / "a", Pattern(5000));
    SetTimes(dir / "a", 1500000000, 1600000000);
    {
        File_Media m(dir / "a", File_Media::Upload);
        Drain(m, 4096);
    }  // closed by destruction
    struct stat st = StatOf(dir / "a");
    EXPECT_EQ(st.st_atime, 1500000000);
    EXPECT_EQ(st.st_mtime, 1600000000);

    // Edited while it was being sent: the newer modification time stays.
    File_Media m(dir / "a", File_Media::Upload);
    Drain(m, 4096);
    // Closing puts back the access time found at opening, but it must not overwrite a modification
    // time that changed since then. The medium itself goes on reporting the time it read at
    // opening.
    SetTimes(dir / "a", 1700000000, 1700000500);
    m.CloseFile();
    st = StatOf(dir / "a");
    EXPECT_EQ(st.st_atime, 1500000000);
    EXPECT_EQ(st.st_mtime, 1700000500);
    EXPECT_EQ(m.GetModifiedTime(), 1600000000);
}

TEST(FileMedia, MoveToByRename) {
    TempDir dir;
    WriteFileBytes(dir / "dest", "old");
    auto m = std::make_unique<File_Media>(dir / "tmp", File_Media::Download);
    Feed(*m, "new content");
    m->SetModifiedTime(1600000000);
    m->SetCreatedTime(1500000000);
    // MoveTo is called on a medium that is still open, so it has to finish the file and its times
    // itself.
    m->MoveTo(dir / "dest");
    struct stat st = StatOf(dir / "dest");  // before a read touches the access time
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_atime, 1500000000);
    EXPECT_EQ(ReadFileBytes(dir / "dest"), "new content");
    EXPECT_FALSE(Exists(dir / "tmp"));
    // A new file at the old temporary name is not this medium's to remove.
    WriteFileBytes(dir / "tmp", "someone else's");
    m.reset();
    EXPECT_TRUE(Exists(dir / "tmp"));
}

class FileMediaCopy : public ::testing::Test {
protected:
    void SetUp() override {
        other_ = OtherFileSystemThan(dest_.path());
        // Skipping in SetUp keeps the test body from running, so src_ is not used while it is
        // null.
        if (other_.empty()) GTEST_SKIP() << "no second writable file system (/dev/shm) beside " << dest_.path();
        src_ = std::make_unique<TempDir>(other_);
    }
    // A finished download on the other file system.
    std::unique_ptr<File_Media> Downloaded(const std::string &bytes) {
        auto m = std::make_unique<File_Media>(*src_ / "part", File_Media::Download);
        EXPECT_EQ(Feed(*m, bytes), bytes.size());
        m->SetModifiedTime(1600000000);
        m->SetCreatedTime(1500000000);
        return m;
    }
    std::string other_;
    TempDir dest_;
    std::unique_ptr<TempDir> src_;
};

TEST_F(FileMediaCopy, CopiesAcrossFileSystemsWithTimes) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "new file");
        if (existing) WriteFileBytes(dest_ / "dest", "old");
        const std::string data = Pattern(200000);
        auto m = Downloaded(data);
        BandwidthLimiter slow;
        slow.SetBandwidth(1);
        m->SetBandwidthLimiter(&slow);  // the copy is not throttled
        m->MoveTo(dest_ / "dest");
        struct stat st = StatOf(dest_ / "dest");
        EXPECT_EQ(st.st_mtime, 1600000000);
        EXPECT_EQ(st.st_atime, 1500000000);
        EXPECT_EQ(ReadFileBytes(dest_ / "dest"), data);
        // A working file left beside the destination would show up here as a second name.
        EXPECT_THAT(Names(dest_.path()), ::testing::ElementsAre("dest"));
        EXPECT_TRUE(Exists(*src_ / "part"));  // the source goes with the medium
        m.reset();
        EXPECT_FALSE(Exists(*src_ / "part"));
        unlink((dest_ / "dest").c_str());
    }
}

// MoveTo with writes past 64 KiB failing (EFBIG); the errno it threw.
int MoveToWithSmallFileLimit(File_Media &m, const std::string &dest) {
    struct rlimit old;
    if (getrlimit(RLIMIT_FSIZE, &old) != 0) return -1;
    // Only the soft limit is lowered. With the hard limit unchanged, the old value can be restored
    // without privileges.
    struct rlimit small = old;
    small.rlim_cur = 65536;
    // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return -1;
    int err = 0;
    try {
        m.MoveTo(dest);
    } catch (const std::exception &e) {
        err = ErrnoOf(e);
    }
    // Reached after a throw as well, since the handler above ends normally. A limit left in place
    // would break large writes in later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    return err;
}

TEST_F(FileMediaCopy, FailedCopyLeavesTheDestinationAlone) {
    WriteFileBytes(dest_ / "dest", "precious");
    // Three times the limit, so the copy fails partway, after data has been written. Closing first
    // means the source is complete before the limit applies.
    auto m = Downloaded(Pattern(3 * 65536));
    m->CloseFile();

    EXPECT_EQ(MoveToWithSmallFileLimit(*m, dest_ / "dest"), EFBIG);
    EXPECT_EQ(ReadFileBytes(dest_ / "dest"), "precious");
    EXPECT_THAT(Names(dest_.path()), ::testing::ElementsAre("dest"));
    m.reset();  // a failed download leaves no temporary file behind
    EXPECT_FALSE(Exists(*src_ / "part"));
}

TEST_F(FileMediaCopy, FailedCopyKeepsASourceThatIsNoTemporaryFile) {
    const std::string data = Pattern(3 * 65536);
    WriteFileBytes(*src_ / "mine", data);
    auto m = std::make_unique<File_Media>(*src_ / "mine", File_Media::Upload);
    EXPECT_EQ(MoveToWithSmallFileLimit(*m, dest_ / "dest"), EFBIG);
    // A failed move must not turn a file opened for upload into a temporary one, or the destructor
    // would delete the user's data.
    EXPECT_FALSE(m->IsTemp());
    m.reset();
    EXPECT_EQ(ReadFileBytes(*src_ / "mine"), data);
    EXPECT_TRUE(Names(dest_.path()).empty());
}

TEST_F(FileMediaCopy, FailedRenameOverAFolderLeavesItAlone) {
    // A file can't replace a folder by rename, so the move has to fail, with the folder's content
    // kept and nothing left beside it.
    ASSERT_EQ(mkdir((dest_ / "dest").c_str(), 0755), 0);
    WriteFileBytes(dest_ / "dest/inside", "kept");
    auto m = Downloaded("content");
    EXPECT_THROW(m->MoveTo(dest_ / "dest"), std::system_error);
    EXPECT_EQ(ReadFileBytes(dest_ / "dest/inside"), "kept");
    EXPECT_THAT(Names(dest_.path()), ::testing::ElementsAre("dest"));
}
