// The synth records' JSON forms, the applied limits and the waveforms.

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/error.hpp"
#include "core/settings.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "service/modules/synth/oscillator_settings.hpp"
#include "service/modules/synth/synth_module.hpp"
#include "service/modules/synth/wave_generator.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace korva::modules::synth {
namespace {

namespace json = core::json;
using list = std::vector<oscillator_settings>;

std::string error_of(std::string_view text, auto& value) {
    return std::string(json::error_name(json::read(text, value).code));
}

TEST(OscillatorRecords, WriteEveryKeyInOrderAndReadAnyOrderOverTheStartingValue) {
    const oscillator_settings s{1, wave_type::saw_wave, 0.25f, 5.f, 2.f, {1.f, 0.f, 0.f}};
    std::string text;
    ASSERT_TRUE(json::write(s, text).ok());
    EXPECT_EQ(text,
              R"({"oscillator":1,"shape":"saw_wave","amplitude":0.25,"frequency":5,"duration":2,)"
              R"("direction":{"x":1,"y":0,"z":0}})");
    text.clear();
    ASSERT_TRUE(json::write_pretty(s, text).ok());
    EXPECT_EQ(text.substr(0, 22), "{\n   \"oscillator\": 1,\n");

    oscillator_settings read{};
    ASSERT_TRUE(
        json::read(R"({"frequency":30,"unknown":{"a":[1,{"b":null}]},"shape":"square_wave",)"
                   R"("direction":{"z":-1,"w":3},"oscillator":1e0})",
                   read)
            .ok());
    EXPECT_EQ(read, (oscillator_settings{1, wave_type::square_wave, 0.f, 30.f, 0.f, {0, 0, -1}}));
}

TEST(OscillatorRecords, ReaderErrorsAreNamed) {
    const struct {
        std::string_view text, error;
    } cases[] = {
        {"", "no_read_input"},
        {"[]", "expected_brace"},
        {R"({"shape":"Sine_wave"})", "unexpected_enum"},
        {R"({"shape":3})", "expected_quote"},
        {R"({"oscillator":1.5})", "parse_number_failure"},
        {R"({"oscillator":1e-1})", "parse_number_failure"},
        {R"({"oscillator":2147483648})", "parse_number_failure"},
        {R"({"amplitude":"1"})", "parse_number_failure"},
        {R"({"amplitude":1e})", "parse_number_failure"},
        {R"({"amplitude":01})", "parse_number_failure"},
        {R"({"direction":{"x":[1]}})", "parse_number_failure"},
        {R"({"direction":[1,0,0]})", "expected_brace"},
        {R"({"amplitude" 1})", "expected_colon"},
        {R"({"amplitude":1 "frequency":2})", "expected_comma"},
    };
    for (const auto& c : cases) {
        oscillator_settings s{};
        EXPECT_EQ(error_of(c.text, s), c.error) << c.text;
    }
    oscillator_settings s{};
    ASSERT_TRUE(json::read(R"({"oscillator":-2147483648})", s).ok());
    EXPECT_EQ(s.oscillator, std::numeric_limits<std::int32_t>::min());
}

TEST(OscillatorRecords, HugeNumbersReadAsInfinitiesAndAreClamped) {
    oscillator_settings s{};
    ASSERT_TRUE(json::read(R"({"amplitude":1e39,"frequency":-1e400,"duration":1e400,)"
                           R"("direction":{"x":-1e39,"y":1e-400,"q":{"x":[]}}})",
                           s)
                    .ok());
    EXPECT_EQ(s.amplitude, std::numeric_limits<float>::infinity());
    EXPECT_EQ(s.frequency, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(s.direction.x, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(s.direction.y, 0.f);
    clamp(s);
    EXPECT_EQ(s, (oscillator_settings{0, wave_type::sine_wave, 10.f, 5.f, 60.f, {0, 0, 1}}));
}

TEST(OscillatorRecords, SettingsHoldARecordOrAListByTheirJsonForm) {
    // An object over a list: one value-initialised record; over a record: read into it.
    oscillator_update_cmd cmd;
    cmd.settings = list{s_oscillator_defaults};
    ASSERT_TRUE(json::read(R"({"settings":{"frequency":40}})", cmd).ok());
    EXPECT_EQ(std::get<oscillator_settings>(cmd.settings).amplitude, 0.f);
    EXPECT_EQ(std::get<oscillator_settings>(cmd.settings).frequency, 40.f);
    oscillator_update_cmd fresh;
    ASSERT_TRUE(json::read(R"({"settings":{"frequency":40}})", fresh).ok());
    EXPECT_EQ(std::get<oscillator_settings>(fresh.settings).amplitude, 0.5f);

    // An array over a record: an empty list first; elements over the list's, cut to length.
    oscillator_update_cmd arrays;
    ASSERT_TRUE(json::read(R"({"settings":[{"frequency":40},{"oscillator":1}]})", arrays).ok());
    const auto& two = std::get<list>(arrays.settings);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].amplitude, 0.f);
    EXPECT_EQ(two[0].frequency, 40.f);
    EXPECT_EQ(two[1].oscillator, 1);
    oscillator_value defaults{synth_module::multi_oscillators_defaults()};
    ASSERT_TRUE(json::read(R"([{"frequency":40}])", defaults).ok());
    ASSERT_EQ(std::get<list>(defaults).size(), 1u);
    EXPECT_EQ(std::get<list>(defaults)[0].amplitude, 0.5f);
    ASSERT_TRUE(json::read("[]", defaults).ok());
    EXPECT_TRUE(std::get<list>(defaults).empty());

    const struct {
        std::string_view text, error;
    } cases[] = {
        {R"({"settings":5})", "no_matching_variant_type"},
        {R"({"settings":"a"})", "no_matching_variant_type"},
        {R"({"settings":)", "unexpected_end"},
        {R"({"execute":nul})", "syntax_error"},
        {R"({"execute":1})", "expected_true_or_false"},
    };
    for (const auto& c : cases) {
        oscillator_update_cmd bad;
        EXPECT_EQ(error_of(c.text, bad), c.error) << c.text;
    }
    oscillator_stop_cmd stop;
    ASSERT_TRUE(json::read(R"({"execute":null})", stop).ok());
    EXPECT_FALSE(stop.execute.has_value());
    ASSERT_TRUE(json::read(R"({"execute":false})", stop).ok());
    EXPECT_EQ(stop.execute, false);
}

TEST(OscillatorRecords, ResultsWriteDataOnlyWhenThereIsSome) {
    using result = synth_module::synth_action_result;
    std::string text;
    ASSERT_TRUE(json::write(result{404, "Stopped 0 oscillators", std::nullopt}, text).ok());
    EXPECT_EQ(text, R"({"status":404,"message":"Stopped 0 oscillators"})");
    text.clear();
    ASSERT_TRUE(json::write(result{200, "OK", oscillator_value{list{}}}, text).ok());
    EXPECT_EQ(text, R"({"status":200,"message":"OK","data":[]})");
}

TEST(OscillatorSettings, TheHttpListStartsFromTheSettingsWhichTakeOnlyNamesAndValuesInRange) {
    test::log_capture quiet;
    test::setting_reset reset{{"features/synth/oscillator1/shape",
                               "features/synth/oscillator2/amplitude",
                               "features/synth/oscillator2/frequency"}};
    using core::settings;
    EXPECT_FALSE(settings::apply_json("features/synth/oscillator1/shape", R"("Saw_wave")"));
    EXPECT_FALSE(settings::apply_json("features/synth/oscillator1/shape", "3"));
    EXPECT_TRUE(settings::apply_json("features/synth/oscillator1/shape", R"("saw_wave")"));
    EXPECT_TRUE(settings::apply_json("features/synth/oscillator2/amplitude", "12"));
    EXPECT_TRUE(settings::apply_json("features/synth/oscillator2/frequency", "1"));
    EXPECT_EQ(synth_module::multi_oscillators_defaults(),
              (list{{0, wave_type::saw_wave, 0.5f, 220.f, 0.f, {0, 0, 1}},
                    {1, wave_type::sine_wave, 10.f, 5.f, 0.f, {0, 0, 1}}}));
}

TEST(OscillatorLimits, ClampedAndNormalised) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const glm::vec3 up{0.f, 0.f, 1.f};
    const struct {
        oscillator_settings in, out;
    } cases[] = {
        {{5, wave_type::sine_wave, 12.f, 2.f, 100.f, {0, 0, 0}},
         {1, wave_type::sine_wave, 10.f, 5.f, 60.f, up}},
        {{-3, wave_type::triangle_wave, -1.f, 30000.f, -2.f, {3, 0, 4}},
         {0, wave_type::triangle_wave, 0.f, 20000.f, 0.f, {0.6f, 0, 0.8f}}},
        {{std::numeric_limits<std::int32_t>::max(), wave_type::saw_wave, nan, nan, inf,
          {1e30f, 0, -1e30f}},
         {1, wave_type::saw_wave, 0.f, 5.f, 60.f, {std::sqrt(0.5f), 0, -std::sqrt(0.5f)}}},
        {{0, wave_type::sine_wave, inf, inf, nan, {nan, 1, 0}},
         {0, wave_type::sine_wave, 10.f, 20000.f, 0.f, up}},
        {{0, wave_type::sine_wave, 1.f, 5.f, 0.f, {inf, 0, 0}},
         {0, wave_type::sine_wave, 1.f, 5.f, 0.f, up}},
        {{0, wave_type::sine_wave, 1.f, 5.f, 0.f, {0.001f, 0, 0}},
         {0, wave_type::sine_wave, 1.f, 5.f, 0.f, up}},
    };
    for (const auto& c : cases) {
        auto s = c.in;
        clamp(s);
        EXPECT_EQ(s.oscillator, c.out.oscillator);
        EXPECT_EQ(s.amplitude, c.out.amplitude);
        EXPECT_EQ(s.frequency, c.out.frequency);
        EXPECT_EQ(s.duration, c.out.duration);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.direction[i], c.out.direction[i], 1e-6f) << i;
    }
}

