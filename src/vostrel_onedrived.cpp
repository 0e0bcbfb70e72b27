// vostrel_onedrived: the per-user sync daemon process.
//
// Start-up: the user's hidden folder (0700) becomes the working directory,
// an exclusive lock on "lock" (51 attempts, 100 ms apart), a fresh
// "log.txt", the settings ("sync_setting" created with defaults only when
// missing; one that does not load stops the daemon untouched), the app's
// deployment settings, libcurl, the signals. A start-up failure is printed
// on standard output with "\r\n" and the process exits with status 0.
// Then the sync module is built (again after 5 s doubling to 60 s while
// that fails; a missing local folder is retried after the module's own
// 10-second wait) and run; a run that ends with a worker failure builds a
// new module, any other end exits with status 0.
//
// Signals: SIGTERM and SIGINT are blocked before any thread exists and
// taken by one thread, which logs and ends the process with _exit(0).
// SIGSEGV writes its line with write() and ends with _exit(118). SIGPIPE is
// logged and otherwise ignored. The command line is not used.
//
// VOSTREL_TEST_CLOCK_SCALE (tests only, default 1): every fixed wait of the
// daemon runs that many times faster.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

#include "sync_module.h"
#include "tools.h"
#include "user_setting.h"
#include "vostrel_onedrive.h"

namespace {

const int kLockAttempts = 51;
const int kLockPauseMs = 100;
const int64_t kBuildRetryFirstMs = 5000;
const int64_t kBuildRetryMaxMs = 60000;
const int kSigsegvStatus = 118;

std::string g_strConfFolder;
int g_iLockFd = -1;                  // held for the life of the process
volatile sig_atomic_t g_iLogFd = -1;  // the log file, for the signal handlers

// ---- Signals ---------------------------------------------------------------

// Async-signal-safe: one line to standard error and the log file.
void WriteSignalLine(const char *text) {
    size_t n = strlen(text);
    ssize_t r = write(STDERR_FILENO, text, n);
    int fd = g_iLogFd;
    if (fd >= 0) r = write(fd, text, n);
    (void)r;
}

void handle_sigsegv(int) {
    WriteSignalLine("[vostrel_onedrived.cpp]->\tDaemon stop by SIGSEGV 11\n");
    _exit(kSigsegvStatus);
}

void handle_sigpipe(int) { WriteSignalLine("[vostrel_onedrived.cpp]->\tHandle SIGPIPE Signal 13\n"); }

void StopSignals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
}

// Thread body: waits for SIGTERM or SIGINT and ends the process.
void *StopSignalThread(void *) {
    sigset_t set;
    StopSignals(&set);
    while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGTERM) Log_Print("Daemon stop by User %d\n", sig);
        else Log_Print("Daemon stop by user %d\n", sig);
        _exit(0);
    }
    return nullptr;
}

void InstallSignalHandlers() {
    // A stack of its own, so an overflowed stack still gets its line.
    static char altStack[64 * 1024];
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handle_sigpipe;
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) ThrowSystem(errno, "sigaction SIGPIPE");
    sa.sa_handler = handle_sigsegv;
    sa.sa_flags = SA_ONSTACK;
    if (sigaction(SIGSEGV, &sa, nullptr) != 0) ThrowSystem(errno, "sigaction SIGSEGV");

    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, StopSignalThread, nullptr);
    if (rc != 0) ThrowSystem(rc, "signal thread");
    pthread_detach(thread);
}

// ---- Start-up --------------------------------------------------------------

void TakeLock() {
    std::string path = Path_Join(g_strConfFolder, Lock_File_Name);
    chmod(path.c_str(), 0600);
    g_iLockFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (g_iLockFd < 0) ThrowSystem(errno, "Open lock file " + path);
    for (int attempt = 1;; ++attempt) {
        if (flock(g_iLockFd, LOCK_EX | LOCK_NB) == 0) return;
        int err = errno;
        if (attempt == kLockAttempts) {
            Log_Print("Lock FD Error: %s\n", strerror(err));
            ThrowSystem(err, "Lock FD Error");
        }
        Sleep_Ms(kLockPauseMs);
        Log_Print("Lock FD Error: %s retry\n", strerror(err));
    }
}

