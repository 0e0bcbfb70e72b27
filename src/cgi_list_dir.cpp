/*
 * Answers list_dir: it merges remote folders, local subfolders and the excluded folders of the
 * settings into one tree of JSON nodes. Cgi_ListDir checks the request, opens the account and
 * takes on the user's identity; ListAsUser then builds and prints the reply. Get_Json_Children
 * fills a node, running itself in parallel jobs for children that need filling too, and adds the
 * new children once those jobs have ended. If remote pages remain, the tree is kept in a file
 * named by the MD5 of its text, and that name is the next_token with which a later request goes
 * on.
 */
#include "cgi_list_dir.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "cgi_actions.h"
#include "local_fs.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "oauth.h"
#include "tools.h"
#include "user_setting.h"
#include "vostrel_onedrive.h"

namespace {

// Given as "cls" to a node that has an excluded folder somewhere below it.
const char kChecked[] = "x-tree-checked-down";
// 67108864 bytes, tested against the file's size before reading and again against the bytes really
// read.
const int64_t kPageMaxBytes = 64 * 1024 * 1024;

// A listing that failed, with the code list_dir answers.
class ListDirError : public std::runtime_error {
public:
    ListDirError(int code, const std::string &what) : std::runtime_error(what), code_(code) {}
    int Code() const { return code_; }

private:
    // A negated errno value or one of the program's own codes. Cgi_ListDir both prints it as an
    // error reply and returns it, even when the error arose in a parallel job.
    int code_;
};

struct JsonPut {
    // json_object_put drops one reference, so a JsonPtr owns a reference and not necessarily the
    // whole object.
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Changes only A to Z. Other bytes, such as those of accented letters in UTF-8, stay as they are,
// so two names that differ in the case of such a letter count as different.
std::string Lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Whether text begins with prefix, ASCII letters compared without case.
bool StartsNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// The text still belongs to obj and is valid only while that member is neither replaced nor
// deleted. A missing member and one of another type both give null.
const char *StringMember(json_object *obj, const char *key) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value) || !json_object_is_type(value, json_type_string)) {
        return nullptr;
    }
    return json_object_get_string(value);
}

json_object *ArrayMember(json_object *obj, const char *key) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value) || !json_object_is_type(value, json_type_array)) {
        return nullptr;
    }
    return value;
}

// ---- One node fill -------------------------------------------------------

struct Fill {
    // A folder found both remotely and locally under the same name takes one entry. The map's key
    // order is also the order in which the children are added.
    std::map<std::string, std::string> names;      // lower case -> display name
    std::map<std::string, std::string> remoteIds;  // display name -> id
    std::map<std::string, JsonPtr> expansions;     // component -> expansion node
    // Each future gives the result of one nested fill: 1 when more remote pages remain there.
    std::vector<std::future<int>> jobs;
};

// The remote folder's first page (or the page at the node's cursor).
bool ListRemote(OneDrive *drive, json_object *node, const std::string &id, Fill *fill) {
    std::string cursor;
    if (const char *c = StringMember(node, "cursor")) {
        Log_Print("using cursor\n");
        // Copied first, because deleting the member frees the text that c points to. The cursor is
        // used once; the node gets a new one only if the service names a further page.
        cursor = c;
        json_object_object_del(node, "cursor");
        // The cursor is a complete address read back from a stored page. One that does not belong
        // to Microsoft Graph is dropped, and this node then gets no remote folders in this pass.
        if (!OneDrive::IsGraphUrl(cursor)) {
            Log_Print("cursor outside the Graph origin ignored\n");
            return false;
        }
    }
    bool more = false;
    try {
        std::unique_ptr<FileList> list = cursor.empty() ? drive->ListFolder(id) : drive->ListFolder(id, cursor);
        while (list->HasNext()) {
            std::unique_ptr<FileInfo> item = list->Next();
            if (item->GetFileType() != FileInfo::Folder) continue;
            std::string name = item->GetName();
            fill->names[Lower(name)] = name;
            fill->remoteIds[name] = item->GetID();
        }
        std::string next = list->GetCursor();
        if (!next.empty()) {
            // Stored in the node itself, where the next request finds it: StartContinuations looks
            // for it in the children, and ListRemote in the node being filled.
            json_object_object_add(node, "cursor", json_object_new_string(next.c_str()));
            more = true;
        }
    } catch (const ListDirError &) {
        // ListDirError is a std::exception too, so without this handler it would be wrapped again
        // below and lose its own code to kCloudFailed.
        throw;
    } catch (const std::exception &e) {
        throw ListDirError(kCloudFailed, std::string("remote listing: ") + e.what());
    }
    return more;
}

