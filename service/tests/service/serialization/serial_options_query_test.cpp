#include "service/serialization/serial_options_query.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/settings.hpp"
#include "service/events/event_system.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"

namespace korva::test {
namespace {

using params = std::vector<std::pair<std::string, std::string>>;

net::http_request request_with(params p) {
    net::http_request r;
    r.method = "GET";
    r.params = std::move(p);
    return r;
}

std::string text_of(const serialization::serial_options_patch& patch) {
    std::string out;
    serialization::write(patch, out);
    return out;
}

std::string text_of(const serialization::serial_options& options) {
    std::string out;
    core::json::write(options, out);
    return out;
}

struct knob_case {
    params query;
    const char* patch;
};

class QueryKnobs : public ::testing::TestWithParam<knob_case> {};

TEST_P(QueryKnobs, OnlyAcceptedValuesSetAnOption) {
    EXPECT_EQ(text_of(service::serial_options_patch_from_request(request_with(GetParam().query))),
              GetParam().patch);
}

INSTANTIATE_TEST_SUITE_P(
    Values, QueryKnobs,
    ::testing::Values(
        knob_case{{}, "{}"},
        knob_case{{{"preview", "TRUE"}, {"experimental", "yes"}, {"euler.output", ""}}, "{}"},
        knob_case{{{"preview", "1"}, {"experimental", "false"}},
                  R"({"preview":{"enabled":true},"experimental":{"enabled":false}})"},
        knob_case{{{"euler.order", "zyx"}}, R"({"euler":{"order":"ZYX"}})"},
        knob_case{{{"euler.order", "ZY"}}, "{}"},
        knob_case{{{"euler.order", "ZYXZ"}}, "{}"},
        knob_case{{{"euler.output", "0"}, {"euler.degrees", "true"}},
                  R"({"euler":{"output":false,"degrees":true}})"},
        knob_case{{{"mount.scope", "Device"}}, "{}"},
        knob_case{{{"mount.scope", "device"}}, R"({"mount":{"scope":"device"}})"},
        knob_case{{{"sarn_grip.raw_data", "1"}},
                  R"({"sarn_grip":{"extended_data":{"raw_data":true}}})"},
        knob_case{{{"sarn_grip.custom_fields", "true"}, {"sarn_grip.legacy_mode", "false"}},
                  R"({"sarn_grip":{"legacy_mode":false,"extended_data":{"custom_fields":true}}})"},
        knob_case{{{"sarn_grip.extended_data.raw_data", "true"}}, "{}"},
        knob_case{{{"transform.default_values", "false"}, {"transform.nested_shape", "1"}},
                  R"({"transform":{"default_values":false,"nested_shape":true}})"}));

// The inert-knob reports on a clock the test moves.
class InertKnobs : public ::testing::Test {
protected:
    void SetUp() override {
        service::set_inert_knob_clock([this] { return now; });
        // Earlier tests' events go out before this test listens.
        service::events::event_bus::instance().dispatch_all();
        seen.emplace(service::events::event_bus::instance());
    }
    void TearDown() override { service::set_inert_knob_clock({}); }

    serialization::serial_options ask(params query) {
        return service::serial_options_from_request(request_with(std::move(query)), "");
    }
    std::size_t warnings(const std::string& knob, const std::string& stage) const {
        return log.count("[http] query knob '" + knob + "' set but the '" + stage +
                         "' master switch is off: knob has no effect");
    }
    // The inert events queued so far, as envelopes.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        service::events::event_bus::instance().dispatch_all();
        for (const auto& e : seen->seen())
            if (e.name == "serialization-option-inert") out.push_back(e.envelope);
        return out;
    }

    std::uint64_t now = 5'000'000;
    log_capture log;
    std::optional<event_capture> seen;
    setting_reset restore{{"session/serialization/preview/enabled",
                           "session/serialization/experimental/enabled"}};
};

TEST_F(InertKnobs, WithoutKnobsTheGlobalDefaultsComeBackAndNothingIsSaid) {
    ASSERT_TRUE(core::settings::apply_json("session/serialization/preview/enabled", "true"));
    const auto defaults = serialization::serial_options::from_global_settings();
    EXPECT_EQ(text_of(ask({{"other", "1"}})), text_of(defaults));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(log.count("[http]"), 0u);
}

TEST_F(InertKnobs, AKnobWhoseMasterIsOffIsAppliedAndReportedOnceEveryTenSeconds) {
    const auto options = ask({{"euler.output", "true"}});
    EXPECT_TRUE(options.euler.output);
    EXPECT_FALSE(options.preview.enabled);
    EXPECT_EQ(warnings("euler.output", "preview"), 1u);
    auto seen_events = events();
    ASSERT_EQ(seen_events.size(), 1u);
    EXPECT_NE(seen_events[0].find(R"("data":{"session_id":"","knob":"euler.output","stage":"preview"})"),
              std::string::npos)
        << seen_events[0];
    EXPECT_NE(seen_events[0].find("Serialization knob 'euler.output' has no effect: enable 'preview' first"),
              std::string::npos);

    now += 9'999;
    EXPECT_TRUE(ask({{"euler.output", "true"}}).euler.output);
    EXPECT_EQ(warnings("euler.output", "preview"), 1u);
    EXPECT_EQ(events().size(), 1u);

    now += 1;
    ask({{"euler.output", "true"}});
    EXPECT_EQ(warnings("euler.output", "preview"), 2u);
    EXPECT_EQ(events().size(), 2u);

    now -= 20'000;  // a clock behind the last report is outside the window
    ask({{"euler.output", "true"}});
    EXPECT_EQ(warnings("euler.output", "preview"), 3u);
}

TEST_F(InertKnobs, EachKnobHasAGateOfItsOwnAndTheSessionIdIsCarried) {
    service::serial_options_from_request(request_with({{"euler.output", "1"}}), "7");
    service::serial_options_from_request(
        request_with({{"euler.output", "1"}, {"sarn_grip.raw_data", "1"}}), "8");
    EXPECT_EQ(warnings("euler.output", "preview"), 1u);
    EXPECT_EQ(warnings("sarn_grip.extended_data.raw_data", "experimental"), 1u);
    const auto seen_events = events();
    ASSERT_EQ(seen_events.size(), 2u);
    EXPECT_NE(seen_events[0].find(R"("session_id":"7","knob":"euler.output")"), std::string::npos);
    EXPECT_NE(seen_events[1].find(
                  R"("session_id":"8","knob":"sarn_grip.extended_data.raw_data","stage":"experimental")"),
              std::string::npos);
}

TEST_F(InertKnobs, AMasterOnInTheResultSilencesItsKnobs) {
    EXPECT_TRUE(ask({{"euler.output", "true"}, {"preview", "true"}}).preview.enabled);
    ASSERT_TRUE(core::settings::apply_json("session/serialization/experimental/enabled", "true"));
    ask({{"sarn_grip.legacy_mode", "false"}});
    ask({{"transform.default_values", "true"}, {"transform.all_components", "true"}});
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(log.count("[http]"), 0u);
}

TEST_F(InertKnobs, StageMastersReadOnlyTheTwoMasters) {
    const auto options = service::stage_masters_from_request(
        request_with({{"experimental", "1"}, {"euler.output", "true"}, {"preview", "on"}}));
    auto expected = serialization::serial_options::from_global_settings();
    expected.experimental.enabled = true;
    EXPECT_EQ(text_of(options), text_of(expected));
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace korva::test
