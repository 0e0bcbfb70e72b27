/*
 * Supplies process-wide helpers for logging, errors, time, hashing, file transfer, user identity,
 * child processes and failure records. ThrowSystem logs and throws with the errno kept, and
 * ErrnoOf recovers that number where a caller has to decide by it. In a transfer, the File_Media
 * callbacks ask an optional BandwidthLimiter for room, move bytes through stdio and record the
 * rate; CloseFile then stamps the file times. Limiter and rate window read time through g_clock,
 * so a replaced clock source changes both. The log file, the clock source and the user-switch
 * mutex are shared by the whole process.
 */
#include "tools.h"

#include "json_object.h"

#include <cerrno>
#include <cstdarg>
#include <atomic>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <libgen.h>
#include <cstdlib>
#include <climits>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <fcntl.h>
#include <memory>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <vector>
#include <algorithm>
#include <cmath>

#include "nas_platform.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

// ---- Logging -------------------------------------------------------------

FILE *pLogFile = nullptr;
// 50 MiB (50 * 1024 * 1024). Log_Print_At compares the write position with it after each line.
int64_t g_i64LogFileLimit = 52428800;

namespace {

// Keeps the last slash in the result: "src/tools.cpp" is logged as "/tools.cpp", while a name
// without a slash comes back whole.
const char *SourceName(const char *file) {
    const char *slash = strrchr(file, '/');
    return slash ? slash : file;
}

}  // namespace

// Logging makes system calls that may change errno, so callers that still need the number copy it
// before they log.
void Log_Print_At(const char *file, int line, const char *fmt, ...) {
    const char *name = SourceName(file);
    char timebuf[16];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(timebuf, sizeof timebuf, "%H:%M:%S", &tmv);
    unsigned long tid = static_cast<unsigned long>(syscall(SYS_gettid));

    // The whole line is formatted first and goes out in one write, so lines
    // of several threads never interleave.
    char head[256];
    int headLen = snprintf(head, sizeof head, "[%s:%4d]-[%s]:[%lu]->\t", name, line, timebuf, tid);
    if (headLen < 0) headLen = 0;
    // snprintf returns the length it wanted, not what it stored; without this cut a long file name
    // would make the string read past head.
    if (headLen >= static_cast<int>(sizeof head)) headLen = sizeof head - 1;
    std::string text(head, static_cast<size_t>(headLen));
    va_list ap;
    va_start(ap, fmt);
    char body[1024];
    va_list copy;
    // A va_list can be walked only once. The copy serves the first attempt into body, and ap
    // remains for the second pass when the text needs more than 1023 characters.
    va_copy(copy, ap);
    int n = vsnprintf(body, sizeof body, fmt, copy);
    va_end(copy);
    if (n >= static_cast<int>(sizeof body)) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&big[0], big.size(), fmt, ap);
        text.append(big.data(), static_cast<size_t>(n));
    } else if (n > 0) {
        text.append(body, static_cast<size_t>(n));
    }
    va_end(ap);
    for (size_t done = 0; done < text.size();) {
        ssize_t w = write(STDERR_FILENO, text.data() + done, text.size() - done);
        // A signal may interrupt the write and a pipe may take only part of it, so the loop goes
        // on from done. Other failures drop the rest of the line without an error.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }

    FILE *log = pLogFile;
    if (log == nullptr || ferror(log)) return;
    fwrite(text.data(), 1, text.size(), log);
    fflush(log);
    // Past the limit, writing goes back to the start of the file and overwrites the oldest lines.
    // The file is not truncated, so older text can follow the newest line.
    if (static_cast<int64_t>(ftello(log)) > g_i64LogFileLimit) fseeko(log, 0, SEEK_SET);
}

// ---- Exceptions ----------------------------------------------------------

void ThrowRuntime(const std::string &msg) {
    Log_Print("Throw %s\n", msg.c_str());
    throw std::runtime_error(msg);
}

void ThrowSystem(int err, const std::string &msg) {
    if (msg.empty()) {
        // The error's own text, once.
        Log_Print("Throw %s\n", strerror(err));
        throw std::system_error(err, std::generic_category());
    }
    Log_Print("Throw %s\n", msg.c_str());
    throw std::system_error(err, std::generic_category(), msg);
}

// 0 means the exception carries no error number; callers must not read it as success.
int ErrnoOf(const std::exception &e) {
    auto *se = dynamic_cast<const std::system_error *>(&e);
    return se ? se->code().value() : 0;
}

// ---- Clock ---------------------------------------------------------------

