/*
 * Reaches a OneDrive account through the Microsoft Graph REST service: it turns item records into
 * FileInfo objects, lists folders and changes page by page, and moves file content both ways. A
 * Graph request gets its access token from AddAuthHeader, which refuses other hosts, and runs
 * through PerformGraph, which reports a refused token; addresses handed out for content are used
 * without one. The account type, read at construction and shared by the whole process, decides the
 * hash kind, the size limit and whether uploads tidy up versions. Failures are exceptions, some
 * with an errno such as ENOENT, EEXIST, EAGAIN or ESTALE.
 */
#include "vostrel_onedrive.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "nas_platform.h"
#include "tools.h"

// ---- Settings ------------------------------------------------------------

const char *const OneDrive::kDefaultGraphOrigin = "https://graph.microsoft.com";
// Ends in "/v1.0/me"; Get_Graph_Origin cuts this ending off again, so the value should be changed
// only through Set_Graph_Origin.
std::string OneDrive::str_base_url = std::string(OneDrive::kDefaultGraphOrigin) + "/v1.0/me";
std::string OneDrive::str_link;
// One value for the process, not per object: the latest UpdateUserinfo decides it for each
// OneDrive instance.
std::atomic<bool> OneDrive::bIsBusiness{false};
// Used for the short metadata calls. The content transfers (upload_small, upload_bytes and
// DownloadPass), whose duration depends on the file's size, do not set it.
std::atomic<long> OneDrive::lRequestTimeout{OneDrive::kRequestTimeout};

