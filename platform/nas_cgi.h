// nas_cgi: our stand-in for the NAS maker's CGI classes and web sessions.
//
// Request: the web server starts a CGI program once per request. Its
// parameters come from QUERY_STRING and, for a POST with the content type
// "application/x-www-form-urlencoded", from the body on standard input
// (CONTENT_LENGTH bytes, at most kMaxCgiBody; a larger body is not read).
// Names and values are decoded: "+" is a blank, "%XX" the byte XX; a "%"
// without two hexadecimal digits stands as it is. "a" and "a=" give a
// present, empty parameter; a parameter that is not in the request is
// absent (Get_Param returns null). The first occurrence of a name wins,
// the query before the body. A parameter whose name or value decodes to a
// NUL byte is left out. The request is read once per process, on first use.
//
// Web sessions: the NAS web server's session log R/var/run/login.log holds
// one line per session: "<id> <user> <auth type> <expiry>", blank
// separated; the id is 1 to 63 letters and digits, the expiry is epoch
// seconds (0: no expiry), the auth type 0 for a local account. A session is
// valid while its line is present and unexpired and the user exists. The
// session of a request is the one named by its "sid" parameter, so that a
// page of another site cannot ride on the browser's login.
//
// Results: 0 on success; negative on failure. Not thread-safe: a CGI
// program handles its request on one thread.
#pragma once

#include <cstdint>
#include <string>

constexpr int64_t kMaxCgiBody = 1024 * 1024;

// A text file of the NAS read line by line (lines of at most a given length).
class O_TEXT_FILE {
public:
    O_TEXT_FILE();
    virtual ~O_TEXT_FILE();
    // Names the file (a fixed NAS path, placed under R); flags unused;
    // max_line: longest line taken, longer ones are skipped. 0 on success.
    int Attach(const char *path, int flags, int max_line);

protected:
    std::string m_strPath;
    int m_iMaxLine;
};

// The web server's session log.
class O_LOGIN_LOG : public O_TEXT_FILE {
public:
    O_LOGIN_LOG();
    ~O_LOGIN_LOG() override;
    // 0 when the attached log holds a valid record of the session id; then
    // m_szUser and m_iAuthType are those of the session. -1 otherwise.
    int Check_Record(const char *sid);

    char m_szUser[128];
    int m_iAuthType;
};

// The request of this process.
class O_CGI_AGENT : public O_LOGIN_LOG {
public:
    explicit O_CGI_AGENT(int flags);
    ~O_CGI_AGENT() override;
    // The decoded value, or null when the request has no such parameter.
    const char *Get_Param(const char *name);
    // "Content-Type: application/json; charset=utf-8" and an empty line.
    void Print_Content_Type_Header();
};

// The request of an app's CGI program.
class O_APP_CGI_AGENT : public O_CGI_AGENT {
public:
    explicit O_APP_CGI_AGENT(int flags);
    ~O_APP_CGI_AGENT() override;
    // 0 when the request's "sid" names a valid session; then m_szUser holds
    // its user. -1 otherwise (app: the app's name, not empty).
    int Revive_Session(int flags, const char *app);
};

// 0 when the request's "sid" names a valid web session; -1 otherwise.
int Obrix_Cgi_Revive_Session(int flags);
// The user and auth type of the session revived last ("" and -1 before).
const char *Obrix_Cgi_Get_User();
int Obrix_Cgi_Get_User_Auth_Type();

// ---- Sessions (what the NAS login page does) -----------------------------

// Adds a session of the user to the login log; its id (32 hexadecimal
// digits from the system's random source), or "" on failure. ttl_seconds 0:
// no expiry; negative: already expired.
std::string Nas_Web_Session_Create(const char *user, int auth_type, int64_t ttl_seconds);
// Drops the session's line. 0 on success.
int Nas_Web_Session_Remove(const char *sid);
// The login log's path (R/var/run/login.log).
std::string Nas_Login_Log_Path();
