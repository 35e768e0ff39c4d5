#pragma once
// A loopback service for the workspace commands: its session list, each
// session's arms, and the requests the hub sent, without the proxy's own
// parameters.

#include <string>
#include <utility>
#include <vector>

#include "framework/ordered_json.hpp"

#include "service/service_management.hpp"
#include "service/workspace_commands.hpp"
#include "support/stub_service.hpp"

namespace hub_test {

class WorkspaceStub {
public:
    using Json = device_manager::ordered_json;
    struct Session {
        int id;
        std::string profile;
        std::vector<std::string> arms;  // device ids of torvik3 arms
    };

    WorkspaceStub() {
        device_manager::service::workspace_commands::register_workspace_commands(stub.commands, stub.rig.app);
        stub.rig.manager().version = "3.5.9";
        for (const auto& id : device_manager::service::service_management::opted_in_sessions_snapshot())
            device_manager::service::service_management::forget_session_experimental(id);
    }

    // Routes "/sessions" and "/devices?session=" for these sessions, newest first.
    void sessions(std::vector<Session> list) {
        Json rows = Json::array();
        for (const auto& s : list) {
            rows.push_back({{"session_id", s.id}, {"config", {{"profile", {{"name", s.profile}}}}}});
            Json arms = Json::array();
            for (const auto& a : s.arms) arms.push_back({{"device_id", a}, {"config", {{"type", "torvik3"}}}});
            stub.route("/devices?session=" + std::to_string(s.id), 200, Json{{"torvik3", arms}}.dump());
        }
        stub.route("/sessions/", 200, R"({"ok":true})");
        stub.route("/sessions", 200, Json{{"data", {{"sessions", rows}}}}.dump());
    }
    void settings(const Json& s) {
        stub.rig.app.write_settings(s);
        if (auto cached = stub.rig.app.stores().get("settings.json")) (void)cached->reload();
    }

    // "METHOD target body", the target without the proxy's parameters; only
    // requests whose target starts with `prefix`.
    std::vector<std::string> sent(const std::string& prefix = "/") {
        std::vector<std::string> out;
        for (const auto& r : stub.requests()) {
            auto t = own(r.target);
            if (!t.starts_with(prefix)) continue;
            out.push_back(r.method + " " + t + (r.body.empty() ? "" : " " + r.body));
        }
        return out;
    }
    static std::string own(std::string target) {
        const auto at = target.find("preview=true");
        if (at != std::string::npos) target.erase(at - 1);
        return target;
    }

    device_manager::framework::Answer invoke(const std::string& name, Json args) { return stub.invoke(name, std::move(args)); }

    StubService stub;
};

}  // namespace hub_test