// The local folder's subfolders; a folder that is not there adds none.
void ListLocal(LocalFS *local, const std::string &path, Fill *fill) {
    try {
        std::unique_ptr<FileList> list = local->ListFolder(path.empty() ? "/" : path);
        while (list->HasNext()) {
            std::unique_ptr<FileInfo> item = list->Next();
            if (item->GetFileType() != FileInfo::Folder) continue;
            std::string name = item->GetName();
            fill->names[Lower(name)] = name;
        }
    } catch (const std::exception &e) {
        int err = ErrnoOf(e);
        if (err == ENOENT || err == ENOTDIR) return;
        // Keeps the system's error where one is known, so EACCES (13) is answered as -13; an
        // exception without an errno value counts as -EIO.
        throw ListDirError(err > 0 ? -err : -EIO, std::string("local listing: ") + e.what());
    }
}

// Starts one job per child that has a pending remote page.
void StartContinuations(Sync_Setting *setting, OneDrive *drive, LocalFS *local, json_object *children,
                        Fill *fill) {
    for (size_t i = 0; i < json_object_array_length(children); ++i) {
        json_object *child = json_object_array_get_idx(children, i);
        if (!json_object_is_type(child, json_type_object) || StringMember(child, "cursor") == nullptr) continue;
        const char *p = StringMember(child, "path");
        const char *c = StringMember(child, "id");
        // Path and id come from the stored page here, so they go through the same checks as those
        // of a request.
        if (p == nullptr || c == nullptr || !List_Dir_Path_Valid(p) || !List_Dir_Id_Valid(c)) continue;
        std::string childPath = p, childId = c;
        // The strings are copied into the job, but child is a plain pointer into the array. It
        // stays valid because Get_Json_Children adds to the array only after joining the jobs.
        fill->jobs.push_back(std::async(std::launch::async, [=] {
            return Get_Json_Children(setting, drive, local, child, childPath, childId);
        }));
    }
}

// Starts one job per branch toward a deeper excluded folder below path.
void StartExpansions(Sync_Setting *setting, OneDrive *drive, LocalFS *local, const std::string &path,
                     Fill *fill) {
    // The closing slashes make whole path parts match. With path "/Docs" and excluded
    // "/Docs/Work/Old", p is "/Docs/", end is 10, the component is "Work" and the branch
    // "/Docs/Work". An excluded "/Docs2/Old" does not match.
    std::string p = path + "/";
    for (const std::string &excluded : setting->listExPath) {
        std::string f = excluded + "/";
        if (f.size() <= p.size() || !StartsNoCase(f, p)) continue;
        size_t end = f.find('/', p.size());
        // A double slash right after the prefix would give an empty name, so such an entry is
        // skipped.
        if (end == std::string::npos || end == p.size()) continue;
        std::string component = f.substr(p.size(), end - p.size());
        fill->names[component] = component;
        // Here the component is the last one of the excluded path. It is shown as a child but not
        // opened: for path "/Docs/Work" and excluded "/Docs/Work/Old", end is 14, the full length.
        if (end >= excluded.size()) continue;  // the excluded folder itself
        json_object *node = json_object_new_object();
        json_object_object_add(node, "children", json_object_new_array());
        fill->expansions[component] = JsonPtr(node);
        std::string branch = f.substr(0, end);
        Sleep_Us(100000);
        fill->jobs.push_back(std::async(std::launch::async, [=]() -> int {
            try {
                // The remote id of the branch is not known here. The empty id makes the nested
                // fill skip the remote listing and use only local folders and excluded paths.
                return Get_Json_Children(setting, drive, local, node, branch, std::string());
            } catch (const std::exception &e) {
                Log_Print("expansion of %s failed: %s\n", branch.c_str(), e.what());
                // A branch that cannot be opened is logged and counts as finished, so it does not
                // fail the whole listing. A failed continuation job does fail it.
                return 0;
            }
        }));
    }
}

