// vostrel_onedrive: the user's OneDrive drive as a storage side, over
// Microsoft Graph v1.0.
//
// OneDrive implements FileSystem. Every request address is built on
// str_base_url (the configured Graph origin + "/v1.0/me"); the bearer token
// from the token holder goes only to addresses under that origin
// (AddAuthHeader refuses any other), never to download or upload-session
// addresses. Item ids placed in an address are percent-encoded; "." and ".."
// are refused.
//
// A failed request reports the operation's text plus the HTTP status, unless
// the reply is a Graph error with a meaningful code and message, whose
// message is reported instead (GetErrorMsgFromResponse). An item read
// answered 404 is a system error ENOENT.
//
// Construction reads the account, the drive kind and the quota at once and
// fails without a usable token or network. The account figures are cached
// and read again at most once per 60 seconds. The drive kind (business or
// personal) is process-wide: it selects the hash kind items carry ("QXOR" or
// "SHA1") and the largest file the drive accepts.
//
// OneDriveFile is one item as the service describes it in item JSON: an
// immutable record; items shared from elsewhere ("remoteItem") are Other.
// An item whose name cannot be a path component ("", ".", "..", or holding
// "/" or NUL) is refused; listings and change lists leave such items out.
//
// Addresses the service hands out (download and upload-session addresses,
// next and delta links) are used only when IsServiceUrl accepts them. Every
// request carries the HTTP client's connect time-out and low-speed limit;
// requests with small replies (item reads, listings, folder creation,
// moves, time updates, deletions, session and version requests) also the
// overall limit lRequestTimeout. A download stops as soon as it passes the
// item's size. A listing fails when the service hands out an address it
// already fetched, or more than kMaxEmptyPages empty pages in a row.
// Quota figures that are not non-negative integers count as 0.
//
// Transfers: GetFile downloads into the item's temporary file (GetTempPath)
// through the medium, resuming a broken transfer with a range request after
// 1, 2, 4 ... 32 s; the item's eTag must not change meanwhile (EAGAIN), and
// only a file of the item's size counts as done. PutFile/UpdateFile send
// files below 4 MiB in one request with an exact Content-Length, larger ones
// through an upload session in windows of 8,192,000 bytes (up to 5 failed
// windows per upload), then set the local file's times; on a business drive
// the version left by the time update is removed. CreatFolder and MoveFile
// report a taken name as EEXIST. Download and upload-session addresses are
// pre-authenticated: they never get the token and are never logged.
//
// Deployment settings (Graph origin, identity origin, redirect address,
// client id and secret, public web address) come from the app configuration
// file, read by Load_App_Config; tests set the class-wide settings directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "filesystem.h"
#include "http.h"
#include "json_object.h"
#include "oauth.h"

class OneDriveFile : public FileInfo {
public:
    // Throws the JSON wrapper's error when a required key is missing.
    explicit OneDriveFile(Json item);

    std::string GetID() override;
    std::string GetName() override;
    int64_t GetSize() override;
    int64_t GetCreatedTime() override;
    int64_t GetModifiedTime() override;
    std::list<std::string> GetParents() override;
    bool IsDeleted() override;
    FileType GetFileType() override;
    ~OneDriveFile() override;
    std::string GetHashValue() override;

    std::string GetETag();
    // Pre-authenticated address: never logged, never given the token.
    std::string GetDownloadURL();
    // Sets the type and, for a file, the download address and the hash.
    FileType FindType(Json &item);

private:
    std::string str_id;
    std::string str_name;
    std::string str_download_url;
    std::string str_hash;
    std::string str_etag;
    int64_t i64Size = 0;
    int64_t i64ModifiedTime = 0;
    int64_t i64CreatedTime = 0;
    bool bDeleted = false;
    FileType ftType = Other;
    std::list<std::string> vParents;
};

class OneDrive : public FileSystem {
public:
    // Reads the account at once; throws when that fails. auth must outlive it.
    OneDrive(OneDriveOAuth &auth, std::string tempPath);

