// 64-bit sizes, offsets and times on every build, the 32-bit one included:
// a sparse file past 4 GiB with times past 2038 is downloaded into the local
// side, listed, sized and read back through its own code; a cloud item past
// 4 GiB and 2038 is read whole.
#include "local_fs.h"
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
constexpr int64_t kSize = kMarkerPos + 19;

// Past 2106 (beyond even an unsigned 32-bit count) and past 2038.
constexpr int64_t kModified = 4354819200;  // 2108-01-01T00:00:00Z
constexpr int64_t kCreated = 2200000000;   // 2039-09-18T23:06:40Z

// A sync root and a download medium beside it holding kMarker at kMarkerPos
// (all before it a hole) and the two times.
class LargeFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kMarker.size(), 19u);
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0) << strerror(errno);
        download.SetPath(dir / "big.tmp", File_Media::Download);
        download.Set_Pos(kMarkerPos);
        std::string bytes = kMarker;
        ASSERT_EQ(File_Media::Download_Callback(&bytes[0], 1, bytes.size(), &download), bytes.size());
        download.Update_Pos();
        EXPECT_EQ(download.Get_Pos(), kSize);
        download.SetModifiedTime(kModified);
        download.SetCreatedTime(kCreated);
    }

    // Checks an item of the big file.
    static void ExpectBig(FileInfo &item) {
        EXPECT_EQ(item.GetName(), "big.bin");
        EXPECT_EQ(item.GetFileType(), FileInfo::File);
        EXPECT_EQ(item.GetSize(), kSize);
        EXPECT_EQ(item.GetModifiedTime(), kModified);
        EXPECT_EQ(item.GetCreatedTime(), kCreated);
    }

    TempDir dir;
    const std::string root = dir / "root";
    File_Media download;
};

}  // namespace

TEST_F(LargeFile, SparseFilePast4GiBPutListedAndReadByTheLocalSide) {
    LocalFS fs(root);
    auto put = fs.PutFile(download, "big.bin", "/");
    ASSERT_TRUE(put);
    ExpectBig(*put);

    struct stat st;
    ASSERT_EQ(stat((root + "/big.bin").c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(static_cast<int64_t>(st.st_size), kSize);
    EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, int64_t{1} << 24) << "not sparse";

    auto list = fs.ListFolder("/");
    ASSERT_TRUE(list->HasNext());
    auto listed = list->Next();
    ASSERT_TRUE(listed);
    ExpectBig(*listed);
    EXPECT_FALSE(list->HasNext());

    File_Media upload;
    auto item = fs.GetFile(upload, "/big.bin");
    ExpectBig(*item);
    EXPECT_EQ(upload.Get_Size(), kSize);

    // One upload window at the marker: the window is cut to what is left.
    upload.Set_Pos(kMarkerPos);
    upload.Set_Leng(int64_t{1} << 40);
    EXPECT_EQ(upload.Get_Leng(), kSize - kMarkerPos);
    char buf[64] = {};
    size_t n = File_Media::Upload_Callback(buf, 1, sizeof buf, &upload);
    EXPECT_EQ(std::string(buf, n), kMarker);
    EXPECT_EQ(upload.Get_Leng(), 0);
    EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &upload), 0u);
    upload.Update_Pos();
    EXPECT_EQ(upload.Get_Pos(), kSize);
    EXPECT_DOUBLE_EQ(upload.GetProgress(), 1.0);

    // Sending a window again from its start past 4 GiB: the hole, then the end.
    upload.Set_Pos(kMarkerPos - 8);
    upload.Set_Leng(8);
    upload.Reset_Pos();
    n = File_Media::Upload_Callback(buf, 1, sizeof buf, &upload);
    EXPECT_EQ(std::string(buf, n), std::string(8, '\0'));
    EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &upload), 0u);
}

TEST_F(LargeFile, FileTimesPast2038SurviveTheLocalSide) {
    LocalFS fs(root);
    fs.PutFile(download, "big.bin", "/");
    const std::string path = root + "/big.bin";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtime), kModified);
    EXPECT_EQ(static_cast<int64_t>(st.st_atime), kCreated);

    {
        File_Media upload;
        fs.GetFile(upload, "/big.bin");
        EXPECT_EQ(upload.GetModifiedTime(), kModified);
        EXPECT_EQ(upload.GetCreatedTime(), kCreated);
        EXPECT_EQ(TimeToString(upload.GetModifiedTime()), "2108-01-01T00:00:00Z");
        EXPECT_EQ(StringtoTime(TimeToString(upload.GetCreatedTime())), kCreated);
        char buf[64];
        upload.Set_Pos(kMarkerPos);
        upload.Reset_Pos();
        EXPECT_EQ(File_Media::Upload_Callback(buf, 1, sizeof buf, &upload), kMarker.size());
    }

    // Reading it for an upload gives the file its access time back.
    auto item = fs.GetFileInfo("/big.bin");
    ExpectBig(*item);
}

TEST(LargeFileCloud, ItemPast4GiBAnd2038) {
    OneDriveFile item(Json::ParseString(R"({
        "id": "01ABC", "name": "big.bin", "size": 4294971412,
        "file": {"hashes": {}}, "parentReference": {"id": "01ROOT"},
        "fileSystemInfo": {"createdDateTime": "2039-09-18T23:06:40Z",
                           "lastModifiedDateTime": "2108-01-01T00:00:00.5Z"}})"));
    EXPECT_EQ(item.GetSize(), kSize);
    EXPECT_EQ(item.GetModifiedTime(), kModified);
    EXPECT_EQ(item.GetCreatedTime(), kCreated);
}
