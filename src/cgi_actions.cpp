/*
 * Answers the sync app's web requests: Cgi_Dispatch finds a handler by action name, and the
 * handler prints a JSON reply to stdout. Handlers pass a result code from step to step and hand a
 * failure to Error_Response_of_Get or Error_Response_of_Set, which turn it into a numbered
 * message. The settings and the account cache in the user's home are read by a child process that
 * runs as that user and sends the text back through a pipe. Sign-in takes two requests:
 * Cgi_Check_Login puts a hash of the session id into the sign-in address, and Cgi_Login finds the
 * session again by that hash.
 */
#include "cgi_actions.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "c_owners.h"
#include "cgi_list_dir.h"
#include "json_object.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "oauth.h"
#include "tools.h"
#include "user_setting.h"
#include "vostrel_lib.h"
#include "vostrel_onedrive.h"

namespace {

const char kSettingFile[] = ".vostrel-onedrive/sync_setting";
// The cache's lock file and its temporary file use this same path with ".lock" and ".temp" added.
const char kUserInfoFile[] = ".vostrel-onedrive/userinfo.json";
const char kShareTag[] = "app#vostrelOnedrive";

// The user's home share; 0 or the lookup's code.
int HomeOf(const char *user, std::string *home) {
    char *found = nullptr;
    int rc = Get_Home_By_User(user, &found);
    if (rc != 0) return rc;
    CText owner(found);
    *home = found;
    return 0;
}

// Going through the JSON library escapes quotes and control characters in the values, which the
// fixed printf replies further down do not do.
void PrintDoc(json_object *doc, bool newline) {
    fputs(Json_To_String(doc), stdout);
    if (newline) fputc('\n', stdout);
}

// {"success": true} followed by the given keys, printed.
JsonDoc SuccessDoc() {
    JsonDoc doc(Json_Dict_Init());
    Json_Dict_Add_Bool(doc.get(), "success", true);
    return doc;
}

void PrintPlainSuccess() { fputs("{ \"success\": true }\n", stdout); }

// Codes are negated errno values, so -13 gives "Permission denied (-13).". The text goes out
// through PrintError under the catch-all numbers 5006 and 5401.
std::string DefaultMessage(int code) {
    char buf[1024];
    snprintf(buf, sizeof buf, "%s (%d).", strerror(code == -1 ? EPERM : -code), code);
    return buf;
}

// The code here is the number shown to the web page, such as 5028, not the negated errno value
// that the handler returns.
void PrintError(int code, const std::string &msg) {
    JsonDoc doc(Json_Dict_Init());
    Json_Dict_Add_Bool(doc.get(), "success", false);
    Json_Dict_Add_Int(doc.get(), "error_code", code);
    Json_Dict_Add_Str(doc.get(), "error_msg", msg.c_str());
    PrintDoc(doc.get(), false);
}

// ---- Settings, read as the user ------------------------------------------

// Loads the user's settings file as the user. 0, -2 when there is no
// readable document, or SetJson's code.
int LoadSettingAsUser(const char *user, const std::string &path, Sync_Setting *setting) {
    std::string text;
    // The body runs in a child process, so changes it makes to variables of this function would be
    // lost; only the text and a small positive error number come back.
    int rc = Run_As_User_For_Text(
        user,
        [&path](std::string *out) {
            char *content = nullptr;
            int r = Cache_Conf_File(path.c_str(), &content);
            if (r < 0) return -r;
            out->assign(content);
            free(content);
            return 0;
        },
        &text);
    // A missing file, a refused read and a failed child all become -2. Callers only ask whether
    // loading worked, and treat any failure as "no settings yet".
    if (rc != 0) return -2;
    JsonDoc doc(Json_From_String(text.c_str()));
    if (!doc || !json_object_is_type(doc.get(), json_type_object)) return -2;
    return setting->SetJson(doc.get());
}

// Lists the settings for which LaterSave restarts an enabled daemon. A change to a field that is
// not compared here is saved without a restart, so a new setting that the running daemon cannot
// pick up itself must be added.
bool SameRestartFields(const Sync_Setting &a, const Sync_Setting &b) {
    return a.str_LocalRoot == b.str_LocalRoot && a.str_LocalPath == b.str_LocalPath &&
           a.bEnableDownload == b.bEnableDownload && a.bEnableUpload == b.bEnableUpload &&
           a.bDeleteLocal == b.bDeleteLocal && a.bDeleteRemote == b.bDeleteRemote &&
           a.iFileSizeLimit == b.iFileSizeLimit && a.listExExtendName == b.listExExtendName &&
           a.listExPath == b.listExPath;
}

// ---- Status relay --------------------------------------------------------

// The text as one JSON object and nothing else; null for anything else
// (not JSON, bytes after the object, another type).
JsonDoc WholeObject(const char *text) {
    try {
        Json parsed = Json::ParseString(text);
        if (parsed.GetType() != Json::Type_Object) return nullptr;
        // The returned owner holds a reference of its own, because parsed goes out of scope with
        // this return.
        return JsonDoc(json_object_get(parsed.GetJsonC()));
    } catch (const std::exception &) {
        return nullptr;
    }
}

// Each step runs only while rc is still 0, so the first failure decides the reply: not signed in
// becomes -2 (shown as 5028), and a stopped daemon becomes kDaemonNotRunning (shown as 3201). The
// daemon is asked only after both tests pass.
int RelayStatus(O_APP_CGI_AGENT *agent, const char *command) {
    const char *user = agent->m_szUser;
    bool login = false;
    int rc = Check_Login(user, &login);
    if (rc == 0 && !login) rc = -2;
    if (rc == 0 && !Is_Daemon_Enabled(user, nullptr)) rc = kDaemonNotRunning;
    char *reply = nullptr;
    if (rc == 0) rc = GetStatus(user, command, &reply);
    CText owner(reply);
    if (rc != 0) {
        Error_Response_of_Get(rc);
        return rc;
    }
    JsonDoc doc = WholeObject(reply);
    if (!doc) {
        Log_Print("Daemon reply is not a JSON object\n");
        Error_Response_of_Get(kCloudFailed);
        return kCloudFailed;
    }
    // The flag is added to the daemon's own object, so the daemon's keys stay at the top level of
    // the reply.
    Json_Dict_Add_Bool(doc.get(), "success", true);
    PrintDoc(doc.get(), false);
    return 0;
}

// ---- Account cache, as the user ------------------------------------------

// The cache's lock file, opened (created 0700, never through a link) and
// flocked; closing releases it.
int OpenCacheLock(const std::string &path, int how) {
    // Returns the locked descriptor, or a negated errno value. A link at this path makes open fail
    // with ELOOP because of O_NOFOLLOW.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return -errno;
    // Both callers pass a lock kind without LOCK_NB, so this waits until the lock is granted; a
    // wait broken off by a signal is started again.
    while (flock(fd, how) != 0) {
        if (errno != EINTR) {
            // Kept before close, which may overwrite errno.
            int err = errno;
            close(fd);
            return -err;
        }
    }
    return fd;
}

}  // namespace