TEST(WaveGenerator, ShapesFollowTheirFormulasAndKeepThePhaseAcrossChanges) {
    const float a = 2.f;
    // 1000 Hz: a period of 16 frames, phase k/16 at frame k.
    const struct {
        wave_type shape;
        float expected[5];  // at phase 0, 1/4, 1/2, 3/4, 15/16
    } cases[] = {
        {wave_type::sine_wave,
         {0.f, a, 0.f, -a, a * std::sin(2.f * std::numbers::pi_v<float> * 15 / 16)}},
        {wave_type::square_wave, {a, a, -a, -a, -a}},
        {wave_type::triangle_wave, {-a, 0.f, a, 0.f, -a + a / 4}},
        {wave_type::saw_wave, {-a, -a / 2, 0.f, a / 2, a * (2.f * 15 / 16 - 1)}},
    };
    for (const auto& c : cases) {
        wave_generator g;
        std::vector<float> out(16, 0.f);
        g.mix_into({c.shape, a, 1000.f}, out);
        const int at[] = {0, 4, 8, 12, 15};
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(out[static_cast<std::size_t>(at[i])], c.expected[i], 1e-5f)
                << static_cast<int>(c.shape) << " frame " << at[i];
        EXPECT_NEAR(g.phase, 0.0, 1e-9);
    }
    // Half a period at 1000 Hz, then 500 Hz: the phase goes on from 1/2.
    wave_generator g;
    std::vector<float> out(8, 0.f);
    g.mix_into({wave_type::saw_wave, 1.f, 1000.f}, out);
    EXPECT_NEAR(g.phase, 0.5, 1e-9);
    std::vector<float> next(1, 0.f);
    g.mix_into({wave_type::saw_wave, 1.f, 500.f}, next);
    EXPECT_NEAR(next[0], 0.f, 1e-6f);
    EXPECT_NEAR(g.phase, 0.5 + 500.0 / 16000, 1e-9);
}

}  // namespace
}  // namespace korva::modules::synth
