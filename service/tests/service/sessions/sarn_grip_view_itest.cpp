// The grip session view over a simulated cabled grip and simulated radio
// transceivers inside a started engine.
// build: own translation unit

#include "service/sessions/sarn_grip.hpp"

#include <numbers>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "devices/sarn_grip.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/session.hpp"
#include "sim/sarn_grip.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/device_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

using test::eventually;
using sim::wireless_transceiver;

glm::quat about_z(float degrees) {
    return glm::angleAxis(degrees * std::numbers::pi_v<float> / 180.f, glm::vec3(0, 0, 1));
}

bool same_rotation(const glm::quat& a, const glm::quat& b) {
    return std::abs(std::abs(glm::dot(glm::normalize(a), glm::normalize(b))) - 1.f) < 1e-5f;
}

// One radio handle behind its transceiver, streaming its status.
struct radio_grip {
    radio_grip(std::uint8_t handle_kind, std::uint16_t handle_id, test::io_thread& io,
               test::manual_grip_clock& clock) {
        transceiver.add_handle({handle_id, handle_kind, 3, 3, 1});
        status.handle_id = handle_id;
        status.quaternion = {0x5A82, 0, 0, 0x5A82};  // 90 degrees about z
        device = std::make_shared<devices::wireless_sarn_grip>(
            transceiver.path(), io.context(), clock.clocks(), test::k_patient_reply_timeout_ms);
    }
    ~radio_grip() {
        transceiver.stop_status_stream();
        device->stop();
    }
    bool start() {
        if (!device->start()) return false;
        transceiver.start_status_stream(status, wireless_transceiver::variant::base,
                                        std::chrono::milliseconds(5));
        const bool ready = eventually([&] { return device->is_ready(); });
        // Still from here on: reads taken one after the other agree.
        const auto streamed = transceiver.streamed();
        const bool more = eventually([&] { return transceiver.streamed() >= streamed + 10; });
        transceiver.stop_status_stream();
        return ready && more;
    }
    // Extension blocks the host sent, each the 20 bytes after the header.
    std::vector<std::vector<std::uint8_t>> extension_blocks() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& r : transceiver.requests())
            if (r.size() == 28 && r[0] == wireless_transceiver::k_status)
                out.emplace_back(r.begin() + 7, r.begin() + 27);
        return out;
    }

    wireless_transceiver transceiver;
    wireless_transceiver::status status;
    std::shared_ptr<devices::wireless_sarn_grip> device;
};

class GripView : public ::testing::Test {
protected:
    GripView() { main_loop::get_instance(); }
    ~GripView() override {
        if (started) service_engine.stop();
    }
    void SetUp() override {
        sim::sarn_grip::status s;
        s.id = 0x04D2;
        s.orientation = {0.5f, 0.5f, 0.5f, 0.5f};
        cabled_sim.set_status(s);
        cabled = std::make_shared<devices::sarn_grip>(cabled_sim.path(), io.context(),
                                                      clock.clocks(),
                                                      test::k_patient_reply_timeout_ms);
        ASSERT_TRUE(cabled->start());
        ASSERT_TRUE(eventually([&] { return cabled->get_state().ready; }));
        ASSERT_TRUE(custom.start());
        ASSERT_TRUE(stylus.start());
        ASSERT_EQ(custom.device->get_type(), devices::device_type::custom_sarn_grip);
        ASSERT_EQ(stylus.device->get_type(), devices::device_type::wireless_sarn_grip);
        const auto http = test::free_port();
        ASSERT_TRUE(service_engine.start(test::port_settings(http, http, test::free_port(),
                                                     test::free_port())));
        started = true;
        service_engine.devices().adopt_sarn_grip_for_test(cabled);
        service_engine.devices().adopt_wireless_sarn_grip_for_test(custom.device);
        service_engine.devices().adopt_wireless_sarn_grip_for_test(stylus.device);
    }
    // The session's view of a grip, registered as the manager does.
    template <class Device>
    std::shared_ptr<sarn_grip> registered(const std::shared_ptr<Device>& device) {
        return owner->register_device(device);
    }
    std::string prefix(const sarn_grip& v) const {
        return "[session #1][" + std::string(devices::to_string(v.device_type())) + " #" +
               v.device_id() + "] ";
    }

    test::log_capture log;
    test::manual_grip_clock clock;
    test::io_thread io;
    sim::sarn_grip cabled_sim;
    std::shared_ptr<devices::sarn_grip> cabled;
    radio_grip custom{0x21, 0x1234, io, clock};  // an Ossery handle: custom_sarn_grip
    radio_grip stylus{0x01, 0x2345, io, clock};
    test::io_thread engine_io;
    service::engine service_engine{engine_io.context()};
    bool started = false;
    std::shared_ptr<session> owner = std::make_shared<session>(1, service_engine.devices());
};

TEST_F(GripView, EachViewReportsItsOwnGripsOrientationInTheAskedSpace) {
    auto& wired_view = *registered(cabled);
    auto& radio_view = *registered(custom.device);
    EXPECT_TRUE(same_rotation(wired_view.get_cursor_orientation(space::device),
                              cabled->get_state().orientation));
    EXPECT_TRUE(same_rotation(radio_view.get_cursor_orientation(space::device),
                              custom.device->get_state().orientation));
    EXPECT_FALSE(same_rotation(wired_view.get_cursor_orientation(space::device),
                               radio_view.get_cursor_orientation(space::device)));
    // Through a mount turned about z: the turn comes first.
    core::transform mount;
    mount.rotation = about_z(90.f);
    ASSERT_TRUE(wired_view.set_mount_transform(mount, space::mount, config_scope::session, false));
    EXPECT_TRUE(same_rotation(wired_view.get_cursor_orientation(space::application),
                              mount.rotation * cabled->get_state().orientation));
    // The raw rotation the motion lock bakes from.
    const auto raw = radio_view.motion_lock_raw_rotation();
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(same_rotation(*raw, custom.device->get_state().orientation));
    EXPECT_EQ(radio_view.resolve_device_base(), custom.device);
    EXPECT_EQ(wired_view.resolve_device_base(), cabled);
}