// Joins every job; the first failure is rethrown once all have ended.
bool JoinJobs(Fill *fill) {
    // Waits for each job even after a failure, because running jobs still use the caller's
    // objects. Only the first exception is kept, and a result other than 1 counts as no further
    // pages.
    bool more = false;
    std::exception_ptr failure;
    for (std::future<int> &job : fill->jobs) {
        try {
            if (job.get() == 1) more = true;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    fill->jobs.clear();
    if (failure) std::rethrow_exception(failure);
    return more;
}

json_object *NewNode(Sync_Setting *setting, const std::string &path, const std::string &name,
                     const std::string &id) {
    // path comes without a closing slash, and the root is the empty text, so a child "Docs" of the
    // root gets "/Docs".
    std::string own = path + "/" + name;
    std::string q = own + "/";
    bool excluded = false, below = false;
    for (const std::string &e : setting->listExPath) {
        std::string f = e + "/";
        // With "/Docs/Work" excluded, the node "/Docs" has it below and stays checked with the
        // extra class. "/Docs/Work" and "/Docs/Work/Old" are excluded and unchecked, and
        // "/Docs/Workshop" is neither.
        if (f.size() > q.size() && StartsNoCase(f, q)) {
            below = true;
        } else if (StartsNoCase(q, f)) {
            excluded = true;
        }
    }
    json_object *node = json_object_new_object();
    json_object_object_add(node, "text", json_object_new_string(name.c_str()));
    json_object_object_add(node, "path", json_object_new_string(own.c_str()));
    json_object_object_add(node, "id", json_object_new_string(id.c_str()));
    json_object_object_add(node, "checked", json_object_new_boolean(!excluded));
    if (below) json_object_object_add(node, "cls", json_object_new_string(kChecked));
    return node;
}

// ---- Page cache ----------------------------------------------------------

// The shared folder, made by the program's own identity (sticky, open to
// all) before it becomes the user. 0 or a negated errno value.
int PrepareSharedCacheFolder() {
    std::string base = List_Dir_Cache_Folder();
    // Only the last two levels are created; the folder above them must already exist, or mkdir
    // fails with ENOENT.
    std::string parent = base.substr(0, base.rfind('/'));
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    if (mkdir(base.c_str(), 01777) == 0) {
        // The umask cuts the mode given to mkdir, so 01777 under umask 022 would end as 01755 and
        // keep other users from making their own folders. A folder that already exists keeps its
        // mode.
        if (chmod(base.c_str(), 01777) != 0) return -errno;
    } else if (errno != EEXIST) {
        return -errno;
    }
    struct stat st;
    // With lstat a link at this place is seen as a link and refused with -ENOTDIR.
    if (lstat(base.c_str(), &st) != 0) return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

// The user's own folder below the shared one (0700, not a link, ours).
int UserCacheFolder(std::string *dir) {
    *dir = List_Dir_Cache_Folder() + "/" + std::to_string(static_cast<long long>(geteuid()));
    // The folder is named after the effective user id, so this gives the right one only after
    // Become_User.
    if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return -errno;
    struct stat st;
    if (lstat(dir->c_str(), &st) != 0) return -errno;
    // The shared folder is open to all, so another user may have made this name first. A folder
    // that exists is used only if it is a real one, belongs to us and gives others no rights: mode
    // 0755 leaves 055 here and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return -EPERM;
    return 0;
}

// Accepts just the form that Get_MD5 writes, 32 lower-case hex digits. The token becomes a file
// name, so no slash or dot may get through.
bool TokenValid(const char *token) {
    if (token == nullptr || strlen(token) != 32) return false;
    for (const char *p = token; *p; ++p) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// ---- Checks --------------------------------------------------------------

std::string List_Dir_Cache_Folder() { return Nas_Path("/volume1/.@tmp/vostrelDropbox"); }

bool List_Dir_Path_Valid(const char *path) {
    if (path == nullptr) return false;
    // The empty path is valid and asks for the top of the tree; ListAsUser treats it separately.
    if (*path == '\0') return true;
    if (*path != '/') return false;
    for (const char *p = path; *p; ++p) {
        // Bytes from 0x80 up pass, so UTF-8 names are accepted; control characters are not.
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
    }
    std::string text(path);
    size_t pos = 1;
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(pos, end - pos);
        // Only whole parts count: "/a/../b" is refused, while "/a..b" is an ordinary name. Empty
        // parts, as in "/a//b" or after a closing slash, are let through.
        if (part == "." || part == "..") return false;
        pos = end + 1;
    }
    return true;
}

// An empty id passes and means that there is no remote folder to list; a missing one is refused.
// Single dots are allowed, but ".." is not.
bool List_Dir_Id_Valid(const char *id) {
    if (id == nullptr || strstr(id, "..") != nullptr) return false;
    for (const char *p = id; *p; ++p) {
        char c = *p;
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '!' ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// ---- Node fill -----------------------------------------------------------

int Get_Json_Children(Sync_Setting *setting, OneDrive *drive, LocalFS *local, json_object *node,
                      std::string path, std::string id) {
    // Returns 1 when remote pages remain in this node or below, 0 when it is complete and -1 when
    // the node has no "children" array. Listing failures leave as exceptions.
    json_object *children = ArrayMember(node, "children");
    if (children == nullptr) {
        Log_Print("miss children\n");
        return -1;
    }
    // Turns "/" into the empty text, so that children of the root get "/Name" and not "//Name".
    if (!path.empty() && path.back() == '/') path.pop_back();
    Fill fill;
    bool more = false;
    try {
        StartContinuations(setting, drive, local, children, &fill);
        // Only for a node that is still empty. One taken from a stored page already has children,
        // and the branches to excluded folders were opened when it was first filled.
        if (json_object_array_length(children) == 0) StartExpansions(setting, drive, local, path, &fill);
        if (!id.empty() && ListRemote(drive, node, id, &fill)) more = true;
        if (local != nullptr) ListLocal(local, path, &fill);
    } catch (...) {
        // Jobs that have started still point at objects of this call and its callers, so they must
        // end before the exception leaves. Their own failures are dropped in favour of the first
        // one, which the throw below passes on.
        try {
            JoinJobs(&fill);
        } catch (...) {
        }
        throw;
    }
    if (JoinJobs(&fill)) more = true;
    // The array is changed only from here on, when the jobs that used its elements have ended.
    for (const auto &entry : fill.names) {
        const std::string &name = entry.second;
        auto rid = fill.remoteIds.find(name);
        // A folder that the remote listing did not give gets an empty id.
        json_object *child = NewNode(setting, path, name, rid == fill.remoteIds.end() ? "" : rid->second);
        auto exp = fill.expansions.find(name);
        if (exp != fill.expansions.end()) {
            json_object_object_foreach(exp->second.get(), key, value) {
                // json_object_object_add takes over a reference, and the expansion node gives up
                // its own when it is erased, so each value needs one more.
                json_object_object_add(child, key, json_object_get(value));
            }
            fill.expansions.erase(exp);
        }
        json_object_array_add(children, child);
    }
    return more ? 1 : 0;
}

// ---- Page cache ----------------------------------------------------------

int Write_List_Dir_Cache(json_object *page, std::string *token) {
    const char *text = json_object_to_json_string_ext(page, JSON_C_TO_STRING_PLAIN);
    static char md5[33];
    // The name follows from the content, so the same page gets the same token again.
    Get_MD5(text, md5, sizeof md5);
    std::string dir;
    int rc = UserCacheFolder(&dir);
    if (rc != 0) {
        Log_Print("Mkdir error %d %d\n", rc, errno);
        return rc;
    }
    std::string path = dir + "/" + md5;
    unlink(path.c_str());  // a page of the same content: ours, replaced
    // O_EXCL makes sure that the file is newly created here with mode 0600, not one that appeared
    // after the unlink.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log_Print("fopen error\n");
        return errno ? -errno : -1;
    }
    size_t len = strlen(text), done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Read before logging and close, which may change errno. A full disk ends as -28 and
            // is shown to the user as error 5043.
            int err = n < 0 ? errno : EIO;
            Log_Print("fwrite error\n");
            close(fd);
            unlink(path.c_str());
            return -err;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so the token is handed out only after
    // this has succeeded.
    if (close(fd) != 0) {
        Log_Print("fclose error\n");
        return -errno;
    }
    *token = md5;
    return 0;
}

// Gives the page and one reference to the caller. Every failure is negative, and ListAsUser
// answers it by starting the listing afresh.
int Read_List_Dir_Cache(const char *token, json_object **page) {
    if (!TokenValid(token) || page == nullptr) return -22;
    std::string dir;
    if (UserCacheFolder(&dir) != 0) return -22;
    std::string path = dir + "/" + token;
    // O_NONBLOCK keeps the open from waiting if a named pipe lies here; the type test below then
    // refuses it. That test uses the open descriptor, so it looks at the very file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -22;
    ScopedFd held(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kPageMaxBytes) return -22;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Log_Print("fgetc error\n");
            return -22;
        }
        text.append(buf, static_cast<size_t>(n));
        // Tested again while reading, because the file may have grown since fstat.
        if (static_cast<int64_t>(text.size()) > kPageMaxBytes) return -22;
    }
    json_object *parsed = json_tokener_parse(text.c_str());
    if (parsed == nullptr) {
        Log_Print("page cache %s does not parse\n", token);
        return -1;
    }
    // A token works once: the file goes as soon as its page has been parsed.
    unlink(path.c_str());
    *page = parsed;
    return 0;
}

// ---- Handler -------------------------------------------------------------

namespace {

// Everything after the identity switch; the reply object is printed here.
int ListAsUser(O_APP_CGI_AGENT *agent, OneDrive *drive, const std::string &home, const char *path,
               const char *id) {
    const char *user = agent->m_szUser;
    Sync_Setting setting;
    std::unique_ptr<LocalFS> local;
    // Reads the file directly, because the process already acts as the user. Without settings or a
    // usable local folder, local stays null and only remote and excluded folders are listed.
    if (setting.Load(Path_Join(home, ".vostrel-onedrive/sync_setting")) == 0) {
        try {
            local.reset(new LocalFS(setting.GetLocalRoot()));
        } catch (const std::exception &e) {
            Log_Print("No local folder: %s\n", e.what());
        }
    } else {
        setting.SetDefault(user);
    }
    JsonPtr reply;
    json_object *children = nullptr;
    const char *token = agent->Get_Param("next_token");
    if (token != nullptr && *token != '\0') {
        Log_Print("Using next_token\n");
        json_object *cached = nullptr;
        // children is borrowed from cached, which must therefore live on in reply. If either test
        // fails, cached is released below and children reset, so no pointer into a freed page
        // remains.
        if (Read_List_Dir_Cache(token, &cached) == 0 && json_object_is_type(cached, json_type_object) &&
            (children = ArrayMember(cached, "children")) != nullptr) {
            reply.reset(cached);
        } else {
            Log_Print("Get Next Token Error\n");
            if (cached) json_object_put(cached);
            children = nullptr;
        }
    }
    if (!reply) {
        reply.reset(json_object_new_object());
        children = json_object_new_array();
        json_object_object_add(reply.get(), "children", children);
    }
    bool more = false;
    if (*path != '\0') {
        more = Get_Json_Children(&setting, drive, local.get(), reply.get(), path, id) == 1;
    } else {
        json_object *top = nullptr;
        // An empty array means a fresh listing, for which the single top node is made. From a
        // stored page the top node is the first child.
        if (json_object_array_length(children) == 0) {
            std::string rootId;
            try {
                rootId = drive->GetRootInfo()->GetID();
            } catch (const std::exception &e) {
                throw ListDirError(kCloudFailed, std::string("root: ") + e.what());
            }
            top = json_object_new_object();
            json_object_object_add(top, "text", json_object_new_string("OneDrive"));
            json_object_object_add(top, "id", json_object_new_string(rootId.c_str()));
            json_object_object_add(top, "path", json_object_new_string("/"));
            json_object_object_add(top, "checked", json_object_new_boolean(true));
            json_object_array_add(children, top);
        } else {
            top = json_object_array_get_idx(children, 0);
        }
        const char *topId = StringMember(top, "id");
        // The top node is opened at once only if some folder is excluded; otherwise it is sent
        // without a "children" key.
        if (!setting.listExPath.empty() && topId != nullptr && List_Dir_Id_Valid(topId)) {
            json_object_object_add(top, "cls", json_object_new_string(kChecked));
            json_object_object_add(top, "children", json_object_new_array());
            more = Get_Json_Children(&setting, drive, local.get(), top, "/", topId) == 1;
        }
    }
    if (more) {
        JsonPtr page(json_object_new_object());
        // The page shares its parts with reply, hence the extra references. It is built before
        // next_token, has_more and success are added, so these do not end up in the stored page.
        // When the top is listed, the cursor sits in the top node and travels inside children.
        json_object_object_add(page.get(), "children", json_object_get(children));
        json_object *cursor = nullptr;
        if (json_object_object_get_ex(reply.get(), "cursor", &cursor)) {
            json_object_object_add(page.get(), "cursor", json_object_get(cursor));
        }
        std::string next;
        int rc = Write_List_Dir_Cache(page.get(), &next);
        // Without a stored page the client could not go on, so the request fails as a whole and
        // the listing is not printed.
        if (rc != 0) {
            Error_Response_of_Get(rc);
            return rc;
        }
        json_object_object_add(reply.get(), "next_token", json_object_new_string(next.c_str()));
    }
    json_object_object_add(reply.get(), "has_more", json_object_new_boolean(more));
    json_object_object_add(reply.get(), "success", json_object_new_boolean(true));
    fputs(json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_PLAIN), stdout);
    return 0;
}

}  // namespace

int Cgi_ListDir(O_APP_CGI_AGENT *agent) {
    const char *user = agent->m_szUser;
    const char *id = agent->Get_Param("id");
    const char *path = agent->Get_Param("path");
    // Both parameters must be present, though either may be empty; a missing one arrives as null
    // and is refused.
    if (!List_Dir_Id_Valid(id) || !List_Dir_Path_Valid(path)) {
        Error_Response_of_Get(-22);
        return -22;
    }
    std::string home;
    std::unique_ptr<OneDriveOAuth> auth;
    // Declared after auth, which it is built on, so it is destroyed first.
    std::unique_ptr<OneDrive> drive;
    try {
        home = Get_Home_Path(user);
        auth.reset(new OneDriveOAuth(user, Path_Join(home, ".vostrel-onedrive/auth.json")));
        drive.reset(new OneDrive(*auth, "./"));
    } catch (const std::exception &e) {
        Log_Print("Init error %s\n", e.what());
        Error_Response_of_Get(kCloudFailed);
        return kCloudFailed;
    }
    UserIdentity who;
    int rc = Get_User_Identity(user, &who);
    // Needs the program's own identity, so it has to come before Become_User. The user's own
    // folder is made later, under the new identity.
    if (rc == 0) rc = PrepareSharedCacheFolder();
    if (rc == 0) {
        // Gives a positive errno value, which is negated here to fit the other codes. Nothing
        // after this switches the identity back.
        int err = Become_User(who);
        rc = err == 0 ? 0 : -err;
    }
    if (rc != 0) {
        Log_Print("Taking the user's identity failed: %d\n", rc);
        rc = rc < 0 ? rc : -EPERM;
        Error_Response_of_Get(rc);
        return rc;
    }
    try {
        return ListAsUser(agent, drive.get(), home, path, id);
    } catch (const ListDirError &e) {
        Log_Print("list_dir: %s\n", e.what());
        Error_Response_of_Get(e.Code());
        return e.Code();
    } catch (const std::exception &e) {
        Log_Print("list_dir: %s\n", e.what());
        Error_Response_of_Get(kCloudFailed);
        return kCloudFailed;
    }
}
