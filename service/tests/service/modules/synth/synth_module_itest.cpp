// The synth module over a simulated arm: its channels on the manual clock
// and a clock the test moves, the tick driven with chosen tick lengths, and
// the forces read on the arm's wire through real session views.

#include "service/modules/synth/synth_module.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/time.hpp"
#include "net/http.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/arm_view_rig.hpp"
#include "support/setting_reset.hpp"

// ctest: one process per test

namespace korva::modules::synth {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using result = synth_module::synth_action_result;
using list = std::vector<oscillator_settings>;
constexpr std::uint8_t k_cursor_force = 42;
constexpr std::int64_t k_ms = 1'000'000;

std::atomic<std::int64_t> g_now{1'000 * k_ms};
std::int64_t test_now() noexcept { return g_now.load(); }

// The samples a fresh generator gives for these settings.
std::vector<float> expected_samples(wave_type shape, float amplitude, float frequency,
                                    std::size_t n) {
    std::vector<float> out(n, 0.f);
    wave_generator g;
    g.mix_into({shape, amplitude, frequency}, out);
    return out;
}

class Synth : public test::arm_view_fixture {
protected:
    Synth() { g_now = 1'000 * k_ms; }
    ~Synth() override { core::time::delta_time = 0; }

    void tick(double seconds) {
        core::time::delta_time = seconds;
        module.tick();
    }
    void advance_ns(std::int64_t ns) { g_now += ns; }
    audio_vibration_subsystem& channel(std::size_t i) { return module.vibration().subsystems[i]; }
    void deliver(std::uint32_t frames = 160) { module.vibration().deliver(frames); }
    result set(const std::shared_ptr<session>& s, oscillator_settings o) {
        return module.update_settings(s, id, o);
    }
    void command(const std::shared_ptr<session>& s, int code, const std::string& payload) {
        module.handle_command(s, devices::device_family::torvik, id, code, payload);
    }

    test::setting_reset reset{{"features/synth/enabled"}};
    synth_module module{{&test_now, audio_vibration::clock_mode::manual, {}}};
};

TEST_F(Synth, APeriodFeedsTenTicksOfSixteenSamplesAndAnEleventhHoldsTheLast) {
    registered_view(1);
    ASSERT_EQ(set(sessions[0], {0, wave_type::saw_wave, 1.f, 100.f, 0.f, {1.f, 0.f, 0.f}}).status,
              200);
    tick(0.001);  // applies the update; no period yet
    float s = 0.f;
    EXPECT_FALSE(channel(0).consume_audio(s));
    deliver();
    const auto samples = expected_samples(wave_type::saw_wave, 1.f, 100.f, 160);
    for (std::size_t k = 1; k <= 10; ++k) {
        core::time::delta_time = 0.001;
        ASSERT_TRUE(channel(0).consume_audio(s)) << k;
        EXPECT_EQ(s, samples[16 * k - 1]) << k;
    }
    EXPECT_FALSE(channel(0).consume_audio(s));
    // A tick that finds nothing new keeps the last sample on the arm.
    tick(0.001);
    EXPECT_TRUE(arrives(k_cursor_force, 1, {samples[159], 0.f, 0.f}));
    // Through the tick, the newest sample drained becomes the arm's force.
    deliver();
    const auto next = expected_samples(wave_type::saw_wave, 1.f, 100.f, 320);
    tick(0.002);
    EXPECT_TRUE(arrives(k_cursor_force, 1, {next[160 + 31], 0.f, 0.f}));
}

// However uneven the ticks, together they drain the frames a 16 kHz clock
// counts over their summed length: four quarter seconds drain 4000 frames
// each, read off the sample the last tick of each quarter drains.
TEST_F(Synth, TicksDrainWhatTheClockCountsOverTheirSummedLength) {
    registered_view(1);
    ASSERT_EQ(set(sessions[0], {0, wave_type::saw_wave, 1.f, 7.f, 0.f, {1.f, 0.f, 0.f}}).status,
              200);
    tick(0.001);  // applies the update; no period yet
    const std::int64_t lengths_ns[] = {10'000,  31'249,  31'250,  31'251,    62'499,   62'500,
                                       62'501,  100'003, 333'333, 1'000'000, 2'000'000};
    constexpr std::int64_t k_quarter_ns = 250'000'000;
    constexpr std::uint32_t k_period = 4096;
    const auto samples = expected_samples(wave_type::saw_wave, 1.f, 7.f, 4 * k_period);
    std::size_t next = 0;
    for (std::size_t quarter = 0; quarter < 4; ++quarter) {
        deliver(k_period);
        float s = 0.f;
        for (std::int64_t done = 0; done < k_quarter_ns;) {
            const auto length =
                std::min(lengths_ns[next++ % std::size(lengths_ns)], k_quarter_ns - done);
            core::time::delta_time = static_cast<double>(length) / 1e9;
            channel(0).consume_audio(s);
            done += length;
        }
        EXPECT_EQ(s, samples[quarter * k_period + 3999]) << "quarter " << quarter;
    }
}

TEST_F(Synth, TicksUnderHalfASampleConsumeNothingAndRunNoIdleCheck) {
    registered_view(1);
    ASSERT_EQ(set(sessions[0], {0, wave_type::sine_wave, 1.f, 220.f, 0.f, {1, 0, 0}}).status, 200);
    tick(0.001);
    deliver();
    advance_ns(500 * k_ms);  // long past the idle timeout
    float s = 0.f;
    core::time::delta_time = 1.0 / 32000 - 1e-9;
    EXPECT_FALSE(channel(0).consume_audio(s));
    tick(1.0 / 32000 - 1e-9);
    EXPECT_TRUE(channel(0).is_active());
}

TEST_F(Synth, ADurationExpiresOnTheFirstTickAtOrAfterItAndTheChannelThenGoesIdle) {
    registered_view(1);
    ASSERT_EQ(set(sessions[0], {0, wave_type::square_wave, 1.f, 100.f, 0.5f, {0, 0, 1}}).status,
              200);
    tick(0.001);
    advance_ns(500 * k_ms - 1);
    deliver();
    tick(0.001);
    EXPECT_EQ(channel(0).slot(0).current.amplitude, 1.f);
    advance_ns(1);
    deliver();
    tick(0.001);
    EXPECT_EQ(channel(0).slot(0).current.amplitude, 0.f);
    EXPECT_EQ(channel(0).slot(0).current.duration, 0.f);
    // That tick still drained a loud sample, made before the expiry: idle
    // once more than 100 999 999 ns have passed since, on a tick that drains.
    const auto last_loud = g_now.load();
    g_now = last_loud + 100'999'999;
    deliver();
    tick(0.001);
    EXPECT_TRUE(channel(0).is_active());
    g_now = last_loud + 101'000'000;
    tick(0.00003);  // drains nothing: no idle check
    EXPECT_TRUE(channel(0).is_active());
    tick(0.001);
    EXPECT_FALSE(channel(0).is_active());
    EXPECT_EQ(channel(0).get_settings(), (list{oscillator_settings{}, oscillator_settings{}}));
    EXPECT_EQ(log.count("Audio vibration subsystem switched to idle"), 1u);
}

TEST_F(Synth, EachWaveformActsAlongTheDirectionOfEveryLoudOscillator) {
    registered_view(1);
    ASSERT_EQ(set(sessions[0], {0, wave_type::sine_wave, 1.f, 400.f, 0.f, {1, 0, 0}}).status, 200);
    ASSERT_EQ(set(sessions[0], {1, wave_type::saw_wave, 0.5f, 1000.f, 0.f, {0, 1, 0}}).status,
              200);
    tick(0.001);
    deliver();
    auto a = expected_samples(wave_type::sine_wave, 1.f, 400.f, 160);
    const auto b = expected_samples(wave_type::saw_wave, 0.5f, 1000.f, 160);
    tick(0.001);
    const float s = a[15] + b[15];
    EXPECT_TRUE(arrives(k_cursor_force, 1, {s, s, 0.f}));
    // Oscillator 1 silent: its direction leaves the force at once, its
    // waveform the samples of the next period.
    ASSERT_EQ(set(sessions[0], {1, wave_type::saw_wave, 0.f, 1000.f, 0.f, {0, 1, 0}}).status, 200);
    tick(0.001);
    EXPECT_TRUE(arrives(k_cursor_force, 1, {a[31] + b[31], 0.f, 0.f}));
    deliver();
    a = expected_samples(wave_type::sine_wave, 1.f, 400.f, 320);
    tick(0.001);
    EXPECT_TRUE(arrives(k_cursor_force, 1, {a[160 + 15], 0.f, 0.f}));
}

TEST_F(Synth, WithoutAClockNothingIsDrainedAndTheChannelStaysBound) {
    registered_view(1);
    ASSERT_EQ(set(sessions[0], {0, wave_type::sine_wave, 1.f, 220.f, 0.f, {1, 0, 0}}).status, 200);
    EXPECT_FALSE(module.vibration().has_clock());
    for (int i = 0; i < 5; ++i) {
        advance_ns(100 * k_ms);
        tick(0.001);
    }
    float s = 0.f;
    EXPECT_FALSE(channel(0).consume_audio(s));
    EXPECT_TRUE(channel(0).is_active());
}

TEST_F(Synth, UpdatesAreClampedAndTheResultShowsWhatWasApplied) {
    registered_view(1);
    const auto r = set(sessions[0], {5, wave_type::sine_wave, 12.f, 2.f, 100.f, {0, 0, 0}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.message, "OK");
    const oscillator_settings applied{1, wave_type::sine_wave, 10.f, 5.f, 60.f, {0, 0, 1}};
    EXPECT_EQ(std::get<oscillator_settings>(*r.data), applied);
    tick(0.001);
    EXPECT_EQ(channel(0).slot(1).current, applied);
    EXPECT_EQ(log.count("[session #1][" + std::string(devices::to_string(rig.device->get_type())) +
                        " #" + id + "] updated oscillator: {\n   \"oscillator\": 1,"),
              1u);
    // Slot 1 for any index but 0.
    channel(1).update_oscillator({5, wave_type::saw_wave, 1.f, 5.f, 0.f, {0, 0, 1}});
    channel(1).apply_pending_updates();
    EXPECT_EQ(channel(1).slot(1).current.shape, wave_type::saw_wave);
}

TEST_F(Synth, TwoChannelsServeTwoViewsAThirdWaitsForASessionToClose) {
    auto v1 = registered_view(1);
    registered_view(2);
    registered_view(3);
    const oscillator_settings o{0, wave_type::sine_wave, 1.f, 50.f, 0.f, {0, 0, 1}};
    ASSERT_EQ(set(sessions[0], o).status, 200);
    // Both oscillators of one view use one channel.
    ASSERT_EQ(set(sessions[0], {1, wave_type::sine_wave, 1.f, 50.f, 0.f, {0, 0, 1}}).status, 200);
    ASSERT_EQ(set(sessions[1], o).status, 200);
    const auto refused = set(sessions[2], o);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.message, "Could not retrieve an available oscillator. All active.");
    EXPECT_FALSE(refused.data);
    EXPECT_EQ(log.count("[session #3][device #" + id +
                        "] Could not retrieve an available oscillator. All active."),
              1u);
    // Session 1 closes: its view goes, and so does the hold of its channel.
    sessions[0].reset();
    v1.reset();
    const auto taken = set(sessions[2], o);
    EXPECT_EQ(taken.status, 200);
    tick(0.001);
    // The freed channel kept nothing of session 1's second oscillator.
    EXPECT_EQ(channel(0).slot(1).current, oscillator_settings{});
    EXPECT_EQ(channel(0).slot(0).current, o);
}

TEST_F(Synth, AFreedChannelStartsFromTheRestSettings) {
    registered_view(1);
    registered_view(2);
    ASSERT_EQ(set(sessions[0], {1, wave_type::square_wave, 2.f, 30.f, 0.f, {1, 0, 0}}).status, 200);
    tick(0.001);
    const auto stopped = module.stop(1, id);
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.message, "Stopped 1 oscillators");
    EXPECT_EQ(channel(0).get_settings(), (list{oscillator_settings{}, oscillator_settings{}}));
    ASSERT_EQ(set(sessions[1], {0, wave_type::sine_wave, 1.f, 30.f, 0.f, {1, 0, 0}}).status, 200);
    tick(0.001);
    EXPECT_EQ(channel(0).slot(1).current, oscillator_settings{});
}

TEST_F(Synth, StopCountsChannelsOfTheSessionAndDevice) {
    registered_view(1);
    registered_view(2);
    const oscillator_settings o{0, wave_type::sine_wave, 1.f, 50.f, 0.f, {0, 0, 1}};
    ASSERT_EQ(set(sessions[0], o).status, 200);
    ASSERT_EQ(set(sessions[1], o).status, 200);
    const struct {
        std::uint32_t session;
        std::string device;
        int status;
        std::string message;
    } cases[] = {
        {1, "nope", 404, "Stopped 0 oscillators"},
        {3, "all", 404, "Stopped 0 oscillators"},
        {1, "all", 200, "Stopped 1 oscillators"},
        {1, "all", 404, "Stopped 0 oscillators"},
        {2, id, 200, "Stopped 1 oscillators"},
    };
    for (const auto& c : cases) {
        const auto r = module.stop(c.session, c.device);
        EXPECT_EQ(r.status, c.status) << c.session << c.device;
        EXPECT_EQ(r.message, c.message) << c.session << c.device;
    }
    EXPECT_EQ(log.count("[session #1][" + std::string(devices::to_string(rig.device->get_type())) +
                        " #all] stopped oscillator"),
              1u);
    ASSERT_EQ(set(sessions[0], o).status, 200);
    EXPECT_EQ(module.stop().message, "Stopped 1 oscillators");
    EXPECT_EQ(module.stop().status, 200);
}

TEST_F(Synth, ListsApplyInOrderAndAnEmptyListAppliesNothing) {
    registered_view(1);
    list two{{0, wave_type::sine_wave, 20.f, 50.f, 0.f, {0, 0, 1}},
             {1, wave_type::saw_wave, 1.f, 60.f, 0.f, {0, 2, 0}}};
    const auto r = module.update_settings(sessions[0], id, two);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(std::get<list>(*r.data)[0].amplitude, 10.f);
    EXPECT_EQ(std::get<list>(*r.data)[1].direction, (glm::vec3{0, 1, 0}));
    list none;
    const auto empty = module.update_settings(sessions[0], id, none);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.message, "OK");
    EXPECT_TRUE(std::get<list>(*empty.data).empty());
    const auto missing = module.update_settings(sessions[0], "FFFF", none);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.message, "Device not found");
}

TEST_F(Synth, AMissingDeviceIsLoggedAtMostOnceASecondPerSession) {
    registered_view(1);
    oscillator_settings o{};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(module.update_settings(sessions[0], "FFFF", o).status, 404);
    const std::string line = "[session #1] could not find device FFFF in session";
    EXPECT_EQ(log.count(line), 1u);
    advance_ns(1000 * k_ms);
    EXPECT_EQ(module.update_settings(sessions[0], "FFFF", o).status, 404);
    EXPECT_EQ(log.count(line + " (2 more suppressed)"), 1u);
}

TEST_F(Synth, CommandsReadTheirBodyOverTheirStartingValues) {
    registered_view(1);
    int code = -1;
    ASSERT_TRUE(module.can_handle_command(devices::device_family::torvik, "set_oscillators", code));
    EXPECT_EQ(code, synth_module::set_oscillators);
    EXPECT_FALSE(
        module.can_handle_command(devices::device_family::sarn_grip, "set_oscillator", code));
    EXPECT_FALSE(module.can_handle_command(devices::device_family::torvik, "sdf", code));

    // An object starts from the constant defaults, an array element from a bare record.
    command(sessions[0], synth_module::set_oscillators, R"({"settings":{"frequency":30}})");
    command(sessions[0], synth_module::set_oscillator,
            R"({"settings":[{"oscillator":1,"frequency":40}]})");
    tick(0.001);
    EXPECT_EQ(channel(0).slot(0).current.amplitude, 0.5f);
    EXPECT_EQ(channel(0).slot(0).current.frequency, 30.f);
    EXPECT_EQ(channel(0).slot(1).current.amplitude, 0.f);
    EXPECT_EQ(channel(0).slot(1).current.frequency, 40.f);

    // Read, not carried out.
    command(sessions[0], synth_module::set_oscillator,
            R"({"execute":false,"settings":{"amplitude":3}})");
    command(sessions[0], synth_module::stop_oscillators, R"({"execute":false})");
    tick(0.001);
    EXPECT_EQ(channel(0).slot(0).current.amplitude, 0.5f);
    EXPECT_TRUE(channel(0).is_active());

    command(sessions[0], synth_module::set_oscillator, R"({"settings":7})");
    EXPECT_EQ(log.count("no_matching_variant_type"), 1u);
    EXPECT_EQ(log.count(R"([session #1] could not start oscillator: {"settings":7})"), 1u);
    command(sessions[0], synth_module::stop_oscillators, "[");
    EXPECT_EQ(log.count("[session #1] could not stop oscillator: ["), 1u);
    command(sessions[0], 9, "{}");
    EXPECT_EQ(log.count("[session #1] unknown command type: 9"), 1u);
    module.handle_command(sessions[0], devices::device_family::sarn_grip, id,
                          synth_module::set_oscillator, R"({"settings":{"amplitude":9}})");
    EXPECT_EQ(log.count("Condition \"device_family != devices::device_family::torvik\" is "
                        "true.\nInvalid device family"),
              1u);

    command(sessions[0], synth_module::stop_oscillators, R"({"execute":null})");
    EXPECT_FALSE(channel(0).is_active());
    command(sessions[0], synth_module::set_oscillator, "{}");
    tick(0.001);
    EXPECT_EQ(channel(0).slot(0).current, s_oscillator_defaults);
}

TEST_F(Synth, DisabledTheModuleTakesNoCommandAndSendsNoForceThenResumes) {
    registered_view(1);
    ASSERT_EQ(set(sessions[0], {0, wave_type::square_wave, 1.f, 50.f, 0.f, {1, 0, 0}}).status, 200);
    tick(0.001);
    ASSERT_TRUE(core::settings::apply_json("features/synth/enabled", "false"));
    int code = -1;
    EXPECT_FALSE(module.can_handle_command(devices::device_family::torvik, "set_oscillator", code));
    deliver();
    tick(0.001);
    float s = 0.f;
    core::time::delta_time = 0.001;
    // The tick drained nothing: the first 16 samples are still there.
    ASSERT_TRUE(channel(0).consume_audio(s));
    EXPECT_EQ(s, 1.f);
    ASSERT_TRUE(core::settings::apply_json("features/synth/enabled", "true"));
    tick(0.001);
    EXPECT_TRUE(arrives(k_cursor_force, 1, {1.f, 0.f, 0.f}));
}

TEST_F(Synth, ASessionThatStopsFreesItsChannelsAndItsEntry) {
    registered_view(1);
    ASSERT_EQ(set(sessions[0], {0, wave_type::sine_wave, 1.f, 50.f, 0.f, {1, 0, 0}}).status, 200);
    EXPECT_TRUE(module.has_session_entry(1));
    module.listener()->on_session_stop(1);
    EXPECT_FALSE(channel(0).is_active());
    EXPECT_FALSE(module.has_session_entry(1));
    EXPECT_EQ(log.count("[session #1] disabling oscillators for all devices in session"), 1u);
}

// What the handler answers before it looks any session up, for a request the
// route table would never pass it.
TEST_F(Synth, TheHandlerRefusesOtherMethodsAndOtherFamilies) {
    const auto answer = [&](std::string method, std::string type) {
        auto ctx = std::make_shared<net::http_context>(nullptr);
        ctx->request.method = std::move(method);
        ctx->request.params = {{"device_type", std::move(type)}, {"id_or_index", "0"},
                               {"session", "#1"}};
        module.handle_http_request(ctx);
        return std::to_string(ctx->response.status) + " " + ctx->response.body;
    };
    EXPECT_EQ(answer("PUT", "torvik3"), R"(400 {"ok":false,"error":"Method not implemented"})");
    EXPECT_EQ(answer("GET", "sarn_grip"), R"(400 {"ok":false,"error":"Device must be an torvik"})");
    ASSERT_TRUE(core::settings::apply_json("features/synth/enabled", "false"));
    EXPECT_EQ(answer("PUT", "torvik3"), R"(404 {"ok":false,"error":"Module Synth not enabled"})");
}

}  // namespace
}  // namespace korva::modules::synth
