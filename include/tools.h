// tools: the small shared helpers every unit leans on.
//
// Logging: Log_Print(fmt, ...) writes one line to standard error and, when
// pLogFile is set (the daemon only), to the log file, which restarts at its
// beginning once it grows past the log limit (50 MiB).
// Throwing: every exception of the system is thrown through ThrowRuntime or
// ThrowSystem, which log "Throw <message>" first. A system error carries an
// errno value; its text is the message, ": " and the errno description.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <stdexcept>
#include <utility>
#include <vector>

// ---- Logging -------------------------------------------------------------

extern FILE *pLogFile;
// Position past which the log file restarts at its beginning.
extern int64_t g_i64LogFileLimit;

void Log_Print_At(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define Log_Print(...) Log_Print_At(__FILE__, __LINE__, __VA_ARGS__)

// ---- Exceptions ----------------------------------------------------------

[[noreturn]] void ThrowRuntime(const std::string &msg);
// An empty message stands for the errno description itself.
[[noreturn]] void ThrowSystem(int err, const std::string &msg = std::string());
// errno carried by an exception, or 0 when it is no system error.
int ErrnoOf(const std::exception &e);

// ---- Descriptors ---------------------------------------------------------
// ScopedFd owns one file descriptor and closes it when it goes out of scope
// (a negative descriptor is held as none).

class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// ---- Clock ---------------------------------------------------------------
// Every fixed wait of the system (settle times, polls, back-offs, token
// margins) reads its time and sleeps through these functions. Tests may
// install their own source; the default is the system's clocks.

class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual int64_t MonotonicUs();   // microseconds of a monotonic clock
    virtual int64_t WallSeconds();   // seconds since the epoch (UTC)
    virtual void SleepUs(int64_t us);
};

// Installs a source (not owned); nullptr restores the system clocks.
void Set_Clock_Source(ClockSource *source);
int64_t Now_Monotonic_Us();
int64_t Now_Wall_Seconds();
void Sleep_Us(int64_t us);
inline void Sleep_Ms(int64_t ms) { Sleep_Us(ms * 1000); }

// A source that runs `scale` times faster than the system's clocks from the
// moment it is made: monotonic and wall time advance `scale` seconds per
// real second, and a sleep lasts 1/scale of its length. Every fixed wait
// keeps its order and ratio, only shorter (whole programs under test).
// A scale below 1 counts as 1.
class ScaledClockSource : public ClockSource {
public:
    explicit ScaledClockSource(double scale);
    int64_t MonotonicUs() override;
    int64_t WallSeconds() override;
    void SleepUs(int64_t us) override;
    double Scale() const { return dScale; }

private:
    ClockSource real;
    double dScale;
    int64_t i64StartMonoUs;
    int64_t i64StartWallUs;
};

// Waits between retries of a failing step: `first` milliseconds, doubling
// after each wait up to `max`; Reset() starts again at `first`.
class Backoff {
public:
    Backoff(int64_t firstMs, int64_t maxMs) : i64First(firstMs), i64Max(maxMs), i64Next(firstMs) {}
    // The wait due now; the next one doubles.
    int64_t Next();
    void Reset() { i64Next = i64First; }
    // Next() through Sleep_Ms.
    void Wait() { Sleep_Ms(Next()); }

private:
    int64_t i64First;
    int64_t i64Max;
    int64_t i64Next;
};

// ---- File content hashes -------------------------------------------------
// The drive's two content hashes of a local file, in the service's own text
// form, so that equal contents give equal texts. A file that cannot be
// opened or read throws a system error carrying errno; no hash is ever made
// of partly read content. Stateless; safe on several threads.

// Read sizes of the two hashes (the QuickXorHash block is 128 x 160 bytes).
constexpr int64_t kQXorHashBlockSize = 20480;
constexpr int64_t kSha1HashBlockSize = 4096;

// QuickXorHash (160 bits) as standard padded Base64: 28 characters.
std::string Get_File_QXor_Hash(std::string path);
// SHA-1 as 40 uppercase hexadecimal digits.
std::string Get_File_Sha1_Hash(std::string path);
// The same of a file open for reading, read from its current offset.
std::string Get_Fd_QXor_Hash(int fd);
std::string Get_Fd_Sha1_Hash(int fd);
// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(const unsigned char *buffer, size_t length);