int64_t ClockSource::MonotonicUs() {
    // Monotonic time does not jump when the wall clock is set, so it suits intervals; its zero
    // point has no calendar meaning.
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
    // nanosleep writes the unslept remainder back into ts, so a signal does not shorten the total
    // wait.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// A scale below 1, or NaN, becomes 1, so this clock does not run slower than the real one. Both
// start points are noted here, and later readings stretch only the time passed since then.
ScaledClockSource::ScaledClockSource(double scale) : dScale(scale >= 1.0 ? scale : 1.0) {
    i64StartMonoUs = real.MonotonicUs();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    i64StartWallUs = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t ScaledClockSource::MonotonicUs() {
    // With a scale of 10, two real seconds after the start read as twenty.
    return i64StartMonoUs + static_cast<int64_t>((real.MonotonicUs() - i64StartMonoUs) * dScale);
}

int64_t ScaledClockSource::WallSeconds() {
    int64_t elapsed = real.MonotonicUs() - i64StartMonoUs;
    return (i64StartWallUs + static_cast<int64_t>(elapsed * dScale)) / 1000000;
}

void ScaledClockSource::SleepUs(int64_t us) {
    // Real sleep is the asked time divided by the scale: 1,000,000 at scale 10 sleeps 100,000
    // microseconds. The floor of 1 keeps short waits from becoming no wait: 5 / 10 would be cut to
    // 0.
    if (us > 0) real.SleepUs(std::max<int64_t>(1, static_cast<int64_t>(us / dScale)));
}

// Returns the present wait and prepares the doubled one. Comparing with half the maximum avoids
// overflow in the doubling. Starting at 1 with a maximum of 5, the waits are 1, 2, 4, 5, 5.
int64_t Backoff::Next() {
    int64_t wait = i64Next;
    i64Next = i64Next > i64Max / 2 ? i64Max : i64Next * 2;
    return wait < i64Max ? wait : i64Max;
}

namespace {
ClockSource g_systemClock;
std::atomic<ClockSource *> g_clock{&g_systemClock};
}  // namespace

// Null puts the system clock back. Only the pointer is kept, so a source must outlive its use by
// all threads.
void Set_Clock_Source(ClockSource *source) { g_clock.store(source ? source : &g_systemClock); }
int64_t Now_Monotonic_Us() { return g_clock.load()->MonotonicUs(); }
int64_t Now_Wall_Seconds() { return g_clock.load()->WallSeconds(); }
void Sleep_Us(int64_t us) { g_clock.load()->SleepUs(us); }

// ---- Descriptors ---------------------------------------------------------

ScopedFd::~ScopedFd() {
    if (fd_ >= 0) close(fd_);
}

// ---- File content hashes -------------------------------------------------

namespace {

// Reads until n bytes are in or the file ends; -1 with errno on a failure.
int64_t ReadFull(int fd, unsigned char *buf, int64_t n) {
    int64_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, static_cast<size_t>(n - got));
        if (r == 0) break;
        if (r < 0) {
            // A signal before any byte arrived is not a failure. Short reads are also continued,
            // so fewer than n bytes returned means the file ended, which ForEachBlock relies on.
            if (errno == EINTR) continue;
            return -1;
        }
        got += r;
    }
    return got;
}

constexpr int kReadFailed = -2;

// Calls feed(data, n) for each block read from fd; 0, or kReadFailed with
// errno set.
template <typename Feed>
int ForEachBlock(int fd, int64_t blockSize, Feed feed) {
    std::vector<unsigned char> buf(static_cast<size_t>(blockSize));
    for (;;) {
        int64_t n = ReadFull(fd, buf.data(), blockSize);
        if (n < 0) return kReadFailed;
        if (n > 0) feed(buf.data(), n);
        // A short block marks the end. A file that is an exact multiple of blockSize takes one
        // more read that yields 0 bytes, for which feed is not called.
        if (n < blockSize) return 0;
    }
}

constexpr int kQXorWidthBytes = 20;       // 160 bits
// Byte j belongs at bit 11*j modulo 160, and 11*160 is itself a multiple of 160, so byte j+160
// lands where byte j does. That allows plain XOR into 160 slots first and bit shifting once at the
// end.
constexpr int kQXorPeriodBytes = 160;     // byte positions repeat every 160 bytes
constexpr int kQXorShift = 11;
constexpr int kQXorWords = kQXorPeriodBytes / 8;

// XORs one block into the 160-byte accumulator. Every block but the last
// starts at a multiple of 160 bytes of the content.
void QXorFold(uint64_t acc[kQXorWords], const unsigned char *p, int64_t n) {
    int64_t off = 0;
    uint64_t a[kQXorWords];  // kept in registers across the block
    memcpy(a, acc, sizeof a);
    for (; off + kQXorPeriodBytes <= n; off += kQXorPeriodBytes) {
        uint64_t w[kQXorWords];
        // memcpy permits any alignment of p. Since the words are only XORed and later read back as
        // bytes, the machine's byte order does not affect the result.
        memcpy(w, p + off, sizeof w);
        for (int k = 0; k < kQXorWords; ++k) a[k] ^= w[k];
    }
    memcpy(acc, a, sizeof a);
    unsigned char *bytes = reinterpret_cast<unsigned char *>(acc);
    // The remaining bytes start at slot 0 because off is a multiple of 160 here. A block followed
    // by another must therefore be a multiple of 160 long, or the next one would be folded into
    // the wrong slots.
    for (int j = 0; off < n; ++off, ++j) bytes[j] ^= p[off];
}

// The file's QuickXorHash XORed into out (20 bytes, zeroed by the caller);
// 0, or ForEachBlock's failure with errno set.
int quickXorHash(int fd, unsigned char out[kQXorWidthBytes]) {
    uint64_t acc[kQXorWords] = {};
    int64_t length = 0;
    int rc = ForEachBlock(fd, kQXorHashBlockSize, [&](const unsigned char *p, int64_t n) {
        QXorFold(acc, p, n);
        length += n;
    });
    if (rc != 0) return rc;
    // Accumulator byte j lands at bit 11*j of the 160-bit value.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(acc);
    for (int j = 0; j < kQXorPeriodBytes; ++j) {
        // Slot 1 starts at bit 11: byte 1 takes v << 3 and byte 2 takes v >> 5. Slot 145 starts at
        // 1595 % 160 = 155, so its low five bits go to byte 19 and the top three wrap round to
        // byte 0.
        int bit = (kQXorShift * j) % (kQXorWidthBytes * 8);
        int at = bit / 8, shift = bit % 8;
        unsigned v = bytes[j];
        out[at] ^= static_cast<unsigned char>(v << shift);
        if (shift != 0) out[(at + 1) % kQXorWidthBytes] ^= static_cast<unsigned char>(v >> (8 - shift));
    }
    uint64_t len = static_cast<uint64_t>(length);
    // The content length goes, lowest byte first, into the last eight of the 20 bytes; a 5-byte
    // file XORs 5 into out[12].
    for (int i = 0; i < 8; ++i) out[12 + i] ^= static_cast<unsigned char>(len >> (8 * i));
    return 0;
}

}  // namespace

std::string Base64Encode(const unsigned char *buffer, size_t length) {
    BIO *b64 = BIO_new(BIO_f_base64());
    BIO *mem = BIO_new(BIO_s_mem());
    if (b64 == nullptr || mem == nullptr) {
        // The two are not chained yet, so each is freed by itself; once BIO_push has run,
        // BIO_free_all releases both.
        BIO_free(b64);
        BIO_free(mem);
        ThrowRuntime("Base64 BIO allocation failed");
    }
    // Without this flag the encoder breaks its output into lines.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    std::string text;
    if (length > 0) BIO_write(b64, buffer, static_cast<int>(length));
    // The encoder holds back an incomplete group of three bytes; the flush writes it out with its
    // padding. The 20 bytes of a QuickXorHash become 28 characters.
    if (BIO_flush(b64) != 1) Log_Print("BIO_flush fail\n");
    BUF_MEM *out = nullptr;
    BIO_get_mem_ptr(mem, &out);
    // The buffer still belongs to mem, so its text is copied before the chain is freed.
    if (out != nullptr) text.assign(out->data, out->length);
    BIO_free_all(b64);
    return text;
}

namespace {
std::string QXorHashOf(int fd, const std::string &what) {
    unsigned char out[kQXorWidthBytes] = {};
    if (quickXorHash(fd, out) != 0) {
        int err = errno;
        Log_Print("QuickXorHash of %s fail %s\n", what.c_str(), strerror(err));
        ThrowSystem(err);
    }
    return Base64Encode(out, sizeof out);
}
}  // namespace

std::string Get_File_QXor_Hash(std::string path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        Log_Print("QuickXorHash of %s fail %s\n", path.c_str(), strerror(err));
        ThrowSystem(err);
    }
    ScopedFd guard(fd);
    return QXorHashOf(fd, path);
}

// Hashes from the descriptor's current offset to the end and leaves the offset there; for the
// whole file the caller must position it at 0 first. The descriptor stays open.
std::string Get_Fd_QXor_Hash(int fd) { return QXorHashOf(fd, "descriptor " + std::to_string(fd)); }

