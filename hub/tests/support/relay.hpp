#pragma once
// Forwards the hub's requests to the service and fails the chosen ones: a
// 500, or a connection closed without a reply; chosen replies rewritten.
// Every request is recorded.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/stub_server.hpp"

namespace hub_test {

class Relay {
public:
    // Port 0: one the system picks.
    explicit Relay(std::uint16_t service, std::uint16_t port = 0) : _service(service), _listen(port) {}
    // The next request of `method` whose target contains `part` (and, when
    // given, whose body is `body`).
    void fail(std::string method, std::string part, bool cut, std::optional<std::string> body = std::nullopt) {
        std::lock_guard lock(_mutex);
        _rules.push_back({std::move(method), std::move(part), cut, std::move(body)});
    }
    // Every reply to `method` on a target containing `part`, from now on.
    void rewrite(std::string method, std::string part, std::function<std::string(const std::string&)> body) {
        std::lock_guard lock(_mutex);
        _rewrites.push_back({std::move(method), std::move(part), std::move(body)});
    }
    std::uint16_t port() const { return _server.port(); }
    // "METHOD target" of each request so far, failed ones included.
    std::vector<std::string> requests() {
        std::lock_guard lock(_mutex);
        return _requests;
    }

private:
    struct Rule {
        std::string method, part;
        bool cut;
        std::optional<std::string> body;
    };
    struct Rewrite {
        std::string method, part;
        std::function<std::string(const std::string&)> body;
    };
    StubServer::Answer forward(const std::string& head, const std::string& body) {
        const auto sp1 = head.find(' '), sp2 = head.rfind(' ');
        const auto method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(_mutex);
            _requests.push_back(method + " " + target);
            for (auto it = _rules.begin(); it != _rules.end(); ++it) {
                if (it->method != method || target.find(it->part) == std::string::npos) continue;
                if (it->body && *it->body != body) continue;
                const bool cut = it->cut;
                _rules.erase(it);
                if (cut) return {};
                return StubServer::json(500, R"({"ok":false,"error":"relay refused"})", "Internal Server Error");
            }
        }
        korva::test::http_client client(_service);
        const auto reply = client.request(method, target, body,
                                          body.empty() ? korva::test::header_list{}
                                                       : korva::test::header_list{{"Content-Type", "application/json"}});
        const char* reason = reply.status < 300 ? "OK" : reply.status == 404 ? "Not Found" : "Bad Request";
        std::string answer = reply.body;
        {
            std::lock_guard lock(_mutex);
            for (const auto& r : _rewrites)
                if (r.method == method && target.find(r.part) != std::string::npos) answer = r.body(answer);
        }
        return StubServer::json(reply.status, answer, reason);
    }
    std::uint16_t _service;
    std::mutex _mutex;
    std::vector<Rule> _rules;
    std::vector<Rewrite> _rewrites;
    std::vector<std::string> _requests;
    std::uint16_t _listen;
    StubServer _server{[this](const std::string& head, const std::string& body) { return forward(head, body); }, _listen};
};

}  // namespace hub_test
