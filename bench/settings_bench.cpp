// Settings load with 16,000 excluded folders ("filter_path", a quarter of
// them inside another entry), next to the same document carrying the same
// texts as a plain list that is only read ("user_def_extname"). The ratio
// shows what dropping the nested folders costs on top of reading them.
// The log lines go to standard error; run with 2>/dev/null.
#include "tools.h"
#include "user_setting.h"

#include <json-c/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kEntries = 16000;

double Seconds() { return Now_Monotonic_Us() / 1e6; }

// Seconds for one SetJson of a document whose `key` holds the entries.
double TimeLoad(const std::string &user, const char *key, int *kept) {
    json_object *doc = json_tokener_parse(
        ("{\"local_root\": \"/homes/" + user + "/Sync\", \"size_limit\": 0, \"upload_limit\": 0, "
         "\"download_limit\": 0, \"upload\": true, \"download\": true, \"delete_local\": false, "
         "\"delete_remote\": false, \"filter_extname\": [], \"filter_path\": []}")
            .c_str());
    json_object *list = json_object_new_array();
    for (int i = 0; i < kEntries; ++i) {
        std::string path = "/Folder" + std::to_string(i / 4);
        if (i % 4 != 0) path += "/Sub" + std::to_string(i % 4);
        json_object_array_add(list, json_object_new_string(path.c_str()));
    }
    json_object_object_add(doc, key, list);
    Sync_Setting setting;
    double start = Seconds();
    int rc = setting.SetJson(doc);
    double took = Seconds() - start;
    json_object_put(doc);
    if (rc != 0) {
        fprintf(stderr, "load failed: %d\n", rc);
        exit(1);
    }
    *kept = static_cast<int>(std::string(key) == "filter_path" ? setting.listExPath.size()
                                                                 : setting.listUserDefExtendName.size());
    return took;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/settings_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    setenv("VOSTREL_NAS_ROOT", root.c_str(), 1);
    const std::string user = Get_Current_User();
    const std::string home = root + "/volume1/homes/" + user;
    for (const std::string &dir : {root + "/volume1", root + "/volume1/homes", home, home + "/Sync"})
        mkdir(dir.c_str(), 0755);

    int keptPaths = 0, keptPlain = 0;
    double plain = TimeLoad(user, "user_def_extname", &keptPlain);
    double pruned = TimeLoad(user, "filter_path", &keptPaths);
    printf("settings_filter_path_entries: %d entries\n", kEntries);
    printf("settings_filter_path_kept: %d entries\n", keptPaths);
    printf("settings_load_filter_path_16000: %.1f ms\n", pruned * 1e3);
    printf("settings_load_plain_list_16000: %.1f ms\n", plain * 1e3);
    printf("settings_filter_path_vs_plain: %.2f ratio\n", plain > 0 ? pruned / plain : 0.0);

    rmdir((home + "/Sync").c_str());
    rmdir(home.c_str());
    rmdir((root + "/volume1/homes").c_str());
    rmdir((root + "/volume1").c_str());
    rmdir(root.c_str());
    return 0;
}
