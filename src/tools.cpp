#include "tools.h"

#include <cerrno>
#include <cstdarg>
#include <atomic>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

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
