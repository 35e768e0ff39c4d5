#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "support/log_capture.hpp"
#include "support/torvik3_arm.hpp"

// The arm's motor-driver latch against the simulated arm.
namespace {

using namespace std::chrono_literals;
using korva::devices::motor_driver_state;
using korva::devices::torvik3;
using korva::protocol::capability;
using korva::protocol::fw_version;
using korva::sim::bytes;
using korva::test::eventually;
using code = korva::sim::torvik3::code;
using model = korva::sim::torvik3::motor_driver_model;

constexpr code k_read{14, 215};
constexpr code k_release{14, 216};
constexpr code k_power{172, 0};

// What an asynchronous request delivered, and on which thread.
struct completion_record {
    std::promise<std::pair<int, motor_driver_state>> result;
    std::atomic<int> calls{0};
    std::atomic<bool> on_io_thread{false};
};

class Torvik3DeviceMotorDriver : public ::testing::Test {
protected:
    void SetUp() override { korva::core::log::set_min_severity(0); }
    // Until the keep-alive has run `n` more times (it polls the power supply).
    bool keep_alive_ticks(std::size_t n) {
        const auto from = rig->arm.received(k_power);
        return eventually([&] { return rig->arm.received(k_power) >= from + n; });
    }
    std::shared_ptr<completion_record> request_async(bool release, std::int64_t timeout_ms) {
        auto rec = std::make_shared<completion_record>();
        auto& io = rig->io.context();
        rig->device->request_motor_driver(
            release, timeout_ms, [rec, &io](int result, const motor_driver_state& st) {
                rec->on_io_thread = io.get_executor().running_in_this_thread();
                if (rec->calls++ == 0) rec->result.set_value({result, st});
            });
        return rec;
    }
    static int result_of(const std::shared_ptr<completion_record>& rec) {
        auto f = rec->result.get_future();
        if (f.wait_for(10s) != std::future_status::ready) return -1;
        return f.get().first;
    }
    std::string tag() const { return "[torvik3x #1A2B]"; }
    std::size_t motor_driver_answers() const {
        const auto m = capture.messages();
        return static_cast<std::size_t>(std::count_if(m.begin(), m.end(), [](const std::string& s) {
            return s.find("] motor_driver: status=") != std::string::npos;
        }));
    }
    // Until the device has handled the answer to every read the arm did not
    // hold. The device also reads on its own, and an answer still on its way
    // would satisfy the next request.
    bool unheld_answers_landed() {
        auto reads = rig->arm.received(k_read);
        std::size_t answered = 0;
        for (;;) {
            answered = reads - rig->arm.held(k_read);
            const auto again = rig->arm.received(k_read);
            if (again == reads) break;
            reads = again;
        }
        return rig->arm.device().wait_until_idle() && eventually([&] { return motor_driver_answers() >= answered; });
    }

