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
#include <vector>

struct json_object;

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

// Registers the shares an app uses under its tag ("app#name"): the names of
// shares, or (five-argument form) a list of virtual folder paths replacing
// old_list. The stand-in records them in R/etc/nas/share_register.json as
// { tag: { "shares": [...], "paths": [...], "count": registrations } }.
// 0 on success, a negative errno value otherwise.
int Set_Share_Register(const char *tag, int count, const char **names);
int Set_Share_Register(const char *tag, int old_count, const char **old_list, int new_count,
                       const char **new_list);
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
// 1 when the volume is mounted read-only, or when the stand-in switch file
// R/etc/nas/volume_readonly exists; 0 when not; negative on failure.
int Is_Volume_Readonly(int kind);
// 0 when the user exists and the home share folder is there; auth_type 0 is
// a local account, any other type (directory service) has no home share
// here (-EOPNOTSUPP); -ENOENT otherwise.
int Obrix_Is_Home_Share_Available_For_User(int flags, int auth_type, const char *user);
// The environment a program started for a user gets: PATH and, when set,
// the root folder's variable ("NAME=value" entries).
std::vector<std::string> Nas_Child_Environment();

// ---- Named locks and files -----------------------------------------------

// Exclusive lock named `name`, waiting up to timeout_ms. 0 with fd set when
// held; -ENOLCK (-37) when the time-out passed, another negative errno value
// otherwise. The lock files live in R/var/lock/nas, a folder that must
// belong to the caller and be writable by nobody else (-EPERM otherwise);
// their descriptors are close-on-exec.
int Get_File_Lock(const char *name, int timeout_ms, int &fd);
// Gives the lock back and sets fd to -1. 0 on success.
int Release_File_Lock(int &fd);
// Whole file as a newly allocated NUL-terminated text (release with free).
// 0 on success; negative with errno set otherwise. The last component is
// never followed when it is a link (-ELOOP), only regular files are read
// (-EINVAL otherwise, without blocking on a special file), and a file past
// kConfFileMaxBytes is refused (-EFBIG).
constexpr long long kConfFileMaxBytes = 4 * 1024 * 1024;
int Cache_Conf_File(const char *path, char **text);
// The file's real path and a new empty temporary file beside it (same mode
// as the file, 0644 for a new one), both newly allocated (release with
// free). The caller writes the temporary file and renames it over the real
// path. 0 on success; negative otherwise, with nothing allocated.
int Prepare_Update_Paths(const char *path, char *&real, char *&temp);

// ---- JSON documents ------------------------------------------------------
// json-c objects; a document returned here belongs to the caller (Json_Free),
// a child found inside one belongs to its parent.

// The document of a file (read as Cache_Conf_File reads), or null.
json_object *Json_From_File(const char *path);
json_object *Json_From_String(const char *text);
// Replaces the file with the document's plain text through a temporary
// file and a rename. 0, or a negative errno value with errno set.
int Json_To_File(const char *path, json_object *obj);
// The document's plain text, owned by the document.
const char *Json_To_String(json_object *obj);
void Json_Free(json_object *obj);
json_object *Json_Dict_Init();
json_object *Json_List_Init();
// Add a member (insertion order kept; texts copied). Add_Dict and Add_List
// replace a member of that name and take over the value. 0 on success.
int Json_Dict_Add_Bool(json_object *obj, const char *key, bool value);
int Json_Dict_Add_Int(json_object *obj, const char *key, long long value);
int Json_Dict_Add_Str(json_object *obj, const char *key, const char *value);
int Json_Dict_Add_Dict(json_object *obj, const char *key, json_object *value);
int Json_Dict_Add_List(json_object *obj, const char *key, json_object *value);
// 0 with the array under key (owned by obj); non-zero when there is none.
int Json_Dict_Find_List(json_object *obj, const char *key, json_object **list);
int Json_List_Size(json_object *list);
json_object *Json_List_Child(json_object *list, int i);
int Json_List_Add_Str(json_object *list, const char *text);
int Json_List_Add_Dict(json_object *list, json_object *value);
// The text of a string element (owned by it), or null for another kind.
const char *Json_Get_String(json_object *elem);