// ---- Replies -------------------------------------------------------------

void Print_Fixed_Error(int code, const char *msg) {
    // The message goes into the JSON text as it is, so it must hold no quotes, backslashes or
    // control characters. Text from elsewhere belongs in PrintError.
    printf("{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n", code, msg);
}

void Print_Fixed_Code(int code) { printf("{ \"success\": false, \"error_code\": %d }\n", code); }

// For handlers that read. The cases are negated Linux errno values, such as -28 for ENOSPC and
// -122 for EDQUOT, next to the program's own constants. A code without a case gets 5006 and the
// system's text for it.
void Error_Response_of_Get(int code) {
    switch (code) {
    case kDaemonNotRunning:
        return PrintError(3201, "Deamon isn't running, please enable Vostrel of Dropbox.");
    case kCloudFailed: return PrintError(5042, "Server response error data.");
    case -2:
    case -126: return PrintError(5028, "Authentication file is not found. User is not login!");
    case -122: return PrintError(5045, "Quota exceeded.");
    case -37: return PrintError(5022, "Can't lock the configuration file.");
    case -28: return PrintError(5043, "No space left on device.");
    case -12: return PrintError(5402, "Out-of-memory!");
    default: return PrintError(5006, DefaultMessage(code));
    }
}

// For handlers that change something. It shares many cases with the Get form, but its catch-all
// number is 5401, and kDaemonNotRunning and kCloudFailed have no case of their own here.
void Error_Response_of_Set(int code) {
    switch (code) {
    case kNoWebSession: return PrintError(5000, "The session timeout.");
    case -129:
        // The global message is used when one was set; the fixed text covers the case where it is
        // empty.
        return PrintError(5501, g_str_errnomsg.empty() ? "Get AccessToken Error." : g_str_errnomsg);
    case -2:
    case -126: return PrintError(5028, "Authentication file is not found. User is not login!");
    case -122: return PrintError(5045, "Quota exceeded.");
    case -37: return PrintError(5022, "Can't lock the configuration file.");
    case -30: return PrintError(5026, "It's a read-only file system, file or etc.");
    case -28: return PrintError(5043, "No space left on device.");
    case -12: return PrintError(5402, "Out-of-memory!");
    default: return PrintError(5401, DefaultMessage(code));
    }
}

