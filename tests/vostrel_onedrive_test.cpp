#include "vostrel_onedrive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tools.h"

namespace {

// Restores the class-wide settings a test changes.
class SettingsGuard {
public:
    SettingsGuard()
        : base_(OneDrive::str_base_url),
          link_(OneDrive::str_link),
          oauth_(OneDriveOAuth::str_oauth_url),
          token_(OneDriveOAuth::str_token_url),
          redirect_(OneDriveOAuth::str_redirect_url),
          id_(OneDriveOAuth::str_client_id),
          secret_(OneDriveOAuth::str_client_secret),
          business_(OneDrive::bIsBusiness.load()) {}
    ~SettingsGuard() {
        OneDrive::str_base_url = base_;
        OneDrive::str_link = link_;
        OneDriveOAuth::str_oauth_url = oauth_;
        OneDriveOAuth::str_token_url = token_;
        OneDriveOAuth::str_redirect_url = redirect_;
        OneDriveOAuth::str_client_id = id_;
        OneDriveOAuth::str_client_secret = secret_;
        OneDrive::bIsBusiness = business_;
    }

private:
    std::string base_, link_, oauth_, token_, redirect_, id_, secret_;
    bool business_;
};

std::string MakeTempDir() {
    char tmpl[] = "/tmp/vostrel_onedrive_test.XXXXXX";
    char *dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "";
}

void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

const char kTimes[] =
    "\"fileSystemInfo\": {\"createdDateTime\": \"2021-03-04T05:06:07Z\","
    " \"lastModifiedDateTime\": \"2022-01-02T03:04:05.678Z\"}";

}  // namespace

// ---- Failure-text rule ---------------------------------------------------

TEST(OneDriveErrors, FailureTextRuleTable) {
    const std::string def = "Get file info failed. 500";
    struct {
        const char *body;
        const char *expect;
    } cases[] = {
        {R"({"error": {"code": "accessDenied", "message": "No access."}})", "No access."},
        {R"({"error": {"code": "UnknownError", "message": "Oops"}})", nullptr},
        {R"({"error": {"message": "No code"}})", nullptr},
        {R"({"error": {"code": "x", "message": null}})", nullptr},
        {R"({"error": {"code": null, "message": "m"}})", nullptr},
        {R"({"error": {"code": 12, "message": "number code"}})", nullptr},
        {R"({"error": {"code": "x", "message": 5}})", nullptr},
        {R"({"error": "invalid_grant"})", nullptr},
        {R"({"other": 1})", nullptr},
        {"<html>Bad gateway</html>", nullptr},
        {"", nullptr},
        {"null", nullptr},
        {"[1, 2]", nullptr},
    };
    for (auto &c : cases) {
        EXPECT_EQ(OneDrive::GetErrorMsgFromResponse(c.body, def), c.expect ? c.expect : def) << c.body;
    }
}

// ---- Items ---------------------------------------------------------------