// ---- Bandwidth limiter and stopwatch -------------------------------------
// BandwidthLimiter: a token bucket shared by all transfers of one direction.
// It earns bytes at the set rate (KiB/s) up to a reserve of two seconds'
// worth; a transfer asking for more than the reserve sleeps, holding the
// limiter, until the bytes are earned, so the transfers of one direction
// take turns. A rate of 0, a negative, non-finite or absurdly large rate
// means no limit. Time and sleep come from Now_Monotonic_Us()/Sleep_Us().
// Timer: a processor-time stopwatch that logs how long work took.

class BandwidthLimiter {
public:
    BandwidthLimiter();
    ~BandwidthLimiter();
    BandwidthLimiter(const BandwidthLimiter &) = delete;
    BandwidthLimiter &operator=(const BandwidthLimiter &) = delete;

    // Rates above this many KiB/s count as no limit.
    static constexpr double kMaxKiBPerSecond = 4294967296.0;

    void SetBandwidth(double kib);
    // The rate in bytes per second; 0 for no limit.
    double GetBandwidth() const { return dBandwidth.load(); }
    // Waits until size * count bytes may move; returns count (0 for 0 items).
    size_t GetAvailableSize(size_t size, size_t count);
    // Gives back granted bytes that were not used.
    void PushBack(size_t n);
    // Seconds since the last refill.
    double TimeDiff();

private:
    int64_t last_count_time;  // monotonic microseconds of the last refill
    std::recursive_mutex mutex;
    double dBurstSize;
    double dReserveSize;
    std::atomic<double> dBandwidth;  // bytes per second, 0 = no limit
};

class Timer {
public:
    Timer();
    ~Timer();
    // Logs "Timer <text> <seconds> sec" and starts again.
    void print(std::string text);

private:
    int64_t cTime;  // processor time at the start, microseconds
};

// ---- Transfer medium -----------------------------------------------------
// File_Media: the local file side of one transfer between the two storage
// sides. Upload: an existing file opened for reading, sent whole or one
// window at a time through Upload_Callback. Download: a temporary file
// written through Download_Callback and removed when the medium is
// destroyed, unless MoveTo has put it in place. Reads and writes draw on the
// direction's BandwidthLimiter (not owned). Progress (fraction of the size)
// and the rate of the last second may be read from other threads.
// Closing writes the times: a download gets the modified time and the
// created time (as access time); an upload only gets its access time back,
// so a file edited while it was sent keeps its newer modification time.
// MoveTo renames; when that fails it copies into a temporary file beside the
// destination and renames it over the destination, so an existing file is
// never truncated or removed by a failed copy; the source is removed with
// the medium once the copy is in place (after a failed copy only when it
// was a temporary file).
// Lock order: a medium's mutex is never held together with a limiter's.

class File_Media {
public:
    enum Type { Upload = 0, Download = 1 };
    // Length of the rate window.
    static constexpr int64_t BandWidthDurationMS = 1000;

    File_Media();
    File_Media(std::string path, Type type);
    ~File_Media();
    File_Media(const File_Media &) = delete;
    File_Media &operator=(const File_Media &) = delete;

    // Closes any earlier file, then opens path: Upload for reading (size and
    // times taken from the file), Download created or emptied for writing.
    void SetPath(std::string path, Type type);
    // Closes the file and writes its times; a failed flush of a download or
    // a failed time setting throws. No file open: nothing happens.
    void CloseFile();
    void MoveTo(std::string new_path);
    // Content of a file of at most 4095 bytes; empty otherwise.
    std::string GetString();

    void Update_Pos();
    void Reset_Pos();
    void Set_Pos(int64_t pos);
    void Set_Leng(int64_t leng);
    int64_t Get_Pos() const { return i64Pos; }
    int64_t Get_Leng() const { return i64Leng; }
    int64_t Get_Size() const { return i64Size; }
    void SetSize(int64_t size) { i64Size = size; }

    void SetModifiedTime(int64_t t) { i64ModifiedTime = t; }
    int64_t GetModifiedTime() const { return i64ModifiedTime; }
    void SetCreatedTime(int64_t t) { i64CreatedTime = t; }
    int64_t GetCreatedTime() const { return i64CreatedTime; }
    double GetProgress() const { return dProgress; }
    // Bytes per second over the recent record window; 0 with no records.
    double GetCurrentBW();
    void SetBandwidthLimiter(BandwidthLimiter *limiter) { pBWLimiter = limiter; }
    bool IsTemp() const { return bTempFile; }
    std::string GetFilePath();
    void SetError(int code) { iError = code; }
    int GetError() const { return iError; }