    korva::test::log_capture capture;
    std::unique_ptr<korva::test::simulated_arm_rig> rig =
        std::make_unique<korva::test::simulated_arm_rig>();
};

motor_driver_state state_of(std::uint8_t status, std::array<bool, 3> held,
                            std::array<std::uint8_t, 3> errors) {
    motor_driver_state s;
    s.status = status;
    s.held = held;
    s.error_codes = errors;
    return s;
}

TEST_F(Torvik3DeviceMotorDriver, AHeldPortIsNotStaleAReleasedOneIsReReadTenTimes) {
    rig->arm.set_motor_driver({0, 0x01, {3, 0, 0}});
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    motor_driver_state st;
    ASSERT_TRUE(eventually([&] { return arm.get_motor_driver_state(st); }));
    EXPECT_EQ(st, state_of(0, {true, false, false}, {3, 0, 0}));
    EXPECT_EQ(capture.count(tag() + " motor_driver: status=0x00 hold_mask=0x01 errors=[OVER_CURRENT, "
                                    "none, none]"),
              1u);
    const auto reads = rig->arm.received(k_read);
    rig->clock.advance(1500ms);
    ASSERT_TRUE(keep_alive_ticks(3));
    EXPECT_EQ(rig->arm.received(k_read), reads);

    // The release clears the hold and leaves the code: stale from now on.
    ASSERT_TRUE(arm.send_motor_driver_release());
    EXPECT_EQ(capture.count(tag() + " releasing motor_driver hold..."), 1u);
    ASSERT_TRUE(eventually([&] {
        return arm.get_motor_driver_state(st) && st == state_of(0, {}, {3, 0, 0});
    }));
    // The last read is over a second old: the first re-read goes out at once.
    ASSERT_TRUE(rig->wait_received(k_read, reads + 1));
    for (int i = 1; i < 12; ++i) {
        SCOPED_TRACE(i);
        const auto before = rig->arm.received(k_read);
        rig->clock.advance(999ms);
        ASSERT_TRUE(keep_alive_ticks(2));
        EXPECT_EQ(rig->arm.received(k_read), before);  // under a second apart
        rig->clock.advance(1ms);
        if (i < 10) {
            ASSERT_TRUE(rig->wait_received(k_read, before + 1));
        }
        ASSERT_TRUE(keep_alive_ticks(2));
        EXPECT_EQ(rig->arm.received(k_read), before + (i < 10 ? 1 : 0));
    }
    EXPECT_EQ(capture.count(tag() + " motor_driver released port still reports its error - read "
                                    "requested"),
              10u);
}

TEST_F(Torvik3DeviceMotorDriver, OddMasksAndCodesAreDecodedWithoutHarm) {
    rig->arm.set_motor_driver({0x7F, 0xF8, {8, 255, 7}});
    ASSERT_TRUE(rig->make_ready(1));
    motor_driver_state st;
    ASSERT_TRUE(eventually([&] { return rig->device->get_motor_driver_state(st); }));
    EXPECT_EQ(st, state_of(0x7F, {false, false, false}, {8, 255, 7}));
    EXPECT_EQ(capture.count("hold_mask=0xF8 errors=[unknown, unknown, WDT]"), 1u);
}

TEST_F(Torvik3DeviceMotorDriver, AFaultNotificationWithTheArmSilentReadsThreeTimesASecondApart) {
    ASSERT_TRUE(rig->make_ready(1));
    motor_driver_state st;
    ASSERT_TRUE(eventually([&] { return rig->device->get_motor_driver_state(st); }));
    auto notify = [&](std::uint8_t kind) {
        rig->arm.device().send(
            {korva::sim::after(0ms, korva::sim::torvik3::safety_notification(kind, 0, 0, 0))});
    };
    // Other kinds read nothing.
    const auto reads = rig->arm.received(k_read);
    notify(17);
    ASSERT_TRUE(rig->events->wait_for("safety_notification 17"));
    ASSERT_TRUE(keep_alive_ticks(2));
    EXPECT_EQ(rig->arm.received(k_read), reads);

    rig->arm.silence(k_read);
    notify(24);
    ASSERT_TRUE(rig->events->wait_for("safety_notification 24"));
    ASSERT_TRUE(rig->wait_received(k_read, reads + 1));
    const std::string again = tag() + " motor_driver latch not confirmed - read requested";
    const auto at_ready = capture.count(again);  // the first read of the ready arm
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        rig->clock.advance(999ms);
        std::this_thread::sleep_for(100ms);  // keep-alive ticks; the link is blocked
        EXPECT_EQ(capture.count(again), at_ready + attempt - 1);
        rig->clock.advance(1ms);
        if (attempt < 3) {
            ASSERT_TRUE(eventually([&] { return capture.count(again) == at_ready + attempt; }));
        } else {
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(capture.count(again), at_ready + 2);  // one read and two more, no fourth
        }
    }
    // The half-duplex link carries the first; the others wait behind it.
    EXPECT_EQ(rig->arm.received(k_read), reads + 1);
}