std::string Get_File_Sha1_Hash(std::string path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        Log_Print("Open fail %s\n", strerror(err));
        ThrowSystem(err);
    }
    ScopedFd guard(fd);
    return Get_Fd_Sha1_Hash(fd);
}

// Like the QuickXorHash variant, starts at the current offset and does not close the descriptor.
// The result is 40 uppercase hex digits. The unique_ptr frees the digest context on the throwing
// paths too.
std::string Get_Fd_Sha1_Hash(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) ThrowRuntime("SHA-1 init failed");
    int rc = ForEachBlock(fd, kSha1HashBlockSize, [&](const unsigned char *p, int64_t n) {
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
        // High half first: 0xAF becomes "AF".
        text += kHex[md[i] >> 4];
        text += kHex[md[i] & 15];
    }
    return text;
}

// ---- Bandwidth limiter and stopwatch -------------------------------------

BandwidthLimiter::BandwidthLimiter()
    : last_count_time(Now_Monotonic_Us()), dBurstSize(0), dReserveSize(0), dBandwidth(0) {}

BandwidthLimiter::~BandwidthLimiter() = default;

// Negative, non-finite or too large values are logged and mean no limit, which is stored as 0.
// Otherwise the reserve may hold two seconds' worth: 100 KiB/s gives 102400 bytes per second and a
// burst of 204800.
void BandwidthLimiter::SetBandwidth(double kib) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!std::isfinite(kib) || kib <= 0 || kib > kMaxKiBPerSecond) {
        if (kib != 0) Log_Print("Bandwidth %f KiB/s taken as no limit\n", kib);
        kib = 0;
    }
    dBandwidth = kib * 1024;
    dBurstSize = kib * 2 * 1024;
}

double BandwidthLimiter::TimeDiff() { return (Now_Monotonic_Us() - last_count_time) / 1e6; }

// Waits until size * count bytes may pass and then grants the whole count, never a part. The mutex
// stays held during the sleeps, so threads sharing a limiter take turns and SetBandwidth waits for
// the present request.
size_t BandwidthLimiter::GetAvailableSize(size_t size, size_t count) {
    if (size == 0 || count == 0) return 0;
    if (dBandwidth.load() == 0) return count;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Read again under the mutex, because SetBandwidth may have lifted the limit since the check
    // above; a zero rate would divide by zero below.
    double rate = dBandwidth.load();
    if (rate == 0) return count;
    double request = static_cast<double>(size) * static_cast<double>(count);
    for (;;) {
        dReserveSize = std::min(dBurstSize, dReserveSize + TimeDiff() * rate);
        last_count_time = Now_Monotonic_Us();
        if (request <= dReserveSize) break;
        // What has been saved pays for part of the request and the rest is waited for. At 1000
        // bytes per second, burst 2000 and reserve 500, a request of 3000 leaves 2500: it sleeps 2
        // s for 2000, then 0.5 s for the last 500.
        request = std::floor(request - dReserveSize);
        dReserveSize = 0;
        // Wait for at most one burst: the refill caps the reserve there, so
        // a longer sleep would waste what it earned. Rounded up so that
        // every wait moves the clock on.
        double wait = std::min(request, dBurstSize) / rate;
        Sleep_Us(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait * 1e6))));
    }
    dReserveSize -= request;
    return count;
}

// Returns bytes that were granted but not moved, as after a short read at the end of a file. The
// cap keeps the reserve within one burst.
void BandwidthLimiter::PushBack(size_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    dReserveSize = std::min(dBurstSize, dReserveSize + static_cast<double>(n));
}

namespace {
// CPU time of the whole process, summed over its threads; time spent sleeping or blocked does not
// count, and replacing the clock source has no effect on it.
int64_t ProcessCpuUs() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

Timer::Timer() : cTime(ProcessCpuUs()) {}

Timer::~Timer() { Log_Print("Timer end %.3f sec\n", (ProcessCpuUs() - cTime) / 1e6); }

// Restarts the measurement, so the next print, or the destructor, reports only the time used since
// this call.
void Timer::print(std::string text) {
    int64_t now = ProcessCpuUs();
    Log_Print("Timer %s %.3f sec\n", text.c_str(), (now - cTime) / 1e6);
    cTime = now;
}

// ---- Transfer medium -----------------------------------------------------

namespace {

constexpr size_t kCopyBlock = 65536;
constexpr int64_t kGetStringMax = 4095;

// Creates an empty hidden file in the folder of path, with the mode a new
// file gets (0666 less the umask), and returns its name.
std::string CreateSiblingTemp(const std::string &path) {
    static std::atomic<unsigned> counter{0};
    std::string dir = Dirname(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[96];
        snprintf(name, sizeof name, ".vostrel_copy_%d_%u_%lld", static_cast<int>(getpid()),
                 counter.fetch_add(1), static_cast<long long>(Now_Monotonic_Us() % 1000000007));
        std::string tmp = Path_Join(dir, name);
        // O_EXCL makes creation fail when the name exists, so an existing file is not reused; only
        // that case tries another name. The file sits beside path so that the later rename stays
        // within one file system.
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return tmp;
        }
        if (errno != EEXIST) {
            int err = errno;
            Log_Print("Create temporary file in %s fail %s\n", dir.c_str(), strerror(err));
            ThrowSystem(err);
        }
    }
    ThrowSystem(EEXIST);
}

}  // namespace

File_Media::File_Media()
    : iError(0),
      pFile(nullptr),
      pBWLimiter(nullptr),
      s_stat(),
      bTempFile(false),
      eType(Upload),
      bMovedAway(false),
      i64Pos(0),
      i64Leng(0),
      i64Size(0),
      i64ModifiedTime(0),
      i64CreatedTime(0),
      iRecordSize(0),
      dProgress(0) {}

File_Media::File_Media(std::string path, Type type) : File_Media() { SetPath(std::move(path), type); }

// CloseFile comes first so that data and times are settled. The file is then removed only if it is
// temporary and was not moved away; one that is already gone is no error.
File_Media::~File_Media() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    try {
        CloseFile();
    } catch (const std::exception &) {
        // Already logged; destruction goes on.
    }
    if (bTempFile && !bMovedAway && !str_file_path.empty()) {
        if (remove(str_file_path.c_str()) != 0 && errno != ENOENT)
            Log_Print("Remove %s fail %s\n", str_file_path.c_str(), strerror(errno));
    }
}

