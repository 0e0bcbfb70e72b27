// cgi_actions: the request handlers of the CGI program behind the NAS web
// desktop, and the reply conventions they share.
//
// Every handler acts on the user of the request's web session (the agent's
// m_szUser after the session check; no parameter ever names the user),
// prints exactly one reply on standard output and returns 0 or a negative
// code: a negated errno value, or -152 (the cloud client failed or
// answered nonsense), -301 (daemon not running), -5000 (no web session
// for a sign-in return). A failure code becomes a JSON error reply through
// the table for reading actions (Error_Response_of_Get) or for actions that
// change state (Error_Response_of_Set); a few failures have fixed lines.
//
// Files in a user's home share are read and written as that user (a child
// process that has taken the user's groups, group and user id), never as
// root through a path the user controls. The folder tree (cgi_list_dir.h)
// takes the user's identity for the rest of the process.
//
// Cgi_Dispatch runs the handler that `act` names, after the read-only test
// for the actions that change state; the process around it (request, session
// and home checks, exit status) is the program's main file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Json;
class O_APP_CGI_AGENT;

// Own result codes.
constexpr int kCloudFailed = -152;
constexpr int kNoWebSession = -5000;
// Seconds an account-information cache file stays valid.
constexpr int64_t kUserInfoCacheSeconds = 300;

// ---- Replies -------------------------------------------------------------

// {"success": false, "error_code", "error_msg"} for a negative code, from
// the reading (Get) or the changing (Set) actions' table; no newline.
void Error_Response_of_Get(int code);
void Error_Response_of_Set(int code);
// When the NAS volume is read-only: prints the 5026 "System is migrating"
// line and returns true. Otherwise prints nothing and returns false.
bool Is_FileSystems_ReadOnly();
// MD5 of the NUL-terminated input as lowercase hexadecimal digits into a
// buffer of iLeng bytes (cut to fit, always NUL-terminated when iLeng > 0).
void Get_MD5(const char *pszInput, char *pszOutPut, int iLeng);
// One fixed line: { "success": false, "error_code": N, "error_msg": "..." }.
void Print_Fixed_Error(int code, const char *msg);
// A fixed line without a message: { "success": false, "error_code": N }.
void Print_Fixed_Code(int code);

// The sign-in return's answer: the header "Content-Type: text/html" and
// an empty line; then the page for the result (close only without a code,
// success, or the failure page carrying g_str_errnomsg as a JSON string in
// which "<", ">" and "&" are escaped too), without a trailing newline.
void Print_SignIn_Header();
void Print_SignIn_Page(bool bHasCode, int iResult);

// ---- Handlers ------------------------------------------------------------

int Cgi_Check_Enable(O_APP_CGI_AGENT *agent);
int Cgi_Enable(O_APP_CGI_AGENT *agent);
int Cgi_Disable(O_APP_CGI_AGENT *agent);
int Cgi_Check_Set(O_APP_CGI_AGENT *agent);
int Cgi_GetConf(O_APP_CGI_AGENT *agent);
int Cgi_SetConf(O_APP_CGI_AGENT *agent);
int Cgi_Check_Login(O_APP_CGI_AGENT *agent);
// The sign-in return: finds the web session whose id has the MD5 `id` in
// the login log and exchanges `code` for that session's user. Prints only
// the read-only line when the volume is read-only.
int Cgi_Login(O_APP_CGI_AGENT &agent);
int Cgi_Logout(O_APP_CGI_AGENT *agent);
int Cgi_Status(O_APP_CGI_AGENT *agent);
int Cgi_Error(O_APP_CGI_AGENT *agent);
int Cgi_UserInfo(O_APP_CGI_AGENT *agent);

// Runs the handler named by act (exact, case-sensitive), after the
// read-only test where the action changes state. An unknown act prints the
// 3202 line and returns 0. Returns the handler's code.
int Cgi_Dispatch(O_APP_CGI_AGENT *agent, const char *act);

// ---- Account information -------------------------------------------------
// "userinfo.json" in the user's hidden folder, valid for 300 s after its
// last write; read under a shared and written under an exclusive flock of
// "userinfo.json.lock", replaced through "userinfo.json.temp" and a rename.

// 0 with the account object (from the cache, else from the cloud drive,
// which is then cached); -1 when the cloud drive failed.
int GetUserInfo(const std::string &user, const std::string &home, Json &info);
// 0; -62 for a stale cache (deleted); -1 for a file that does not parse;
// a negated errno value otherwise.
int GetCacheUserInfo(const std::string &user, const std::string &home, Json &info);
// 0; -1 when the JSON was not written; a negated errno value otherwise.
int SetCacheUserInfo(const std::string &user, const std::string &home, const Json &info);

// ---- Acting as the user --------------------------------------------------

// Runs body in a child that has become the user (groups, group id, user
// id); what body puts in *out (at most kUserTextMax bytes) comes back in
// *out. Returns minus body's result (an errno value, 0 for success), or a
// negated errno value when the child could not run as the user.
constexpr int64_t kUserTextMax = 1024 * 1024;
int Run_As_User_For_Text(const char *user, const std::function<int(std::string *)> &body,
                         std::string *out);