    // libcurl read and write callbacks; userdata is the medium. They never
    // throw: a short count ends the body or aborts the transfer. Within a
    // window set by Set_Leng, a file that ends before the window does aborts
    // the upload (CURL_READFUNC_ABORT) instead of ending the body short.
    static size_t Upload_Callback(char *buffer, size_t size, size_t count, void *medium);
    static size_t Download_Callback(char *buffer, size_t size, size_t count, void *medium);
    // Records n bytes as moved now.
    void RecordTransSize(size_t n);

private:
    void CopyTo(const std::string &new_path);

    std::recursive_mutex mutex;
    std::atomic<int> iError;
    FILE *pFile;
    // (monotonic microseconds, bytes) of the last second, oldest first.
    std::deque<std::pair<int64_t, uint32_t>> dqTrans;
    BandwidthLimiter *pBWLimiter;
    std::string str_file_path;
    struct stat s_stat;
    std::atomic<bool> bTempFile;
    Type eType;
    bool bMovedAway;  // renamed into place: nothing left to remove
    int64_t i64Pos;
    int64_t i64Leng;
    std::atomic<int64_t> i64Size;
    int64_t i64ModifiedTime;
    int64_t i64CreatedTime;
    int64_t iRecordSize;
    std::atomic<double> dProgress;
};

// ---- Paths ---------------------------------------------------------------
// Plain string work, no file access, except Realpath. Basename and Dirname
// follow the POSIX rules on a copy cut to 4095 characters.

// Joins with one "/" at the seam (one final "/" dropped); an empty side
// gives the other.
std::string Path_Join(std::string path1, std::string path2);
// Canonical absolute path, links resolved; throws a system error on failure.
std::string Realpath(const std::string &path);
std::string Basename(const std::string &path);
std::string Dirname(const std::string &path);
// Whether a name can stand as one path component: not "", "." or "..", and
// no "/" or NUL in it.
bool Is_Plain_Name(const std::string &name);

// ---- Times ---------------------------------------------------------------
// UTC text "%FT%TZ" (2024-05-06T07:08:09Z) and signed 64-bit epoch seconds.
// Calendar math is done here in 64 bits, so any year works whatever the
// width of time_t.

std::string TimeToString(int64_t seconds);
// Parses "%FT%TZ"; fields after the first mismatch stay zero (a fraction of
// a second is ignored). Never fails.
int64_t StringtoTime(const std::string &text);

// ---- Descriptors and users -----------------------------------------------

// True when fd has data (or end of file) within ms milliseconds; false on
// timeout or EINTR. Any descriptor number works.
bool IS_FD_Readable(int fd, int ms);
// Name of the effective user; throws a system error (never errno 0).
std::string Get_Current_User();
// Real absolute path of the NAS user's home share; throws a system error.
std::string Get_Home_Path(const std::string &user);

// ---- Acting as a user ----------------------------------------------------
// EffectiveUserSwitch: the one way this process acts as another user (root
// acting for a NAS user). For its lifetime the whole process, every thread,
// runs with the account's effective uid, its primary gid as effective gid
// and its supplementary groups from the account database: setgroups, then
// setegid, then seteuid. The destructor restores them in reverse order.
// - A process whose effective uid already is the account's switches nothing.
// - A failed switch throws a system error carrying errno (an unknown uid:
//   ENOENT) and leaves the process as it was: nothing goes on as root.
// - A failed restore ends the process (abort): it could no longer tell whom
//   it acts as.
// - Switches are serialised across the process: another thread's switch
//   waits until this one is destroyed. Keep the span short and never wait
//   inside it on anything the user controls without a time-out; files of
//   the user are opened with O_NOFOLLOW and O_NONBLOCK and checked (fstat)
//   before use. Nesting is for the same account only (the inner one then
//   switches nothing).

class EffectiveUserSwitch {
public:
    explicit EffectiveUserSwitch(uid_t uid);
    ~EffectiveUserSwitch();
    EffectiveUserSwitch(const EffectiveUserSwitch &) = delete;
    EffectiveUserSwitch &operator=(const EffectiveUserSwitch &) = delete;

