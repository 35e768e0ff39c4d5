#pragma once
// An engine in the test process with a simulated arm adopted by its devices
// manager, sessions that register it as the manager will, and the events'
// steady clock under the test's control. The engine is not started: the test
// runs the main loop's steps itself (the tick's device step, the bus drain),
// so no tick of its own replaces a force before the arm's link carried it.

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/service_host.hpp"
#include "support/test_events.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace korva::test {

inline std::atomic<std::uint64_t> g_view_now_ms{0};
inline std::uint64_t view_now_ms() noexcept { return g_view_now_ms.load(); }

// The floats of a host-to-arm message from byte `offset` on.
inline std::vector<float> floats_of(const sim::bytes& m, std::size_t offset, std::size_t n) {
    std::vector<float> out;
    for (std::size_t i = 0; i < n && offset + 4 * (i + 1) <= m.size(); ++i) {
        std::uint32_t v;
        std::memcpy(&v, m.data() + offset + 4 * i, 4);
        out.push_back(std::bit_cast<float>(v));
    }
    return out;
}

inline bool near(const std::vector<float>& a, const std::vector<float>& b, float eps = 1e-5f) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::abs(a[i] - b[i]) <= eps)) return false;
    return true;
}

// The process's main loop held still for the whole fixture: resumed only
// after everything the fixture holds (event captures included) is gone. The
// tests drain the process bus themselves; a ticking loop would drain it too
// and hand an event to a capture just after the test has looked.
struct held_main_loop {
    held_main_loop() { service::main_loop::get_instance()->quiesce(); }
    ~held_main_loop() { service::main_loop::get_instance()->resume(); }
};

class arm_view_fixture : private held_main_loop, public ::testing::Test {
protected:
    using view = service::sessions::torvik3;
    using session = service::sessions::session;
    using space = service::sessions::space;

    explicit arm_view_fixture(protocol::fw_version fw = {7, 12}) : rig(fw) {
        service::main_loop::get_instance();
        g_view_now_ms = 1'000'000;
        service::events::set_gate_clock(&view_now_ms);
        service::sessions::reset_protocol_unsupported_gates();
    }
    ~arm_view_fixture() override {
        service::events::set_gate_clock(nullptr);
        service::sessions::reset_protocol_unsupported_gates();
    }
    void SetUp() override {
        ASSERT_TRUE(rig.make_ready());
        engine.devices().adopt_torvik3_for_test(rig.device);
        id = rig.device->device_id();
    }

    void advance_ms(std::uint64_t ms) { g_view_now_ms += ms; }

    std::shared_ptr<session> open(std::uint32_t session_id) {
        auto s = std::make_shared<session>(session_id, engine.devices());
        sessions.push_back(s);
        return s;
    }
    // A session and its view of the arm, bound to the one drive state and
    // tagged with the session's token, as registration leaves it; the test
    // holds the view (`views`), the session does not.
    std::shared_ptr<view> arm_view(std::uint32_t session_id) {
        auto s = open(session_id);
        auto v = std::make_shared<view>(rig.device, session_id);
        v->bind_drive_state(drive);
        v->set_force_gate_tag(s->token());
        views.push_back(v);
        return v;
    }
    // The same through the session's registration, as the manager does it.
    std::shared_ptr<view> registered_view(std::uint32_t session_id) {
        return open(session_id)->register_device(rig.device, drive);
    }
    // Records of this severity whose message is exactly `text`.
    std::size_t exactly(core::log::severity severity, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& r : log.records()) n += r.severity == severity && r.message == text;
        return n;
    }

    // Host-to-arm messages with this header, in order.
    std::vector<sim::bytes> sent(std::uint8_t header) {
        std::vector<sim::bytes> out;
        for (auto& m : rig.arm.device().received())
            if (!m.empty() && m[0] == header) out.push_back(std::move(m));
        return out;
    }
    // One tick's device step, then until the arm has been sent a message
    // with this header whose floats (from `offset`) are `expected`.
    bool arrives(std::uint8_t header, std::size_t offset, const std::vector<float>& expected) {
        engine.drive_tick();
        return eventually([&] {
            for (const auto& m : sent(header))
                if (near(floats_of(m, offset, expected.size()), expected)) return true;
            return false;
        });
    }
    // The events of that name the bus has dispatched so far.
    std::vector<event_capture::seen_event> published(const std::string& name) const {
        std::vector<event_capture::seen_event> out;
        for (auto& e : seen.seen())
            if (e.name == name) out.push_back(std::move(e));
        return out;
    }
    // Drains the bus as the tick does last; whether `n` events of that name
    // have been dispatched.
    bool dispatched(const std::string& name, std::size_t n) {
        service::events::event_bus::instance().dispatch_all();
        return seen.count(name) >= n;
    }
    std::string tag() const {
        return "[" + std::string(devices::to_string(rig.device->get_type())) + " #" + id + "]";
    }
    std::string prefix(std::uint32_t session_id) const {
        return "[session #" + std::to_string(session_id) + "]" + tag() + " ";
    }

    log_capture log;
    event_capture seen{service::events::event_bus::instance()};
    simulated_arm_rig rig;
    io_thread io;
    service::engine engine{io.context()};
    std::string id;
    std::shared_ptr<service::sessions::device_drive_state> drive =
        std::make_shared<service::sessions::device_drive_state>();
    std::vector<std::shared_ptr<session>> sessions;
    std::vector<std::shared_ptr<view>> views;
};

}  // namespace korva::test
