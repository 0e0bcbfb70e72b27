// vostrel_onedrive_ctl: the command-line control tool. Run as root from a
// shell; each run parses its arguments, makes one call into the
// daemon-control library and exits with the low byte of the result. Log
// lines go to standard error, replies and the usage text to standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "c_owners.h"
#include "nas_platform.h"
#include "tools.h"
#include "user_setting.h"
#include "vostrel_lib.h"
#include "vostrel_onedrive.h"

namespace {

int Usage(const char *prog) {
    printf("Usage:\n");
    printf("\t%s startall|stopall\n", prog);
    printf("\t%s check_enable user\n", prog);
    printf("\t%s enable|disable user\n", prog);
    printf("\t%s status user get_status|get_error\n", prog);
    printf("\t%s logout_all\n", prog);
    return -1;
}

// The deployment settings; without them sign-in and token refresh fail
// with their own messages, the other commands do not need them.
void LoadDeploymentSettings() {
    try {
        Load_App_Config(App_Config_Path());
    } catch (const std::exception &e) {
        Log_Print("App configuration not loaded: %s\n", e.what());
    }
}

int CheckEnable(const char *user) {
    bool enabled = false;
    int rc = Check_User(user, &enabled);
    if (rc != 0) {
        Log_Print("Check_User error %d\n", rc);
        enabled = false;
    }
    printf("%s\n", enabled ? "true" : "false");
    return rc;
}

int Status(const char *user, const char *command) {
    char *text = nullptr;
    if (GetStatus(user, command, &text) != 0) return -1;
    CText reply(text);
    printf("%s\n", reply.get());
    return 0;
}

// The settings as stored, without the user's defaults filled in.
int GetConf(const char *user) {
    char *home = nullptr;
    int rc = Get_Home_By_User(user, &home);
    if (rc != 0) return rc;
    CText homeOwner(home);
    Sync_Setting setting;
    if (Load_User_Setting(home, &setting) != 0) Log_Print("Load error\n");
    json_object *raw = nullptr;
    rc = setting.GetJson(&raw);
    JsonDoc conf(raw);
    if (rc != 0) Log_Print("Get Json error\n");
    if (conf) printf("%s", Json_To_String(conf.get()));
    return rc;
}

int Logout_All() {
    Logout_All_Users();
    return 0;
}

// One command line: the first matching word of the table decides.
int Run(int argc, char **argv) {
    if (argc < 2) return Usage(argv[0]);
    const char *cmd = argv[1];
    auto is = [cmd](const char *word) { return strcmp(cmd, word) == 0; };
    auto needs = [argc](int count) { return argc == count; };

    if (is("check_enable")) return needs(3) ? CheckEnable(argv[2]) : Usage(argv[0]);
    if (is("enable")) return needs(3) ? Add_User(argv[2]) : Usage(argv[0]);
    if (is("disable")) return needs(3) ? Remove_User(argv[2]) : Usage(argv[0]);
    if (is("startall")) return Start_All();
    if (is("login")) return needs(4) ? Login(argv[2], argv[3]) : Usage(argv[0]);
    if (is("status")) return needs(4) ? Status(argv[2], argv[3]) : Usage(argv[0]);
    if (is("stopall")) return Stop_All();
    if (is("getconf")) return needs(3) ? GetConf(argv[2]) : Usage(argv[0]);
    if (is("logout_all")) return Logout_All();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    LoadDeploymentSettings();
    int rc = Run(argc, argv);
    fflush(stdout);
    return rc;
}