    int64_t GetQuotaSpace() override;
    int64_t GetFreeSpace() override;
    int64_t GetUsedSpace() override;
    ~OneDrive() override;
    std::unique_ptr<FileInfo> CreatFolder(std::string name, std::string parentID) override;
    // 404 gives a system error ENOENT.
    std::unique_ptr<FileInfo> GetFileInfo(std::string id) override;
    std::unique_ptr<FileInfo> GetRootInfo() override;
    std::unique_ptr<FileInfo> GetFile(File_Media &media, std::string id) override;
    std::unique_ptr<FileInfo> PutFile(File_Media &media, std::string name, std::string parentID) override;
    std::unique_ptr<FileInfo> UpdateFile(File_Media &media, std::string id) override;
    std::unique_ptr<FileInfo> MoveFile(std::string id, std::string name, std::string parentID) override;
    std::unique_ptr<FileList> ListFolder(std::string folderID) override;
    std::unique_ptr<FileList> ListFolder(std::string folderID, std::string cursor) override;
    std::unique_ptr<ChangeList> ListChange() override;
    std::unique_ptr<ChangeList> ListChange(std::string cursor) override;
    std::unique_ptr<FileInfo> Delete(std::string id) override;
    // Sends the eTag of `seen` (a drive item as read) as If-Match: an item
    // changed, renamed or moved since fails with EAGAIN and stays.
    std::unique_ptr<FileInfo> DeleteAsSeen(std::string id, FileInfo &seen) override;

    // A performed GET with the bearer token and the lRequestTimeout limit;
    // the status is not judged.
    HttpClient get(std::string strPath);
    // str_base_url + "/drive/items/" + the encoded id; "" and "/" are "root".
    std::string get_url_of_id(std::string id);
    // The failure text of a failed reply; never throws.
    static std::string GetErrorMsgFromResponse(std::string strResponse, std::string strDefaultMsg);
    // The temporary file of an item's download; refuses ids unfit for a name.
    std::string GetTempPath(std::string id);
    static std::string Get_Hash_Type();
    static uint64_t GetMaxSyncSize();
    // The cached account figures, without a request.
    Json GetUserInfo();
    // Reads the account and quota when the cache is older than 60 seconds.
    void UpdateUserinfo();

    // DELETE of the item, with If-Match when etag is not empty.
    std::unique_ptr<FileInfo> DeleteItem(const std::string &str_id, const std::string &etag);

    // ---- Transfers and item changes ----
    // Sends strPatch (JSON text) as a PATCH of the item; status unjudged.
    HttpClient files_update(std::string str_fileid, std::string strPatch);
    // Sets the item's file-system times; returns the item as the reply has it.
    std::unique_ptr<FileInfo> UpdateFileTime(std::string str_id, int64_t iCreatedTime, int64_t iModifiedTime);
    // Sets the times of an item just uploaded, trying three times; nullptr
    // when the service keeps refusing. The content is on the drive by then,
    // so a failed time update must not fail the upload: a caller would send
    // the content again as a second item.
    std::unique_ptr<FileInfo> SetUploadedTimes(const std::string &str_id, File_Media &fmFile);
    // Sends the medium's file as str_name in the folder (one request below
    // 4 MiB, an upload session above), sets the times and, on a business
    // drive, removes the version the time update leaves behind. An item whose
    // times could not be set is returned with the times the service gave it.
    std::unique_ptr<FileInfo> upload(File_Media &fmFile, std::string str_name, std::string str_parentID,
                                     bool bRename);
    HttpClient upload_small(std::string str_url, File_Media &fmFile, bool bRename);
    // The client of the last window sent.
    HttpClient upload_large(std::string str_url, File_Media &fmFile, bool bRename);
    // One window of a session; the session address never gets the token.
    HttpClient upload_bytes(std::string str_url, File_Media &fmFile);
    HttpClient create_upload_session(std::string str_url, bool bRename);
    HttpClient cancel_upload_session(std::string str_url);
    HttpClient list_versions(std::string str_id);
    HttpClient delete_versions(std::string str_id, std::string str_version);
    // Deletes the version directly older than the one carrying
    // i64CurretVersionTime when its time is within 1 s of i64OldVersionTime.
    void DeleteDupVersion(std::string str_id, int64_t i64CurretVersionTime, int64_t i64OldVersionTime);
    // ---- end of transfers and item changes ----

    // Adds "Authorization: Bearer <token>" to a client whose address lies
    // under the Graph origin (any other address is refused); the token.
    std::string AddAuthHeader(HttpClient &client);
    // Performs a request made with `token`; a 401 reply marks the token
    // refused so that the next request renews it.
    void PerformGraph(HttpClient &client, const std::string &token);
    // Whether an address lies under the configured Graph origin.
    static bool IsGraphUrl(const std::string &url);
    // Whether an address the service handed out may be requested: an
    // absolute "https" address (or "http" while the Graph origin is http)
    // with a host and no blank or control character.
    static bool IsServiceUrl(const std::string &url);

