// user_setting: one NAS user's sync settings, their JSON file "sync_setting"
// and the exclusion tests built on them.
//
// Sync_Setting reports through integer results and never throws: 0 for
// success, -2 when Load finds no JSON document, -22 for a bad argument, a
// missing required key or a failed path lookup, -1 when Save cannot write.
// SetJson assigns each member as soon as its key is read, so a failure
// leaves the members read before it changed. Values are checked, never
// wrapped: a boolean is JSON true/false, "true"/"false" or 0/1; "size_limit"
// is a whole number of MiB from 0 to kMaxSizeLimitMiB; anything else fails
// with -22 and a log line naming the key. "filter_path" entries lose their
// final slashes; an entry naming the whole root ("", "/") is ignored (logged);
// an entry inside another one is dropped.
//
// Save replaces the file atomically: it writes a temporary file in the same
// folder and renames it over the target, keeping the owner and mode of the
// file it replaces; the old file stays intact when anything fails.
//
// The exclusion tests answer true when an item is to be left out. They
// combine the user's rules (lower-case name rules, excluded folders, size
// limit) with the built-in sets of names the cloud drive never syncs.
//
// No lock: an object is filled by its owner before other threads read it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct json_object;

// Built-in names that are never synced; compared in lower case.
extern const std::set<std::string> setOneDriveExcludeName;          // reserved names
extern const std::set<std::string> setOneDriveExcludeInclude;       // names containing these
extern const std::set<std::string> setOneDriveExcludeStart;         // names starting with these
extern const std::set<std::string> setOneDriveExcludeEnd;           // names ending with these
extern const std::set<std::string> setOneDriveFolderExcludeInclude; // paths containing these

class Sync_Setting {
public:
    Sync_Setting();
    ~Sync_Setting();

    // The default sync folder "OnedriveBusiness" in the user's home share;
    // version 0. Nothing else changes. -22 when the share is not found.
    int SetDefault(const std::string &user);
    // 0, -2 (no document) or SetJson's result.
    int Load(const std::string &path);
    int SetJson(json_object *conf);
    // A new object with the 13 keys in file order, owned by the caller
    // (json_object_put). -22 with *out set to null when a path is empty.
    int GetJson(json_object **out) const;
    // Pretty-printed file, replaced atomically. 0, -22 or -1.
    int Save(const std::string &path) const;

    const char *GetLocalRoot() const { return str_LocalPath.c_str(); }
    int GetUploadLimit() const { return iUploadLimit; }
    int GetDownloadLimit() const { return iDownloadLimit; }
    bool IsUploadEnabled() const { return bEnableUpload; }
    bool IsDownloadEnabled() const { return bEnableDownload; }
    bool IsLocalDeleteEnabled() const { return bDeleteLocal; }
    bool IsRemoteDeleteEnabled() const { return bDeleteRemote; }
    uint64_t GetFileSizeLimit() const { return iFileSizeLimit; }
    int GetVersion() const { return iVersion; }
    void SetVersion(int version) { iVersion = version; }

    // `name`: an item's name. `path`: relative to the sync root with a
    // leading "/". `size`: bytes; true when above a non-zero limit.
    bool CheckExcludeName(std::string name) const;
    bool CheckExcludePath(std::string path) const;
    bool CheckExcludeSize(uint64_t size) const;

    static const std::string DefaultFolderName;
    // Largest "size_limit" (MiB) whose byte count fits iFileSizeLimit.
    static constexpr int64_t kMaxSizeLimitMiB = (INT64_C(1) << 44) - 1;

    std::string str_LocalRoot;  // virtual path of the sync folder
    std::string str_LocalPath;  // absolute path of the sync folder
    int32_t iUploadLimit;       // KiB/s, 0 = unlimited
    int32_t iDownloadLimit;     // KiB/s, 0 = unlimited
    bool bEnableDownload;
    bool bEnableUpload;
    bool bDeleteLocal;
    bool bDeleteRemote;
    uint64_t iFileSizeLimit;  // bytes, 0 = no limit
    int32_t iVersion;
    std::set<std::string> listExExtendName;       // name rules, lower case
    std::set<std::string> listUserDefExtendName;  // kept, not tested
    std::set<std::string> listExPath;             // excluded folders, lower case, none nested
};
