/*
 * Checks Base64Encode and the two file hashes, QuickXorHash and SHA-1. The hash tests write known
 * bytes into a temporary directory, hash the file by its path, and compare the result with
 * published vectors or with a slow bitwise model kept here. The error tests expect an exception
 * that carries the right errno, and log text that tells a failed open from a failed read.
 */
#include "tools.h"

#include <cerrno>
#include <random>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

// The published QuickXorHash, one bit at a time.
std::string ModelQXor(const std::string &data) {
    unsigned char value[20] = {};
    for (size_t i = 0; i < data.size(); ++i) {
        unsigned b = static_cast<unsigned char>(data[i]);
        // Each byte starts 11 bits after the previous one on a 160-bit ring. Byte 14 starts at bit
        // 154, so its top two bits wrap to bits 0 and 1.
        size_t base = (11 * i) % 160;
        for (int k = 0; k < 8; ++k) {
            if ((b >> k) & 1) {
                size_t bit = (base + k) % 160;
                value[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            }
        }
    }
    uint64_t len = data.size();
    // The length is XORed into the last eight bytes, lowest byte first; three bytes of input
    // change value[12] by 3.
    for (int i = 0; i < 8; ++i) value[12 + i] ^= static_cast<unsigned char>(len >> (8 * i));
    return Base64Encode(value, sizeof value);
}

std::string RandomBytes(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a failing size can be reproduced.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

void ExpectSystemError(std::string (*hash)(std::string), const std::string &path, int err) {
    try {
        hash(path);
        // ADD_FAILURE records the failure without throwing, so the catch below does not see it.
        ADD_FAILURE() << "no error for " << path;
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), err) << path << ": " << e.what();
    }
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases) {
        std::string in = c.first;
        EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char *>(in.data()), in.size()), c.second);
    }
    // Long input stays on one line.
    std::string big(300, 'x');
    std::string text = Base64Encode(reinterpret_cast<const unsigned char *>(big.data()), big.size());
    // 300 bytes make 100 groups of three, each encoded as four characters, with no padding.
    EXPECT_EQ(text.size(), 400u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(QXorHash, EmptyFileIsTwentyZeroBytes) {
    TempDir dir;
    WriteFileBytes(dir / "empty", "");
    // Twenty bytes are six full groups (24 characters) plus two bytes, which give three characters
    // and one "=".
    EXPECT_EQ(Get_File_QXor_Hash(dir / "empty"), std::string(27, 'A') + "=");
}

TEST(QXorHash, FoldMatchesBitModelAroundBlockBoundaries) {
    TempDir dir;
    // Start positions repeat every 160 bytes, since 11 * 160 is a multiple of 160. The sizes sit
    // on and beside multiples of that, including 20480 = 128 * 160.
    std::vector<size_t> sizes = {0, 1, 2, 159, 160, 161, 319, 320, 20479, 20480, 20481, 40960 + 7};
    std::mt19937 gen(20240601);
    for (int i = 0; i < 3; ++i) sizes.push_back(gen() % (3 * 1024 * 1024));
    unsigned seed = 1;
    for (size_t n : sizes) {
        std::string data = RandomBytes(n, seed++);
        WriteFileBytes(dir / "f", data);
        std::string got = Get_File_QXor_Hash(dir / "f");
        EXPECT_EQ(got, ModelQXor(data)) << "size " << n;
        EXPECT_EQ(got.size(), 28u);
    }
}

TEST(QXorHash, TrailingZeroBytesChangeTheHash) {
    TempDir dir;
    WriteFileBytes(dir / "a", "abc");
    // The explicit length keeps the two zero bytes, which set no bits themselves, so just the
    // length, 5 against 3, separates the hashes.
    WriteFileBytes(dir / "b", std::string("abc\0\0", 5));
    EXPECT_NE(Get_File_QXor_Hash(dir / "a"), Get_File_QXor_Hash(dir / "b"));
}

TEST(Sha1Hash, KnownVectorsUppercase) {
    TempDir dir;
    const std::pair<std::string, const char *> cases[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const auto &c : cases) {
        WriteFileBytes(dir / "f", c.first);
        EXPECT_EQ(Get_File_Sha1_Hash(dir / "f"), c.second) << "length " << c.first.size();
    }
}

TEST(FileHashes, UnreadablePathsAreSystemErrors) {
    TempDir dir;
    for (auto hash : {&Get_File_QXor_Hash, &Get_File_Sha1_Hash}) {
        ExpectSystemError(hash, dir / "missing", ENOENT);
        // Linux lets a directory be opened for reading; it is the read that fails with EISDIR.
        ExpectSystemError(hash, dir.path(), EISDIR);
        // Opens fine, then every read fails: no hash of empty content.
        ExpectSystemError(hash, "/proc/self/mem", EIO);
    }
}

TEST(Sha1Hash, LogsWhetherTheOpenOrAReadFailed) {
    TempDir dir;
    testing::internal::CaptureStderr();
    ExpectSystemError(&Get_File_Sha1_Hash, dir / "missing", ENOENT);
    // Reading starts at address 0, which is not mapped, so the open succeeds and the read gives
    // EIO.
    ExpectSystemError(&Get_File_Sha1_Hash, "/proc/self/mem", EIO);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("->\tOpen fail No such file or directory\n"), std::string::npos) << log;
    EXPECT_NE(log.find("->\tRead file fail Input/output error\n"), std::string::npos) << log;
}
