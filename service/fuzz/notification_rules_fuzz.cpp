// links: core protocol devices service net
// The arms' firmware notifications through the router and its catalogue, on
// a stepped clock. Input: records of six bytes: kind (state, safety, data),
// arm, code, b0, b1, then the clock's step in tenths of a second. Checks:
// every notification gives one event of its own or none, after at most one
// deprecation warning; every envelope reads back as JSON; one arm's warning
// for a header and code passes at most once in any 10 s.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/log.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/device_event_router.hpp"

namespace {

using korva::service::device_event_router;
namespace events = korva::service::events;

// Only forward across runs: the router's gates outlive each input.
std::uint64_t g_now_ms = 1;
std::uint64_t now_ms() noexcept { return g_now_ms; }

struct seen_event {
    std::string name;
    std::string envelope;
};

struct harness {
    harness() {
        korva::core::log::set_min_severity(static_cast<std::int32_t>(korva::core::log::severity::FATAL));
        events::set_gate_clock(&now_ms);
        token = events::event_bus::instance().subscribe_any([this](const events::base_event& e) {
            seen.push_back({std::string(e.name()), e.serialize()});
        });
    }
    boost::asio::io_context io;
    korva::service::devices_manager devices{io};
    std::shared_ptr<device_event_router> router = std::make_shared<device_event_router>(devices);
    std::vector<seen_event> seen;
    events::event_subscription_token token;
    // Last time a warning passed, by arm, header and code.
    std::map<std::tuple<std::string, std::uint8_t, std::uint8_t>, std::uint64_t> warned;
};

harness& the_harness() {
    static harness h;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& h = the_harness();
    for (std::size_t at = 0; at + 6 <= size; at += 6) {
        const std::uint8_t* r = data + at;
        const auto kind = r[0] % 3;
        const std::string arm = r[1] % 2 ? "1A01" : "1A02";
        const std::uint8_t code = r[2], b0 = r[3], b1 = r[4];
        g_now_ms += 100u * r[5];
        constexpr auto type = korva::devices::device_type::torvik3;
        if (kind == 0) h.router->on_state_notification(type, arm, {code, 2, {b0, b1}});
        if (kind == 1) h.router->on_safety_notification(type, arm, {code, {0, b0, b1}});
        if (kind == 2) h.router->on_data_notification(type, arm, {code, b0, b1, 0});
        h.seen.clear();
        h.router->update();
        events::event_bus::instance().dispatch_all();
        std::size_t own = 0;
        for (std::size_t i = 0; i < h.seen.size(); ++i) {
            const auto& e = h.seen[i];
            korva::core::json::value v;
            if (!korva::core::json::read(e.envelope, v).ok()) std::abort();
            if (e.name != "device-protocol-deprecated") {
                ++own;
                continue;
            }
            if (i != 0 || kind == 2) std::abort();  // first, and never for data
            const std::uint8_t header = kind == 0 ? 0xBA : 0xBB;
            const auto key = std::make_tuple(arm, header, code);
            if (const auto it = h.warned.find(key);
                it != h.warned.end() && g_now_ms - it->second < 10'000)
                std::abort();
            h.warned[key] = g_now_ms;
        }
        if (own > 1) std::abort();
    }
    return 0;
}
