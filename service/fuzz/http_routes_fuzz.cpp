// links: core protocol devices service net
// Requests dispatched in-process to the routes of a started engine (serial
// access off, no ports scanned). Input: method, a new line, the target (path
// and query), a new line, the body. Checks: every reply has a status of 200 to
// 599 and, being JSON by its content type, reads back as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/server.hpp"
#include "net/url.hpp"
#include "service/engine/engine.hpp"
#include "service/engine/service_bootstrapper.hpp"
#include "service/main_loop.hpp"
#include "service/manager/http_manager.hpp"
// Free ports, as the tests find them (header only, no test framework).
#include "../tests/support/service_host.hpp"

namespace {

using namespace korva;

// Settings a request may change that would let the engine open the machine's
// serial ports; put back after every input.
constexpr std::pair<const char*, const char*> k_no_ports[] = {
    {"communication/serial/enabled", "false"},
    {"devices/detection/port_name_substring_filter", R"(["__none__"])"},
    {"devices/detection/additional_ports", "[]"},
};

struct discard_sink : net::reply_sink {
    bool deliver(std::shared_ptr<net::http_context>) override { return true; }
};

net::http_service* start(service::service_bootstrapper& boot) {
    service::main_loop::get_instance();
    using korva::test::free_port;
    const auto http = free_port();
    const std::string settings =
        "{\"communication/http/port\":" + std::to_string(http) +
        ",\"communication/websocket/legacy_port\":" + std::to_string(http) +
        ",\"communication/websocket/port\":" + std::to_string(free_port()) +
        ",\"communication/events/port\":" + std::to_string(free_port()) +
        ",\"devices/detection/scan_period_ms\":10000,\"communication/serial/enabled\":false"
        ",\"devices/detection/port_name_substring_filter\":[\"__none__\"]}";
    if (!boot.start(settings)) std::abort();
    return &service::engine::get_instance()->get_http_manager()->service();
}

// Once per process.
net::http_service* engine_service() {
    static service::service_bootstrapper boot;
    static net::http_service* const started = [] { return start(boot); }();
    return started;
}

// A route a fuzzer must not reach: it resets the USB device of a port it names.
bool touches_hardware(const std::string& method, const std::vector<std::string>& segments) {
    return method == "POST" && segments.size() == 3 && segments[0] == "ports" &&
           segments[2] == "reset";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    core::log::g_min_level.store(static_cast<int>(core::log::severity::FATAL));
    engine_service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    net::http_service* const service = engine_service();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = input.find('\n');
    if (first == std::string_view::npos) return 0;
    const auto second = input.find('\n', first + 1);
    const std::string_view target = input.substr(first + 1, second == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : second - first - 1);

    auto ctx = std::make_shared<net::http_context>(std::make_shared<discard_sink>());
    auto& request = ctx->request;
    request.method = std::string(input.substr(0, first));
    request.target = std::string(target);
    const auto [path, query] = net::split_target(request.target);
    request.path = std::string(path);
    request.query = std::string(query);
    if (second != std::string_view::npos) request.body = std::string(input.substr(second + 1));
    request.peer = "127.0.0.1:1";
    std::vector<std::string> segments;
    // What the server answers 400 itself never reaches a route.
    if (!net::split_path(request.path, segments) || !net::parse_query(request.query, request.params))
        return 0;
    if (touches_hardware(request.method, segments)) return 0;
    const net::http_handler* handler = service->routes.find(request.method, segments, request.params);
    if (!handler) return 0;

    const int status = (*handler)(ctx);
    if (status != net::deferred_reply && !ctx->ended() && status >= 100 && status <= 599)
        ctx->response.status = status;
    const auto& response = ctx->response;
    if (response.status < 200 || response.status > 599) std::abort();
    if (response.content_type == "application/json") {
        core::json::value back;
        if (!core::json::read(response.body, back).ok()) std::abort();
    }
    for (const auto& [key, value] : k_no_ports)
        if (core::settings::get_json(key) != value) core::settings::apply_json(key, value);
    return 0;
}