// Closes the present file first, which stamps its times and may throw. Download creates or empties
// the file and marks it temporary; Upload opens an existing one for reading and takes size and
// times from it.
void File_Media::SetPath(std::string path, Type type) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    CloseFile();
    str_file_path = std::move(path);
    eType = type;
    bMovedAway = false;
    // -1 means no window: Upload_Callback then reads to the end of the file. Set_Leng replaces it
    // for a partial upload.
    i64Leng = -1;
    i64Pos = 0;
    i64Size = 0;
    dqTrans.clear();
    iRecordSize = 0;
    if (type == Download) {
        bTempFile = true;
        // Read access is included because GetString reads back what was written; "e" closes the
        // file on exec, so child programs do not inherit it.
        pFile = fopen(str_file_path.c_str(), "w+e");
        if (pFile == nullptr) {
            int err = errno;
            Log_Print("Open %s fail\n", str_file_path.c_str());
            ThrowSystem(err);
        }
        return;
    }
    bTempFile = false;
    FILE *f = fopen(str_file_path.c_str(), "re");
    if (f == nullptr) {
        int err = errno;
        Log_Print("Open %s fail\n", str_file_path.c_str());
        ThrowSystem(err);
    }
    struct stat st;
    // Opening a directory for reading can succeed and fail only at the first read, so it is
    // refused here. pFile is set after these checks, which leaves the medium without a file on
    // failure.
    int err = fstat(fileno(f), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err != 0) {
        fclose(f);
        Log_Print("Stat %s fail\n", str_file_path.c_str());
        ThrowSystem(err);
    }
    pFile = f;
    s_stat = st;
    i64Size = static_cast<int64_t>(st.st_size);
    i64ModifiedTime = static_cast<int64_t>(st.st_mtime);
    // The access time stands in for the creation time; CloseFile writes it back to the same place.
    i64CreatedTime = static_cast<int64_t>(st.st_atime);
}

void File_Media::CloseFile() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (pFile == nullptr) return;
    FILE *f = pFile;
    // Cleared before anything can throw, so a repeated call, such as the destructor's, does
    // nothing and the stream is not closed twice.
    pFile = nullptr;
    int writeErr = 0;
    // Flushed before the times are set: data written out later by fclose would move the
    // modification time again.
    if (eType == Download && fflush(f) != 0) writeErr = errno;

    // The created time lives in the access time. An upload keeps whatever
    // modification time the file has now; its read leaves no trace.
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(i64CreatedTime);
    times[0].tv_nsec = 0;
    // The created time is kept in whole seconds. If it still matches what SetPath read, the
    // original value with its nanoseconds is restored.
    if (eType == Upload && i64CreatedTime == static_cast<int64_t>(s_stat.st_atim.tv_sec))
        times[0] = s_stat.st_atim;
    if (eType == Upload) {
        times[1].tv_sec = 0;
        times[1].tv_nsec = UTIME_OMIT;
    } else {
        times[1].tv_sec = static_cast<time_t>(i64ModifiedTime);
        times[1].tv_nsec = 0;
    }
    int timeErr = futimens(fileno(f), times) != 0 ? errno : 0;
    // Closing can reveal a write failure, which matters only for a download. The first write error
    // is kept, and it takes precedence over a failure to set the times.
    if (fclose(f) != 0 && eType == Download && writeErr == 0) writeErr = errno;
    if (writeErr != 0) {
        Log_Print("Write %s fail\n", str_file_path.c_str());
        ThrowSystem(writeErr);
    }
    if (timeErr != 0) {
        Log_Print("Set times of %s fail\n", str_file_path.c_str());
        ThrowSystem(timeErr);
    }
}

// The file must be closed first so that its data and times are complete under the new name. Any
// rename failure, for example across file systems, leads to a copy. bMovedAway keeps the
// destructor from removing a file at the old path.
void File_Media::MoveTo(std::string new_path) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    CloseFile();
    if (rename(str_file_path.c_str(), new_path.c_str()) == 0) {
        bMovedAway = true;
        return;
    }
    Log_Print("rename failed %s\n", strerror(errno));
    Log_Print("Copy File %s to %s\n", str_file_path.c_str(), new_path.c_str());
    CopyTo(new_path);
}

// Copies this medium's file to new_path through a temporary file beside it.
// Once the copy is in place the source goes with this medium; a failed copy
// leaves the source as temporary as it was (a user's file is never lost).
void File_Media::CopyTo(const std::string &new_path) {
    // The limiter is for transfers; a local copy runs at full speed.
    pBWLimiter = nullptr;
    std::string source = str_file_path;
    const bool wasTemp = bTempFile;
    try {
        // Reopening for reading clears bTempFile and reloads the times that CloseFile has just
        // stored. The flag is put back on both paths, so ownership of the source is unchanged
        // until the copy succeeds.
        SetPath(source, Upload);
    } catch (const std::exception &) {
        bTempFile = wasTemp;
        throw;
    }
    bTempFile = wasTemp;

    File_Media copy;
    // The copy is a Download medium, hence temporary: if a later step throws, its destructor
    // removes the partial file.
    copy.SetPath(CreateSiblingTemp(new_path), Download);
    std::vector<char> buf(kCopyBlock);
    for (;;) {
        // stdio need not set errno, so a stale number must not be reported; when it is still 0,
        // EIO is used.
        errno = 0;
        size_t n = Upload_Callback(buf.data(), 1, buf.size(), this);
        if (n == 0) break;
        if (Download_Callback(buf.data(), 1, n, &copy) < n) {
            int err = errno ? errno : EIO;
            Log_Print("Copy write fail\n");
            ThrowSystem(err);
        }
    }
    // fread returns 0 both at the end and on an error. Without this check a truncated copy would
    // replace the target and the source would be deleted.
    if (ferror(pFile)) {
        int err = errno ? errno : EIO;
        Log_Print("Copy read fail\n");
        ThrowSystem(err);
    }
    // CloseFile applies these times and throws on a late write error, so both the stamps and the
    // close have to come before the rename.
    copy.SetModifiedTime(i64ModifiedTime);
    copy.SetCreatedTime(i64CreatedTime);
    copy.CloseFile();
    if (rename(copy.str_file_path.c_str(), new_path.c_str()) != 0) {
        int err = errno;
        Log_Print("rename copy to %s fail\n", new_path.c_str());
        ThrowSystem(err);
    }
    // The file now lives under new_path and must survive the end of copy; from here on the source
    // is the one to be removed, by this medium's destructor.
    copy.bMovedAway = true;
    copy.bTempFile = false;
    bTempFile = true;
}

// Returns the bytes from the start to the current position, meant for a short download. Beyond
// 4095 bytes the result is empty, not cut. The position is restored so that writing can go on.
std::string File_Media::GetString() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (pFile == nullptr) return std::string();
    // A stream must be flushed or repositioned between writing and reading.
    fflush(pFile);
    int64_t pos = static_cast<int64_t>(ftello(pFile));
    if (pos < 0 || pos > kGetStringMax) {
        Log_Print("Too large.\n");
        if (pos >= 0) fseeko(pFile, static_cast<off_t>(pos), SEEK_SET);
        return std::string();
    }
    fseeko(pFile, 0, SEEK_SET);
    char buf[kGetStringMax + 1] = {};
    size_t n = fread(buf, 1, static_cast<size_t>(pos), pFile);
    fseeko(pFile, static_cast<off_t>(pos), SEEK_SET);
    return std::string(buf, n);
}

