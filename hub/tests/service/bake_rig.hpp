#pragma once
// A loopback service that keeps each session's workspace and mount on arm
// 04A1 and fails chosen requests, and the bake's live input and output with
// the navigation features recorded.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/ordered_json.hpp"

#include "service/json_text.hpp"
#include "service/mount_bake.hpp"
#include "workspace_stub.hpp"

namespace hub_test {

namespace mb = device_manager::service::mount_bake;
using device_manager::framework::Done;
using device_manager::framework::Task;
using Json = device_manager::ordered_json;
using Strings = std::vector<std::string>;

// In key order, as the hub writes transforms.
inline const Json identity = device_manager::json::key_ordered({{"position", {{"x", 0}, {"y", 0}, {"z", 0}}},
                                                               {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}},
                                                               {"scale", {{"x", 1}, {"y", 1}, {"z", 1}}}});

inline Json scaled_ws() {
    Json t = identity;
    t["scale"] = {{"x", 1}, {"y", 2}, {"z", 1}};
    return t;
}

inline Json moved(double x, double s) {
    Json t = identity;
    t["position"]["x"] = x;
    t["scale"] = {{"x", s}, {"y", s}, {"z", s}};
    return t;
}

// Each session's workspace and mount on arm 04A1; chosen requests fail.
class Arm {
public:
    explicit Arm(StubService& stub) {
        stub.route("/torvik3/04A1/", [this](const StubService::Request& r) { return answer(r); });
    }
    void put(const std::string& session, Json workspace, Json mount) {
        std::lock_guard lock(_mutex);
        _workspace[session] = std::move(workspace);
        _mount[session] = std::move(mount);
    }
    // "PATCH workspace 12" answers 500; "cut POST mount 12" closes without answer.
    void fail(std::string what) {
        std::lock_guard lock(_mutex);
        _fail.insert(std::move(what));
    }
    Json workspace(const std::string& s) {
        std::lock_guard lock(_mutex);
        return _workspace[s];
    }
    Json mount(const std::string& s) {
        std::lock_guard lock(_mutex);
        return _mount[s];
    }

private:
    StubServer::Answer answer(const StubService::Request& r) {
        std::lock_guard lock(_mutex);
        const auto own = WorkspaceStub::own(r.target);
        const auto session = own.substr(own.find("session=") + 8);
        const bool workspace = own.find("/state/transform") != std::string::npos;
        const std::string key = r.method + (workspace ? " workspace " : " mount ") + session;
        if (_fail.contains("cut " + key)) {
            _fail.erase("cut " + key);
            return {};
        }
        if (_fail.contains(key)) return StubServer::json(500, R"({"ok":false,"error":"refused"})", "Internal Server Error");
        if (!_mount.contains(session)) return StubServer::json(404, R"({"ok":false,"error":"no such session"})", "Not Found");
        if (workspace && r.method == "GET") return StubServer::json(200, Json{{"data", {{"transform", _workspace[session]}}}}.dump());
        if (workspace) {
            _workspace[session] = Json::parse(r.body)["transform"];
            return StubServer::json(200, "{}");
        }
        if (r.method == "GET") return StubServer::json(200, Json{{"ok", true}, {"data", {{"transform", _mount[session]}}}}.dump());
        _mount[session] = Json::parse(r.body)["transform"];
        return StubServer::json(200, R"({"ok":true})");
    }
    std::mutex _mutex;
    std::map<std::string, Json> _workspace, _mount;
    std::set<std::string> _fail;
};

// The live service and stores, with the navigation features recorded.
class RecordingIo : public mb::LiveIo {
public:
    using mb::LiveIo::LiveIo;
    const mb::OwnerLookup& owners() override { return lookup; }
    bool navigation_armed() override { return armed; }
    Task<Done> ramp_begin() override {
        steps.push_back("ramp begin");
        co_return std::monostate{};
    }
    void ramp_end() override { steps.push_back("ramp end"); }

    std::map<std::string, std::set<std::string>> owned;  // session -> device ids
    mb::OwnerLookup lookup{[this](std::string_view s) { return owned.contains(std::string(s)); },
                           [this](std::string_view s, std::string_view d) {
                               const auto it = owned.find(std::string(s));
                               return it != owned.end() && it->second.contains(std::string(d));
                           }};
    bool armed = false;
    Strings steps;
};

}  // namespace hub_test