TEST_F(GripView, ExtensionDataReachesACustomHandleOnTheNextTickAndNoOtherGrip) {
    auto& custom_view = *registered(custom.device);
    auto& stylus_view = *registered(stylus.device);
    auto& wired_view = *registered(cabled);
    sarn_grip::extension_block block{};
    for (std::uint8_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0x40 + i);
    custom_view.set_next_extension_data(block);
    // The grip paces its sends on its own clock, which the test moves.
    clock.advance(std::chrono::seconds(1));
    const std::vector<std::uint8_t> expected(block.begin(), block.end());
    EXPECT_TRUE(eventually([&] {
        main_loop::get_instance()->schedule_tick();
        const auto sent = custom.extension_blocks();
        return !sent.empty() && sent.front() == expected;
    }));
    for (auto* v : {&stylus_view, &wired_view}) {
        v->set_next_extension_data(block);
        EXPECT_EQ(log.count(prefix(*v) +
                            "don't have extended data support, skipping user data update"),
                  1u);
    }
    // Later ticks repeat the custom handle's block; the stylus never gets one.
    clock.advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(eventually([&] {
        main_loop::get_instance()->schedule_tick();
        return custom.extension_blocks().size() >= 2;
    }));
    EXPECT_TRUE(stylus.extension_blocks().empty());
}

TEST_F(GripView, PointsMoveWithoutTranslationAndEqualSpacesLeaveThemAlone) {
    auto& v = *registered(cabled);
    core::transform mount;
    mount.position = {0.1f, 0.2f, 0.3f};
    mount.rotation = about_z(90.f);
    ASSERT_TRUE(v.set_mount_transform(mount, space::mount, config_scope::session, false));
    const glm::vec3 origin(0.f), x(1.f, 0.f, 0.f);
    EXPECT_EQ(v.convert_point(origin, space::device, space::application, conversion_scope::full),
              origin);
    const auto turned = v.convert_point(x, space::device, space::application,
                                        conversion_scope::full);
    EXPECT_NEAR(turned.x, 0.f, 1e-6f);
    EXPECT_NEAR(turned.y, 1.f, 1e-6f);
    EXPECT_EQ(v.convert_point(x, space::mount, space::mount, conversion_scope::full), x);
}

TEST_F(GripView, AGoneGripGivesTheZeroQuaternionAndNothingElse) {
    auto& wired_view = *registered(cabled);
    auto& radio_view = *registered(custom.device);
    service_engine.devices().drop_port_for_test(cabled->port_name());
    service_engine.devices().drop_port_for_test(custom.device->port_name());
    for (auto* v : {&wired_view, &radio_view}) {
        const auto q = v->get_cursor_orientation(space::application);
        EXPECT_EQ(glm::vec4(q.x, q.y, q.z, q.w), glm::vec4(0.f)) << v->device_id();
        EXPECT_EQ(log.count(prefix(*v) + "device not found, returning default"), 1u);
        EXPECT_FALSE(v->motion_lock_raw_rotation().has_value());
        EXPECT_EQ(v->resolve_device_base(), nullptr);
    }
    // The dropped ports' own threads may still log; the view itself must not.
    const auto lines = log.count(prefix(radio_view));
    sarn_grip::extension_block block{};
    radio_view.set_next_extension_data(block);
    EXPECT_EQ(log.count(prefix(radio_view)), lines);
}

// A view keeps what its look-up by id answered, a miss too, until a device
// list changes or a grip learns an id.
TEST_F(GripView, AGripThatLearnsTheViewsIdAfterAMissIsFoundAtTheNextRead) {
    sim::sarn_grip late_sim;
    auto late = std::make_shared<devices::sarn_grip>(late_sim.path(), io.context(),
                                                     clock.clocks(),
                                                     test::k_patient_reply_timeout_ms);
    service_engine.devices().adopt_sarn_grip_for_test(late);
    sarn_grip view(1, "2345", devices::device_type::sarn_grip);
    auto q = view.get_cursor_orientation(space::device);
    ASSERT_EQ(glm::vec4(q.x, q.y, q.z, q.w), glm::vec4(0.f));
    protocol::sarn_grip_status_update_payload first;
    first.id = 2345;
    first.orientation[0] = 0.5f;
    first.orientation[1] = first.orientation[2] = first.orientation[3] = 0.5f;
    late->on_status_update_received(first);
    ASSERT_EQ(late->device_id(), "2345");
    q = view.get_cursor_orientation(space::device);
    EXPECT_TRUE(same_rotation(q, late->get_state().orientation))
        << q.w << " " << q.x << " " << q.y << " " << q.z;
}

TEST_F(GripView, OnlyTheRadioFormAppliesItsDefaultPreset) {
    auto& wired_view = *registered(cabled);
    auto& radio_view = *registered(custom.device);
    EXPECT_EQ(log.count(prefix(wired_view) + "preset 'device_defaults' applied"), 0u);
    EXPECT_EQ(log.count(prefix(radio_view) + "preset 'device_defaults' applied"), 1u);
    sarn_grip configured(1, "77", devices::device_type::wireless_sarn_grip, device_config{});
    EXPECT_EQ(configured.get_preset_name(), device_config_preset_name::custom);
}

}  // namespace
}  // namespace korva::service::sessions
