// nas_platform: our stand-in for the NAS maker's platform functions (home
// shares, virtual paths, share records, users, named file locks).
//
// The NAS file system lives under one root folder R: "/" unless the
// environment variable VOSTREL_NAS_ROOT names another absolute folder. Only
// this unit reads that variable. The volume is R/volume1; share S is the
// folder R/volume1/S; the home share of user U is R/volume1/homes/U. The
// virtual path of a place is "/" + share + the rest ("/homes/alice/x").
//
// Shares come from the optional file R/etc/nas/shares.json:
//   { "shares": [ { "name": "Public", "recycle_bin": false }, ... ] }
// The share "homes" always exists and keeps a recycle bin unless the file
// says otherwise. A file that is not valid makes every share lookup fail.
//
// Users are the system's own accounts (getpwnam_r).
//
// Results: negative means failure (minus an errno value); path functions
// write a NUL-terminated text into the caller's buffer of `size` bytes and
// fail with -ENAMETOOLONG when it does not fit. Paths must be absolute,
// without "." or ".." components; doubled and trailing slashes are ignored.
// Every call reads the environment and the share file afresh; no state is
// kept, so any thread may call at any time.
#pragma once

#include <string>

// ---- Root folder ---------------------------------------------------------

// R, resolved when it exists ("/" by default).
std::string Nas_Root();
// A fixed absolute path of the NAS file system, placed under R.
std::string Nas_Path(const std::string &fixed);

// ---- Home shares and virtual paths ---------------------------------------

// kind "Home": the absolute path of the user's home share. 0 on success.
int Obrix_Get_Shared_Folder_Path(const char *kind, const char *user, int size, char *buf,
                                 int flags);
// The virtual path of an absolute path; its length (at least 1) on success.
int Get_Virtual_Path_From_Abs_Path(int kind, const char *abs_path, int size, char *buf);
// Same conversion; the length on success.
int Obrix_Absolute_Path_To_Virtual_Path(int kind, const char *abs_path, int size, char *buf,
                                        int flags);
// The absolute path of a virtual path; its length (at least 1) on success.
int Get_Abs_Path_From_Virtual_Path(const char *virtual_path, int size, char *buf);
// For a path beginning "/Home" (then "/" or the end): the same place inside
// the user's home share, and its length (> 0). 0 when the path does not
// begin so; negative on failure.
int Get_Abs_Path_From_Unsubstituted_Home_Path(const char *path, const char *user, int size,
                                              char *buf);

// ---- Shares --------------------------------------------------------------

struct _smb_share_ {
    char szName[256];
    char szPath[4096];  // absolute folder of the share
    int bRecycleBin;    // the share keeps a recycle bin
};

// Name of the share holding an absolute path, newly allocated (release with
// free). 0 on success.
int Get_Share_Name_From_Path(int kind, const char *path, char **name);
// Same, into the caller's buffer. 0 on success.
int Get_Share_Name_From_Path(int kind, const char *path, int size, char *buf);
// The record of a share, released with Release_Share_List. 0 on success.
int Get_Samba_Share(const char *name, _smb_share_ **share);
void Release_Share_List(_smb_share_ *share);

// ---- Users and volume ----------------------------------------------------

// 0 with the user's uid and primary gid; -ENOENT for an unknown user.
int Obrix_Get_User_Ids(const char *user, int *uid, int *gid);
// 1 when the volume is mounted read-only, 0 when not, negative on failure.
int Is_Volume_Readonly(int kind);

// ---- Named locks and files -----------------------------------------------

// Exclusive lock named `name`, waiting up to timeout_ms. 0 with fd set when
// held; -ETIMEDOUT or another negative errno value otherwise. The lock files
// live in R/var/lock/nas.
int Get_File_Lock(const char *name, int timeout_ms, int &fd);
// Gives the lock back and sets fd to -1. 0 on success.
int Release_File_Lock(int &fd);
// Whole file as a newly allocated NUL-terminated text (release with free).
// 0 on success; negative with errno set otherwise.
int Cache_Conf_File(const char *path, char **text);
// The file's real path and a new empty temporary file beside it (same mode
// as the file, 0644 for a new one), both newly allocated (release with
// free). The caller writes the temporary file and renames it over the real
// path. 0 on success; negative otherwise, with nothing allocated.
int Prepare_Update_Paths(const char *path, char *&real, char *&temp);
