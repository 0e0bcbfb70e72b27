#include "vostrel_onedrive.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "nas_platform.h"
#include "tools.h"

// ---- Settings ------------------------------------------------------------

const char *const OneDrive::kDefaultGraphOrigin = "https://graph.microsoft.com";
std::string OneDrive::str_base_url = std::string(OneDrive::kDefaultGraphOrigin) + "/v1.0/me";
std::string OneDrive::str_link;
std::atomic<bool> OneDrive::bIsBusiness{false};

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
    std::string prefix = Get_Graph_Origin() + "/";
    return url.compare(0, prefix.size(), prefix) == 0;
}

std::string App_Config_Path() { return Nas_Path("/usr/local/Pelorum/vostrelOnedrive/etc/app.json"); }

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
    str_name = item.Get("name").ToString();
    if (item.Has("eTag")) {
        str_etag = item.Get("eTag").ToString();
    } else {
        Log_Print("No eTag\n");
    }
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
    Json parent = item["parentReference"];
    if (parent.GetType() == Json::Type_Object && parent.Has("id")) vParents.push_back(parent.Get("id").ToString());
}

OneDriveFile::~OneDriveFile() = default;

FileInfo::FileType OneDriveFile::FindType(Json &item) {
    if (item.Has("remoteItem")) return ftType = Other;
    if (item.Has("folder")) return ftType = Folder;
    if (!item.Has("file")) return ftType = Other;
    ftType = File;
    if (item.Has("@microsoft.graph.downloadUrl"))
        str_download_url = item.Get("@microsoft.graph.downloadUrl").ToString();
    Json file = item.Get("file");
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
    UpdateUserinfo();
}

OneDrive::~OneDrive() = default;

void OneDrive::AddAuthHeader(HttpClient &client) {
    // Never log the address: it may be a pre-authenticated one.
    if (!IsGraphUrl(client.GetUrl())) ThrowRuntime("Refusing to send the access token outside the Graph service.");
    client.AddHeader("Authorization", "Bearer " + auth.Get_AccessToken());
}

HttpClient OneDrive::get(std::string strPath) {
    HttpClient client(strPath);
    AddAuthHeader(client);
    client.SetTimeOut(kRequestTimeout);
    client.Perform();
    return client;
}

std::string OneDrive::get_url_of_id(std::string id) {
    if (id.empty() || id == "/") id = "root";
    if (id == "." || id == "..") ThrowRuntime("Invalid item id '" + id + "'.");
    return str_base_url + "/drive/items/" + EncodeId(id);
}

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
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos)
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
    Log_Print("%s\n", http.GetStringResponse().c_str());
    if (status == 404) ThrowSystem(ENOENT, id + "(" + strerror(ENOENT) + ")");
    ThrowRuntime(GetErrorMsgFromResponse(http.GetStringResponse(), "Get file info failed. " + std::to_string(status)) +
                 " " + id);
}

std::unique_ptr<FileInfo> OneDrive::GetRootInfo() { return GetFileInfo("root"); }

// ---- OneDrive: account and quota -----------------------------------------

void OneDrive::UpdateUserinfo() {
    std::lock_guard<std::recursive_mutex> lock(quota_mutex);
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
    if (user.Get("@odata.context").ToString() != root + "/$metadata#users/$entity") ThrowRuntime("Get drive info error");
    str_account = user.Get("userPrincipalName").ToString();
    Json display = user["displayName"];
    str_username = display.GetType() == Json::Type_String ? display.ToString() : str_account;

    std::string type = info.Get("driveType").ToString();
    if (type == "business" || type == "documentLibrary") {
        bIsBusiness = true;
    } else if (type == "personal") {
        bIsBusiness = false;
    } else {
        ThrowRuntime("Unknown driveType " + type);
    }
    Json quota = info.Get("quota");
    int64_t total = quota.Get("total").ToInt64();
    int64_t remaining = quota.Get("remaining").ToInt64();
    i64Quota = total;
    i64Free = remaining;
    i64Used = total - remaining;
    tQuotaTime = Now_Wall_Seconds();
}

int64_t OneDrive::GetQuotaSpace() {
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

// ---- OneDrive: transfers, listings and item changes ----------------------
// Not available in this build yet; each reports so.

namespace {
[[noreturn]] void NotAvailable(const char *what) { ThrowRuntime(std::string(what) + " is not available."); }
}  // namespace

std::unique_ptr<FileInfo> OneDrive::CreatFolder(std::string, std::string) { NotAvailable("CreatFolder"); }
std::unique_ptr<FileInfo> OneDrive::GetFile(File_Media &, std::string) { NotAvailable("GetFile"); }
std::unique_ptr<FileInfo> OneDrive::PutFile(File_Media &, std::string, std::string) { NotAvailable("PutFile"); }
std::unique_ptr<FileInfo> OneDrive::UpdateFile(File_Media &, std::string) { NotAvailable("UpdateFile"); }
std::unique_ptr<FileInfo> OneDrive::MoveFile(std::string, std::string, std::string) { NotAvailable("MoveFile"); }
std::unique_ptr<FileList> OneDrive::ListFolder(std::string) { NotAvailable("ListFolder"); }
std::unique_ptr<FileList> OneDrive::ListFolder(std::string, std::string) { NotAvailable("ListFolder"); }
std::unique_ptr<ChangeList> OneDrive::ListChange() { NotAvailable("ListChange"); }
std::unique_ptr<ChangeList> OneDrive::ListChange(std::string) { NotAvailable("ListChange"); }
std::unique_ptr<FileInfo> OneDrive::Delete(std::string) { NotAvailable("Delete"); }