// Remembers the stream position in i64Pos; Reset_Pos goes back there, so that a part of a transfer
// can be repeated.
void File_Media::Update_Pos() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (pFile != nullptr) i64Pos = static_cast<int64_t>(ftello(pFile));
}

void File_Media::Reset_Pos() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (pFile != nullptr) fseeko(pFile, static_cast<off_t>(i64Pos), SEEK_SET);
}

void File_Media::Set_Pos(int64_t pos) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    i64Pos = pos;
    if (pFile != nullptr) fseeko(pFile, static_cast<off_t>(pos), SEEK_SET);
}

// Limits the window to what follows i64Pos, so the position must be set first: with size 1000 and
// position 900, a length of 200 becomes 100.
void File_Media::Set_Leng(int64_t leng) { i64Leng = std::min<int64_t>(leng, i64Size - i64Pos); }

std::string File_Media::GetFilePath() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return str_file_path;
}

// Bytes per second over the recent window, measured from its oldest entry: 500,000 bytes in 2000
// ms give 250,000. At least one millisecond is assumed, to avoid dividing by zero.
double File_Media::GetCurrentBW() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (dqTrans.empty()) return 0;
    int64_t ms = (Now_Monotonic_Us() - dqTrans.front().first) / 1000;
    if (ms <= 0) ms = 1;
    return static_cast<double>(iRecordSize) * 1000 / static_cast<double>(ms);
}

// Progress comes from the stream position and not from the bytes counted, so a resumed part
// reports its place in the whole file. While the size is 0 the progress stays as it was.
void File_Media::RecordTransSize(size_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    iRecordSize += static_cast<int64_t>(n);
    int64_t size = i64Size;
    if (pFile != nullptr && size != 0) {
        int64_t pos = static_cast<int64_t>(ftello(pFile));
        if (pos >= 0) dProgress = static_cast<double>(pos) / static_cast<double>(size);
    }
    dqTrans.emplace_back(Now_Monotonic_Us(), static_cast<uint32_t>(n));
    // iRecordSize is the sum over the entries in dqTrans, so whatever leaves the deque is
    // subtracted.
    while (!dqTrans.empty() &&
           (Now_Monotonic_Us() - dqTrans.front().first) / 1000 > BandWidthDurationMS) {
        iRecordSize -= dqTrans.front().second;
        dqTrans.pop_front();
    }
}

// Has the shape of libcurl's read callback: the return value is the number of items put into
// buffer, and 0 ends the upload. libcurl passes the File_Media as the last argument; CopyTo calls
// it directly.
size_t File_Media::Upload_Callback(char *buffer, size_t size, size_t count, void *medium) {
    File_Media *m = static_cast<File_Media *>(medium);
    if (m->pFile == nullptr || size == 0) return 0;
    // The window is cut to whole items before the limiter is asked, so no bandwidth is spent on
    // bytes outside it. Once i64Leng reaches 0, count is 0 and the upload ends normally.
    if (m->i64Leng != -1)
        count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), m->i64Leng / static_cast<int64_t>(size)));
    BandwidthLimiter *limiter = m->pBWLimiter;
    if (limiter != nullptr) count = limiter->GetAvailableSize(size, count);
    size_t n = count == 0 ? 0 : fread(buffer, size, count, m->pFile);
    // The limiter charged the full request, so the bytes not read are given back.
    if (n < count && limiter != nullptr) limiter->PushBack((count - n) * size);
    if (n == 0 && count > 0 && m->i64Leng > 0) {
        // The file shrank or failed under a window whose length the request
        // already announced: returning 0 would leave the peer waiting for
        // the missing bytes, so end the transfer.
        Log_Print("Upload source ended %lld bytes early\n", (long long)m->i64Leng);
        return CURL_READFUNC_ABORT;
    }
    m->RecordTransSize(n * size);
    if (m->i64Leng != -1) m->i64Leng -= static_cast<int64_t>(n * size);
    return n;
}

// The write counterpart of Upload_Callback. It returns the items stored; fewer than offered tells
// libcurl to fail the transfer, and CopyTo treats it the same way.
size_t File_Media::Download_Callback(char *buffer, size_t size, size_t count, void *medium) {
    File_Media *m = static_cast<File_Media *>(medium);
    if (m->pFile == nullptr || size == 0) return 0;
    BandwidthLimiter *limiter = m->pBWLimiter;
    if (limiter != nullptr) count = limiter->GetAvailableSize(size, count);
    size_t n = count == 0 ? 0 : fwrite(buffer, size, count, m->pFile);
    if (n < count && limiter != nullptr) limiter->PushBack((count - n) * size);
    m->RecordTransSize(n * size);
    return n;
}

// ---- Paths ---------------------------------------------------------------

