#include "tools.h"

#include <cerrno>
#include <cstdarg>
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