    // Whether this object changed the process's identity.
    bool Switched() const { return switched_; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    uid_t old_uid_;
    gid_t old_gid_;
    std::vector<gid_t> old_groups_;
    bool switched_ = false;
};

// ---- Acting as a NAS user ------------------------------------------------
// A child process acting for a NAS user takes the user's whole identity for
// good: supplementary groups, group id, then user id (the account's groups,
// as initgroups and EffectiveUserSwitch take them, looked up before the fork
// so the child makes system calls only). Become_User is the one place that
// does this; EffectiveUserSwitch above is the in-process, reversible switch.
// Run_As_Child forks, gives the child default signal handling and an empty
// signal mask, /dev/null on its standard descriptors unless they are kept,
// the user's identity when one is given, runs body there and ends the child
// with body's result (0..255) without returning into the caller's code.
// It waits for that child (no time-out) and returns the raw wait status:
// 0 for exit status 0, the status times 256, or the signal number; minus
// errno when the fork or the wait fails. A child that cannot take the
// identity ends with kChildSetupFailed and runs nothing. Callers are
// single-threaded (the CGI program and the control tool).
// Execute_By runs a program that way and waits for it: the pack is the
// program's absolute path, then its argument vector from argument zero (the
// terminating null pointer is added here). The program gets a minimal
// environment (Nas_Child_Environment), the root folder as working folder
// and no descriptor but the standard three; with bCloseFDs those are
// /dev/null, without it the caller's own. A null user runs it as the caller.
// A user the platform does not know gives the lookup's non-zero code and
// starts nothing.

struct UserIdentity {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, primary included
};

constexpr int kChildSetupFailed = 126;
constexpr int kChildExecFailed = 127;

// 0 with the user's identity; the platform lookup's non-zero code for an
// unknown user; minus errno when the group list cannot be read.
int Get_User_Identity(const char *user, UserIdentity *id);
// For a child process only: takes the identity for good. 0, or the errno of
// the step that failed (also EPERM when root could be regained).
int Become_User(const UserIdentity &id);
int Run_As_Child(const UserIdentity *who, bool bKeepStdStreams, const std::function<int()> &body);
int Execute_By_Argv(bool bCloseFDs, const char *pszUser, const char *path, const char *const *argv);

template <class... Args>
int Execute_By(bool bCloseFDs, const char *pszUser, const char *path, Args... args) {
    const char *const argv[] = {args..., nullptr};
    return Execute_By_Argv(bCloseFDs, pszUser, path, argv);
}

// ---- Failure records -----------------------------------------------------
// Error: one recorded failure of the sync engine (a transfer or an item
// operation). ErrorManager: the collection of such records, keyed by the
// failure's info text (the item's path). A key that failed three times or
// more is blocked: Check() is true for it, HasError() reports it and
// GetJsonList() lists it (at most 100 keys, in byte order). ResetInfo and
// ResetID forget a key again. Records live in memory only. Every operation
// holds the manager's mutex for its whole run, so any thread may call it.

#include <map>
#include <mutex>

class Json;

class Error {
public:
    Error();
    Error(std::string type, std::string id, std::string info, std::string errormsg, int64_t size);

    // {"type", "id", "info", "msg", "size"}; the time is not reported.
    // Callers include json_object.h.
    Json toJson() const;
    void Print() const;

    std::string str_type;
    std::string str_id;
    std::string str_info;
    std::string str_errormsg;
    int64_t iSize;
    int64_t tTime;  // seconds since the epoch when the record was made
};

class ErrorManager {
public:
    // Records one failure under `info`, replacing that key's record and
    // raising its count.
    void Add(std::string type, std::string id, std::string info, std::string msg, int64_t size,
             bool bCounts = true);
    // The same for a caught failure. A failure against a stale index (the
    // item or its place changed or went since it was indexed: EAGAIN,
    // ENOENT, ESTALE) is recorded but does not count towards blocking the
    // key: the next pass decides again once the index caught up.
    void Add(std::string type, std::string id, std::string info, const std::exception &e, int64_t size);
    static bool IsStaleIndexFailure(const std::exception &e);
    // True once `info` has failed more than twice.
    bool Check(std::string info);
    bool HasError();
    // JSON array of the blocked keys' records, smallest keys first, at most
    // kMaxListed of them.
    Json GetJsonList();
    void ResetInfo(std::string info);
    void ResetID(std::string id);
    // Logs every record (diagnostics).
    void List();

    static const int kBlockAfter = 3;
    static const int kMaxListed = 100;

private:
    std::map<std::string, Error> mapIdError;
    std::map<std::string, int> mapIdCount;
    std::recursive_mutex mutex;
};

// ---- Replacing a file ----------------------------------------------------
// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so a reader or a crash sees the old or the new content, never a
// part. The new file takes the owner and mode of the regular file it
// replaces (0644 for a new file); a symbolic link at `path` is replaced,
// never written through. Returns 0, or -1 with errno set (logged), leaving
// the old file and no temporary file behind.
int Replace_File_Contents(const std::string &path, const std::string &text);