namespace {

const char kBasePath[] = "/v1.0/me";

// "scheme://host[:port]" with no path, query, user part or blanks.
bool IsOrigin(const std::string &origin) {
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    std::string name = origin.substr(0, scheme);
    if (name != "https" && name != "http") return false;
    std::string rest = origin.substr(scheme + 3);
    if (rest.empty()) return false;
    return rest.find_first_of("/?#@ \t\r\n\\") == std::string::npos;
}

std::string TrimSlash(std::string origin) {
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

// Item ids are letters, digits and "!-._~"; anything else is encoded.
std::string EncodeId(const std::string &id) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned, so that c >> 4 stays within 0 to 15 for values above 127. A
    // slash (0x2F) becomes "%2F" and cannot split the path; a "%" becomes "%25", so an id encoded
    // beforehand would be encoded twice.
    for (unsigned char c : id) {
        if (isalnum(c) || c == '!' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

void OneDrive::Set_Graph_Origin(const std::string &origin) { str_base_url = TrimSlash(origin) + kBasePath; }

std::string OneDrive::Get_Graph_Origin() {
    const std::string &base = str_base_url;
    size_t n = sizeof kBasePath - 1;
    if (base.size() >= n && base.compare(base.size() - n, n, kBasePath) == 0) return base.substr(0, base.size() - n);
    return base;
}

bool OneDrive::IsGraphUrl(const std::string &url) {
    // The added slash closes the host name; without it a longer host name that merely starts with
    // the Graph host's would match and receive the token.
    std::string prefix = Get_Graph_Origin() + "/";
    return url.compare(0, prefix.size(), prefix) == 0;
}

// Limits the form, not the host: download, upload and page addresses may lie on other hosts. https
// is required unless the Graph origin itself was configured as http.
bool OneDrive::IsServiceUrl(const std::string &url) {
    size_t rest;
    if (url.compare(0, 8, "https://") == 0) {
        rest = 8;
    } else if (url.compare(0, 7, "http://") == 0 && Get_Graph_Origin().compare(0, 7, "http://") == 0) {
        rest = 7;
    } else {
        return false;
    }
    if (rest >= url.size() || strchr("/?#@:", url[rest]) != nullptr) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

std::string App_Config_Path() { return Nas_Path("/usr/local/Pelorum/vostrelOnedrive/etc/app.json"); }

// A key that is missing or null keeps its current value. Values take effect one after another, so
// a bad identity_origin throws when graph_origin has already been applied.
void Load_App_Config(const std::string &path) {
    Json doc = Json::ParseFromFile(path);
    if (doc.GetType() != Json::Type_Object) ThrowRuntime("App configuration is not a JSON object.");
    auto text = [&doc](const char *key, std::string &out) {
        if (!doc.Has(key) || doc[key].GetType() == Json::Type_Null) return false;
        out = doc.Get(key).ToString();
        return true;
    };
    std::string value;
    if (text("graph_origin", value)) {
        value = TrimSlash(value);
        if (!IsOrigin(value)) ThrowRuntime("App configuration: unusable graph_origin.");
        OneDrive::Set_Graph_Origin(value);
    }
    if (text("identity_origin", value)) {
        value = TrimSlash(value);
        if (!IsOrigin(value)) ThrowRuntime("App configuration: unusable identity_origin.");
        OneDriveOAuth::Set_Identity_Origin(value);
    }
    if (text("redirect_uri", value)) OneDriveOAuth::str_redirect_url = value;
    if (text("client_id", value)) OneDriveOAuth::str_client_id = value;
    if (text("client_secret", value)) OneDriveOAuth::str_client_secret = value;
    if (text("link", value)) OneDrive::str_link = value;
}

// ---- OneDriveFile --------------------------------------------------------

OneDriveFile::OneDriveFile(Json item) {
    // The name has to be usable as a path component; an item that fails this throws before its
    // other fields are read.
    str_name = item.Get("name").ToString();
    if (!Is_Plain_Name(str_name)) ThrowRuntime("Unusable item name.");
    if (item.Has("eTag")) {
        str_etag = item.Get("eTag").ToString();
    } else {
        Log_Print("No eTag\n");
    }
    // Sets ftType, which decides what is read next: the size for files only, and nothing beyond
    // the id for Other, whose times, parent and deleted mark keep their defaults.
    FindType(item);
    str_id = item.Get("id").ToString();
    if (ftType == File) {
        i64Size = item.Get("size").ToInt64();
    } else if (ftType == Other) {
        return;
    }
    bDeleted = item.Has("deleted");
    Json times = item.Get("fileSystemInfo");
    i64ModifiedTime = StringtoTime(times.Get("lastModifiedDateTime").ToString());
    i64CreatedTime = StringtoTime(times.Get("createdDateTime").ToString());
    // The parent is optional, so vParents has one entry or none; UpdateFile relies on this entry.
    Json parent = item["parentReference"];
    if (parent.GetType() == Json::Type_Object && parent.Has("id")) vParents.push_back(parent.Get("id").ToString());
}

OneDriveFile::~OneDriveFile() = default;

FileInfo::FileType OneDriveFile::FindType(Json &item) {
    // The order decides: an item with a remoteItem counts as Other even if it also has a folder or
    // file member.
    if (item.Has("remoteItem")) return ftType = Other;
    if (item.Has("folder")) return ftType = Folder;
    if (!item.Has("file")) return ftType = Other;
    ftType = File;
    if (item.Has("@microsoft.graph.downloadUrl"))
        str_download_url = item.Get("@microsoft.graph.downloadUrl").ToString();
    Json file = item.Get("file");
    // Must agree with Get_Hash_Type, which names the same choice as QXOR or SHA1. A missing hash
    // is logged and leaves str_hash empty; the record is still built.
    const char *key = OneDrive::bIsBusiness.load() ? "quickXorHash" : "sha1Hash";
    Json hashes = file["hashes"];
    if (hashes.GetType() == Json::Type_Object && hashes.Has(key)) {
        str_hash = hashes.Get(key).ToString();
    } else {
        Json id = item["id"];
        std::string id_text = id.GetType() == Json::Type_String ? id.ToString() : std::string();
        Log_Print("Cant get hash value %s %s\n", id_text.c_str(), str_name.c_str());
    }
    return ftType;
}

std::string OneDriveFile::GetID() { return str_id; }
std::string OneDriveFile::GetName() { return str_name; }
int64_t OneDriveFile::GetSize() { return i64Size; }
int64_t OneDriveFile::GetCreatedTime() { return i64CreatedTime; }
int64_t OneDriveFile::GetModifiedTime() { return i64ModifiedTime; }
std::list<std::string> OneDriveFile::GetParents() { return vParents; }
bool OneDriveFile::IsDeleted() { return bDeleted; }
FileInfo::FileType OneDriveFile::GetFileType() { return ftType; }
std::string OneDriveFile::GetHashValue() { return str_hash; }
std::string OneDriveFile::GetETag() { return str_etag; }
std::string OneDriveFile::GetDownloadURL() { return str_download_url; }

// ---- OneDrive: requests and errors ---------------------------------------

OneDrive::OneDrive(OneDriveOAuth &auth_holder, std::string tempPath)
    : auth(auth_holder), str_temp_path(std::move(tempPath)) {
    // Account data is fetched during construction, so a refused token, a transport failure or an
    // unknown drive type throws here and no object comes to be.
    UpdateUserinfo();
}

OneDrive::~OneDrive() = default;

// Returns the very token it sent, so that PerformGraph can name it if the service refuses it; the
// holder may have moved on to another one by then.
std::string OneDrive::AddAuthHeader(HttpClient &client) {
    // Never log the address: it may be a pre-authenticated one.
    if (!IsGraphUrl(client.GetUrl())) ThrowRuntime("Refusing to send the access token outside the Graph service.");
    std::string token = auth.Get_AccessToken();
    client.AddHeader("Authorization", "Bearer " + token);
    return token;
}

// The 401 reply is still handed back: nothing is sent again here, and only a later request can use
// a renewed token.
void OneDrive::PerformGraph(HttpClient &client, const std::string &token) {
    client.Perform();
    // A token the service refuses before its recorded expiry is renewed
    // for the next request.
    if (client.GetHttpCode() == 401) auth.Refused_AccessToken(token);
}

HttpClient OneDrive::get(std::string strPath) {
    HttpClient client(strPath);
    const std::string token = AddAuthHeader(client);
    client.SetTimeOut(lRequestTimeout.load());
    PerformGraph(client, token);
    return client;
}

std::string OneDrive::get_url_of_id(std::string id) {
    // "" and "/" both stand for the drive's root, so "" gives ".../v1.0/me/drive/items/root".
    if (id.empty() || id == "/") id = "root";
    // EncodeId leaves dots as they are, and a dot segment would change the path of the address.
    if (id == "." || id == "..") ThrowRuntime("Invalid item id '" + id + "'.");
    return str_base_url + "/drive/items/" + EncodeId(id);
}

// Takes the service's message only when the reply has both code and message and the code is not
// "UnknownError"; a body that is no JSON yields the default. It lets no parse error escape, as it
// runs while another failure is being reported.
std::string OneDrive::GetErrorMsgFromResponse(std::string strResponse, std::string strDefaultMsg) {
    std::string result = strDefaultMsg;
    try {
        Json reply = Json::ParseString(strResponse);
        Json error = reply["error"];
        if (error.GetType() != Json::Type_Object) return result;
        Json message = error["message"];
        Json code = error["code"];
        if (message.GetType() == Json::Type_Null || code.GetType() == Json::Type_Null) return result;
        if (code.ToString() != "UnknownError") result = message.ToString();
    } catch (const std::exception &) {
        return strDefaultMsg;
    }
    return result;
}

std::string OneDrive::GetTempPath(std::string id) {
    // The id becomes the file name, so the same item maps to the same temporary file in each pass
    // of a download, which is what makes resuming work.
    if (!Is_Plain_Name(id))
        ThrowRuntime("Invalid item id for a temporary file.");
    return Path_Join(str_temp_path, id);
}

std::string OneDrive::Get_Hash_Type() { return bIsBusiness.load() ? "QXOR" : "SHA1"; }

uint64_t OneDrive::GetMaxSyncSize() {
    return bIsBusiness.load() ? I64_OneDrive_Business_Max_File_Size : I64_OneDrive_Max_File_Size;
}

// ---- OneDrive: items -----------------------------------------------------

std::unique_ptr<FileInfo> OneDrive::GetFileInfo(std::string id) {
    HttpClient http = get(get_url_of_id(id));
    int status = http.GetHttpCode();
    if (status == 200) return std::unique_ptr<FileInfo>(new OneDriveFile(Json::ParseString(http.GetStringResponse())));
    Log_Print("%s\n", Json::RedactedText(http.GetStringResponse()).c_str());
    // Only status 404 becomes ENOENT, so callers can tell an item that is gone from a request that
    // failed.
    if (status == 404) ThrowSystem(ENOENT, id + "(" + strerror(ENOENT) + ")");
    ThrowRuntime(GetErrorMsgFromResponse(http.GetStringResponse(), "Get file info failed. " + std::to_string(status)) +
                 " " + id);
}

std::unique_ptr<FileInfo> OneDrive::GetRootInfo() { return GetFileInfo("root"); }

// ---- OneDrive: account and quota -----------------------------------------

namespace {

// A quota figure: a non-negative integer, anything else 0.
int64_t QuotaFigure(const Json &value) {
    if (value.GetType() != Json::Type_Integer) return 0;
    int64_t n = value.ToInt64();
    return n < 0 ? 0 : n;
}

}  // namespace

void OneDrive::UpdateUserinfo() {
    // The mutex is recursive because the quota getters hold it while they call this method; a
    // plain one would block the thread on itself.
    std::lock_guard<std::recursive_mutex> lock(quota_mutex);
    // The cast makes a clock that was set back count as stale: saved time 1000 and current time
    // 990 give -10, which becomes 4294967286.
    uint32_t age = static_cast<uint32_t>(Now_Wall_Seconds() - tQuotaTime);
    if (tQuotaTime != 0 && age <= UserInfoInterval) return;

    HttpClient me = get(str_base_url);
    HttpClient drive = get(str_base_url + "/drive");
    if (me.GetHttpCode() != 200)
        ThrowRuntime(GetErrorMsgFromResponse(me.GetStringResponse(), "Get me info error. " + std::to_string(me.GetHttpCode())));
    if (drive.GetHttpCode() != 200)
        ThrowRuntime(GetErrorMsgFromResponse(drive.GetStringResponse(),
                                             "Get drive info error. " + std::to_string(drive.GetHttpCode())));
    Json user = Json::ParseString(me.GetStringResponse());
    Json info = Json::ParseString(drive.GetStringResponse());

    std::string root = Get_Graph_Origin() + "/v1.0";
    // Confirms that the reply is a user record of the configured Graph origin before its fields
    // are taken over.
    if (user.Get("@odata.context").ToString() != root + "/$metadata#users/$entity") ThrowRuntime("Get drive info error");
    str_account = user.Get("userPrincipalName").ToString();
    Json display = user["displayName"];
    str_username = display.GetType() == Json::Type_String ? display.ToString() : str_account;

    std::string type = info.Get("driveType").ToString();
    // Document libraries are treated as business accounts, which means quickXorHash, the business
    // size limit and the removal of a duplicate version after uploads.
    if (type == "business" || type == "documentLibrary") {
        bIsBusiness = true;
    } else if (type == "personal") {
        bIsBusiness = false;
    } else {
        ThrowRuntime("Unknown driveType " + type);
    }
    Json quota = info.Get("quota");
    int64_t total = QuotaFigure(quota.Get("total"));
    int64_t remaining = QuotaFigure(quota.Get("remaining"));
    i64Quota = total;
    i64Free = remaining;
    // 100 in total and 30 remaining give 70 used; a remaining figure at or above the total gives
    // 0, not a negative number.
    i64Used = remaining < total ? total - remaining : 0;
    // Set last: if something above throws, the old time stays and the next call asks the service
    // again.
    tQuotaTime = Now_Wall_Seconds();
}

int64_t OneDrive::GetQuotaSpace() {
    // May go to the service, and throw, when the figures are stale. The lock is kept until the
    // value is read, so a refresh in another thread cannot come between.
    std::lock_guard<std::recursive_mutex> lock(quota_mutex);
    UpdateUserinfo();
    return i64Quota;
}

int64_t OneDrive::GetFreeSpace() {
    std::lock_guard<std::recursive_mutex> lock(quota_mutex);
    UpdateUserinfo();
    return i64Free;
}

int64_t OneDrive::GetUsedSpace() {
    std::lock_guard<std::recursive_mutex> lock(quota_mutex);
    UpdateUserinfo();
    return i64Used;
}

Json OneDrive::GetUserInfo() {
    // Does not refresh: it reports the figures of the latest UpdateUserinfo, with the used space
    // under "normal".
    std::lock_guard<std::recursive_mutex> lock(quota_mutex);
    Json info;
    info.AddObject("name", Json(str_username));
    info.AddObject("email", Json(str_account));
    info.AddObject("quota", Json(static_cast<int64_t>(i64Quota)));
    info.AddObject("normal", Json(static_cast<int64_t>(i64Used)));
    info.AddObject("available", Json(static_cast<int64_t>(i64Free)));
    info.AddObject("link", Json(str_link));
    return info;
}

// ---- OneDrive: listings and changes --------------------------------------

const char *const OneDrive::kListQuery = "top=1000";

namespace {

// A start address that holds a query already is a page address the service
// handed out; it is used as it is.
std::string WithQuery(const std::string &start, const std::string &query) {
    if (query.empty() || start.find('?') != std::string::npos) return start;
    return start + "?" + query;
}

// The text under key, or empty when the key is missing or null.
std::string OptionalText(const Json &doc, const char *key) {
    Json value = doc[key];
    return value.GetType() == Json::Type_Null ? std::string() : value.ToString();
}

// A page's next or delta address, refused unless the service may hand it out.
std::string PageLink(const Json &page, const char *key, const char *failure) {
    std::string link = OptionalText(page, key);
    if (!link.empty() && !OneDrive::IsServiceUrl(link))
        ThrowRuntime(std::string(failure) + " The service handed out an unusable page address.");
    return link;
}

// The page's entries without those whose name cannot be a path component
// (each logged once); deleted entries are kept when keepDeleted, as they
// are acted on by id alone.
Json UsableEntries(const Json &value, bool keepDeleted) {
    // Needed because OneDriveFile throws on an unusable name, so one such item would end the whole
    // listing. An entry without a name text is kept here.
    Json kept(Json::Type_Array);
    int count = value.GetArraySize();
    for (int i = 0; i < count; ++i) {
        Json entry = value[i];
        Json name = entry["name"];
        bool deleted = entry.GetType() == Json::Type_Object && entry.Has("deleted");
        if (name.GetType() == Json::Type_String && !Is_Plain_Name(name.ToString()) && !(keepDeleted && deleted)) {
            Json id = entry["id"];
            Log_Print("Item %s left out: its name cannot be a path component\n",
                      id.GetType() == Json::Type_String ? id.ToString().c_str() : "?");
            continue;
        }
        kept.ArrayAdd(entry);
    }
    return kept;
}

}  // namespace

std::unique_ptr<FileList> OneDrive::ListFolder(std::string folderID) {
    // The first page is fetched while the list is built, so errors show up here and not at the
    // first Next.
    return std::unique_ptr<FileList>(new OneDriveFileList(*this, kListQuery, get_url_of_id(folderID) + "/children"));
}

std::unique_ptr<FileList> OneDrive::ListFolder(std::string folderID, std::string cursor) {
    // GetCursor is empty once the last page has been fetched; passing that value back lists the
    // folder from the start again.
    if (cursor.empty()) return ListFolder(folderID);
    return std::unique_ptr<FileList>(new OneDriveFileList(*this, kListQuery, cursor));
}

std::unique_ptr<ChangeList> OneDrive::ListChange() { return ListChange(std::string()); }

std::unique_ptr<ChangeList> OneDrive::ListChange(std::string cursor) {
    return std::unique_ptr<ChangeList>(new OneDriveChangeList(*this, cursor));
}

OneDriveFileList::OneDriveFileList(OneDrive &drive, std::string query, std::string start)
    : googleDrive(drive), str_next(WithQuery(start, query)), jsonList(Json::Type_Array) {
    GetNewList();
}

OneDriveFileList::~OneDriveFileList() = default;

// Replaces the current page, so it may be called only when the entries of that page have been
// handed out. The page and the position in it change after the checks, so a throw leaves both as
// they were.
void OneDriveFileList::GetNewList() {
    Log_Print("Getting New List\n");
    HttpClient http = googleDrive.get(str_next);
    int status = http.GetHttpCode();
    if (status != 200)
        ThrowRuntime(OneDrive::GetErrorMsgFromResponse(http.GetStringResponse(),
                                                       "List files failed. " + std::to_string(status)));
    Json page = Json::ParseString(http.GetStringResponse());
    Json value = page.Get("value");
    value.GetArraySize();  // an array, or the wrapper's type error
    const char *failure = "List files failed.";
    std::string next = PageLink(page, "@odata.nextLink", failure);
    // The page's own address goes in before the test, so a page that names itself as the next one
    // is caught too.
    setFetched.insert(str_next);
    if (!next.empty() && setFetched.count(next) != 0)
        ThrowRuntime(std::string(failure) + " The service handed out a page address twice.");
    Json kept = UsableEntries(value, false);
    // Counted after filtering: a page that holds only unusable names is an empty one. A page with
    // a usable entry sets the count back to 0.
    iEmptyPages = kept.GetArraySize() == 0 ? iEmptyPages + 1 : 0;
    if (!next.empty() && iEmptyPages > OneDrive::kMaxEmptyPages)
        ThrowRuntime(std::string(failure) + " Too many empty pages in a row.");
    jsonList = kept;
    iPos = 0;
    str_next = next;
}

// Looks at the current page only; false does not mean the end of the folder, which HasMore finds
// out.
bool OneDriveFileList::HasNext() { return iPos < jsonList.GetArraySize(); }

// Pages the service hands out empty are passed over, so a folder is never
// taken as fully listed while pages of it are left.
bool OneDriveFileList::HasMore() {
    while (!HasNext() && !str_next.empty()) GetNewList();
    return HasNext();
}

std::unique_ptr<FileInfo> OneDriveFileList::Next() {
    // At the very end this throws, so callers should loop on HasMore.
    if (!HasNext() && !HasMore()) ThrowRuntime("Out of list range.");
    Json item = jsonList.GetArrayIndex(iPos++);
    return std::unique_ptr<FileInfo>(new OneDriveFile(item));
}

// Points at the page after the current one: entries not yet taken from the current page are
// skipped when a new list starts from it.
std::string OneDriveFileList::GetCursor() { return str_next; }

OneDriveChangeList::OneDriveChangeList(OneDrive &drive, std::string cursor)
    : googleDrive(drive), str_token(std::move(cursor)), jsonList(Json::Type_Array) {
    // An empty cursor starts at ".../drive/items/root/delta", which reports the whole tree. A
    // stored cursor is a full page address and is used unchanged.
    if (str_token.empty()) {
        str_token = googleDrive.get_url_of_id("") + "/delta";
        Log_Print("set str_token %s\n", str_token.c_str());
    }
    GetNewList();
}

OneDriveChangeList::~OneDriveChangeList() = default;

void OneDriveChangeList::GetNewList() {
    // str_token changes only at the end, so after a failed request the next call asks for the same
    // page.
    HttpClient http = googleDrive.get(str_token);
    int status = http.GetHttpCode();
    if (status != 200) {
        Log_Print("GetNewList failed\n");
        std::string msg = OneDrive::GetErrorMsgFromResponse(http.GetStringResponse(),
                                                            "List changes failed. " + std::to_string(status));
        // A refused delta address: the caller starts over from the beginning.
        if (status == 410) ThrowSystem(ESTALE, msg);
        ThrowRuntime(msg);
    }
    Json page = Json::ParseString(http.GetStringResponse());
    Json value = page.Get("value");
    value.GetArraySize();
    const char *failure = "List changes failed.";
    std::string next = PageLink(page, "@odata.nextLink", failure);
    std::string delta = next.empty() ? PageLink(page, "@odata.deltaLink", failure) : std::string();
    // Asking for the same page again would loop for ever.
    if (next.empty() && delta.empty())
        ThrowRuntime(std::string(failure) + " The page has neither a next nor a delta link.");
    setPass.insert(str_token);
    if (!next.empty() && setPass.count(next) != 0)
        ThrowRuntime(std::string(failure) + " The service handed out a page address twice.");
    // A delta link ends the pass: asking it again starts the next one.
    if (!delta.empty()) setPass.clear();
    jsonList = UsableEntries(value, true);
    iPos = 0;
    str_token = next.empty() ? delta : next;
}

bool OneDriveChangeList::HasNext() { return iPos < jsonList.GetArraySize(); }

bool OneDriveChangeList::HasMore() {
    // Fetches at most one page. After a delta link this polls for new changes; false means that
    // the fetched page held none, and a later call may return true again.
    if (HasNext()) return true;
    GetNewList();
    Log_Print(HasNext() ? "OneDrvie has changes\n" : "OneDrvie has no changes\n");
    return HasNext();
}

std::unique_ptr<FileChange> OneDriveChangeList::Next() {
    if (!HasNext() && !HasMore()) ThrowRuntime("Out of list range.");
    Json entry = jsonList.GetArrayIndex(iPos++);
    return std::unique_ptr<FileChange>(new OneDriveChange(googleDrive, entry));
}

// Already points past the current page, so it should be stored only when the entries of this page
// have been dealt with; earlier, a restart would miss the rest.
std::string OneDriveChangeList::GetCursor() { return str_token; }

OneDriveChange::OneDriveChange(OneDrive &drive, Json entry) : googleDrive(drive) {
    str_id = entry.Get("id").ToString();
    bDeleted = entry.Has("deleted");
    if (bDeleted) {
        // A deletion gets the local time at which it was read; other changes keep the default
        // time.
        i64Time = Now_Wall_Seconds();
    } else {
        bHasFileInfo = true;
    }
}

OneDriveChange::~OneDriveChange() = default;

std::string OneDriveChange::GetFileID() { return str_id; }
bool OneDriveChange::IsDeleted() { return bDeleted; }
int64_t OneDriveChange::GetTime() { return i64Time; }

std::unique_ptr<FileInfo> OneDriveChange::GetFileInfo() {
    // Null for deletions. Otherwise the item is asked for anew, so the result shows its state now,
    // not at the time of the change, and ENOENT is possible if it has gone since.
    if (!bHasFileInfo) return nullptr;
    return googleDrive.GetFileInfo(str_id);
}

// ---- OneDrive: downloads -------------------------------------------------

namespace {

// The transport failures a download waits out and tries again: libcurl's
// texts for a timeout or stall, a receive failure, an unresolved host and a
// refused connection.
bool IsRetriedTransferFailure(const std::exception &e) {
    // An exception with an errno is never retried. The others are compared by text, so this
    // depends on HttpClient throwing libcurl's own message unaltered; a prefix added there would
    // end the retries.
    if (ErrnoOf(e) != 0) return false;
    static const CURLcode kRetried[] = {CURLE_OPERATION_TIMEDOUT, CURLE_RECV_ERROR, CURLE_COULDNT_RESOLVE_HOST,
                                        CURLE_COULDNT_CONNECT};
    for (CURLcode code : kRetried)
        if (strcmp(e.what(), curl_easy_strerror(code)) == 0) return true;
    return false;
}

bool HasHeader(const std::map<std::string, std::string> &headers, const char *name) {
    for (const auto &kv : headers)
        if (strcasecmp(kv.first.c_str(), name) == 0) return true;
    return false;
}

// Body target of one download attempt. A reply to a range request that is
// not a partial one (no Content-Range) carries the whole content, or an
// error text, from its first byte: the temporary file is emptied before it.
// The file never grows past the item's size: a longer body ends the
// transfer at once.
struct DownloadSink {
    // The pointers are borrowed: the sink lives on DownloadPass's stack and is used only while
    // Perform runs.
    HttpClient *client;
    File_Media *media;
    std::string path;
    int64_t size;
    bool ranged;
    bool started;
    int64_t written;  // bytes in the file, as this attempt goes on
};

size_t DownloadWrite(char *data, size_t size, size_t nmemb, void *target) {
    DownloadSink *sink = static_cast<DownloadSink *>(target);
    if (!sink->started) {
        sink->started = true;
        // Decided at the first piece of the body, when the headers are complete. Say the file
        // holds 4000 of 10000 bytes and the reply has no Content-Range: the file starts again
        // empty and written drops to 0, or the full body would be appended to the 4000 bytes.
        if (sink->ranged && !HasHeader(sink->client->GetResponseHeaders(), "Content-Range")) {
            Log_Print("Range not honoured, download from 0\n");
            sink->media->SetPath(sink->path, File_Media::Download);
            sink->media->SetSize(sink->size);
            sink->written = 0;
        }
    }
    int64_t bytes = static_cast<int64_t>(size) * static_cast<int64_t>(nmemb);
    // Written as a subtraction, so that no sum can overflow. With size 10000 and 9000 written, a
    // piece of 1500 bytes exceeds the 1000 left.
    if (bytes > sink->size - sink->written) {
        sink->client->FailTransfer(("Download larger than the item (" + std::to_string(sink->size) + " bytes).").c_str());
        // Taking fewer bytes than offered makes libcurl abort the transfer.
        return 0;
    }
    size_t n = File_Media::Download_Callback(data, size, nmemb, sink->media);
    sink->written += static_cast<int64_t>(n) * static_cast<int64_t>(size);
    return n;
}

// The item as a drive item record (GetFileInfo may be replaced by a subclass).
std::unique_ptr<OneDriveFile> ReadDriveItem(OneDrive &drive, const std::string &id) {
    std::unique_ptr<FileInfo> info = drive.GetFileInfo(id);
    OneDriveFile *item = dynamic_cast<OneDriveFile *>(info.get());
    if (item == nullptr) ThrowRuntime("Get file info failed. Not a drive item " + id);
    // Given up only after the cast has succeeded: until then info still frees the object when this
    // throws, and two owners would delete it twice.
    info.release();
    return std::unique_ptr<OneDriveFile>(item);
}

// One pass of a download: reads the item, checks its eTag against the first
// pass's, and fetches what the temporary file still lacks.
std::unique_ptr<FileInfo> DownloadPass(OneDrive &drive, File_Media &fmFile, const std::string &str_id,
                                       std::string &strEtag, int &iBackOff, int64_t &iLastestPos) {
    std::unique_ptr<OneDriveFile> upFile = ReadDriveItem(drive, str_id);
    if (upFile->IsDeleted()) ThrowSystem(ENOENT, str_id + " is deleted. (" + strerror(ENOENT) + ")");
    std::string tempPath = drive.GetTempPath(str_id);
    // An empty strEtag marks the first pass, the one that sets up the temporary file. Later passes
    // skip this and so keep the bytes received so far, which are of use only while the eTag is
    // unchanged.
    if (strEtag.empty()) {
        strEtag = upFile->GetETag();
        fmFile.SetPath(tempPath, File_Media::Download);
        fmFile.SetSize(upFile->GetSize());
    } else if (upFile->GetETag() != strEtag) {
        ThrowSystem(EAGAIN, std::string("resume failed,  ETAG is changed.(") + strerror(EAGAIN) + ")");
    }
    if (upFile->GetSize() == 0) {
        fmFile.SetCreatedTime(upFile->GetCreatedTime());
        fmFile.SetModifiedTime(upFile->GetModifiedTime());
        fmFile.CloseFile();
        Log_Print("GetFile Success empty file\n");
        return std::unique_ptr<FileInfo>(upFile.release());
    }

    // The download address is pre-authenticated: no token, never logged.
    if (!OneDrive::IsServiceUrl(upFile->GetDownloadURL()))
        ThrowRuntime("Download file failed. The service handed out an unusable download address.");
    HttpClient http(upFile->GetDownloadURL());
    http.SetMediaDownload(fmFile);
    http.SetMaxDownload(upFile->GetSize());
    fmFile.Update_Pos();
    int64_t pos = fmFile.Get_Pos();
    DownloadSink sink{&http, &fmFile, tempPath, upFile->GetSize(), pos > 0, false, pos};
    http.SetWriteData(DownloadWrite, &sink);
    if (pos > 0) {
        http.AddHeader("Range", "bytes=" + std::to_string(pos) + "-");
        Log_Print("Resume from %lld\n", static_cast<long long>(pos));
    }
    // Progress since the pass before resets the waiting time. iLastestPos starts at -1, so the
    // first pass counts as progress even at position 0.
    if (pos > iLastestPos) {
        iBackOff = 0;
        iLastestPos = pos;
    }
    http.Perform();
    int status = http.GetHttpCode();
    if (status != 200 && status != 206) {
        Log_Print("GetFile Fail %s http code %d\n", str_id.c_str(), status);
        ThrowRuntime(OneDrive::GetErrorMsgFromResponse(fmFile.GetString(),
                                                       "Download file failed. " + std::to_string(status)));
    }
    // The item is read once more: a change during the transfer could have mixed two versions, and
    // EAGAIN marks the download as worth another start.
    if (ReadDriveItem(drive, str_id)->GetETag() != strEtag)
        ThrowSystem(EAGAIN, std::string("ETAG is changed.(") + strerror(EAGAIN) + ")");
    // Only a file of the item's size counts as the item's content.
    fmFile.Update_Pos();
    if (fmFile.Get_Pos() != upFile->GetSize()) {
        Log_Print("GetFile %s got %lld of %lld bytes\n", str_id.c_str(), static_cast<long long>(fmFile.Get_Pos()),
                  static_cast<long long>(upFile->GetSize()));
        ThrowRuntime("Download file failed. Received " + std::to_string(fmFile.Get_Pos()) + " of " +
                     std::to_string(upFile->GetSize()) + " bytes.");
    }
    fmFile.SetCreatedTime(upFile->GetCreatedTime());
    fmFile.SetModifiedTime(upFile->GetModifiedTime());
    fmFile.CloseFile();
    Log_Print("GetFile Success %s http code %d\n", str_id.c_str(), status);
    return std::unique_ptr<FileInfo>(upFile.release());
}

}  // namespace

std::unique_ptr<FileInfo> OneDrive::GetFile(File_Media &fmFile, std::string str_id) {
    std::string strEtag;
    int iBackOff = 0;
    int64_t iLastestPos = -1;
    for (;;) {
        try {
            return DownloadPass(*this, fmFile, str_id, strEtag, iBackOff, iLastestPos);
        } catch (const std::exception &e) {
            if (!IsRetriedTransferFailure(e)) throw;
            // Waits 1, 2, 4, 8, 16 and then 32 seconds, where iBackOff stops at 5. The listed
            // transport failures are retried without limit; a pass that finds more bytes than
            // before begins at 1 second again.
            Sleep_Ms(1000LL << iBackOff);
            if (iBackOff <= 4) ++iBackOff;
        }
    }
}

// ---- OneDrive: uploads and versions --------------------------------------

std::unique_ptr<FileInfo> OneDrive::PutFile(File_Media &fmFile, std::string str_name, std::string str_parentID) {
    // With true, a taken name makes the service choose another one, so the returned record's name
    // can differ from str_name.
    return upload(fmFile, str_name, str_parentID, true);
}

std::unique_ptr<FileInfo> OneDrive::UpdateFile(File_Media &fmFile, std::string str_id) {
    // The content is replaced by way of parent and name, not by id, so both are read first; an
    // item without a parent cannot be updated.
    std::unique_ptr<FileInfo> item = GetFileInfo(str_id);
    std::list<std::string> parents = item->GetParents();
    if (parents.empty()) ThrowRuntime("parent not found");
    return upload(fmFile, item->GetName(), parents.front(), false);
}

std::unique_ptr<FileInfo> OneDrive::upload(File_Media &fmFile, std::string str_name, std::string str_parentID,
                                           bool bRename) {
    if (!Is_Plain_Name(str_name)) ThrowRuntime("Invalid file name '" + str_name + "'.");
    // For "report.txt" this gives ".../items/PARENT:/report.txt", to which ":/content" or
    // ":/createUploadSession" is added.
    std::string base = get_url_of_id(str_parentID) + ":/" + HttpClient::Encode(str_name);
    fmFile.Set_Pos(0);
    HttpClient http;
    if (fmFile.Get_Size() <= i64SmallUploadMax) {
        http = upload_small(base + ":/content", fmFile, bRename);
    } else {
        http = upload_large(base + ":/createUploadSession", fmFile, bRename);
    }
    int status = http.GetHttpCode();
    if (status != 201 && status != 200) {
        Log_Print("Upload Failed %d %s.\n", status, Json::RedactedText(http.GetStringResponse()).c_str());
        std::string failure = GetErrorMsgFromResponse(http.GetStringResponse(), "Upload file failed. " + std::to_string(status));
        // The destination folder went since it was indexed.
        if (status == 404) ThrowSystem(ENOENT, failure);
        ThrowRuntime(failure);
    }
    OneDriveFile upFileinfo(Json::ParseString(http.GetStringResponse()));
    // Null after three failed attempts; the upload itself stands, so the record from its reply is
    // returned then.
    std::unique_ptr<FileInfo> upNFileinfo = SetUploadedTimes(upFileinfo.GetID(), fmFile);
    if (!upNFileinfo) {
        upNFileinfo.reset(new OneDriveFile(Json::ParseString(http.GetStringResponse())));
    } else if (bIsBusiness.load()) {
        // Setting the times can leave a version with the upload's own time behind the new one, and
        // this removes it. Only failures with an errno are tried again, for three attempts at
        // most, and then dropped; others reach the caller although the content is already stored.
        for (int attempt = 1;; ++attempt) {
            try {
                DeleteDupVersion(upFileinfo.GetID(), fmFile.GetModifiedTime(), upFileinfo.GetModifiedTime());
                break;
            } catch (const std::exception &e) {
                if (ErrnoOf(e) == 0) throw;
                Log_Print("DeleteDupVersion Failed\n");
                Sleep_Ms(1000);
                if (attempt >= 3) break;
            }
        }
    }
    Log_Print("UploadHash '%s'\n", upNFileinfo->GetHashValue().c_str());
    return upNFileinfo;
}

HttpClient OneDrive::upload_small(std::string str_url, File_Media &fmFile, bool bRename) {
    // Without this the content of an item of that name is replaced, which is what UpdateFile
    // wants.
    if (bRename) str_url += "?@microsoft.graph.conflictBehavior=rename";
    HttpClient http(str_url);
    const std::string token = AddAuthHeader(http);
    int64_t size = std::max<int64_t>(fmFile.Get_Size(), 0);
    // The exact length: libcurl sends Content-Length, never a chunked body.
    fmFile.Set_Leng(size);
    http.AddHeader("Content-Length", std::to_string(fmFile.Get_Leng()));
    http.SetUpload(fmFile);
    PerformGraph(http, token);
    return http;
}

HttpClient OneDrive::create_upload_session(std::string str_url, bool bRename) {
    HttpClient http(str_url);
    const std::string token = AddAuthHeader(http);
    std::string body;
    // Builds {"item":{"@microsoft.graph.conflictBehavior":"rename"}}. Without bRename the body
    // stays empty and no Content-Type is added here.
    if (bRename) {
        Json item;
        item.AddObject("@microsoft.graph.conflictBehavior", Json("rename"));
        Json doc;
        doc.AddObject("item", item);
        body = doc.ToJsonString();
        http.AddHeader("Content-Type", "application/json; charset=UTF-8");
    }
    http.SetPostData(body);
    http.SetTimeOut(lRequestTimeout.load());
    Log_Print("create_upload_session %s\n", str_url.c_str());
    PerformGraph(http, token);
    return http;
}

HttpClient OneDrive::upload_bytes(std::string str_url, File_Media &fmFile) {
    // The session address is pre-authenticated: no token, never logged.
    HttpClient http(str_url);
    // Sends the window set by Set_Leng at the current position. The end of the range is inclusive:
    // position 0 and length 10 of 25 bytes give "bytes 0-9/25".
    int64_t pos = fmFile.Get_Pos();
    int64_t leng = fmFile.Get_Leng();
    int64_t size = fmFile.Get_Size();
    http.AddHeader("Content-Length", std::to_string(leng));
    // An empty file has no last byte to name, since 0 + 0 - 1 would be -1, so the form without a
    // range is used.
    if (size <= 0) {
        http.AddHeader("Content-Range", "bytes */0");
    } else {
        http.AddHeader("Content-Range", "bytes " + std::to_string(pos) + "-" + std::to_string(pos + leng - 1) + "/" +
                                            std::to_string(size));
    }
    http.SetUpload(fmFile);
    Log_Print("upload Size %lld\n", static_cast<long long>(leng));
    http.Perform();
    return http;
}

HttpClient OneDrive::upload_large(std::string str_url, File_Media &fmFile, bool bRename) {
    HttpClient session = create_upload_session(str_url, bRename);
    if (session.GetHttpCode() != 200) {
        Log_Print("code %d\n", session.GetHttpCode());
        Log_Print("Response %s\n", Json::RedactedText(session.GetStringResponse()).c_str());
        // The destination folder went since it was indexed.
        if (session.GetHttpCode() == 404) ThrowSystem(ENOENT, "create_upload_session error.");
        ThrowRuntime("create_upload_session error.");
    }
    std::string strUploadUrl = Json::ParseString(session.GetStringResponse()).Get("uploadUrl").ToString();
    // Pre-authenticated: never logged, and only a web address of the service's kind.
    if (!IsServiceUrl(strUploadUrl))
        ThrowRuntime("create_upload_session error. The service handed out an unusable upload address.");
    int iRetry = 0;
    HttpClient http;
    for (;;) {
        fmFile.Set_Leng(i64ChunkSize);
        http = upload_bytes(strUploadUrl, fmFile);
        int status = http.GetHttpCode();
        // 200: the last window of a replaced file.
        if (status == 410 || status == 401 || status == 201 || status == 200) break;
        if (status == 202) {
            // 202 means the service expects more. Only a position that has moved on goes round
            // without touching iRetry.
            int64_t start = fmFile.Get_Pos();
            fmFile.Update_Pos();
            Log_Print("upload next chunk %lld/%lld\n", static_cast<long long>(fmFile.Get_Pos()),
                      static_cast<long long>(fmFile.Get_Size()));
            if (fmFile.Get_Pos() > start) continue;
            // Nothing of the window went out: a failed window, or the same
            // window could be sent for ever.
        }
        Log_Print("upload error %d\n", status);
        Log_Print("upload error %s\n", Json::RedactedText(http.GetStringResponse()).c_str());
        fmFile.Reset_Pos();
        // Waits 1, 2, 4, 8 and 16 seconds, 31 in all. iRetry is not reset by a good window, so
        // five failures over the whole upload end it; an exception from the transfer is not caught
        // here at all.
        Sleep_Ms(1000LL << iRetry);
        if (++iRetry >= 5) break;
    }
    return http;
}

// Like upload_bytes it sends no token, as the session address carries its own authority.
HttpClient OneDrive::cancel_upload_session(std::string str_url) {
    HttpClient http(str_url);
    http.SetHttpMethod("DELETE");
    http.SetTimeOut(lRequestTimeout.load());
    http.Perform();
    return http;
}

HttpClient OneDrive::list_versions(std::string str_id) {
    HttpClient http(get_url_of_id(str_id) + "/versions");
    const std::string token = AddAuthHeader(http);
    http.SetTimeOut(lRequestTimeout.load());
    PerformGraph(http, token);
    return http;
}

HttpClient OneDrive::delete_versions(std::string str_id, std::string str_version) {
    HttpClient http(get_url_of_id(str_id) + "/versions/" + HttpClient::Encode(str_version));
    const std::string token = AddAuthHeader(http);
    http.SetHttpMethod("DELETE");
    http.SetTimeOut(lRequestTimeout.load());
    PerformGraph(http, token);
    return http;
}

// Finds the version the upload made before its times were set: the one directly after a version
// with the wanted time, and within 1 of the upload's time. For wanted 1000 and upload 5000, the
// list 1000, 5001, 900 matches at i = 0 and entry 1 is deleted. Finding no such pair is no error.
void OneDrive::DeleteDupVersion(std::string str_id, int64_t i64CurretVersionTime, int64_t i64OldVersionTime) {
    HttpClient http = list_versions(str_id);
    if (http.GetHttpCode() != 200) {
        Log_Print("list_versions failed. %s\n", Json::RedactedText(http.GetStringResponse()).c_str());
        ThrowRuntime(GetErrorMsgFromResponse(http.GetStringResponse(),
                                             "List versions failed. " + std::to_string(http.GetHttpCode())));
    }
    Json versions = Json::ParseString(http.GetStringResponse()).Get("value");
    int count = versions.GetArraySize();
    int found = -1;
    for (int i = 0; i + 1 < count; ++i) {
        int64_t current = StringtoTime(versions[i].Get("lastModifiedDateTime").ToString());
        int64_t older = StringtoTime(versions[i + 1].Get("lastModifiedDateTime").ToString());
        int64_t gap = older - i64OldVersionTime;
        if (current == i64CurretVersionTime && gap >= -1 && gap <= 1) {
            found = i + 1;
            break;
        }
    }
    if (found < 0) {
        Log_Print("Version isn't found\n");
        return;
    }
    std::string version = versions[found].Get("id").ToString();
    Log_Print("Delete ID %s\n", version.c_str());
    // Only exceptions with an errno lead to another try, at once and five in all; after the fifth
    // the method returns normally. A reply other than 204 throws straight away.
    for (int attempt = 0; attempt < 5; ++attempt) {
        HttpClient del;
        try {
            del = delete_versions(str_id, version);
        } catch (const std::exception &e) {
            if (ErrnoOf(e) == 0) throw;
            continue;
        }
        if (del.GetHttpCode() == 204) return;
        Log_Print("http.GetStringResponse %s\n", Json::RedactedText(del.GetStringResponse()).c_str());
        ThrowRuntime("delete_versions code " + std::to_string(del.GetHttpCode()));
    }
}

// ---- OneDrive: folder creation, moves, times, deletes --------------------

HttpClient OneDrive::files_update(std::string str_fileid, std::string strPatch) {
    HttpClient http(get_url_of_id(str_fileid));
    http.SetPostData(strPatch);
    const std::string token = AddAuthHeader(http);
    http.AddHeader("Content-Type", "application/json");
    http.SetHttpMethod("PATCH");
    http.SetTimeOut(lRequestTimeout.load());
    PerformGraph(http, token);
    return http;
}

namespace {

Json FileSystemTimes(int64_t created, int64_t modified) {
    Json times;
    times.AddObject("createdDateTime", Json(TimeToString(created)));
    times.AddObject("lastModifiedDateTime", Json(TimeToString(modified)));
    return times;
}

std::unique_ptr<FileInfo> ItemFromReply(HttpClient &http) {
    Json doc(nullptr);
    doc.Parse(http.GetStringResponse());
    return std::unique_ptr<FileInfo>(new OneDriveFile(doc));
}

// The service's message when it refused a folder because the name is taken.
bool NameTakenMessage(const std::string &reply, std::string &message) {
    try {
        Json error = Json::ParseString(reply)["error"];
        Json code = error["code"];
        Json text = error["message"];
        // Only this one code counts; other replies, and those that cannot be parsed, give false
        // and leave message unset.
        if (code.GetType() == Json::Type_Null || code.ToString() != "nameAlreadyExists") return false;
        if (text.GetType() != Json::Type_String) return false;
        message = text.ToString();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

std::unique_ptr<FileInfo> OneDrive::CreatFolder(std::string str_name, std::string str_parent) {
    Json body;
    body.AddObject("name", Json(str_name));
    // The empty "folder" object tells the service to create a folder. No conflict behaviour is
    // asked for, so a taken name is refused and surfaces as EEXIST.
    body.AddObject("folder", Json(Json::Type_Object));
    std::string text = body.ToJsonString();
    HttpClient http(get_url_of_id(str_parent) + "/children");
    http.SetPostData(text);
    const std::string token = AddAuthHeader(http);
    http.AddHeader("Content-Type", "application/json");
    http.SetTimeOut(lRequestTimeout.load());
    PerformGraph(http, token);
    int status = http.GetHttpCode();
    if (status == 201) return ItemFromReply(http);
    Log_Print("Create folder failed\n");
    Log_Print("Response %d %s\n", status, Json::RedactedText(http.GetStringResponse()).c_str());
    std::string message;
    if (NameTakenMessage(http.GetStringResponse(), message))
        ThrowSystem(EEXIST, message + "(" + strerror(EEXIST) + ")");
    std::string failure = GetErrorMsgFromResponse(http.GetStringResponse(), "Create folder failed. " + std::to_string(status));
    // The parent went since it was indexed.
    if (status == 404) ThrowSystem(ENOENT, failure);
    ThrowRuntime(failure);
}

std::unique_ptr<FileInfo> OneDrive::MoveFile(std::string str_id, std::string str_name, std::string str_parentID) {
    // Read first for its times, which go back in the same patch so that the move does not alter
    // them. With an unchanged parent this is a plain rename.
    std::unique_ptr<FileInfo> item = GetFileInfo(str_id);
    Log_Print("OneDrive::MoveFile %s %s %s\n", str_id.c_str(), str_name.c_str(), str_parentID.c_str());
    Json parent;
    parent.AddObject("id", Json(str_parentID));
    Json body;
    body.AddObject("fileSystemInfo", FileSystemTimes(item->GetCreatedTime(), item->GetModifiedTime()));
    body.AddObject("parentReference", parent);
    body.AddObject("name", Json(str_name));
    std::string text = body.ToJsonString();
    HttpClient http = files_update(str_id, text);
    int status = http.GetHttpCode();
    if (status == 200) return ItemFromReply(http);
    Log_Print("http.GetStringResponse %s\n", Json::RedactedText(http.GetStringResponse()).c_str());
    if (status == 409) ThrowSystem(EEXIST, std::string("Move target exists.(") + strerror(EEXIST) + ")");
    Log_Print("%s strPost %s\n", str_id.c_str(), text.c_str());
    std::string failure = GetErrorMsgFromResponse(http.GetStringResponse(), "Move file failed. " + std::to_string(status));
    // The item or the new parent went since it was indexed.
    if (status == 404) ThrowSystem(ENOENT, failure);
    ThrowRuntime(failure);
}

std::unique_ptr<FileInfo> OneDrive::UpdateFileTime(std::string str_id, int64_t iCreatedTime, int64_t iModifiedTime) {
    Json body;
    body.AddObject("fileSystemInfo", FileSystemTimes(iCreatedTime, iModifiedTime));
    std::string text = body.ToJsonString();
    HttpClient http = files_update(str_id, text);
    int status = http.GetHttpCode();
    if (status == 200) return ItemFromReply(http);
    Log_Print("UpdateFileTime failed.  %s\n", Json::RedactedText(http.GetStringResponse()).c_str());
    Log_Print("%s strPost %s\n", str_id.c_str(), text.c_str());
    ThrowRuntime(
        GetErrorMsgFromResponse(http.GetStringResponse(), "Update file info failed. " + std::to_string(status)));
}

std::unique_ptr<FileInfo> OneDrive::SetUploadedTimes(const std::string &str_id, File_Media &fmFile) {
    // Repeats after whatever standard exception comes, not only those with an errno, with a pause
    // of one second between attempts; the third failure returns null and lets upload go on.
    for (int attempt = 1;; ++attempt) {
        try {
            return UpdateFileTime(str_id, fmFile.GetCreatedTime(), fmFile.GetModifiedTime());
        } catch (const std::exception &e) {
            Log_Print("Setting the times of %s failed (attempt %d): %s\n", str_id.c_str(), attempt, e.what());
            if (attempt >= 3) return nullptr;
            Sleep_Ms(1000);
        }
    }
}

std::unique_ptr<FileInfo> OneDrive::Delete(std::string str_id) { return DeleteItem(str_id, std::string()); }

std::unique_ptr<FileInfo> OneDrive::DeleteAsSeen(std::string str_id, FileInfo &seen) {
    auto *item = dynamic_cast<OneDriveFile *>(&seen);
    // Ties the deletion to the state the caller saw. A record that is not a OneDriveFile, or has
    // no eTag, gives an empty text and an unconditional delete.
    return DeleteItem(str_id, item ? item->GetETag() : std::string());
}

std::unique_ptr<FileInfo> OneDrive::DeleteItem(const std::string &str_id, const std::string &etag) {
    HttpClient http(get_url_of_id(str_id));
    const std::string token = AddAuthHeader(http);
    if (!etag.empty()) {
        // The service's text goes into a header line: nothing that could end it.
        for (unsigned char ch : etag)
            if (ch < 0x20 || ch == 0x7f) ThrowRuntime("Unusable eTag of " + str_id);
        // The service compares this with the item's current eTag and answers 412 on a difference,
        // which becomes EAGAIN below.
        http.AddHeader("If-Match", etag);
    }
    http.SetHttpMethod("DELETE");
    http.SetTimeOut(lRequestTimeout.load());
    PerformGraph(http, token);
    int status = http.GetHttpCode();
    // Null is the success value here: a deleted item has no record to return.
    if (status == 204) return nullptr;
    if (status == 412) ThrowSystem(EAGAIN, str_id + " changed since it was read");
    ThrowRuntime(
        GetErrorMsgFromResponse(http.GetStringResponse(), "Delete file/folder failed. " + std::to_string(status)));
}
