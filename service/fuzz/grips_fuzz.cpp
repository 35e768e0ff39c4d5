// Both grip devices, never started, driven through their listener operations
// with records cut from the input, interleaved with state reads, heading
// writes, acknowledgements, sweeps and extension sends on a clock the input
// steps. Checks: no crash, a finite orientation, a battery level in [0, 1].

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/events/event_system.hpp"

namespace {

using namespace korva;

class input {
public:
    input(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
    bool empty() const { return _at >= _size; }
    std::uint8_t byte() { return empty() ? 0 : _data[_at++]; }
    // Fills a record from the next bytes, zeros past the end.
    template <class T>
    T record() {
        T out{};
        const std::size_t n = std::min(sizeof(T), _size - std::min(_at, _size));
        std::memcpy(static_cast<void*>(&out), _data + _at, n);
        _at += n;
        return out;
    }
    float number() {
        const auto f = record<float>();
        return f;
    }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _at = 0;
};

bool finite(const glm::quat& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

std::chrono::steady_clock::duration g_now = std::chrono::hours(1);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::FATAL));
        return true;
    }();
    (void)quiet;
    boost::asio::io_context io;  // never run: no port is opened
    devices::grip_clocks clocks;
    clocks.steady = [] { return std::chrono::steady_clock::time_point(g_now); };
    clocks.wall_ms = [] { return std::int64_t{0}; };
    const auto wireless = std::make_shared<devices::wireless_sarn_grip>("/dev/fuzz0", io, clocks);
    const auto wired = std::make_shared<devices::sarn_grip>("/dev/fuzz1", io, clocks);
    using wsg = devices::wireless_sarn_grip;

    input in(data, size);
    while (!in.empty()) {
        const auto op = in.byte();
        switch (op % 16) {
            case 0: wireless->on_status_update_received(in.record<protocol::wireless_sarn_grip_status_update_payload>()); break;
            case 1: wireless->on_status_update_received(in.record<protocol::wireless_sarn_grip_extended_status_update_payload>()); break;
            case 2: wireless->on_status_update_received(in.record<protocol::wireless_sarn_grip_v2_status_update_payload>()); break;
            case 3: wireless->on_status_update_received(in.record<protocol::wireless_sarn_grip_v3_status_update_payload>()); break;
            case 4: wireless->on_handle_device_info_received(in.record<protocol::wireless_sarn_grip_device_handle_info_payload>()); break;
            case 5: wireless->on_transceiver_device_info_received(in.record<protocol::wireless_sarn_grip_device_transceiver_info_payload>()); break;
            case 6: wireless->on_handle_parameter_set_response(in.record<protocol::wireless_sarn_grip_error_payload>()); break;
            case 7: {
                const auto policy = in.byte() & 1 ? wsg::heading_send_policy::checked : wsg::heading_send_policy::unchecked;
                if (const auto seq = wireless->send_handle_heading(in.number(), policy))
                    (void)wireless->heading_ack_for(*seq);
                break;
            }
            case 8: (void)wireless->heading_ack_for(in.record<std::uint32_t>()); break;
            case 9:
                wireless->send_extension_data();
                wireless->sweep_pending_parameter_sets();
                break;
            case 10: wireless->set_next_extension_data(in.record<wsg::extension_block>()); break;
            case 11: {
                const float angle = in.number();
                wireless->begin_published_yaw_transition(angle, in.number());
                break;
            }
            case 12: wireless->ping_tick(); break;
            case 13: {
                const auto p = in.record<protocol::sarn_grip_status_update_payload>();
                wired->on_status_update_received(p);
                wired->on_message_received();
                break;
            }
            case 14: wireless->on_message_received(); break;
            case 15:
                g_now += std::chrono::microseconds(in.record<std::uint16_t>()) * 64;
                break;
        }
        const auto s = wireless->get_state();
        if (!finite(s.orientation) || !finite(wireless->get_device_state().orientation)) std::abort();
        if (!(s.battery_level >= 0.0f && s.battery_level <= 1.0f)) std::abort();
        if (!finite(wired->get_state().orientation)) std::abort();
    }
    service::events::event_bus::instance().dispatch_all();
    return 0;
}
