#include "tools.h"

#include <cerrno>
#include <cstdarg>
#include <atomic>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <vector>

// ---- Logging -------------------------------------------------------------

FILE *pLogFile = nullptr;
int64_t g_i64LogFileLimit = 52428800;

namespace {

const char *SourceName(const char *file) {
    const char *slash = strrchr(file, '/');
    return slash ? slash : file;
}

}  // namespace

void Log_Print_At(const char *file, int line, const char *fmt, ...) {
    const char *name = SourceName(file);
    char timebuf[16];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(timebuf, sizeof timebuf, "%H:%M:%S", &tmv);
    unsigned long tid = static_cast<unsigned long>(syscall(SYS_gettid));

    fprintf(stderr, "[%s:%4d]", name, line);
    fflush(stderr);
    fprintf(stderr, "-[%s]:", timebuf);
    fflush(stderr);
    fprintf(stderr, "[%lu]->\t", tid);
    fflush(stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);

    FILE *log = pLogFile;
    if (log == nullptr || ferror(log)) return;
    fprintf(log, "[%s:%4d]-[%s]:[%lu]->\t", name, line, timebuf, tid);
    va_start(ap, fmt);
    vfprintf(log, fmt, ap);
    va_end(ap);
    fflush(log);
    if (static_cast<int64_t>(ftello(log)) > g_i64LogFileLimit) fseeko(log, 0, SEEK_SET);
}

// ---- Exceptions ----------------------------------------------------------

void ThrowRuntime(const std::string &msg) {
    Log_Print("Throw %s\n", msg.c_str());
    throw std::runtime_error(msg);
}

void ThrowSystem(int err, const std::string &msg) {
    std::string text = msg.empty() ? std::string(strerror(err)) : msg;
    Log_Print("Throw %s\n", text.c_str());
    throw std::system_error(err, std::generic_category(), text);
}

int ErrnoOf(const std::exception &e) {
    auto *se = dynamic_cast<const std::system_error *>(&e);
    return se ? se->code().value() : 0;
}

// ---- Clock ---------------------------------------------------------------

int64_t ClockSource::MonotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t ClockSource::WallSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

void ClockSource::SleepUs(int64_t us) {
    if (us <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

namespace {
ClockSource g_systemClock;
std::atomic<ClockSource *> g_clock{&g_systemClock};
}  // namespace

void Set_Clock_Source(ClockSource *source) { g_clock.store(source ? source : &g_systemClock); }
int64_t Now_Monotonic_Us() { return g_clock.load()->MonotonicUs(); }
int64_t Now_Wall_Seconds() { return g_clock.load()->WallSeconds(); }
void Sleep_Us(int64_t us) { g_clock.load()->SleepUs(us); }

// ---- File content hashes -------------------------------------------------

namespace {

// Owns one descriptor.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) close(fd_);
    }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads until n bytes are in or the file ends; -1 with errno on a failure.
int64_t ReadFull(int fd, unsigned char *buf, int64_t n) {
    int64_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, static_cast<size_t>(n - got));
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += r;
    }
    return got;
}

// Calls feed(data, n) for each block of the file; -1 with errno when the file
// cannot be opened or read, else 0.
template <typename Feed>
int ForEachBlock(const std::string &path, int64_t blockSize, Feed feed) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ScopedFd guard(fd);
    std::vector<unsigned char> buf(static_cast<size_t>(blockSize));
    for (;;) {
        int64_t n = ReadFull(fd, buf.data(), blockSize);
        if (n < 0) return -1;
        if (n > 0) feed(buf.data(), n);
        if (n < blockSize) return 0;
    }
}

constexpr int kQXorWidthBytes = 20;       // 160 bits
constexpr int kQXorPeriodBytes = 160;     // byte positions repeat every 160 bytes
constexpr int kQXorShift = 11;
constexpr int kQXorWords = kQXorPeriodBytes / 8;

// XORs one block into the 160-byte accumulator. Every block but the last
// starts at a multiple of 160 bytes of the content.
void QXorFold(uint64_t acc[kQXorWords], const unsigned char *p, int64_t n) {
    int64_t off = 0;
    for (; off + kQXorPeriodBytes <= n; off += kQXorPeriodBytes) {
        uint64_t w[kQXorWords];
        memcpy(w, p + off, sizeof w);
        for (int k = 0; k < kQXorWords; ++k) acc[k] ^= w[k];
    }
    unsigned char *bytes = reinterpret_cast<unsigned char *>(acc);
    for (int j = 0; off < n; ++off, ++j) bytes[j] ^= p[off];
}

// The file's QuickXorHash XORed into out (20 bytes, zeroed by the caller);
// -1 with errno when the file cannot be opened or read.
int quickXorHash(const std::string &path, unsigned char out[kQXorWidthBytes]) {
    uint64_t acc[kQXorWords] = {};
    int64_t length = 0;
    int rc = ForEachBlock(path, kQXorHashBlockSize, [&](const unsigned char *p, int64_t n) {
        QXorFold(acc, p, n);
        length += n;
    });
    if (rc != 0) return rc;
    // Accumulator byte j lands at bit 11*j of the 160-bit value.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(acc);
    for (int j = 0; j < kQXorPeriodBytes; ++j) {
        int bit = (kQXorShift * j) % (kQXorWidthBytes * 8);
        int at = bit / 8, shift = bit % 8;
        unsigned v = bytes[j];
        out[at] ^= static_cast<unsigned char>(v << shift);
        if (shift != 0) out[(at + 1) % kQXorWidthBytes] ^= static_cast<unsigned char>(v >> (8 - shift));
    }
    uint64_t len = static_cast<uint64_t>(length);
    for (int i = 0; i < 8; ++i) out[12 + i] ^= static_cast<unsigned char>(len >> (8 * i));
    return 0;
}

}  // namespace

std::string Base64Encode(const unsigned char *buffer, size_t length) {
    BIO *b64 = BIO_new(BIO_f_base64());
    BIO *mem = BIO_new(BIO_s_mem());
    if (b64 == nullptr || mem == nullptr) {
        BIO_free(b64);
        BIO_free(mem);
        ThrowRuntime("Base64 BIO allocation failed");
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    std::string text;
    if (length > 0) BIO_write(b64, buffer, static_cast<int>(length));
    if (BIO_flush(b64) != 1) Log_Print("BIO_flush fail\n");
    BUF_MEM *out = nullptr;
    BIO_get_mem_ptr(mem, &out);
    if (out != nullptr) text.assign(out->data, out->length);
    BIO_free_all(b64);
    return text;
}

std::string Get_File_QXor_Hash(std::string path) {
    unsigned char out[kQXorWidthBytes] = {};
    if (quickXorHash(path, out) != 0) {
        int err = errno;
        Log_Print("QuickXorHash of %s fail %s\n", path.c_str(), strerror(err));
        ThrowSystem(err);
    }
    return Base64Encode(out, sizeof out);
}

std::string Get_File_Sha1_Hash(std::string path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) ThrowRuntime("SHA-1 init failed");
    int rc = ForEachBlock(path, kSha1HashBlockSize, [&](const unsigned char *p, int64_t n) {
        EVP_DigestUpdate(ctx.get(), p, static_cast<size_t>(n));
    });
    if (rc != 0) {
        int err = errno;
        Log_Print("Read file fail %s\n", strerror(err));
        ThrowSystem(err);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &mdLen);
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < mdLen; ++i) {
        text += kHex[md[i] >> 4];
        text += kHex[md[i] & 15];
    }
    return text;
}