void OpenLogFile() {
    std::string path = Path_Join(g_strConfFolder, Log_File_Name);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    FILE *file = fdopen(fd, "w+");
    if (file == nullptr) {
        close(fd);
        return;
    }
    pLogFile = file;
    g_iLogFd = fd;
}

// A missing file gets the defaults; a file that does not load stays as it
// is and stops the daemon.
void PrepareSettings(const std::string &user) {
    std::string path = Path_Join(g_strConfFolder, Setting_File_Name);
    Sync_Setting setting;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        setting.SetDefault(user);
        if (setting.Save(path) != 0) ThrowRuntime("Save setting error.");
        return;
    }
    int rc = setting.Load(path);
    if (rc == -2) ThrowRuntime("Load setting error: " + path + " is not a readable settings file.");
    if (rc != 0) ThrowRuntime("Load setting error: " + path + " lacks a setting or holds an unusable one.");
}

void LoadDeploymentSettings() {
    std::string path = App_Config_Path();
    try {
        Load_App_Config(path);
    } catch (const std::exception &e) {
        ThrowRuntime("App configuration " + path + " cannot be used: " + e.what());
    }
}

void Init() {
    std::string user = Get_Current_User();
    g_strConfFolder = Path_Join(Get_Home_Path(user), Setting_Folder_Name);
    Log_Print("str_conf_folder %s\n", g_strConfFolder.c_str());
    mkdir(g_strConfFolder.c_str(), 0700);
    if (chdir(g_strConfFolder.c_str()) != 0) ThrowSystem(errno, "Enter " + g_strConfFolder);
    TakeLock();
    OpenLogFile();
    PrepareSettings(user);
    LoadDeploymentSettings();
    curl_global_init(CURL_GLOBAL_ALL);
    InstallSignalHandlers();
}

// ---- Build and run ---------------------------------------------------------

// The settings name a local folder that is not there: the module's own
// 10-second wait has passed already.
bool LocalFolderMissing() {
    Sync_Setting setting;
    if (setting.Load(Path_Join(g_strConfFolder, Setting_File_Name)) != 0) return false;
    struct stat st;
    return stat(setting.str_LocalPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

void SyncTest() {
    Backoff retry(kBuildRetryFirstMs, kBuildRetryMaxMs);
    while (true) {
        std::unique_ptr<SyncModule> module;
        try {
            module.reset(new SyncModule());
        } catch (const std::runtime_error &e) {
            Log_Print("SyncModule %s\n", e.what());
            if (!LocalFolderMissing()) retry.Wait();
            continue;
        }
        int64_t started = Now_Monotonic_Us();
        Log_Print("start sync\n");
        try {
            module->Sync();
        } catch (const std::runtime_error &e) {
            Log_Print("sync.Sync %s\n", e.what());
        }
        std::exception_ptr failure = module->Stop();
        module.reset();
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            Log_Print("SyncModule %s\n", e.what());
        } catch (...) {
            Log_Print("SyncModule worker failed\n");
        }
        if (Now_Monotonic_Us() - started > kBuildRetryMaxMs * 1000) retry.Reset();
        retry.Wait();
    }
}

void InstallTestClock() {
    const char *text = getenv("VOSTREL_TEST_CLOCK_SCALE");
    if (text == nullptr || *text == '\0') return;
    char *end = nullptr;
    double scale = strtod(text, &end);
    if (end == text || *end != '\0' || !(scale > 1.0 && scale <= 1000.0)) return;
    static ScaledClockSource clock(scale);
    Set_Clock_Source(&clock);
}

}  // namespace

int main(int, char **) {
    InstallTestClock();
    sigset_t stop;
    StopSignals(&stop);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        Init();
        Log_Print("Init finish\n");
        SyncTest();
    } catch (const std::runtime_error &e) {
        printf("%s\r\n", e.what());
        fflush(stdout);
    }
    exit(0);
}