std::string Path_Join(std::string path1, std::string path2) {
    // An empty part returns the other unchanged, even with a slash at its end. Otherwise exactly
    // one slash stands at the joint and one at the end is dropped: "/a/" and "/b/" give "/a/b".
    if (path1.empty()) return path2;
    if (path2.empty()) return path1;
    std::string result = path1;
    bool tail = result.back() == '/';
    bool head = path2.front() == '/';
    if (tail && head) {
        result.pop_back();
    } else if (!tail && !head) {
        result += '/';
    }
    result += path2;
    // The size check keeps the root: joining "/" with "/" stays "/".
    if (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

// Accepts only a name that stays a single path component. A NUL is refused because C functions
// would end the name there and act on a shorter one.
bool Is_Plain_Name(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Resolves symbolic links and dot components, so the path must exist; otherwise the error from
// realpath is thrown.
std::string Realpath(const std::string &path) {
    char buf[4096];
    if (realpath(path.c_str(), buf) == nullptr) {
        int err = errno;
        Log_Print("%s\n", path.c_str());
        ThrowSystem(err);
    }
    return buf;
}

namespace {

// Copy of path cut to 4095 characters, as the libgen functions modify it.
struct PathCopy {
    explicit PathCopy(const std::string &path) {
        size_t n = std::min<size_t>(path.size(), sizeof buf - 1);
        memcpy(buf, path.data(), n);
        buf[n] = '\0';
    }
    char buf[4096];
};

}  // namespace

std::string Basename(const std::string &path) {
    PathCopy copy(path);
    // The result may point into copy.buf, so it becomes a std::string before copy goes out of
    // scope.
    return basename(copy.buf);
}

std::string Dirname(const std::string &path) {
    PathCopy copy(path);
    // A path without a slash gives ".", which lets CreateSiblingTemp work with a bare file name.
    return dirname(copy.buf);
}

// ---- Times ---------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // January and February count as the end of the previous year, so the leap day comes last and
    // month lengths follow one formula. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero; the offset makes negative years round down, which keeps yoe
    // within 0 to 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with years again starting in March. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, hence month 1, day 1 and, with the January correction, year 1970.
void CivilFromDays(int64_t z, int64_t *y, int *m, int *d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// Reads a number of at most `width` digits in [lo, hi], after blanks, the
// way strptime does; false leaves *out alone.
bool ReadNumber(const char *&p, int width, int lo, int hi, int *out) {
    const char *q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    if (*q < '0' || *q > '9') return false;
    int value = 0;
    // Stops once another digit could only exceed hi. With hi 12, "45" yields 4 and leaves p at the
    // 5, so the separator expected next does not match.
    do {
        value = value * 10 + (*q++ - '0');
    } while (--width > 0 && value * 10 <= hi && *q >= '0' && *q <= '9');
    if (value < lo || value > hi) return false;
    *out = value;
    p = q;
    return true;
}

bool ReadChar(const char *&p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
}

}  // namespace

std::string TimeToString(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Before 1970 the remainder is negative, so one day is borrowed: -1 becomes day -1 with 86399
    // seconds, printed as 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    int64_t year;
    int month, day;
    CivilFromDays(days, &year, &month, &day);
    char buf[64];
    snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(year),
             month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
             static_cast<int>(rest % 60));
    return buf;
}

int64_t StringtoTime(const std::string &text) {
    // A zeroed calendar record: year 1900, January, day 0, midnight.
    int year = 1900, month = 1, day = 0, hour = 0, minute = 0, second = 0;
    const char *p = text.c_str();
    // The chain stops at the first mismatch and the fields not reached keep their defaults;
    // nothing is thrown. What follows the seconds is not read, and the numbers are taken as UTC.
    ReadNumber(p, 4, 0, 9999, &year) && ReadChar(p, '-') &&
        ReadNumber(p, 2, 1, 12, &month) && ReadChar(p, '-') &&
        ReadNumber(p, 2, 1, 31, &day) && ReadChar(p, 'T') &&
        ReadNumber(p, 2, 0, 23, &hour) && ReadChar(p, ':') &&
        ReadNumber(p, 2, 0, 59, &minute) && ReadChar(p, ':') &&
        ReadNumber(p, 2, 0, 61, &second);
    // Adding the day separately lets it run past the month: 2023-02-30 counts as March 2.
    // "2024-03" leaves day at 0, which is February 29, 2024.
    int64_t days = DaysFromCivil(year, month, 1) + day - 1;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// ---- Descriptors and users -----------------------------------------------

bool IS_FD_Readable(int fd, int ms) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int rc;
    // poll would wait without end on a negative timeout, so it is rejected as an invalid argument.
    if (ms < 0) {
        errno = EINVAL;
        rc = -1;
    } else {
        rc = poll(&pfd, 1, ms);
    }
    // poll reports a closed descriptor as an event and not as a failure. Hang-ups and errors do
    // count as readable, since the next read will show them.
    if (rc > 0 && (pfd.revents & POLLNVAL)) {
        errno = EBADF;
        rc = -1;
    }
    if (rc > 0) return true;
    if (rc == 0) return false;
    // An interrupted wait looks like a timeout to the caller, who may simply ask again.
    if (errno == EINTR) return false;
    int err = errno;
    Log_Print("select error\n");
    ThrowSystem(err);
}

std::string Get_Current_User() {
    long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(max > 0 ? static_cast<size_t>(max) : 16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    int rc;
    // ERANGE means the buffer is too small, so it is doubled until it reaches 1 MiB.
    while ((rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    // A missing account is not an error to getpwuid_r: it returns 0 with found null, reported here
    // as ENOENT.
    if (found == nullptr) ThrowSystem(rc != 0 ? rc : ENOENT);
    return pw.pw_name;
}

std::string Get_Home_Path(const std::string &user) {
    char buf[4096];
    memset(buf, 0, sizeof buf);
    errno = 0;
    int rc = Obrix_Get_Shared_Folder_Path("Home", user.c_str(), sizeof buf, buf, 0);
    if (rc < 0) {
        // errno was cleared before the call, so 0 here means it was not set, and the negated
        // return value is used as the error number.
        if (errno == 0) errno = -rc;
        int err = errno;
        ThrowSystem(err, std::string("Get user home path fail.(") + strerror(err) + ")");
    }
    return Realpath(buf);
}

// ---- Acting as a user ----------------------------------------------------

namespace {

// The effective ids belong to the whole process, so switches by different threads must not
// overlap. Being recursive, the mutex lets one thread nest them.
std::recursive_mutex &UserSwitchMutex() {
    static std::recursive_mutex m;
    return m;
}

// The process's supplementary groups; throws a system error.
std::vector<gid_t> CurrentGroups() {
    // The first call only asks for the count; the result is cut to what the second call really
    // delivered.
    int n = getgroups(0, nullptr);
    if (n < 0) ThrowSystem(errno, "getgroups failed");
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    if (n < 0) ThrowSystem(errno, "getgroups failed");
    groups.resize(static_cast<size_t>(n));
    return groups;
}

// The account's supplementary groups, its primary group included.
std::vector<gid_t> AccountGroups(const char *name, gid_t primary) {
    int n = 16;
    std::vector<gid_t> groups;
    for (int attempt = 0; attempt < 8; ++attempt) {
        groups.resize(static_cast<size_t>(n));
        int want = n;
        if (getgrouplist(name, primary, groups.data(), &want) >= 0) {
            groups.resize(static_cast<size_t>(want));
            return groups;
        }
        // On failure getgrouplist normally leaves the needed count in want. If it did not grow,
        // doubling still gives the next attempt more room.
        n = want > n ? want : n * 2;
    }
    ThrowSystem(ERANGE, std::string("Too many groups for ") + name);
}

// Puts back the groups and gid noted before a switch; ends the process when
// that fails.
void RestoreOrAbort(gid_t gid, const std::vector<gid_t> &groups) {
    // Called while the effective uid is still, or once again, the old one, since changing the gid
    // and groups needs its privileges. Going on with a mixed identity would apply the wrong file
    // permissions, hence the abort.
    if (setegid(gid) != 0 || setgroups(groups.size(), groups.data()) != 0) {
        Log_Print("Restoring gid %u and groups failed: %s\n", static_cast<unsigned>(gid), strerror(errno));
        abort();
    }
}

}  // namespace

EffectiveUserSwitch::EffectiveUserSwitch(uid_t uid)
    : lock_(UserSwitchMutex()), old_uid_(geteuid()), old_gid_(getegid()) {
    // Nothing to switch, yet lock_ is still held for the lifetime of the object.
    if (old_uid_ == uid) return;
    struct passwd pw;
    struct passwd *found = nullptr;
    std::vector<char> buf(16384);
    int rc;
    while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (found == nullptr)
        ThrowSystem(rc != 0 ? rc : ENOENT, "No account for uid " + std::to_string(static_cast<unsigned long>(uid)));
    // All lookups come before the first change, so a failure among them leaves the identity
    // untouched.
    std::vector<gid_t> groups = AccountGroups(pw.pw_name, pw.pw_gid);
    old_groups_ = CurrentGroups();
    // Groups, then gid, then uid: once the uid has changed, the process may no longer be allowed
    // to change the others. A constructor that throws gets no destructor call, so each later
    // failure undoes the earlier steps itself.
    if (setgroups(groups.size(), groups.data()) != 0) {
        int err = errno;
        ThrowSystem(err, std::string("Switching the groups to those of ") + pw.pw_name + " failed");
    }
    if (setegid(pw.pw_gid) != 0) {
        int err = errno;
        RestoreOrAbort(old_gid_, old_groups_);
        ThrowSystem(err, std::string("Switching the gid to that of ") + pw.pw_name + " failed");
    }
    if (seteuid(uid) != 0) {
        int err = errno;
        RestoreOrAbort(old_gid_, old_groups_);
        ThrowSystem(err, std::string("Switching the uid to ") + pw.pw_name + " failed");
    }
    switched_ = true;
}

// Undoes the switch in reverse: the uid comes back first because restoring the gid and groups
// needs its rights. lock_ is released only after this body, so another thread does not see a
// half-restored identity.
EffectiveUserSwitch::~EffectiveUserSwitch() {
    if (!switched_) return;
    if (seteuid(old_uid_) != 0) {
        Log_Print("Switching back to uid %u failed: %s\n", static_cast<unsigned>(old_uid_), strerror(errno));
        abort();
    }
    RestoreOrAbort(old_gid_, old_groups_);
}

// ---- Acting as a NAS user ------------------------------------------------

int Get_User_Identity(const char *user, UserIdentity *id) {
    if (user == nullptr || id == nullptr) return -EINVAL;
    int uid = -1, gid = -1;
    int rc = Obrix_Get_User_Ids(user, &uid, &gid);
    if (rc != 0) return rc;
    std::vector<gid_t> groups;
    try {
        groups = AccountGroups(user, static_cast<gid_t>(gid));
    } catch (const std::exception &e) {
        int err = ErrnoOf(e);
        return -(err != 0 ? err : EINVAL);
    }
    id->name = user;
    id->uid = static_cast<uid_t>(uid);
    id->gid = static_cast<gid_t>(gid);
    id->groups = std::move(groups);
    return 0;
}

// Returns 0 or a positive errno. Groups and gid go first because setuid gives up the right to
// change them. A failure can leave the process partly switched, so Run_As_Child ends the child
// then.
int Become_User(const UserIdentity &id) {
    if (setgroups(id.groups.size(), id.groups.data()) != 0) return errno;
    if (setgid(id.gid) != 0) return errno;
    if (setuid(id.uid) != 0) return errno;
    // For a privileged process setuid also replaces the real and saved ids. If root can still be
    // regained, the drop was not complete and is treated as a failure.
    if (id.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return EPERM;
    return 0;
}

namespace {

// Async-signal-safe line on standard error (child side of a fork).
void ChildSay(const char *a, const char *b) {
    ssize_t ignored = write(STDERR_FILENO, a, strlen(a));
    ignored = write(STDERR_FILENO, b, strlen(b));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
}

// Returns the raw wait status, not the exit code: on Linux an exit code of 3 arrives as 768 and
// needs WEXITSTATUS. Negative values are errno numbers.
int WaitForChild(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        int err = errno != 0 ? errno : ECHILD;
        Log_Print("waitpid failed %s\n", strerror(err));
        return -err;
    }
}

}  // namespace

// Runs body in a forked child and returns what WaitForChild reports, or a negative errno if the
// fork failed. A null who keeps the present identity.
int Run_As_Child(const UserIdentity *who, bool bKeepStdStreams, const std::function<int()> &body) {
    // Flushed first, because the child inherits a copy of unwritten stdio text and could print it
    // a second time.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -errno;
    if (pid == 0) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        // Handlers and blocked signals come over from the parent, and ignored or blocked ones
        // would even survive an exec. sigaction refuses a few signals such as SIGKILL, and that
        // result is ignored.
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!bKeepStdStreams) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0) _exit(kChildSetupFailed);
            for (int fd = 0; fd <= 2; ++fd) {
                if (dup2(null, fd) < 0) _exit(kChildSetupFailed);
            }
            // If a standard descriptor was closed before, null may itself be 0, 1 or 2 and has to
            // stay open.
            if (null > 2) close(null);
        }
        if (who != nullptr) {
            int err = Become_User(*who);
            if (err != 0) {
                ChildSay("identity switch failed: ", strerror(err));
                _exit(kChildSetupFailed);
            }
        }
        // _exit skips the exit handlers and buffers inherited from the parent. Only the low byte
        // of body's result is passed on, so 256 would read as 0.
        _exit(body() & 0xff);
    }
    return WaitForChild(pid);
}

// Runs the program at path, with no PATH search, and waits for it; argv must end with a null
// pointer. Returns the raw wait status or a negative error. bCloseFDs decides only whether
// descriptors 0 to 2 go to /dev/null; those from 3 up are closed in either case.
int Execute_By_Argv(bool bCloseFDs, const char *pszUser, const char *path, const char *const *argv) {
    if (path == nullptr || argv == nullptr || argv[0] == nullptr) return -EINVAL;
    UserIdentity who;
    if (pszUser != nullptr) {
        Log_Print("Execute_By_User %s\n", pszUser);
        int rc = Get_User_Identity(pszUser, &who);
        if (rc != 0) {
            Log_Print("Get_Nas_User_Ids fail %d\n", rc);
            return rc;
        }
    }
    // Everything the child needs is made before the fork.
    std::vector<std::string> env = Nas_Child_Environment();
    // Holds pointers into the strings of env, which must stay unchanged until execve has run.
    std::vector<const char *> envp;
    for (const std::string &e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    struct rlimit nofile = {};
    // Needed only when close_range is not available. The cap of 1 << 20 bounds the number of close
    // calls if the limit is very high.
    int maxFd = getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20))
                    : 65536;
    int status = Run_As_Child(pszUser ? &who : nullptr, !bCloseFDs, [&]() -> int {
        if (chdir("/") != 0) return kChildSetupFailed;
        if (close_range(3, ~0U, 0) != 0) {
            for (int fd = 3; fd < maxFd; ++fd) close(fd);
        }
        execve(path, const_cast<char *const *>(argv), const_cast<char *const *>(envp.data()));
        // Reached only when execve failed, because on success it does not return.
        ChildSay("execl failed ", strerror(errno));
        return kChildExecFailed;
    });
    if (status >= 0) Log_Print("Process exited %d\n", status);
    return status;
}

