#include "devices/torvik3.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/wire_bytes.hpp"
#include "support/test_settings.hpp"
#include "support/torvik3_arm.hpp"

namespace {

using namespace std::chrono_literals;
using korva::devices::device_type;
using korva::devices::torvik3;
using korva::sim::bytes;
using korva::test::f32;
using korva::test::operator+;
using korva::test::eventually;
using sim_arm = korva::sim::torvik3;
using code = sim_arm::code;

class Torvik3DeviceTest : public ::testing::Test {
protected:
    std::string tag(const char* type = "torvik3x") const { return fmt::format("[{} #1A2B]", type); }
    std::vector<bytes> received() { return rig->arm.device().received(); }
    // Messages with one of these headers, from index `from` on.
    std::vector<bytes> received_with(std::initializer_list<std::uint8_t> headers,
                                     std::size_t from = 0) {
        std::vector<bytes> out;
        const auto all = received();
        for (std::size_t i = from; i < all.size(); ++i)
            for (auto h : headers)
                if (all[i].front() == h) out.push_back(all[i]);
        return out;
    }

    korva::test::log_capture capture;
    std::unique_ptr<korva::test::simulated_arm_rig> rig =
        std::make_unique<korva::test::simulated_arm_rig>();
};

// ---- life cycle

using Torvik3DeviceLifeCycle = Torvik3DeviceTest;

TEST_F(Torvik3DeviceLifeCycle, WakesUpDuringTheDelayThenReadsInOrderAndBecomesReadyOnce) {
    korva::core::log::set_min_severity(0);
    rig->make();
    ASSERT_TRUE(rig->device->start());
    ASSERT_TRUE(rig->arm.device().wait_for_received(4));
    for (const auto& m : received()) EXPECT_EQ(m, bytes{10});
    EXPECT_GE(capture.count(" #?] still waiting for wakeup delay (0/5000ms)"), 2u);

    const auto before = received().size();
    rig->clock.advance(5000ms);
    ASSERT_TRUE(rig->events->wait_for("ready torvik3x 1A2B"));
    auto reads = received();
    reads.erase(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(before));
    std::erase(reads, bytes{10});
    std::erase(reads, bytes{172});
    std::erase(reads, bytes{173, 3});
    const std::vector<bytes> expected{{13, 209},
                                      {13, 210},
                                      bytes{14, 225, 0, 0} + f32({0}),
                                      {14, 226, 0, 0},
                                      {14, 227, 0, 0},
                                      {14, 231, 0, 0},
                                      {14, 233, 1, 0},
                                      bytes{14, 228, 1, 0, 0} + f32({0, 0, 0, 0, 0, 0, 0}),
                                      {12}};
    ASSERT_GE(reads.size(), expected.size());
    reads.resize(expected.size());
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(capture.count(tag() + " device on port(" + rig->arm.path() + ") is ready"), 1u);
    EXPECT_EQ(rig->events->count("ready"), 1u);
    EXPECT_EQ(capture.count(" #?] started on port(" + rig->arm.path() + ")"), 1u);

    // Replies now wake the listeners, a ready edge is raised only once.
    ASSERT_TRUE(rig->events->wait_for("update torvik3x 1A2B", 3));
    EXPECT_EQ(rig->events->count("ready"), 1u);
    const auto s = rig->device->get_state(false);
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.device_id, "1A2B");
    EXPECT_EQ(s.type, device_type::torvik3x);
}

TEST_F(Torvik3DeviceLifeCycle, PenWriteCarriesOneOnlyForAPellan) {
    struct pen_case {
        torvik3::subtype subtype;
        std::uint8_t model;
        std::uint8_t written;
    };
    for (const auto& c : {pen_case{2, 4, 1}, pen_case{0, 1, 0}, pen_case{1, 5, 0}}) {
        SCOPED_TRACE(int(c.subtype));
        rig = std::make_unique<korva::test::simulated_arm_rig>(korva::protocol::fw_version{7, 12},
                                                               c.model);
        ASSERT_TRUE(rig->make_ready(c.subtype));
        const auto pen = received_with({14});
        const auto it = std::find_if(pen.begin(), pen.end(),
                                     [](const bytes& m) { return m[1] == 233; });
        ASSERT_NE(it, pen.end());
        EXPECT_EQ(*it, (bytes{14, 233, 1, c.written}));
    }
}

TEST_F(Torvik3DeviceLifeCycle, MoreThanTenRetriesLogTheErrorAndStop) {
    rig->arm.refuse({10, 0});
    rig->clock.step_every_read(6s);
    rig->make();
    ASSERT_TRUE(rig->device->start());
    ASSERT_TRUE(rig->events->wait_for("stop"));
    EXPECT_EQ(capture.count("[torvik3 #?] could not initialize on port(" + rig->arm.path() +
                            ") after 10 retries - firmware issue? Try replugging or restarting "
                            "the service."),
              1u);
    EXPECT_EQ(capture.count("wakeup elapsed but device_info still missing on port(" +
                            rig->arm.path() + "): retrying (retry 11)"),
              1u);
    EXPECT_EQ(capture.count("retrying (retry 12)"), 0u);
    EXPECT_FALSE(rig->device->get_state(false).started);
}

