// vostrel_lib: the daemon-control library shared by the CGI program and the
// control tool. It runs as root and acts for every NAS user, so everything
// it does inside a user's home share it does as that user: programs through
// Execute_By (tools.h), file changes in a child that has become the user.
// Files it reads as root from a user's folder are opened without following
// links and with a size cap; a signal reaches a daemon only through the
// service starter run as the daemon's user.
//
// Results are integer codes: 0 for success, minus an errno value for a
// failure (-37 lock not obtained, -22 bad argument, -12 unreadable list
// file, -2 not signed in, -17 enabled-users list unreadable), -1 for a
// failed step without an errno value, and -301 for a daemon not running.
// A program run as a user gives its raw wait status. Strings handed out
// through an out-parameter are allocated with malloc; the caller frees them.
//
// App-wide files in the app's configuration folder (under the NAS root):
// userlist.json {"user": [names]}, loginlist.json [names] and
// reg_share.json {user: share}, each read and changed under the named lock
// of its full path, taken with a 15 s time-out. Per user, in the hidden
// folder ".vostrel-onedrive" (0700) of the home share: pid, log.txt,
// local_socket, sync_setting, auth.json.
//
// The functions are meant for a single-threaded process; separate
// processes may call them at the same time.
#pragma once

#include <string>

class Sync_Setting;

// Message of the last failed sign-in code exchange (empty at start).
extern std::string g_str_errnomsg;

// Fixed paths of the app, under the NAS root.
std::string Daemon_Program_Path();  // .../bin/vostrel_onedrived
std::string App_Etc_Path(const char *name);  // .../etc/<name>

constexpr int kListLockTimeoutMs = 15000;
constexpr int kDaemonNotRunning = -301;
// Longest wait for a daemon's status reply, in seconds.
constexpr int kStatusReplyTimeoutSec = 10;
// Largest status reply accepted, in bytes.
constexpr long long kStatusReplyMaxBytes = 4 * 1024 * 1024;

// ---- Users ----------------------------------------------------------------

// Real path of the user's home share, newly allocated. 0, the negated errno
// of the home lookup, or -22 (null user, any other failure); *ppszHome is
// untouched on failure.
int Get_Home_By_User(const char *pszUser, char **ppszHome);

// ---- Daemons --------------------------------------------------------------

// True when the user's daemon runs: the pid file holds a valid pid (digits,
// above 1) and the service starter, run as the user, finds the daemon
// program under it. The pid goes to *piPid when piPid is not null.
bool Is_Daemon_Enabled(const char *pszUser, int *piPid);
// Stops the daemon through the service starter run as the user, polling
// every 100 ms until iTimeout ms are used up. 0 when it no longer runs, -1
// when it still runs, or the home lookup's code.
int Stop_Daemon(const char *pszUser, int iTimeout);
// Starts the daemon in the background as the user. 0 when started or
// already running, -1 when the start failed, or the home lookup's code.
int Start_Daemon(const char *pszUser);
// Over userlist.json: start every listed user holding a token whose daemon
// does not run / stop every running daemon (without waiting). 0, -37, -17.
int Start_All();
int Stop_All();

// ---- App-wide lists and the settings save --------------------------------

int Check_User(const char *pszUser, bool *pbEnable);
int Add_User(const char *pszUser);
// 0; -1 null user or unreadable file; -37; minus errno of a failed write.
int Remove_User(const char *pszUser);
int Add_Login_User(const char *pszUser);
int Remove_Login_User(const char *pszUser);
int RegisterShareFolder(const char *pszUser, const char *pszPath);
// Writes the user's "sync_setting" as the user (exclusive temporary file in
// the hidden folder, renamed over the file), under the lock named
// "<user>-.vostrel-onedrive/sync_setting". A null setting writes the
// user's defaults. 0; -37 lock or JSON failure; minus errno of the write.
int SaveConf(Sync_Setting *pSetting, const char *pszUser, const char *pszHome);

// Loads <home>/.vostrel-onedrive/sync_setting into *pSetting, read as root
// without following a link and at most kConfFileMaxBytes long (a special
// file is refused without blocking). 0; -2 when the file cannot be read or
// holds no JSON object; -22; otherwise Sync_Setting::SetJson's result.
int Load_User_Setting(const char *pszHome, Sync_Setting *pSetting);

// ---- Sign-in and sign-out ------------------------------------------------

// 0 with *pbLogin telling whether an access token can be had (refreshing
// it when due); -28, -30, -122 for ENOSPC, EROFS, EDQUOT.
int Check_Login(const char *pszUser, bool *pbLogin);
// Creates the hidden folder as the user (0700), exchanges the code and
// saves the tokens. The folder creation's status; -1 when the exchange
// failed (message in g_str_errnomsg); -22; the home lookup's code.
int Login(const char *pszUser, const char *pszCode);
// Disables the user, stops the daemon (5 s), forgets the sign-in and
// deletes the hidden folder as the user, never following a link. 0, -22 or
// the home lookup's code.
int Logout(const char *pszUser);
// Signs out every user of loginlist.json, then deletes the file. Always 0.
int Logout_All_Users();

// ---- Status socket client ------------------------------------------------

// Sends pszAct (with its NUL) to the user's daemon and returns its whole
// reply up to the first NUL in *ppszStatus. The peer must run as root or
// as the user (-EACCES otherwise); a reply not finished within
// kStatusReplyTimeoutSec gives -ETIMEDOUT, one above kStatusReplyMaxBytes
// -EMSGSIZE. 0; -22; the home lookup's code; minus errno.
int GetStatus(const char *pszUser, const char *pszAct, char **ppszStatus);
