#pragma once
// The process-wide service manager pointed at a loopback stand-in whose
// answers a test sets per request target, with every request recorded and
// the web UI's commands at hand.

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/commands.hpp"
#include "support/invoke.hpp"
#include "support/service_rig.hpp"
#include "support/stub_server.hpp"

namespace hub_test {

class StubService {
public:
    struct Request {
        std::string method, target, body;
    };
    using Route = std::function<StubServer::Answer(const Request&)>;

private:
    // Before the server, whose thread reads them.
    std::mutex _mutex;
    std::vector<std::pair<std::string, Route>> _routes;
    std::vector<Request> _requests;

public:

    StubService()
        : server([this](const std::string& head, const std::string& body) { return answer(head, body); }),
          commands(rig.app.runtime()) {
        rig.manager().config.http_port = server.port();
        device_manager::service::service_management::replace_service_manager_for_test(rig.managed);
    }
    ~StubService() { device_manager::service::service_management::replace_service_manager_for_test(nullptr); }

    // The first route whose text the target (without the proxy's parameters) starts with answers.
    void route(std::string prefix, Route r) {
        std::lock_guard lock(_mutex);
        _routes.emplace_back(std::move(prefix), std::move(r));
    }
    // Ahead of every route added before.
    void route_first(std::string prefix, Route r) {
        std::lock_guard lock(_mutex);
        _routes.emplace(_routes.begin(), std::move(prefix), std::move(r));
    }
    void route(std::string prefix, int status, std::string body, std::string reason = "OK") {
        route(std::move(prefix), [=](const Request&) { return StubServer::json(status, body, reason); });
    }
    std::vector<Request> requests() {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    device_manager::framework::Answer invoke(const std::string& name, device_manager::ordered_json args = device_manager::ordered_json::object()) {
        return hub_test::invoke(commands, name, std::move(args));
    }

    ServiceRig rig;
    StubServer server;
    device_manager::framework::Commands commands;

private:
    StubServer::Answer answer(const std::string& head, const std::string& body) {
        Request r;
        const auto sp1 = head.find(' '), sp2 = head.rfind(' ');
        r.method = head.substr(0, sp1);
        r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        r.body = body;
        // The proxy's own parameter comes last.
        for (const auto* tail : {"&preview=true", "?preview=true"})
            if (r.target.ends_with(tail)) r.target.erase(r.target.size() - std::string_view(tail).size());
        Route chosen;
        {
            std::lock_guard lock(_mutex);
            _requests.push_back(r);
            for (const auto& [prefix, route] : _routes)
                if (r.target.starts_with(prefix)) {
                    chosen = route;
                    break;
                }
        }
        if (!chosen) return StubServer::json(404, R"({"ok":false,"error":"no route"})", "Not Found");
        return chosen(r);
    }
};

}  // namespace hub_test