TEST_F(Torvik3DeviceMotorDriver, BothFormsAnswerFromTheArm) {
    rig->arm.set_motor_driver({0, 0x02, {0, 5, 0}});
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    motor_driver_state out;
    EXPECT_EQ(arm.request_motor_driver(false, 60'000, out), 0);
    EXPECT_EQ(out, state_of(0, {false, true, false}, {0, 5, 0}));

    rig->arm.hold(k_release);
    const auto rec = request_async(true, 60'000);
    ASSERT_TRUE(eventually([&] { return rig->arm.held(k_release) == 1; }));
    EXPECT_EQ(rec->calls, 0);  // returned before the answer
    rig->arm.release(k_release);
    EXPECT_EQ(result_of(rec), 0);
    EXPECT_TRUE(rec->on_io_thread);
    EXPECT_EQ(rec->calls, 1);
    ASSERT_TRUE(arm.get_motor_driver_state(out));
    EXPECT_EQ(out, state_of(0, {}, {0, 5, 0}));
    EXPECT_EQ(capture.count(tag() + " releasing motor_driver hold..."), 1u);
}

TEST_F(Torvik3DeviceMotorDriver, LateAndMissingAnswersTimeOut) {
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    motor_driver_state out;
    ASSERT_TRUE(eventually([&] { return arm.get_motor_driver_state(out); }));

    // Late: 2 for the caller, and the answer, held until then, still lands
    // in the record.
    rig->arm.set_motor_driver({0, 0x04, {0, 0, 1}});
    rig->arm.hold(k_read);
    ASSERT_TRUE(unheld_answers_landed());
    EXPECT_EQ(arm.request_motor_driver(false, 50, out), 2);
    rig->arm.release(k_read);
    ASSERT_TRUE(eventually([&] {
        return arm.get_motor_driver_state(out) && out == state_of(0, {false, false, true}, {0, 0, 1});
    }));
    rig->arm.set_motor_driver({0, 0x01, {2, 0, 0}});
    rig->arm.hold(k_read);
    ASSERT_TRUE(unheld_answers_landed());
    auto rec = request_async(false, 50);
    EXPECT_EQ(result_of(rec), 2);
    EXPECT_TRUE(rec->on_io_thread);
    rig->arm.release(k_read);
    ASSERT_TRUE(eventually([&] {
        return arm.get_motor_driver_state(out) && out == state_of(0, {true, false, false}, {2, 0, 0});
    }));
    EXPECT_EQ(rec->calls, 1);

    // Never: both forms give 2. An answer to a read sent before the silence
    // (the device re-reads on its own) would still answer them: let every such
    // answer land first.
    rig->arm.silence(k_read);
    const auto answerable = rig->arm.received(k_read);
    ASSERT_TRUE(rig->arm.device().wait_until_idle());
    ASSERT_TRUE(eventually([&] { return motor_driver_answers() >= answerable; }));
    EXPECT_EQ(arm.request_motor_driver(false, 50, out), 2);
    rec = request_async(false, 50);
    EXPECT_EQ(result_of(rec), 2);
    EXPECT_EQ(rec->calls, 1);
}

// A read of the arm's own still queued when a caller's wait ends: the next
// request rides on that read, and only its answer may satisfy it.
TEST_F(Torvik3DeviceMotorDriver, ARequestBehindAForgottenQueuedReadWaitsForItsAnswer) {
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    motor_driver_state out;
    ASSERT_TRUE(eventually([&] { return arm.get_motor_driver_state(out); }));
    rig->arm.silence(k_read);
    const auto reads = rig->arm.received(k_read);
    ASSERT_TRUE(arm.send_motor_driver_read(false));
    // Unanswered, it holds the half-duplex link: the next read stays queued.
    ASSERT_TRUE(eventually([&] { return rig->arm.received(k_read) == reads + 1; }));
    ASSERT_TRUE(arm.send_motor_driver_read(false));
    EXPECT_EQ(arm.request_motor_driver(false, 50, out), 2);
    const auto rec = request_async(false, 50);
    EXPECT_EQ(result_of(rec), 2);
    EXPECT_EQ(rec->calls, 1);
}

TEST_F(Torvik3DeviceMotorDriver, ARefusalAnswersOneAndTurnsTheCapabilityOff) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async);
        rig = std::make_unique<korva::test::simulated_arm_rig>();
        ASSERT_TRUE(rig->make_ready(1));
        auto& arm = *rig->device;
        motor_driver_state out;
        ASSERT_TRUE(eventually([&] { return arm.get_motor_driver_state(out); }));
        rig->arm.refuse(k_read);
        if (async) {
            EXPECT_EQ(result_of(request_async(false, 5000)), 1);
        } else {
            EXPECT_EQ(arm.request_motor_driver(false, 5000, out), 1);
        }
        EXPECT_FALSE(arm.is_supported(capability::motor_driver));
        EXPECT_FALSE(arm.get_motor_driver_state(out));
        EXPECT_EQ(capture.count("'motor_driver' config not supported: skipping..."),
                  async ? 2u : 1u);
        // From now on nothing is sent.
        const auto reads = rig->arm.received(k_read);
        EXPECT_EQ(arm.request_motor_driver(false, 5000, out), 1);
        EXPECT_EQ(result_of(request_async(false, 5000)), 1);
        EXPECT_FALSE(arm.send_motor_driver_read(true));
        EXPECT_FALSE(arm.send_motor_driver_release());
        EXPECT_EQ(rig->arm.received(k_read), reads);
    }
}

