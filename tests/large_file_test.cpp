// 64-bit sizes, offsets and times on every build, the 32-bit one included:
// a sparse file past 4 GiB and file times past 2038 go through the
// transfer medium and come back whole; so do a cloud item's.
#include "tools.h"
#include "vostrel_onedrive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

constexpr int64_t k4GiB = int64_t{1} << 32;
// Past 4 GiB, and odd: a position cut to 32 bits would land at 4097.
constexpr int64_t kMarkerPos = k4GiB + 4097;
const std::string kMarker = "past four gibibytes";

// Past 2106 (beyond even an unsigned 32-bit count) and past 2038.
constexpr int64_t kModified = 4354819200;  // 2108-01-01T00:00:00Z
constexpr int64_t kCreated = 2200000000;   // 2039-09-18T23:06:40Z

// Writes kMarker at kMarkerPos into a new temporary file through a download
// medium, then puts it at dest with the two times.
void WriteSparseThroughMedium(const std::string &tmp, const std::string &dest) {
    File_Media media(tmp, File_Media::Download);
    media.Set_Pos(kMarkerPos);
    std::string bytes = kMarker;
    ASSERT_EQ(File_Media::Download_Callback(&bytes[0], 1, bytes.size(), &media), bytes.size());
    media.Update_Pos();
    EXPECT_EQ(media.Get_Pos(), kMarkerPos + static_cast<int64_t>(kMarker.size()));
    media.SetModifiedTime(kModified);
    media.SetCreatedTime(kCreated);
    media.MoveTo(dest);
}

}  // namespace

TEST(LargeFile, SparseFilePast4GiBWrittenSizedAndReadThroughMedium) {
    TempDir dir;
    const std::string dest = dir / "big.bin";
    WriteSparseThroughMedium(dir / "big.tmp", dest);
    if (HasFatalFailure()) return;
    const int64_t size = kMarkerPos + static_cast<int64_t>(kMarker.size());

    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(static_cast<int64_t>(st.st_size), size);
    EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, int64_t{1} << 24) << "not sparse";

    File_Media media(dest, File_Media::Upload);
    EXPECT_EQ(media.Get_Size(), size);

    // One upload window at the marker: the window is cut to what is left.
    media.Set_Pos(kMarkerPos);
    media.Set_Leng(int64_t{1} << 40);
    EXPECT_EQ(media.Get_Leng(), static_cast<int64_t>(kMarker.size()));
    char buf[64] = {};
    size_t n = File_Media::Upload_Callback(buf, 1, sizeof buf, &media);
    EXPECT_EQ(std::string(buf, n), kMarker);
    EXPECT_EQ(media.Get_Leng(), 0);
    EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &media), 0u);
    media.Update_Pos();
    EXPECT_EQ(media.Get_Pos(), size);
    EXPECT_DOUBLE_EQ(media.GetProgress(), 1.0);

    // Going back to a window start past 4 GiB reads the hole before the marker.
    media.Set_Pos(kMarkerPos - 8);
    media.Set_Leng(8);
    media.Reset_Pos();
    n = File_Media::Upload_Callback(buf, 1, sizeof buf, &media);
    EXPECT_EQ(std::string(buf, n), std::string(8, '\0'));
    n = File_Media::Upload_Callback(buf, 1, sizeof buf, &media);
    EXPECT_EQ(n, 0u) << "window of 8 bytes ended";
}

TEST(LargeFile, FileTimesPast2038SurviveTheMedium) {
    TempDir dir;
    const std::string dest = dir / "late.bin";
    WriteSparseThroughMedium(dir / "late.tmp", dest);
    if (HasFatalFailure()) return;

    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtime), kModified);
    EXPECT_EQ(static_cast<int64_t>(st.st_atime), kCreated);

    File_Media media(dest, File_Media::Upload);
    EXPECT_EQ(media.GetModifiedTime(), kModified);
    EXPECT_EQ(media.GetCreatedTime(), kCreated);
    EXPECT_EQ(TimeToString(media.GetModifiedTime()), "2108-01-01T00:00:00Z");
    EXPECT_EQ(StringtoTime(TimeToString(media.GetCreatedTime())), kCreated);
    media.CloseFile();

    // Closing an upload gives the file its access time back, still past 2038.
    ASSERT_EQ(stat(dest.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(static_cast<int64_t>(st.st_atime), kCreated);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtime), kModified);
}

TEST(LargeFile, CloudItemPast4GiBAnd2038) {
    OneDriveFile item(Json::ParseString(R"({
        "id": "01ABC", "name": "big.bin", "size": 4294971393,
        "file": {"hashes": {}}, "parentReference": {"id": "01ROOT"},
        "fileSystemInfo": {"createdDateTime": "2039-09-18T23:06:40Z",
                           "lastModifiedDateTime": "2108-01-01T00:00:00.5Z"}})"));
    EXPECT_EQ(item.GetSize(), kMarkerPos);
    EXPECT_EQ(item.GetModifiedTime(), kModified);
    EXPECT_EQ(item.GetCreatedTime(), kCreated);
}
