/*
 * Turns a JSON settings file into members and back, and decides which names, paths and sizes are
 * left out of syncing. Load passes the parsed file to SetJson, which validates it and fills the
 * members; Save goes the other way through GetJson. Both writers need the two root paths, which
 * SetDefault or a successful SetJson provides. Filter texts are lowered while loading and the
 * checks lower their input, so matching ignores ASCII case. The checks combine these loaded
 * filters with the fixed OneDrive tables below.
 */
#include "user_setting.h"

#include "nas_platform.h"
#include "tools.h"

#include <algorithm>
#include <vector>
#include <json-c/json.h>
#include <utility>

const std::string Sync_Setting::DefaultFolderName = "OnedriveBusiness";

// Matched against whole names, and by CheckExcludeName also against the part before a dot. Entries
// are lowered at each comparison, so their spelling here may be mixed case.
const std::set<std::string> setOneDriveExcludeName = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",  "COM4",  "COM5",
    "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",  "LPT4",  "LPT5",
    "LPT6", "LPT7", "LPT8", "LPT9", "_vti_", "_t",  "_w",   "forms", "Thumbs.db"};
// Excluded wherever it appears inside a name.
const std::set<std::string> setOneDriveExcludeInclude = {"_vti_"};
// Tested at the start of a name and, in CheckExcludePath, right after each slash.
const std::set<std::string> setOneDriveExcludeStart = {"~", ".", "Icon", ".lock", " "};
const std::set<std::string> setOneDriveExcludeEnd = {"."};
// Searched for in the whole path by CheckExcludePath; CheckExcludeName does not use this table, so
// "a#b" passes there on this count.
const std::set<std::string> setOneDriveFolderExcludeInclude = {"_vti_", "#", "%", "{"};