// ---- Failure records -----------------------------------------------------

Error::Error() : iSize(0), tTime(Now_Wall_Seconds()) {}

Error::Error(std::string type, std::string id, std::string info, std::string errormsg, int64_t size)
    : str_type(std::move(type)),
      str_id(std::move(id)),
      str_info(std::move(info)),
      str_errormsg(std::move(errormsg)),
      iSize(size),
      tTime(Now_Wall_Seconds()) {}

// The time of the failure, tTime, is left out here and in Print.
Json Error::toJson() const {
    Json obj;
    obj.AddObject("type", Json(str_type));
    obj.AddObject("id", Json(str_id));
    obj.AddObject("info", Json(str_info));
    obj.AddObject("msg", Json(str_errormsg));
    obj.AddObject("size", Json(static_cast<int64_t>(iSize)));
    return obj;
}

void Error::Print() const {
    Log_Print("\nType: %s\nID: %s\nInfo: %s\nMsg: %s\nSize: %lld\n", str_type.c_str(), str_id.c_str(),
              str_info.c_str(), str_errormsg.c_str(), (long long)iSize);
}

// Records are keyed by info: a new failure replaces the earlier details, while the count goes on
// rising. The count is what Check, HasError and GetJsonList go by.
void ErrorManager::Add(std::string type, std::string id, std::string info, std::string msg, int64_t size,
                       bool bCounts) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Error err(std::move(type), std::move(id), info, std::move(msg), size);
    Log_Print("AddError ID %s\n", err.str_id.c_str());
    Log_Print("AddError Info %s%s\n", info.c_str(), bCounts ? "" : " (stale index, not counted)");
    mapIdError[info] = std::move(err);
    // Creates the entry at 0 if needed, so a failure that does not count is recorded but brings
    // the item no closer to kBlockAfter.
    int &count = mapIdCount[info];
    if (bCounts) ++count;
}