    // Points str_base_url at an origin ("https://host[:port]").
    static void Set_Graph_Origin(const std::string &origin);
    static std::string Get_Graph_Origin();

    static const char *const kDefaultGraphOrigin;
    static std::string str_base_url;
    // The service's public web address, reported as "link".
    static std::string str_link;
    static const uint32_t UserInfoInterval = 60;
    static std::atomic<bool> bIsBusiness;
    // Session window: 25 x 320 KiB, as the service wants every window but
    // the last to be a multiple of 320 KiB.
    static constexpr int64_t i64ChunkSize = 8192000;
    // Largest file sent in one request.
    static constexpr int64_t i64SmallUploadMax = 4194303;
    // Page size of a folder listing.
    static const char *const kListQuery;
    static const uint64_t I64_OneDrive_Max_File_Size = 21474836480ULL;
    static const uint64_t I64_OneDrive_Business_Max_File_Size = 16106127360ULL;
    static const long kRequestTimeout = 60;
    // Overall limit of a request with a small reply, in seconds (tests shorten it).
    static std::atomic<long> lRequestTimeout;
    // Most empty listing pages in a row; no real listing comes near it.
    static const int kMaxEmptyPages = 1000;

private:
    OneDriveOAuth &auth;
    std::string str_temp_path;
    std::recursive_mutex quota_mutex;
    int64_t tQuotaTime = 0;
    std::string str_account;
    std::string str_username;
    int64_t i64Quota = 0;
    int64_t i64Used = 0;
    int64_t i64Free = 0;
};

// ---- Listings and changes ----------------------------------------------
// OneDriveFileList walks the children of one folder page by page; its first
// page is fetched by the constructor. GetCursor is the next page's address
// (empty after the last page); a cursor is used as the service handed it out.
// OneDriveChangeList walks the root's delta feed; after the last page of a
// pass its token is the delta address, and every HasMore on a used-up page
// asks the service again. A page with neither a next nor a delta address is
// a failure; an address the service refuses (410) is a system error ESTALE.
// Only addresses under the Graph origin are requested (the token goes
// nowhere else). A failed fetch leaves the address unchanged.

class OneDriveFileList : public FileList {
public:
    // Requests start + "?" + query (start alone when it holds a query).
    OneDriveFileList(OneDrive &drive, std::string query, std::string start);
    bool HasNext() override;
    bool HasMore() override;
    std::unique_ptr<FileInfo> Next() override;
    ~OneDriveFileList() override;
    std::string GetCursor() override;
    void GetNewList();

private:
    OneDrive &googleDrive;
    std::string str_next;
    Json jsonList;
    int iPos = 0;
    int iEmptyPages = 0;
    std::set<std::string> setFetched;  // addresses fetched by this listing
};

class OneDriveChangeList : public ChangeList {
public:
    // An empty cursor starts at the root's delta address.
    OneDriveChangeList(OneDrive &drive, std::string cursor);
    bool HasNext() override;
    bool HasMore() override;
    std::unique_ptr<FileChange> Next() override;
    ~OneDriveChangeList() override;
    std::string GetCursor() override;
    void GetNewList();

private:
    OneDrive &googleDrive;
    std::string str_token;
    Json jsonList;
    int iPos = 0;
    std::set<std::string> setPass;  // addresses fetched since the last delta link
};

class OneDriveChange : public FileChange {
public:
    OneDriveChange(OneDrive &drive, Json entry);
    std::string GetFileID() override;
    bool IsDeleted() override;
    // When a deleted entry was read; 0 for others.
    int64_t GetTime() override;
    // A fresh read of the item; empty for a deleted entry.
    std::unique_ptr<FileInfo> GetFileInfo() override;
    ~OneDriveChange() override;

private:
    std::string str_id;
    bool bDeleted = false;
    int64_t i64Time = 0;
    bool bHasFileInfo = false;
    OneDrive &googleDrive;
};

// Reads the deployment settings from the app configuration file (a JSON
// object with the optional keys "graph_origin", "identity_origin",
// "redirect_uri", "client_id", "client_secret" and "link"); keys left out
// keep their current values. Throws when the file cannot be read, is not
// JSON or holds a value of the wrong type or an unusable origin.
void Load_App_Config(const std::string &path);
// The app configuration file: "app.json" in the app's configuration folder
// (/usr/local/Pelorum/vostrelOnedrive/etc/ of the NAS file system).
std::string App_Config_Path();