namespace {

const int kPathBufferSize = 4096;
const size_t kMaxNameBytes = 255;

// File keys, in the order the writer emits them.
const char kLocalRoot[] = "local_root";
const char kLocalRootPath[] = "local_root_path";
const char kSizeLimit[] = "size_limit";
const char kUploadLimit[] = "upload_limit";
const char kDownloadLimit[] = "download_limit";
const char kUpload[] = "upload";
const char kDownload[] = "download";
const char kDeleteLocal[] = "delete_local";
const char kDeleteRemote[] = "delete_remote";
const char kVersion[] = "version";
const char kFilterExtname[] = "filter_extname";
const char kUserDefExtname[] = "user_def_extname";
const char kFilterPath[] = "filter_path";

// ASCII letters only, whatever the locale.
std::string Lower(std::string text) {
    for (char &c : text) {
        // Bytes of multi-byte UTF-8 characters fall outside 'A' to 'Z' and pass unchanged, and the
        // length in bytes stays the same.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
    // compare() clamps to the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The member `key`, or null when it is absent or JSON null.
json_object *Member(json_object *conf, const char *key) {
    json_object *value = nullptr;
    // A key holding JSON null is found but yields a null value, which is why callers see both
    // cases alike. The result is borrowed from conf and must not be released.
    if (!json_object_object_get_ex(conf, key, &value)) return nullptr;
    return value;
}

// Logs and returns the error code in one step, so callers can return it directly. SetJson also
// uses it for a filter list that is present but not an array.
int MissingKey(const char *key) {
    Log_Print("Load %s error\n", key);
    return -22;
}

// Fills `out` with the lowered texts of an array; null elements are skipped.
void ReadLoweredArray(json_object *array, std::set<std::string> &out) {
    out.clear();
    size_t count = json_object_array_length(array);
    for (size_t i = 0; i < count; ++i) {
        // Elements that are not strings are taken as their JSON text, so 7 becomes "7". The set
        // merges entries that differ only in case, such as "*.TMP" and "*.tmp".
        const char *text = json_object_get_string(json_object_array_get_idx(array, i));
        if (text != nullptr) out.insert(Lower(text));
    }
}

// The new array belongs to the caller; GetJson passes it on to the object it is building. Entries
// come out in the sorted order of the set.
json_object *NewStringArray(const std::set<std::string> &texts) {
    json_object *array = json_object_new_array();
    for (const auto &text : texts) json_object_array_add(array, json_object_new_string(text.c_str()));
    return array;
}

// A path followed by "/", cut as a 4096-byte buffer would hold it.
std::string WithSlash(const std::string &path) {
    std::string text = path + "/";
    const size_t kept = static_cast<size_t>(kPathBufferSize - 1);
    // At most 4095 bytes stay: a path of 4094 bytes keeps its added slash, one of 4095 loses it.
    if (text.size() > kept) text.resize(kept);
    return text;
}

// Drops the final slashes of every entry ("/docs/" means "/docs"); an entry
// left empty ("", "/") would name the whole root and is ignored.
void NormalisePaths(std::set<std::string> &paths) {
    std::set<std::string> out;
    for (const std::string &path : paths) {
        std::string::size_type end = path.find_last_not_of('/');
        if (end == std::string::npos) {
            Log_Print("Ignore filter path '%s': it names the whole folder\n", path.c_str());
            continue;
        }
        // Entries that differ only in final slashes, such as "/docs" and "/docs//", become one
        // here.
        out.insert(path.substr(0, end + 1));
    }
    paths.swap(out);
}

// Drops every entry that lies inside another entry: Q goes when the
// slashed form of another entry P is a shorter prefix of Q's. Ordered by
// the slashed forms, the entries inside P follow P without a gap, so one
// pass against the last entry kept finds them all.
void DropNestedPaths(std::set<std::string> &paths) {
    std::vector<std::pair<std::string, const std::string *>> slashed;
    slashed.reserve(paths.size());
    // The pointers refer to strings inside paths, so that set must not change before the loop
    // below is done.
    for (const std::string &path : paths) slashed.emplace_back(WithSlash(path), &path);
    // Sorting the plain texts would not do: "/a", "/a-b", "/a/c" puts "/a-b" between a folder and
    // its child, because '-' sorts before '/'. The slashed forms sort as "/a-b/", "/a/", "/a/c/",
    // so "/a/" is still the last kept entry when "/a/c/" arrives and drops it.
    std::sort(slashed.begin(), slashed.end());
    std::set<std::string> kept;
    const std::string *outer = nullptr;
    for (const auto &entry : slashed) {
        const std::string &candidate = entry.first;
        // The size test demands a strictly shorter outer entry. Two long paths cut to the same
        // 4095 bytes are therefore both kept.
        if (outer != nullptr && outer->size() < candidate.size() && StartsWith(candidate, *outer)) {
            Log_Print("Sub Filter %s\n", candidate.c_str());
            continue;
        }
        Log_Print("Filter %s\n", candidate.c_str());
        outer = &entry.first;
        // The original text is stored, without the added slash. The end position is only a hint;
        // the set still orders entries correctly when slashed and plain order differ.
        kept.insert(kept.end(), *entry.second);
    }
    paths.swap(kept);
}

// JSON true/false, the texts "true"/"false" and the integers 0/1; false
// for anything else.
bool ReadBoolean(json_object *value, bool *out) {
    switch (json_object_get_type(value)) {
        case json_type_boolean:
            *out = json_object_get_boolean(value) != 0;
            return true;
        case json_type_string: {
            // Passing the length keeps text after an embedded NUL in the comparison, so "true"
            // followed by a NUL and more text is refused.
            std::string text(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
            if (text != "true" && text != "false") return false;
            *out = text == "true";
            return true;
        }
        case json_type_int: {
            int64_t number = json_object_get_int64(value);
            if (number != 0 && number != 1) return false;
            *out = number == 1;
            return true;
        }
        default:
            return false;
    }
}

// Reads the required boolean `key` into `member`; 0 or -22 (logged).
int ReadBooleanKey(json_object *conf, const char *key, bool *member) {
    json_object *value = Member(conf, key);
    if (value == nullptr) return MissingKey(key);
    if (!ReadBoolean(value, member)) {
        Log_Print("Load %s error: not a boolean\n", key);
        return -22;
    }
    return 0;
}

}  // namespace

// Starts with both directions on and both kinds of deletion off. A size limit of 0 means no limit
// to CheckExcludeSize.
Sync_Setting::Sync_Setting()
    : iUploadLimit(0),
      iDownloadLimit(0),
      bEnableDownload(true),
      bEnableUpload(true),
      bDeleteLocal(false),
      bDeleteRemote(false),
      iFileSizeLimit(0),
      iVersion(0) {}

Sync_Setting::~Sync_Setting() = default;

// Sets only the two root paths and the version; the other members keep their values. Both lookups
// run before the first assignment, so a failure changes nothing.
int Sync_Setting::SetDefault(const std::string &user) {
    char home[kPathBufferSize] = {0};
    char virtualHome[kPathBufferSize] = {0};
    if (Obrix_Get_Shared_Folder_Path("Home", user.c_str(), kPathBufferSize, home, 0) < 0) {
        Log_Print("Get Get_Share_Path_Adv %s error\n", user.c_str());
        return -22;
    }
    if (Get_Virtual_Path_From_Abs_Path(4, home, kPathBufferSize, virtualHome) < 0) {
        Log_Print("Get_Virtual_Path_From_Abs_Path %s error\n", home);
        return -22;
    }
    str_LocalRoot = Path_Join(virtualHome, DefaultFolderName);
    str_LocalPath = Path_Join(home, DefaultFolderName);
    iVersion = 0;
    return 0;
}

// Returns -2 when the file cannot be read or parsed, otherwise the result of SetJson. The parsed
// tree can be released right after that call because SetJson copies what it keeps.
int Sync_Setting::Load(const std::string &path) {
    json_object *conf = json_object_from_file(path.c_str());
    if (conf == nullptr) return -2;
    int rc = SetJson(conf);
    json_object_put(conf);
    return rc;
}

// Members are assigned while the keys are being read, so after an error the object holds a mix of
// new and earlier values. The stored "local_root_path" is not read: the absolute path is worked
// out again from "local_root".
int Sync_Setting::SetJson(json_object *conf) {
    if (conf == nullptr) return -22;

    json_object *value = Member(conf, kLocalRoot);
    if (value == nullptr) return MissingKey(kLocalRoot);
    str_LocalRoot = json_object_get_string(value);
    char absPath[kPathBufferSize] = {0};
    char checkPath[kPathBufferSize] = {0};
    if (Get_Abs_Path_From_Virtual_Path(str_LocalRoot.c_str(), kPathBufferSize, absPath) < 0) {
        Log_Print("Get_Abs_Path_From_Virtual_Path %s error\n", str_LocalRoot.c_str());
        return -22;
    }
    // Only success matters here: the root must also convert back to a virtual path, and the
    // resulting text is not used.
    if (Get_Virtual_Path_From_Abs_Path(4, absPath, kPathBufferSize, checkPath) < 0) {
        Log_Print("Get_Virtual_Path_From_Abs_Path %s error\n", str_LocalRoot.c_str());
        return -22;
    }
    str_LocalPath = absPath;

    if ((value = Member(conf, kSizeLimit)) == nullptr) return -22;
    int64_t mebibytes = json_object_get_int64(value);
    // The type test is needed because json-c would convert a text such as "5" or a fraction to an
    // integer. The range test must come before the cast to unsigned and the shift, which a
    // negative number would turn into a huge limit.
    if (!json_object_is_type(value, json_type_int) || mebibytes < 0 || mebibytes > kMaxSizeLimitMiB) {
        Log_Print("Load %s error: not a whole number of MiB from 0 to %lld\n", kSizeLimit,
                  static_cast<long long>(kMaxSizeLimitMiB));
        return -22;
    }
    // MiB to bytes: 5 becomes 5242880.
    iFileSizeLimit = static_cast<uint64_t>(mebibytes) << 20;

    if ((value = Member(conf, kUploadLimit)) == nullptr) return MissingKey(kUploadLimit);
    iUploadLimit = json_object_get_int(value);
    if ((value = Member(conf, kDownloadLimit)) == nullptr) return MissingKey(kDownloadLimit);
    iDownloadLimit = json_object_get_int(value);
    int rc;
    if ((rc = ReadBooleanKey(conf, kUpload, &bEnableUpload)) != 0) return rc;
    if ((rc = ReadBooleanKey(conf, kDownload, &bEnableDownload)) != 0) return rc;

    // Each delete flag depends on its direction. With download off, "delete_local" is not read, so
    // it may be missing or malformed, and the flag stays false; a later Save then writes false.
    // "delete_remote" follows upload in the same way.
    bDeleteLocal = false;
    if (bEnableDownload && (rc = ReadBooleanKey(conf, kDeleteLocal, &bDeleteLocal)) != 0) return rc;
    bDeleteRemote = false;
    if (bEnableUpload && (rc = ReadBooleanKey(conf, kDeleteRemote, &bDeleteRemote)) != 0) return rc;

    value = Member(conf, kFilterExtname);
    if (value == nullptr || !json_object_is_type(value, json_type_array)) return MissingKey(kFilterExtname);
    ReadLoweredArray(value, listExExtendName);

    // This list is optional: a missing key or a value of another type leaves it empty, whereas the
    // other two lists are required.
    listUserDefExtendName.clear();
    value = Member(conf, kUserDefExtname);
    if (value != nullptr && json_object_is_type(value, json_type_array))
        ReadLoweredArray(value, listUserDefExtendName);

    value = Member(conf, kFilterPath);
    if (value == nullptr || !json_object_is_type(value, json_type_array)) return MissingKey(kFilterPath);
    ReadLoweredArray(value, listExPath);
    // Final slashes must go before nesting is checked. "/docs/" would otherwise become "/docs//",
    // which is not a prefix of "/docs/a/", and the nested entry would stay.
    NormalisePaths(listExPath);
    DropNestedPaths(listExPath);

    value = Member(conf, kVersion);
    iVersion = value != nullptr ? json_object_get_int(value) : 0;
    return 0;
}

// On success the caller owns the object and must release it with json_object_put. On failure the
// output is set to null, provided a place for it was given.
int Sync_Setting::GetJson(json_object **out) const {
    if (out == nullptr || str_LocalPath.empty() || str_LocalRoot.empty()) {
        Log_Print("Null param\n");
        if (out != nullptr) *out = nullptr;
        return -22;
    }
    json_object *conf = json_object_new_object();
    json_object_object_add(conf, kLocalRoot, json_object_new_string(str_LocalRoot.c_str()));
    json_object_object_add(conf, kLocalRootPath, json_object_new_string(str_LocalPath.c_str()));
    // Undoes the shift made by SetJson. The file holds whole MiB, so any remainder below 1 MiB
    // would be dropped.
    json_object_object_add(conf, kSizeLimit, json_object_new_int64(static_cast<int64_t>(iFileSizeLimit >> 20)));
    json_object_object_add(conf, kUploadLimit, json_object_new_int(iUploadLimit));
    json_object_object_add(conf, kDownloadLimit, json_object_new_int(iDownloadLimit));
    json_object_object_add(conf, kUpload, json_object_new_boolean(bEnableUpload));
    json_object_object_add(conf, kDownload, json_object_new_boolean(bEnableDownload));
    json_object_object_add(conf, kDeleteLocal, json_object_new_boolean(bDeleteLocal));
    json_object_object_add(conf, kDeleteRemote, json_object_new_boolean(bDeleteRemote));
    json_object_object_add(conf, kVersion, json_object_new_int(iVersion));
    json_object_object_add(conf, kFilterExtname, NewStringArray(listExExtendName));
    json_object_object_add(conf, kUserDefExtname, NewStringArray(listUserDefExtendName));
    json_object_object_add(conf, kFilterPath, NewStringArray(listExPath));
    *out = conf;
    return 0;
}

int Sync_Setting::Save(const std::string &path) const {
    if (path.empty()) return -22;
    json_object *conf = nullptr;
    int rc = GetJson(&conf);
    if (rc != 0) {
        Log_Print("Get Json Error\n");
        return rc;
    }
    const char *text = json_object_to_json_string_ext(conf, JSON_C_TO_STRING_PRETTY);
    Log_Print("%s\n", text);
    // The text lives inside conf, so the file must be written before conf is released.
    rc = Replace_File_Contents(path, text);
    json_object_put(conf);
    return rc;
}

// Takes a single name, not a path. The loaded rules come first, then the fixed tables, then the
// length; the first match decides.
bool Sync_Setting::CheckExcludeName(std::string name) const {
    name = Lower(std::move(name));

    for (const auto &rule : listExExtendName) {
        // An empty rule has no first character to look at. A lone "*" would count as starting and
        // ending with a star, leave an empty text to search for and so exclude every name.
        if (rule.empty() || rule == "*") continue;
        bool starStart = rule.front() == '*';
        bool starEnd = rule.back() == '*';
        bool hit;
        // The stars choose the test: "*tmp*" matches anywhere, "*.tmp" at the end, "tmp*" at the
        // start, and a rule without stars must equal the whole name.
        if (starStart && starEnd) {
            hit = Contains(name, rule.substr(1, rule.size() - 2));
        } else if (starStart) {
            hit = EndsWith(name, rule.substr(1));
        } else if (starEnd) {
            hit = StartsWith(name, rule.substr(0, rule.size() - 1));
        } else {
            if (name == rule) return true;
            continue;
        }
        if (hit) {
            Log_Print("Exclude %s\n", name.c_str());
            return true;
        }
    }

    for (const auto &member : setOneDriveExcludeName) {
        std::string reserved = Lower(member);
        if (name == reserved) {
            Log_Print("Exclude %s\n", name.c_str());
            Log_Print("Rule %s\n", reserved.c_str());
            return true;
        }
        // The added dot limits this to the reserved name with an extension: "con.txt" is excluded,
        // "console.txt" is not.
        if (StartsWith(name, reserved + ".")) {
            Log_Print("Exclude %s\n", name.c_str());
            return true;
        }
    }

    for (const auto &member : setOneDriveExcludeInclude) {
        std::string part = Lower(member);
        if (Contains(name, part)) {
            Log_Print("Exclude %s\n", name.c_str());
            Log_Print("Rule %s\n", part.c_str());
            return true;
        }
    }

    for (const auto &member : setOneDriveExcludeStart) {
        if (StartsWith(name, Lower(member))) {
            Log_Print("Exclude %s\n", name.c_str());
            return true;
        }
    }

    for (const auto &member : setOneDriveExcludeEnd) {
        if (EndsWith(name, member)) {
            Log_Print("Exclude %s\n", name.c_str());
            return true;
        }
    }

    // Counts bytes, not characters: 255 bytes pass, while 86 characters of three bytes each make
    // 258 and are excluded.
    return name.size() > kMaxNameBytes;
}

bool Sync_Setting::CheckExcludePath(std::string path) const {
    // The final slash lets the last component be tested like the ones before it, and lets a
    // filtered folder match itself.
    std::string p = Lower(std::move(path)) + "/";

    for (const auto &folder : listExPath) {
        // With the slash, "/docs" covers "/docs" and "/docs/a" but not "/docs2". This relies on
        // SetJson having removed final slashes from the entries.
        if (StartsWith(p, folder + "/")) {
            Log_Print("Exclude %s\n", p.c_str());
            return true;
        }
    }

    for (const auto &member : setOneDriveExcludeStart) {
        // The leading slash ties the match to the start of a component, so "/a/~b" is excluded and
        // "/a/b~" is not. The first component is covered only if the path begins with a slash.
        std::string part = "/" + Lower(member);
        if (Contains(p, part)) {
            Log_Print("Exclude '%s' '%s'\n", part.c_str(), p.c_str());
            return true;
        }
    }

    for (const auto &member : setOneDriveExcludeName) {
        std::string part = "/" + Lower(member);
        // Slashes on both sides require a whole component: "/con/a" is excluded, but "/con.txt" is
        // not, unlike in CheckExcludeName.
        if (Contains(p, part + "/")) {
            Log_Print("Exclude '%s' '%s'\n", part.c_str(), p.c_str());
            return true;
        }
    }

    for (const auto &member : setOneDriveFolderExcludeInclude) {
        if (Contains(p, Lower(member))) {
            Log_Print("Exclude %s\n", p.c_str());
            return true;
        }
    }

    return false;
}

bool Sync_Setting::CheckExcludeSize(uint64_t size) const {
    // A file of exactly the limit passes: with 5 MiB, 5242880 bytes are accepted and 5242881 are
    // excluded.
    return iFileSizeLimit != 0 && size > iFileSizeLimit;
}
