// vostrel_onedrive_cgi: the CGI program behind the NAS web desktop. The
// web server runs it once per request; it answers with one reply on
// standard output. Exit status: the low byte of the handler's result, 0 on
// every path that runs no handler and for the sign-in return.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "cgi_actions.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "tools.h"
#include "vostrel_onedrive.h"

namespace {

// The deployment settings; without them sign-in and the cloud drive fail
// with their own messages.
void LoadDeploymentSettings() {
    try {
        Load_App_Config(App_Config_Path());
    } catch (const std::exception &e) {
        Log_Print("App configuration not loaded: %s\n", e.what());
    }
}

// The browser back from the identity service: no session id, act "login".
int SignInReturn(O_APP_CGI_AGENT &agent) {
    const char *code = agent.Get_Param("code");
    bool hasCode = code != nullptr && *code != '\0';
    Print_SignIn_Header();
    int rc = hasCode ? Cgi_Login(agent) : 0;
    Print_SignIn_Page(hasCode, rc);
    return 0;
}

int HandleRequest() {
    O_APP_CGI_AGENT agent(0);
    const char *act = agent.Get_Param("act");
    if (agent.Get_Param("sid") == nullptr && act != nullptr && strcmp(act, "login") == 0) {
        return SignInReturn(agent);
    }
    agent.Print_Content_Type_Header();
    if (Obrix_Cgi_Revive_Session(0) != 0) {
        Print_Fixed_Code(5000);
        return 0;
    }
    int type = Obrix_Cgi_Get_User_Auth_Type();
    if (Obrix_Is_Home_Share_Available_For_User(0, type, Obrix_Cgi_Get_User()) != 0) {
        if (type != 0) {
            Print_Fixed_Error(5054, "LDAP or AD User Home isn't supported.");
        } else {
            Print_Fixed_Error(5050, "Home is disabled.");
        }
        return 0;
    }
    if (agent.Revive_Session(0, "vostrelOnedrive") != 0) {
        Print_Fixed_Code(5000);
        return 0;
    }
    if (act == nullptr) {
        Print_Fixed_Code(5301);
        return 0;
    }
    return Cgi_Dispatch(&agent, act);
}

}  // namespace

int main() {
    // A reader that went away must not end the program before it is done.
    signal(SIGPIPE, SIG_IGN);
    LoadDeploymentSettings();
    int rc = HandleRequest();
    fflush(stdout);
    return rc & 0xff;
}
