// HostileServer: runs the scripted hostile service (tests/fakes/hostile_server.py)
// for one test, through the fakes' shared process helper.
//
// Use:
//   HostileServer server;
//   server.Script(R"([{"method": "GET", "path": "/v1.0/me/drive/items/x",
//                      "reply": {"json": {"id": "x"}}}])");
//   server.Requests();          // every request but control calls, oldest first
// It answers the account reads a cloud drive makes when it is built; a
// rule's body may name "{origin}", replaced by the server's own origin.
// Rules and reply kinds are listed at the top of hostile_server.py.
#pragma once

#include <string>
#include <vector>

#include "fake_graph_fixture.h"
#include "json_object.h"
#include "tools.h"

class HostileServer : public FakeProcess {
public:
    HostileServer() : FakeProcess("hostile_server.py", {}) {}

    // Adds rules (a JSON array), tried before every earlier one.
    void Script(const std::string &rulesJson) const {
        FakeReply r = Request("POST", "/_control/rules", "{\"rules\": " + rulesJson + "}",
                              {"Content-Type: application/json"});
        if (r.status != 200) ThrowRuntime("HostileServer: rules refused: " + r.body);
    }

    std::vector<Json> Requests() const {
        FakeReply r = Request("GET", "/_control/log");
        if (r.status != 200) ThrowRuntime("HostileServer: no log");
        Json list = Json::ParseString(r.body).Get("requests");
        std::vector<Json> out;
        for (int i = 0; i < list.GetArraySize(); ++i) out.push_back(list[i]);
        return out;
    }

    // How many requests reached a path (any method).
    int CountOf(const std::string &path) const {
        int n = 0;
        for (const Json &r : Requests())
            if (r.Get("path").ToString() == path) ++n;
        return n;
    }
};
