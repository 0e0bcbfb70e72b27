// tools: the small shared helpers every unit leans on.
//
// Logging: Log_Print(fmt, ...) writes one line to standard error and, when
// pLogFile is set (the daemon only), to the log file, which restarts at its
// beginning once it grows past the log limit (50 MiB).
// Throwing: every exception of the system is thrown through ThrowRuntime or
// ThrowSystem, which log "Throw <message>" first. A system error carries an
// errno value; its text is the message, ": " and the errno description.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <stdexcept>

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
// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(const unsigned char *buffer, size_t length);