// Prints the error reply itself when the answer is true, so a caller that answers in JSON must not
// print a second one. A zero or negative result of the volume test counts as writable.
bool Is_FileSystems_ReadOnly() {
    if (Is_Volume_Readonly(1) <= 0) return false;
    Print_Fixed_Error(5026, "System is migrating");
    return true;
}

// Writes the digest as lower-case hex. The full text needs iLeng of at least 33, 32 digits and the
// end mark; a smaller buffer gets a cut but terminated text. A null input is hashed like an empty
// one, and a failed digest leaves an empty output.
void Get_MD5(const char *pszInput, char *pszOutPut, int iLeng) {
    if (pszOutPut == nullptr || iLeng <= 0) return;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const char *in = pszInput ? pszInput : "";
    if (EVP_Digest(in, strlen(in), md, &len, EVP_md5(), nullptr) != 1) len = 0;
    char hex[2 * EVP_MAX_MD_SIZE + 1] = "";
    // Each call writes two digits and an end mark that the next call overwrites: byte 3 with value
    // 0x0a puts "0a" at positions 6 and 7.
    for (unsigned int i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    snprintf(pszOutPut, static_cast<size_t>(iLeng), "%s", hex);
}

void Print_SignIn_Header() { fputs("Content-Type: text/html\r\n\r\n", stdout); }

// Without a code the window just closes; with one, iResult picks between closing quietly and
// showing the message in g_str_errnomsg first.
void Print_SignIn_Page(bool bHasCode, int iResult) {
    if (!bHasCode) {
        fputs("<html><head><script language=\"JavaScript\" type=\"text/javascript\">"
              "window.close();</script></head></html>",
              stdout);
    } else if (iResult == 0) {
        fputs("<html><head><script language='javascript' type='text/javascript'> "
              "window.open('','_parent',''); window.close();</script></head></html>",
              stdout);
    } else {
        // The message as a JSON string; "<", ">" and "&" escaped as well, so
        // that no text of the message can end the script or start markup.
        std::string quoted = Json(g_str_errnomsg).ToJsonString(), safe;
        for (char c : quoted) {
            if (c == '<') {
                safe += "\\u003c";
            } else if (c == '>') {
                safe += "\\u003e";
            } else if (c == '&') {
                safe += "\\u0026";
            } else {
                safe += c;
            }
        }
        printf("<html><head><script language=\"JavaScript\" type=\"text/javascript\">"
               "var errMsg = %s;alert(\"Please try again later.\\n\"+errMsg);window.close();"
               "</script></head></html>",
               safe.c_str());
    }
    fflush(stdout);
}

// ---- Enable, disable, settings -------------------------------------------

int Cgi_Check_Enable(O_APP_CGI_AGENT *agent) {
    // This check can also act: for a user who is listed as enabled but has no running daemon, it
    // starts one and reports what came of it.
    const char *user = agent->m_szUser;
    bool enable = false;
    int rc = Check_User(user, &enable);
    if (rc == 0 && enable && !Is_Daemon_Enabled(user, nullptr)) {
        rc = Start_Daemon(user);
        if (rc == 0) {
            // Start_Daemon returning 0 is not taken as proof. After one second the daemon is
            // looked for again, and if it is gone the reply says "enable": false, though the user
            // stays listed.
            Sleep_Us(1000000);
            if (!Is_Daemon_Enabled(user, nullptr)) enable = false;
        }
    }
    if (rc != 0) {
        Error_Response_of_Get(rc);
        return rc;
    }
    JsonDoc doc = SuccessDoc();
    Json_Dict_Add_Bool(doc.get(), "enable", enable);
    PrintDoc(doc.get(), false);
    return 0;
}

// Needs a signed-in user. Add_User comes before the start, and a daemon that already runs is left
// alone.
int Cgi_Enable(O_APP_CGI_AGENT *agent) {
    const char *user = agent->m_szUser;
    bool login = false;
    int rc = Check_Login(user, &login);
    if (rc == 0 && !login) rc = -2;
    if (rc == 0) rc = Add_User(user);
    if (rc == 0 && !Is_Daemon_Enabled(user, nullptr)) rc = Start_Daemon(user);
    if (rc != 0) {
        // Takes back the listing on any failure, also when the sign-in test failed before Add_User
        // was reached. The result is ignored so that the reply carries the first failure.
        Remove_User(user);
        Error_Response_of_Set(rc);
        return rc;
    }
    PrintPlainSuccess();
    return 0;
}

int Cgi_Disable(O_APP_CGI_AGENT *agent) {
    const char *user = agent->m_szUser;
    // Must come before the stop: while the user is still listed, a Cgi_Check_Enable request would
    // find the daemon missing and start it again.
    int rc = Remove_User(user);
    if (rc != 0) {
        Error_Response_of_Set(rc);
        return rc;
    }
    rc = Stop_Daemon(user, 10000);
    if (rc != 0) {
        Log_Print("Stop_Daemon error\n");
        Print_Fixed_Error(5401, "Stop Daemon error.");
        return rc;
    }
    PrintPlainSuccess();
    return 0;
}

int Cgi_Check_Set(O_APP_CGI_AGENT *agent) {
    const char *user = agent->m_szUser;
    std::string home;
    int rc = HomeOf(user, &home);
    if (rc != 0) {
        Log_Print("Get Home Path error\n");
        Error_Response_of_Set(rc);
        return rc;
    }
    Sync_Setting setting;
    // "settle" tells whether a settings file exists that can be read and accepted. An unusable
    // file counts the same as a missing one.
    bool settle = LoadSettingAsUser(user, Path_Join(home, kSettingFile), &setting) == 0;
    if (!settle) {
        // Without settings there is nothing to sync by, so the user is taken off the list and the
        // daemon stopped. Neither result changes the reply, which is still a success with
        // "settle": false.
        Remove_User(user);
        Stop_Daemon(user, 10000);
    }
    JsonDoc doc = SuccessDoc();
    Json_Dict_Add_Bool(doc.get(), "settle", settle);
    PrintDoc(doc.get(), true);
    return 0;
}

int Cgi_GetConf(O_APP_CGI_AGENT *agent) {
    const char *user = agent->m_szUser;
    std::string home;
    int rc = HomeOf(user, &home);
    if (rc != 0) {
        Log_Print("Get Home Path error\n");
        Error_Response_of_Set(rc);
        return rc;
    }
    Sync_Setting setting;
    if (LoadSettingAsUser(user, Path_Join(home, kSettingFile), &setting) != 0) {
        Log_Print("Load error\n");
        // A user who has not saved yet still gets a full configuration to show, made of the
        // defaults.
        setting.SetDefault(user);
    }
    json_object *raw = nullptr;
    rc = setting.GetJson(&raw);
    // Takes ownership before rc is looked at, so whatever GetJson handed out is released on the
    // error path too.
    JsonDoc conf(raw);
    if (rc != 0) Log_Print("Get Json error\n");
    json_object *root = nullptr;
    if (rc == 0 && (!json_object_object_get_ex(conf.get(), "local_root", &root) ||
                    !json_object_is_type(root, json_type_string))) {
        rc = -22;
    }
    char homeAbs[4096], homeVirt[4096];
    // Finds the user's home share as an absolute path and then as a virtual one, the form that
    // local_root is compared with below.
    if (rc == 0 && (Obrix_Get_Shared_Folder_Path("Home", user, sizeof homeAbs, homeAbs, 0) != 0 ||
                    Obrix_Absolute_Path_To_Virtual_Path(4, homeAbs, sizeof homeVirt, homeVirt, 0) < 0)) {
        rc = -22;
    }
    if (rc != 0) {
        Error_Response_of_Set(rc);
        return rc;
    }
    // A copy, because root belongs to conf and replacing "local_root" below can free the text it
    // points to.
    std::string local = json_object_get_string(root);
    size_t n = strlen(homeVirt);
    // The match must end at a whole path part. With homeVirt "/homes/ann", "/homes/ann/Docs"
    // becomes "/Home/Docs" and "/homes/ann" becomes "/Home", but "/homes/anna" stays as it is.
    // Cgi_SetConf does the reverse when saving.
    if (local.compare(0, n, homeVirt) == 0 && (local.size() == n || local[n] == '/')) {
        Json_Dict_Add_Str(conf.get(), "local_root", ("/Home" + local.substr(n)).c_str());
    }
    JsonDoc doc = SuccessDoc();
    // release() hands the reference over to doc, which frees conf together with itself.
    Json_Dict_Add_Dict(doc.get(), "conf", conf.release());
    PrintDoc(doc.get(), false);
    return 0;
}

namespace {

// The first save: registers the folder's share, saves, enables, starts.
int FirstSave(const char *user, const std::string &home, Sync_Setting &setting) {
    // The order matters: the settings must be on disk before the user is listed and the daemon
    // started. The first failing step ends the save and its code goes back to the caller.
    const char *paths[] = {setting.str_LocalRoot.c_str()};
    int rc = Set_Share_Register(kShareTag, 0, nullptr, 1, paths);
    if (rc != 0) {
        Log_Print("Set_Share_Register %d\n", rc);
        return rc;
    }
    rc = SaveConf(&setting, user, home.c_str());
    if (rc != 0) {
        // Failure codes are expected as negated errno values; a positive one has no matching text
        // and is logged as an I/O error.
        Log_Print("Save Json error %s\n", strerror(rc < 0 ? -rc : EIO));
        return rc;
    }
    Log_Print("Add_User %s\n", user);
    rc = Add_User(user);
    if (rc != 0) {
        Log_Print("Add_User %s ERROR\n", user);
        return rc;
    }
    rc = Start_Daemon(user);
    if (rc != 0) Log_Print("Start Daemon error\n");
    return rc;
}

// A later save: registers, saves and restarts the daemon when the change
// is one the running daemon does not pick up itself.
int LaterSave(const char *user, const std::string &home, Sync_Setting &setting,
              const Sync_Setting &old) {
    bool restart = false;
    if (!SameRestartFields(setting, old)) {
        bool enabled = false;
        // A daemon is restarted only for a user who is listed as enabled, so saving settings does
        // not switch on sync that was turned off. A failed lookup counts as not enabled.
        restart = Check_User(user, &enabled) == 0 && enabled;
    }
    // The share registry takes the folder's absolute path.
    int rc = RegisterShareFolder(user, setting.str_LocalPath.c_str());
    if (rc != 0) {
        Log_Print("RegisterShareFolder %d\n", rc);
        return rc;
    }
    rc = SaveConf(&setting, user, home.c_str());
    if (rc != 0) {
        Log_Print("Save Json error %s\n", strerror(rc < 0 ? -rc : EIO));
        // The old settings are still the valid ones, so the registry is pointed back at their
        // folder. The save's own error is returned, whatever this call gives.
        RegisterShareFolder(user, old.str_LocalPath.c_str());
        return rc;
    }
    if (!restart) return 0;
    rc = Stop_Daemon(user, 10000);
    if (rc != 0) {
        Log_Print("Stop Daemon error\n");
        return rc;
    }
    Sleep_Us(1000000);
    rc = Start_Daemon(user);
    if (rc != 0) Log_Print("Start Daemon error\n");
    return rc;
}

}  // namespace

// Checks the sent configuration, brings its folder into virtual form, creates that folder and then
// saves. Nothing is written before "conf" has proved to be an object with a text "local_root".
int Cgi_SetConf(O_APP_CGI_AGENT *agent) {
    const char *user = agent->m_szUser;
    const char *text = agent->Get_Param("conf");
    JsonDoc conf(text ? Json_From_String(text) : nullptr);
    json_object *root = nullptr;
    if (!conf || !json_object_is_type(conf.get(), json_type_object) ||
        !json_object_object_get_ex(conf.get(), "local_root", &root) ||
        !json_object_is_type(root, json_type_string)) {
        Error_Response_of_Set(-22);
        return -22;
    }
    char abs[4096], virt[4096];
    // A positive result means the path was written relative to the user's home and abs now holds
    // the real one. Otherwise local_root is used as it was sent.
    if (Get_Abs_Path_From_Unsubstituted_Home_Path(json_object_get_string(root), user, sizeof abs,
                                                  abs) > 0) {
        if (Get_Virtual_Path_From_Abs_Path(4, abs, sizeof virt, virt) < 1) {
            Log_Print("Get User Home Path Error\n");
            Print_Fixed_Code(5302);
            return 0;
        }
        Json_Dict_Add_Str(conf.get(), "local_root", virt);
    }
    Sync_Setting setting;
    // Has to run after local_root was rewritten and before the mkdir, which takes its folder from
    // the filled setting.
    int rc = setting.SetJson(conf.get());
    if (rc != 0) {
        Error_Response_of_Set(rc);
        return rc;
    }
    std::string home;
    if (HomeOf(user, &home) != 0) {
        Log_Print("Get User Home Path Error\n");
        Print_Fixed_Code(5302);
        return 0;
    }
    // With -p an existing folder is no error, so saving again with the same folder works. The path
    // is passed as one argument of its own, so spaces in it do no harm.
    rc = Execute_By(true, user, "/bin/mkdir", "mkdir", "-p", setting.str_LocalPath.c_str());
    if (rc != 0) {
        Print_Fixed_Code(5025);
        // A positive status, such as mkdir's exit code 1, becomes -1, so that this failure is
        // returned as a negative code.
        return rc < 0 ? rc : -1;
    }
    Sync_Setting old;
    // Whether old settings load decides the path: without them there is nothing to compare with,
    // and the save counts as the first one.
    if (LoadSettingAsUser(user, Path_Join(home, kSettingFile), &old) != 0) {
        rc = FirstSave(user, home, setting);
    } else {
        rc = LaterSave(user, home, setting, old);
    }
    if (rc != 0) {
        Error_Response_of_Set(rc);
        return rc;
    }
    PrintPlainSuccess();
    return 0;
}

// ---- Sign-in and sign-out ------------------------------------------------

int Cgi_Check_Login(O_APP_CGI_AGENT *agent) {
    const char *user = agent->m_szUser;
    std::string home;
    bool login = false;
    // The home path itself is not used here; the lookup only makes a user without a home share
    // fail before the sign-in test.
    int rc = HomeOf(user, &home);
    if (rc == 0) rc = Check_Login(user, &login);
    std::string url;
    if (rc == 0 && !login) {
        const char *sid = agent->Get_Param("sid");
        if (sid == nullptr) {
            rc = -22;
        } else {
            try {
                std::string base = OneDriveOAuth::Get_Login_Url();
                char md5[64];
                Get_MD5(sid, md5, sizeof md5);
                char buf[4096];
                // "%%3D" prints "%3D", the encoded "=", so the state value reads id=<hash> once
                // decoded. Cgi_Login compares its "id" parameter with the same hash, and the
                // address does not show the session id itself. The "&" relies on the base address
                // already having a query.
                snprintf(buf, sizeof buf, "%s&state=id%%3D%s", base.c_str(), md5);
                url = buf;
            } catch (const std::exception &e) {
                Log_Print("Sign-in address: %s\n", e.what());
                rc = kCloudFailed;
            }
        }
    }
    if (rc != 0) {
        Error_Response_of_Get(rc);
        return rc;
    }
    JsonDoc doc = SuccessDoc();
    Json_Dict_Add_Bool(doc.get(), "login", login);
    if (!login) Json_Dict_Add_Str(doc.get(), "url", url.c_str());
    PrintDoc(doc.get(), false);
    return 0;
}

// Returns its result and leaves the sign-in page to the caller. The request names no user: the
// hash in "id" is looked up among the sessions of the login log, and the account follows from
// there.
int Cgi_Login(O_APP_CGI_AGENT &agent) {
    const char *id = agent.Get_Param("id");
    if (id == nullptr) return -22;
    std::string logPath = Nas_Path("/var/run/login.log");
    FILE *log = fopen(logPath.c_str(), "re");
    if (log == nullptr) return -errno;
    char line[4096], sid[64] = "", md5[64];
    bool found = false;
    while (!found && fgets(line, sizeof line, log) != nullptr) {
        // The width 63 leaves room for the end mark in sid[64]; lines without any word are
        // skipped.
        if (sscanf(line, "%63s", sid) != 1) continue;
        Get_MD5(sid, md5, sizeof md5);
        // The loop tests found before reading on, so sid still holds the matching session id after
        // the loop.
        found = strcmp(md5, id) == 0;
    }
    fclose(log);
    if (!found) return kNoWebSession;
    O_LOGIN_LOG record;
    // A line in the log is not enough: the record check must accept the session as well. The user
    // name passed to Login comes from this record and not from the request.
    if (record.Attach("/var/run/login.log", 0, 256) != 0 || record.Check_Record(sid) != 0) {
        return kNoWebSession;
    }
    if (Is_FileSystems_ReadOnly()) return -30;
    const char *code = agent.Get_Param("code");
    if (code == nullptr) return -22;
    int rc = Login(record.m_szUser, code);
    if (rc == 0) Log_Print("Login success\n");
    return rc;
}

int Cgi_Logout(O_APP_CGI_AGENT *agent) {
    const char *user = agent->m_szUser;
    // A running daemon gets its SIGTERM through the service starter run as
    // the user: one attempt, not waited for here.
    if (Is_Daemon_Enabled(user, nullptr)) Stop_Daemon(user, 100);
    bool enabled = false;
    // The stop above is tried whatever the user list says, while a user who is not listed as
    // enabled skips Remove_User and goes straight to Logout.
    int rc = Check_User(user, &enabled);
    if (rc == 0 && enabled) rc = Remove_User(user);
    if (rc == 0) rc = Logout(user);
    if (rc != 0) {
        Error_Response_of_Set(rc);
        return rc;
    }
    // Runs only after Logout has succeeded, and its result is ignored because the sign-out is
    // already done.
    RegisterShareFolder(user, nullptr);
    PrintPlainSuccess();
    return 0;
}

// ---- Status and account --------------------------------------------------

int Cgi_Status(O_APP_CGI_AGENT *agent) { return RelayStatus(agent, "get_status"); }

int Cgi_Error(O_APP_CGI_AGENT *agent) { return RelayStatus(agent, "get_error"); }

int Cgi_UserInfo(O_APP_CGI_AGENT *agent) {
    const char *user = agent->m_szUser;
    std::string home;
    int rc = HomeOf(user, &home);
    Json info;
    // GetUserInfo gives -1 when the account cannot be read, which has no case of its own and is
    // shown as 5006 with "Operation not permitted (-1).".
    if (rc == 0) rc = GetUserInfo(user, home, info);
    if (rc != 0) {
        Error_Response_of_Get(rc);
        return rc;
    }
    Json reply;
    reply.AddObject("success", Json(true));
    reply.AddObject("userinfo", info);
    fputs(reply.ToJsonString().c_str(), stdout);
    return 0;
}

// Tries the cache first and asks the service for any cache failure, be it a missing, outdated or
// unreadable file.
int GetUserInfo(const std::string &user, const std::string &home, Json &info) {
    int rc = GetCacheUserInfo(user, home, info);
    if (rc == 0) {
        Log_Print("Get Cached User Info success\n");
        return 0;
    }
    Log_Print("Get Cached User Info fail %d\n", rc);
    try {
        OneDriveOAuth auth(user, Path_Join(home, ".vostrel-onedrive/auth.json"));
        OneDrive drive(auth, "./");
        info = drive.GetUserInfo();
        // The result is ignored: a failed write only means that the next request asks the service
        // again.
        SetCacheUserInfo(user, home, info);
    } catch (const std::exception &e) {
        Log_Print("Account read failed: %s\n", e.what());
        return -1;
    }
    return 0;
}

int GetCacheUserInfo(const std::string &user, const std::string &home, Json &info) {
    std::string path = Path_Join(home, kUserInfoFile);
    std::string text;
    int rc = Run_As_User_For_Text(
        user.c_str(),
        [&path](std::string *out) {
            int lock = OpenCacheLock(path + ".lock", LOCK_SH);
            // The helper gives negated errno values, but a child's exit status must be positive,
            // so the sign is turned here and turned back by Run_As_User_For_Text.
            if (lock < 0) return -lock;
            ScopedFd held(lock);
            struct stat st;
            // lstat looks at the entry itself, so a link in place of the cache file is refused by
            // the next test instead of being followed.
            if (lstat(path.c_str(), &st) != 0) return errno;
            if (!S_ISREG(st.st_mode)) return EINVAL;
            // A file exactly as old as the limit still counts; an older one is deleted and
            // reported as ETIME, which sends GetUserInfo to the service. A change time in the
            // future gives a negative age and counts as fresh.
            if (Now_Wall_Seconds() - static_cast<int64_t>(st.st_mtime) > kUserInfoCacheSeconds) {
                unlink(path.c_str());
                return ETIME;
            }
            char *content = nullptr;
            int r = Cache_Conf_File(path.c_str(), &content);
            if (r < 0) return -r;
            out->assign(content);
            free(content);
            return 0;
        },
        &text);
    if (rc != 0) return rc;
    // Parsing happens in the parent, since only text crosses the pipe. info is set only once an
    // object was found, so a failure leaves it unchanged.
    try {
        Json parsed = Json::ParseString(text);
        if (parsed.GetType() != Json::Type_Object) return -1;
        info = parsed;
    } catch (const std::exception &) {
        return -1;
    }
    return 0;
}

int SetCacheUserInfo(const std::string &user, const std::string &home, const Json &info) {
    std::string path = Path_Join(home, kUserInfoFile);
    std::string unused;
    return Run_As_User_For_Text(
        user.c_str(),
        [&path, &info](std::string *) {
            std::string lockPath = path + ".lock";
            unlink(lockPath.c_str());
            int lock = OpenCacheLock(lockPath, LOCK_EX);
            if (lock < 0) return -lock;
            ScopedFd held(lock);
            // The new text is written beside the cache file and then renamed over it, so a reader
            // finds either the old document or the complete new one, not a half-written file.
            std::string temp = path + ".temp";
            try {
                info.ToFile(temp);
            } catch (const std::exception &) {
                return 1;  // reported as -1
            }
            if (rename(temp.c_str(), path.c_str()) != 0) return errno;
            return 0;
        },
        &unused);
}

// ---- Acting as the user --------------------------------------------------

int Run_As_User_For_Text(const char *user, const std::function<int(std::string *)> &body,
                         std::string *out) {
    // The body runs in a child that has the user's identity. Its text returns through a pipe and
    // its result as the exit status, so body must return 0 or a positive number that fits in eight
    // bits and differs from kChildSetupFailed.
    UserIdentity who;
    int rc = Get_User_Identity(user, &who);
    if (rc != 0) return rc < 0 ? rc : -ENOENT;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    ScopedFd reader(fds[0]);
    // Room for the whole text, so the child never blocks on a full pipe.
    fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kUserTextMax + 4096));
    // The kernel may refuse the larger size, so the size really in force is asked for and used as
    // the limit below.
    int room = fcntl(fds[1], F_GETPIPE_SZ);
    int status = Run_As_Child(&who, false, [&]() -> int {
        std::string text;
        int r = body(&text);
        if (r != 0) return r;
        // The parent reads only after the child has ended, so a text that overfills the pipe would
        // leave both waiting for ever. With a pipe of 65536 bytes, 65535 bytes pass and 65536 give
        // EFBIG.
        if (static_cast<int64_t>(text.size()) >= room) return EFBIG;
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return EIO;
            done += static_cast<size_t>(n);
        }
        return 0;
    });
    // The parent's copy of the write end has to be closed before the read loop, which otherwise
    // would not see the end of the data.
    close(fds[1]);
    if (status < 0) return status;
    // A child ended by a signal has no exit code of its own and is reported as -ECHILD.
    if (!WIFEXITED(status)) return -ECHILD;
    int code = WEXITSTATUS(status);
    if (code == kChildSetupFailed) return -EPERM;
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(reader.get(), buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    // Restores the sign: a body that returned ENOENT, 2, gives -2 here, which the error replies
    // know.
    return -code;
}