TEST(OneDriveFile, ItemTable) {
    SettingsGuard guard;
    struct Case {
        const char *label;
        bool business;
        std::string json;
        FileInfo::FileType type;
        std::string id, name, hash, etag, download;
        int64_t size;
        bool deleted;
        std::string parent;  // empty: no parent
        bool times;          // expect the times of kTimes
    };
    const std::string t = kTimes;
    const Case cases[] = {
        {"personal file", false,
         R"({"id": "A!1", "name": "a.txt", "eTag": "e1", "size": 12, "file": {"hashes": {"sha1Hash": "AB", "quickXorHash": "Q="}},)"
         R"( "@microsoft.graph.downloadUrl": "https://dl/x?tok", "parentReference": {"id": "P!0", "path": "/drive/root:"}, )" + t + "}",
         FileInfo::File, "A!1", "a.txt", "AB", "e1", "https://dl/x?tok", 12, false, "P!0", true},
        {"business file", true,
         R"({"id": "B1", "name": "b", "eTag": "e2", "size": 5000000000, "file": {"hashes": {"sha1Hash": "AB", "quickXorHash": "Q="}}, )" + t + "}",
         FileInfo::File, "B1", "b", "Q=", "e2", "", 5000000000LL, false, "", true},
        {"personal, only quickXor", false,
         R"({"id": "C", "name": "c", "eTag": "e", "size": 1, "file": {"hashes": {"quickXorHash": "Q="}}, )" + t + "}",
         FileInfo::File, "C", "c", "", "e", "", 1, false, "", true},
        {"business, only sha1", true,
         R"({"id": "C", "name": "c", "eTag": "e", "size": 1, "file": {"hashes": {"sha1Hash": "AB"}}, )" + t + "}",
         FileInfo::File, "C", "c", "", "e", "", 1, false, "", true},
        {"file without hashes or eTag", false,
         R"({"id": "D", "name": "d", "size": 0, "file": {"mimeType": "text/plain"}, )" + t + "}",
         FileInfo::File, "D", "d", "", "", "", 0, false, "", true},
        {"folder size ignored", false,
         R"({"id": "F", "name": "f", "eTag": "e", "size": 999, "folder": {"childCount": 3}, "parentReference": {"driveId": "x"}, )" + t + "}",
         FileInfo::Folder, "F", "f", "", "e", "", 0, false, "", true},
        {"folder and remoteItem", false,
         R"({"id": "R", "name": "r", "eTag": "e", "size": 9, "folder": {}, "remoteItem": {"id": "X"}, "parentReference": {"id": "P"}, )" + t + "}",
         FileInfo::Other, "R", "r", "", "e", "", 0, false, "", false},
        {"remoteItem without times", false, R"({"id": "R2", "name": "r2", "remoteItem": {}})", FileInfo::Other,
         "R2", "r2", "", "", "", 0, false, "", false},
        {"package is Other", false, R"({"id": "K", "name": "k.one", "package": {"type": "oneNote"}})",
         FileInfo::Other, "K", "k.one", "", "", "", 0, false, "", false},
        {"deleted folder", false,
         R"({"id": "G", "name": "g", "folder": {}, "deleted": {"state": "deleted"}, "parentReference": {"id": "P"}, )" + t + "}",
         FileInfo::Folder, "G", "g", "", "", "", 0, true, "P", true},
        {"deleted file, empty facet", true,
         R"({"id": "H", "name": "h", "size": 3, "file": {"hashes": {"quickXorHash": "Z="}}, "deleted": {}, )" + t + "}",
         FileInfo::File, "H", "h", "Z=", "", "", 3, true, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        OneDrive::bIsBusiness = c.business;
        OneDriveFile item(Json::ParseString(c.json));
        EXPECT_EQ(item.GetFileType(), c.type);
        EXPECT_EQ(item.GetID(), c.id);
        EXPECT_EQ(item.GetName(), c.name);
        EXPECT_EQ(item.GetHashValue(), c.hash);
        EXPECT_EQ(item.GetETag(), c.etag);
        EXPECT_EQ(item.GetDownloadURL(), c.download);
        EXPECT_EQ(item.GetSize(), c.size);
        EXPECT_EQ(item.IsDeleted(), c.deleted);
        std::list<std::string> parents = item.GetParents();
        if (c.parent.empty()) {
            EXPECT_TRUE(parents.empty());
        } else {
            ASSERT_EQ(parents.size(), 1u);
            EXPECT_EQ(parents.front(), c.parent);
        }
        // 2021-03-04T05:06:07Z and 2022-01-02T03:04:05(.678)Z.
        EXPECT_EQ(item.GetCreatedTime(), c.times ? 1614834367 : 0);
        EXPECT_EQ(item.GetModifiedTime(), c.times ? 1641092645 : 0);
    }
}

TEST(OneDriveFile, MissingRequiredKeysFail) {
    SettingsGuard guard;
    OneDrive::bIsBusiness = false;
    const std::string t = kTimes;
    const std::string cases[] = {
        R"({"id": "A", "file": {}, "size": 1, )" + t + "}",                      // no name
        R"({"name": "a", "file": {}, "size": 1, )" + t + "}",                    // no id
        R"({"id": "A", "name": "a", "file": {}, )" + t + "}",                    // file without size
        R"({"id": "A", "name": "a", "file": {}, "size": 1})",                    // file without times
        R"({"id": "A", "name": "a", "folder": {}})",                             // folder without times
        R"({"id": "A", "name": "a", "folder": {}, "fileSystemInfo": {"createdDateTime": "2021-03-04T05:06:07Z"}})",
        R"({"id": 7, "name": "a", "folder": {}, )" + t + "}",                    // id not text
        R"({"name": "a", "remoteItem": {}})",                                    // Other still needs its id
    };
    for (const std::string &json : cases) {
        EXPECT_THROW(OneDriveFile item(Json::ParseString(json)), std::runtime_error) << json;
    }
}

TEST(OneDriveFile, MissingHashLogsIdAndNameOnly) {
    SettingsGuard guard;
    OneDrive::bIsBusiness = true;
    testing::internal::CaptureStderr();
    OneDriveFile item(Json::ParseString(
        R"({"id": "ID!77", "name": "report.pdf", "eTag": "e", "size": 4, "file": {"hashes": {"sha1Hash": "AB"}},)"
        R"( "@microsoft.graph.downloadUrl": "https://dl.example/secret-download-token", )" +
        std::string(kTimes) + "}"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Cant get hash value ID!77 report.pdf"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-download-token"), std::string::npos) << log;
    EXPECT_EQ(item.GetHashValue(), "");
}

// ---- Deployment settings -------------------------------------------------

TEST(AppConfig, LoadsEverySetting) {
    SettingsGuard guard;
    std::string dir = MakeTempDir();
    std::string path = dir + "/app.json";
    WriteFile(path, R"({"graph_origin": "http://127.0.0.1:8080/", "identity_origin": "https://login.example:444",
        "redirect_uri": "https://nas.example/redirect", "client_id": "11111111-2222-3333-4444-555555555555",
        "client_secret": "s3cr3t", "link": "https://onedrive.example"})");
    Load_App_Config(path);
    EXPECT_EQ(OneDrive::str_base_url, "http://127.0.0.1:8080/v1.0/me");
    EXPECT_EQ(OneDrive::Get_Graph_Origin(), "http://127.0.0.1:8080");
    EXPECT_EQ(OneDriveOAuth::str_oauth_url, "https://login.example:444/common/oauth2/v2.0/authorize");
    EXPECT_EQ(OneDriveOAuth::str_token_url, "https://login.example:444/common/oauth2/v2.0/token");
    EXPECT_EQ(OneDriveOAuth::str_redirect_url, "https://nas.example/redirect");
    EXPECT_EQ(OneDriveOAuth::str_client_id, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(OneDriveOAuth::str_client_secret, "s3cr3t");
    EXPECT_EQ(OneDrive::str_link, "https://onedrive.example");
    EXPECT_EQ(OneDriveOAuth::Get_Login_Url(),
              "https://login.example:444/common/oauth2/v2.0/authorize?display=popup&response_type=code"
              "&client_id=11111111-2222-3333-4444-555555555555"
              "&scope=offline_access%20Files.ReadWrite%20Files.Read%20Sites.Read.All%20User.Read"
              "&redirect_uri=https://nas.example/redirect&response_mode=query");

    // Keys left out keep their values.
    WriteFile(path, R"({"client_id": "other"})");
    Load_App_Config(path);
    EXPECT_EQ(OneDriveOAuth::str_client_id, "other");
    EXPECT_EQ(OneDriveOAuth::str_client_secret, "s3cr3t");
    EXPECT_EQ(OneDrive::str_base_url, "http://127.0.0.1:8080/v1.0/me");
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(AppConfig, FileLiesInTheAppFolderUnderTheNasRoot) {
    std::string dir = MakeTempDir();
    setenv("VOSTREL_NAS_ROOT", dir.c_str(), 1);
    EXPECT_EQ(App_Config_Path(), dir + "/usr/local/Pelorum/vostrelOnedrive/etc/app.json");
    unsetenv("VOSTREL_NAS_ROOT");
    rmdir(dir.c_str());
}

TEST(AppConfig, DefaultsAndRefusals) {
    SettingsGuard guard;
    EXPECT_EQ(std::string(OneDrive::kDefaultGraphOrigin), "https://graph.microsoft.com");
    EXPECT_EQ(std::string(OneDriveOAuth::kDefaultIdentityOrigin), "https://login.microsoftonline.com");

    std::string dir = MakeTempDir();
    std::string path = dir + "/app.json";
    const char *bad[] = {
        R"({"graph_origin": "ftp://x"})",
        R"({"graph_origin": "https://graph.example/v1.0"})",
        R"({"graph_origin": "https://graph.example@evil.example"})",
        R"({"identity_origin": "login.example"})",
        R"({"client_id": 5})",
        R"(["not", "an", "object"])",
        "not json",
    };
    for (const char *text : bad) {
        WriteFile(path, text);
        EXPECT_THROW(Load_App_Config(path), std::exception) << text;
    }
    unlink(path.c_str());
    try {
        Load_App_Config(path);
        FAIL() << "missing file loaded";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), ENOENT);
    }
    rmdir(dir.c_str());

    OneDriveOAuth::str_client_id.clear();
    EXPECT_THROW(OneDriveOAuth::Get_Login_Url(), std::runtime_error);
}

TEST(OneDriveSettings, HashKindAndSizeLimitFollowDriveKind) {
    SettingsGuard guard;
    OneDrive::bIsBusiness = true;
    EXPECT_EQ(OneDrive::Get_Hash_Type(), "QXOR");
    EXPECT_EQ(OneDrive::GetMaxSyncSize(), 16106127360ULL);
    OneDrive::bIsBusiness = false;
    EXPECT_EQ(OneDrive::Get_Hash_Type(), "SHA1");
    EXPECT_EQ(OneDrive::GetMaxSyncSize(), 21474836480ULL);
}

TEST(OneDriveSettings, GraphUrlCheck) {
    SettingsGuard guard;
    OneDrive::Set_Graph_Origin("https://graph.microsoft.com");
    EXPECT_TRUE(OneDrive::IsGraphUrl("https://graph.microsoft.com/v1.0/me/drive"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("https://graph.microsoft.com.evil.example/v1.0/me"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("https://graph.microsoft.com@evil.example/v1.0/me"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("https://public.dm.files.1drv.com/y4m"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("http://graph.microsoft.com/v1.0/me"));
    EXPECT_FALSE(OneDrive::IsGraphUrl("https://graph.microsoft.com"));
}