void ErrorManager::Add(std::string type, std::string id, std::string info, const std::exception &e, int64_t size) {
    Add(std::move(type), std::move(id), std::move(info), e.what(), size, !IsStaleIndexFailure(e));
}

// These three error numbers are logged but not counted against the item. An exception that is not
// a system_error gives 0 and so does count.
bool ErrorManager::IsStaleIndexFailure(const std::exception &e) {
    int err = ErrnoOf(e);
    return err == EAGAIN || err == ENOENT || err == ESTALE;
}

// True once the item has failed kBlockAfter times; an unknown info has no failures.
bool ErrorManager::Check(std::string info) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = mapIdCount.find(info);
    return it != mapIdCount.end() && it->second >= kBlockAfter;
}

bool ErrorManager::HasError() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (const auto &entry : mapIdCount) {
        if (entry.second >= kBlockAfter) return true;
    }
    return false;
}

Json ErrorManager::GetJsonList() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Json list(Json::Type_Array);
    int listed = 0;
    for (const auto &entry : mapIdError) {
        // The limit applies to listed records only; those below the threshold are skipped without
        // using up a place.
        if (listed >= kMaxListed) break;
        auto count = mapIdCount.find(entry.first);
        if (count == mapIdCount.end() || count->second < kBlockAfter) continue;
        list.ArrayAdd(entry.second.toJson());
        ++listed;
    }
    return list;
}

// Drops record and count together, so the item starts again from zero failures.
void ErrorManager::ResetInfo(std::string info) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (mapIdError.find(info) == mapIdError.end()) return;
    Log_Print("ResetError INFO %s\n", info.c_str());
    mapIdError.erase(info);
    mapIdCount.erase(info);
}

// Several records can carry the same id under different infos, so the whole map is searched.
void ErrorManager::ResetID(std::string id) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (auto it = mapIdError.begin(); it != mapIdError.end();) {
        if (it->second.str_id != id) {
            ++it;
            continue;
        }
        // The count goes first, because it->first is no longer valid once the record is erased.
        mapIdCount.erase(it->first);
        it = mapIdError.erase(it);
        Log_Print("ResetError ID %s\n", id.c_str());
    }
}

void ErrorManager::List() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (const auto &entry : mapIdError) entry.second.Print();
}

// ---- Replacing a file ----------------------------------------------------

namespace {

// A temporary file beside the target, removed unless it was renamed.
class TempFileBeside {
public:
    // mkstemp replaces the X characters in path_ with the name it chose. On failure path_ is
    // emptied, so the destructor has nothing to unlink.
    explicit TempFileBeside(const std::string &target) : path_(target + ".XXXXXX") {
        fd_ = mkstemp(&path_[0]);
        if (fd_ < 0) path_.clear();
    }
    ~TempFileBeside() {
        // Closing and unlinking may change errno; the value found on entry is put back.
        int saved = errno;
        if (fd_ >= 0) close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
        errno = saved;
    }
    TempFileBeside(const TempFileBeside &) = delete;
    TempFileBeside &operator=(const TempFileBeside &) = delete;

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    int CloseFd() {
        int rc = close(fd_);
        // Marked closed whatever close returned, so the destructor does not close a number that
        // may have been reused by then.
        fd_ = -1;
        return rc;
    }
    // Called after the rename: the old name no longer belongs to this object and must not be
    // unlinked.
    void Keep() { path_.clear(); }

private:
    std::string path_;
    int fd_;
};

bool WriteAll(int fd, const std::string &text) {
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take only part of the data; the loop continues with the rest.
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Owner and mode of the regular file at `target`, or 0644 for a new one.
bool TakeOverOwnerAndMode(int fd, const std::string &target) {
    struct stat old;
    // lstat does not follow a symbolic link, so a link counts as a new file and gets 0644; the
    // rename then replaces the link itself and not its target.
    if (lstat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return fchmod(fd, 0644) == 0;
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    // Ownership is changed only when it differs, as an ordinary user may not be allowed to. It
    // comes before fchmod because a change of owner can clear the set-uid and set-gid bits.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

// Readers see either the old contents or the new, since the text is completed beside the target
// and then renamed over it. Returns 0, or -1 with the old file still in place and the temporary
// one removed.
int Replace_File_Contents(const std::string &path, const std::string &text) {
    TempFileBeside temp(path);
    if (temp.fd() < 0) {
        Log_Print("Create temporary file for %s error: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // fsync precedes the rename so that a crash does not leave the new name on data that was not
    // yet written to disk.
    if (!WriteAll(temp.fd(), text) || !TakeOverOwnerAndMode(temp.fd(), path) || fsync(temp.fd()) != 0) {
        Log_Print("Write %s error: %s\n", temp.path().c_str(), strerror(errno));
        return -1;
    }
    if (temp.CloseFd() != 0 || rename(temp.path().c_str(), path.c_str()) != 0) {
        Log_Print("Replace %s error: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    temp.Keep();
    return 0;
}