// ---- Dispatch ------------------------------------------------------------

namespace {

struct Action {
    const char *name;
    int (*handler)(O_APP_CGI_AGENT *);
    // When set, Cgi_Dispatch tests the volume first and does not call the handler while it is
    // read-only.
    bool readOnlyTest;
};

const Action kActions[] = {
    {"check_enable", Cgi_Check_Enable, false}, {"enable", Cgi_Enable, true},
    {"disable", Cgi_Disable, true},            {"check_login", Cgi_Check_Login, false},
    {"check_set", Cgi_Check_Set, false},       {"logout", Cgi_Logout, true},
    {"userinfo", Cgi_UserInfo, false},         {"status", Cgi_Status, false},
    {"error_status", Cgi_Error, false},        {"list_dir", Cgi_ListDir, false},
    {"set_conf", Cgi_SetConf, false},          {"get_conf", Cgi_GetConf, false},
};

}  // namespace

// Names are compared exactly, case included, and act must not be null. An unknown name is answered
// with code 3202.
int Cgi_Dispatch(O_APP_CGI_AGENT *agent, const char *act) {
    for (const Action &action : kActions) {
        if (strcmp(act, action.name) != 0) continue;
        // The test has already printed its reply, so 0 is returned without calling the handler.
        if (action.readOnlyTest && Is_FileSystems_ReadOnly()) return 0;
        return action.handler(agent);
    }
    Print_Fixed_Code(3202);
    return 0;
}