TEST_F(Torvik3DeviceMotorDriver, AWaitingReadAbsorbsTheNextOne) {
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    motor_driver_state out;
    ASSERT_TRUE(eventually([&] { return arm.get_motor_driver_state(out); }));
    rig->arm.set_motor_driver({0, 0x01, {6, 0, 0}});
    // A motion-state request held up on the link keeps the next reads waiting.
    rig->arm.set_reply_delay(code{174, 0}, 1000ms);
    const auto held_up = rig->arm.received(code{174, 0}) + 1;
    ASSERT_TRUE(rig->wait_received(code{174, 0}, held_up));
    const auto reads = rig->arm.received(k_read);
    const auto rec = request_async(false, 8000);
    motor_driver_state state;
    EXPECT_EQ(arm.request_motor_driver(false, 8000, state), 0);
    EXPECT_EQ(state, state_of(0, {true, false, false}, {6, 0, 0}));
    EXPECT_EQ(result_of(rec), 0);
    EXPECT_EQ(rig->arm.received(k_read), reads + 1);
}

TEST_F(Torvik3DeviceMotorDriver, TheBlockingFormOnTheIoThreadReturnsAtOnce) {
    ASSERT_TRUE(rig->make_ready(1));
    std::promise<int> result;
    boost::asio::post(rig->io.context(), [&] {
        motor_driver_state out;
        result.set_value(rig->device->request_motor_driver(false, 60'000, out));
    });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 2);
    EXPECT_EQ(capture.count("Condition \"running_in_this_thread()\" is true. Returning: 2"), 1u);
}

TEST_F(Torvik3DeviceMotorDriver, StoppingTheArmCompletesItsWaiters) {
    ASSERT_TRUE(rig->make_ready(1));
    rig->arm.silence(k_read);
    const auto rec = request_async(false, 60'000);
    auto sync = std::async(std::launch::async, [&] {
        motor_driver_state s;
        return rig->device->request_motor_driver(false, 60'000, s);
    });
    ASSERT_TRUE(rig->wait_received(k_read, 2));
    rig->device->stop();
    EXPECT_EQ(result_of(rec), 2);
    EXPECT_EQ(sync.get(), 2);
    EXPECT_EQ(rec->calls, 1);
}

TEST_F(Torvik3DeviceMotorDriver, OlderFirmwareSendsNothing) {
    rig = std::make_unique<korva::test::simulated_arm_rig>(fw_version{7, 11});
    ASSERT_TRUE(rig->make_ready(1));
    motor_driver_state out;
    EXPECT_EQ(rig->device->request_motor_driver(false, 1000, out), 1);
    EXPECT_EQ(result_of(request_async(true, 1000)), 1);
    rig->arm.device().send(
        {korva::sim::after(0ms, korva::sim::torvik3::safety_notification(24, 0, 0, 0))});
    ASSERT_TRUE(rig->events->wait_for("safety_notification 24"));
    rig->clock.advance(1500ms);
    ASSERT_TRUE(keep_alive_ticks(3));
    EXPECT_EQ(rig->arm.received(k_read) + rig->arm.received(k_release), 0u);
}

}  // namespace