TEST_F(Torvik3DeviceLifeCycle, SecondStartIsRefusedAndStopReportsAndResets) {
    ASSERT_TRUE(rig->make_ready(1));
    EXPECT_FALSE(rig->device->start());
    EXPECT_EQ(capture.count("Condition \"_state.started\" is true. Returning: false\n" + tag() +
                            " on port(" + rig->arm.path() + ") is already started: skipping..."),
              1u);
    rig->device->stop();
    EXPECT_EQ(capture.count(tag() + " client reported stop on port(" + rig->arm.path() +
                            "): propagating to listeners"),
              1u);
    EXPECT_EQ(rig->events->count("stop torvik3x 1A2B " + rig->arm.path()), 1u);
    EXPECT_EQ(capture.count("[torvik3x #] stopped on port(" + rig->arm.path() + ")") +
                  capture.count(tag() + " stopped on port("),
              1u);
    const auto s = rig->device->get_state(false);
    EXPECT_TRUE(s.device_id.empty());
    EXPECT_FALSE(s.ready);
    EXPECT_FALSE(s.started);
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.port, rig->arm.path());
    rig->device->stop();  // safe again
}

TEST_F(Torvik3DeviceLifeCycle, ReplyTimeOutStopsTwice) {
    ASSERT_TRUE(rig->make_ready(1));
    rig->arm.stay_silent();
    rig->device->send_wakeup_to_idle();
    ASSERT_TRUE(rig->events->wait_for("stop", 2));
    EXPECT_EQ(capture.count(tag() + " protocol timeout on port(" + rig->arm.path() +
                            "): propagating as device stop"),
              1u);
    EXPECT_EQ(capture.count(tag() + " client reported stop on port("), 1u);
}

TEST_F(Torvik3DeviceLifeCycle, PowerSupplyIsPolledEveryTickFrom76AndOtherwiseOnlyWhenIdle) {
    struct poll_case {
        korva::protocol::fw_version fw;
        bool idle;
        bool polled;
    };
    for (const auto& c : {poll_case{{7, 6}, false, true}, poll_case{{7, 5}, false, false},
                          poll_case{{7, 5}, true, true}, poll_case{{6, 9}, true, true}}) {
        SCOPED_TRACE(fmt::format("{} idle {}", c.fw, c.idle));
        rig = std::make_unique<korva::test::simulated_arm_rig>(c.fw);
        ASSERT_TRUE(rig->make_ready(1));
        rig->device->add_end_effector_force({0, 0, 0});  // fresh last request
        const auto before = rig->arm.received(code{172, 0});
        if (c.idle) rig->clock.advance(250ms);
        const bool polled = eventually([&] { return rig->arm.received(code{172, 0}) > before; },
                                       300ms);
        EXPECT_EQ(polled, c.polled);
    }
}

TEST_F(Torvik3DeviceLifeCycle, IdleClearsInUseAndTheNextCommandWakesFirst) {
    ASSERT_TRUE(rig->make_ready(1));
    rig->device->add_end_effector_force({1, 0, 0});
    rig->device->send_forces();
    ASSERT_TRUE(rig->device->get_state(false).in_use);
    rig->clock.advance(250ms);
    ASSERT_TRUE(eventually([&] { return !rig->device->get_state(false).in_use; }));
    const auto from = received().size();
    rig->device->send_forces();  // back to idle: nothing to send
    rig->device->add_end_effector_force({0, 2, 0});
    rig->device->send_forces();
    ASSERT_TRUE(eventually([&] { return received_with({10, 42}, from).size() >= 2; }));
    EXPECT_EQ(received_with({10, 42}, from),
              (std::vector<bytes>{{10}, bytes{42} + f32({0, 2, 0})}));
}

TEST_F(Torvik3DeviceLifeCycle, SpoofingFreezesTheCopyServedToSpoofReaders) {
    ASSERT_TRUE(rig->make_ready(1));
    rig->device->send_end_effector_position({0, 0, 0});
    ASSERT_TRUE(eventually([&] {
        return rig->device->get_state(false).cursor_position == glm::vec3(0.01f, -0.02f, 0.03f);
    }));
    rig->device->set_spoofing(true);
    EXPECT_TRUE(rig->device->spoofing());
    korva::sim::torvik3::motion m;
    m.position = {0.5f, 0.5f, 0.5f};
    rig->arm.set_motion(m);
    rig->device->send_end_effector_position({0, 0, 0.1f});
    ASSERT_TRUE(eventually([&] {
        return rig->device->get_state(false).cursor_position == glm::vec3(0.5f);
    }));
    EXPECT_EQ(rig->device->get_state(true).cursor_position, glm::vec3(0.01f, -0.02f, 0.03f));
    rig->device->set_spoofing(false);
    EXPECT_EQ(rig->device->get_state(true).cursor_position, glm::vec3(0.5f));
}

}  // namespace
