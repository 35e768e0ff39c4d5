// A session's profile, output options, stage masters and grip options over
// HTTP, on a started engine with sessions on both session ports.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "service/serialization/serial_options.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

using core::log::severity;

// One request of a scenario and the reply it must get; run in order, each
// step sees what the earlier ones changed.
struct step {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
};

std::string text_of(const serialization::serial_options& options) {
    std::string text;
    EXPECT_TRUE(core::json::write(options, text).ok());
    return text;
}

std::string text_of(const serialization::sarn_grip_options& grip) {
    std::string text;
    EXPECT_TRUE(core::json::write(grip, text).ok());
    return text;
}

// The options of a session opened with both masters on in its URL.
serialization::serial_options both_masters_on() {
    serialization::serial_options o;
    o.preview.enabled = true;
    o.experimental.enabled = true;
    return o;
}

class HttpSessionConfig : public test::http_config_rig {
protected:
    void run(const std::vector<step>& steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE(s.method + " " + s.target + " " + s.body);
            const auto r = client->request(s.method, s.target, s.body);
            EXPECT_EQ(r.status, s.status);
            EXPECT_EQ(r.body, s.reply);
        }
    }
    // Log records of that severity whose message is exactly `text`.
    std::size_t lines(severity level, const std::string& text) const {
        const auto records = log.records();
        return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
            return r.severity == level && r.message == text;
        }));
    }
    // Published "serialization-option-inert" events naming this knob.
    std::size_t inert_events(const std::string& session, const std::string& knob) const {
        const std::string data = R"("data":{"session_id":")" + session + R"(","knob":")" + knob +
                                 R"(","stage":"experimental"})";
        std::size_t n = 0;
        for (const auto& e : published.seen())
            n += e.name == "serialization-option-inert" &&
                 e.message == "Serialization knob '" + knob +
                                  "' has no effect: enable 'experimental' first" &&
                 e.envelope.find(data) != std::string::npos;
        return n;
    }

    test::event_capture published{events::event_bus::instance()};
};

TEST_F(HttpSessionConfig, ProfileOfASessionOfEitherWireVersion) {
    const auto plain = std::to_string(open_session(""));
    const auto studio = std::to_string(open_session("studio"));
    open_session("studio");
    const auto old = std::to_string(open_session("old", true));
    const std::string at = "/sessions/" + studio + "/profile";
    const auto profile = [](const std::string& fields) { return ok_body("{" + fields + "}"); };

    run({
        // A client that gave no profile has the initial one.
        {"GET", "/sessions/" + plain + "/profile", "", 200, profile(R"("name":"default")")},
        {"GET", at, "", 200, profile(R"("name":"studio")")},
        {"POST", at, R"({"name":"mixer","other":[1,{"a":2}]})", 200, profile(R"("name":"mixer")")},
        {"POST", at, R"({"name":"mixer","required_version":">=4.0.0"})", 200,
         profile(R"("name":"mixer","required_version":">=4.0.0")")},
        {"GET", at, "", 200, profile(R"("name":"mixer","required_version":">=4.0.0")")},
        // Nothing of a refused body is applied.
        {"POST", at, "{}", 400, error_body("missing field: 'name'")},
        {"POST", at, R"({"name":null,"required_version":">=1"})", 400,
         error_body("missing field: 'name'")},
        {"POST", at, "", 400, error_body("no_read_input")},
        {"POST", at, R"(["name"])", 400, error_body("expected_brace")},
        {"POST", at, R"({"name":"x","required_version":3})", 400, error_body("expected_quote")},
        {"POST", at, R"({"name":"x")", 400, error_body("expected_comma")},
        {"GET", at, "", 200, profile(R"("name":"mixer","required_version":">=4.0.0")")},
        // The name has a default, the requirement has none and stays.
        {"DELETE", at, "", 200, profile(R"("name":"default")")},
        {"GET", at + "?format=plain", "", 200, R"({"name":"default","required_version":">=4.0.0"})"},
        // A 3.0 session, by id, through the same route.
        {"POST", "/sessions/%23" + old + "/profile", R"({"name":"legacy"})", 200,
         profile(R"("name":"legacy")")},
        {"GET", "/sessions/" + old + "/profile", "", 200, profile(R"("name":"legacy")")},
        // A bare name may match several, even when only one session has it.
        {"GET", "/sessions/legacy/profile", "", 400,
         error_body("ambiguous session selector 'legacy', multiple could match")},
        {"GET", "/sessions/legacy:0/profile", "", 200, profile(R"("name":"legacy")")},
        {"GET", "/sessions/*/profile", "", 400,
         error_body("wildcard session selector '*' is not allowed here")},
        {"POST", "/sessions/9999/profile", R"({"name":"x"})", 404,
         error_body("no session matches selector '9999'")},
    });

    EXPECT_EQ(lines(severity::INFO, "[session #" + studio + "] profile set to \"mixer\""), 2u);
    EXPECT_EQ(lines(severity::INFO, "[session #" + studio + "] profile set to \"default\""), 1u);
    EXPECT_EQ(lines(severity::INFO, "[session #" + studio + "] profile set to \"x\""), 0u);
    EXPECT_TRUE(session_updates.wait_for(studio + " config.profile", 3));
    EXPECT_TRUE(session_updates.wait_for(old + " config.profile"));
    // The unmet requirement does not fail the request; the event tells it.
    ASSERT_TRUE(test::eventually([&] { return published.count("session-version-mismatch") == 1; }));
    for (const auto& e : published.seen()) {
        if (e.name != "session-version-mismatch") continue;
        EXPECT_NE(e.envelope.find(R"("session_id":")" + studio +
                                  R"(","profile":"mixer","required_version":">=4.0.0")"),
                  std::string::npos)
            << e.envelope;
    }
}

TEST_F(HttpSessionConfig, OutputOptionsAndTheirStageMasters) {
    test::setting_reset restore{{"session/serialization/euler/degrees",
                                 "session/serialization/preview/enabled"}};
    const auto id = std::to_string(open_session("studio"));
    const auto old = std::to_string(open_session("old", true));
    const std::string at = "/sessions/" + id + "/config/serialization";
    auto options = both_masters_on();
    const auto euler = [&] {
        auto o = options;
        o.euler.output = true;
        return o;
    }();

    run({
        {"GET", at, "", 200, ok_body(text_of(options))},
        {"GET", at + "?format=plain", "", 200, text_of(options)},
        {"POST", at, R"({"euler":{"output":true}})", 200, ok_body(text_of(euler))},
        // Refused bodies change nothing.
        {"POST", at, R"({"transform":{"nested_shape":true},"euler":{"order":"ABC"}})", 400,
         error_body("unexpected_enum")},
        {"POST", at, R"({"preview":true})", 400, error_body("expected_brace")},
        {"POST", at, "", 400, error_body("no_read_input")},
        // A reply it cannot give is refused before the patch is applied.
        {"POST", at + "?format=xml", R"({"euler":{"output":false}})", 400,
         error_body("Invalid format")},
        {"GET", at, "", 200, ok_body(text_of(euler))},
    });
    const auto configured = "[session #" + id + "] serialization settings updated via configure";
    const auto collection = "[session #" + id + "] serialization options updated via collection POST";
    EXPECT_EQ(lines(severity::INFO, configured), 1u);
    EXPECT_EQ(lines(severity::INFO, collection), 1u);

    // An empty patch changes and flags nothing; only the route's own line.
    flush_events(id);
    if (HasFatalFailure()) return;
    const auto flagged = session_updates.count(id + " config.serialization");
    EXPECT_GE(flagged, 1u);
    run({{"POST", at, "{}", 200, ok_body(text_of(euler))}});
    EXPECT_EQ(lines(severity::INFO, configured), 1u);
    EXPECT_EQ(lines(severity::INFO, collection), 2u);
    flush_events(id);
    if (HasFatalFailure()) return;
    EXPECT_EQ(session_updates.count(id + " config.serialization"), flagged);

    // A reset takes the global defaults as they are now.
    ASSERT_TRUE(core::settings::apply_json("session/serialization/euler/degrees", "false"));
    const auto defaults = serialization::serial_options::from_global_settings();
    ASSERT_FALSE(defaults.euler.degrees);
    run({{"DELETE", at, "", 200, ok_body(text_of(defaults))}});
    EXPECT_EQ(lines(severity::INFO, "[session #" + id + "] serialization options reset to global defaults"),
              1u);

    // The masters one at a time; the other switches are written back as they were.
    options = defaults;
    const std::string preview = at + "/preview/enabled";
    const std::string experimental = at + "/experimental/enabled";
    run({
        {"GET", experimental, "", 200, ok_body(R"({"value":false})")},
        {"POST", experimental, R"({"value":true,"other":[1,2]})", 200, ok_body(R"({"value":true})")},
        {"GET", preview + "?format=plain", "", 200, R"({"value":false})"},
        {"POST", preview, R"({"value":true})", 200, ok_body(R"({"value":true})")},
        // No "value" switches the master off.
        {"POST", experimental, "{}", 200, ok_body(R"({"value":false})")},
        {"POST", experimental, R"({"value":1})", 400, error_body("expected_true_or_false")},
        {"POST", experimental, R"({"value":"x"})", 400, error_body("expected_true_or_false")},
        {"POST", experimental, "[]", 400, error_body("expected_brace")},
        {"GET", experimental, "", 200, ok_body(R"({"value":false})")},
        {"POST", experimental, R"({"value":true})", 200, ok_body(R"({"value":true})")},
    });
    ASSERT_TRUE(core::settings::apply_json("session/serialization/preview/enabled", "true"));
    run({
        {"POST", preview, R"({"value":false})", 200, ok_body(R"({"value":false})")},
        {"DELETE", preview, "", 200, ok_body(R"({"value":true})")},
    });
    options.preview.enabled = true;
    options.experimental.enabled = true;
    run({{"GET", at, "", 200, ok_body(text_of(options))}});
    EXPECT_EQ(lines(severity::INFO, "[session #" + id + "] serialization.experimental.enabled set to true"),
              2u);
    EXPECT_EQ(lines(severity::INFO, "[session #" + id + "] serialization.experimental.enabled set to false"),
              1u);
    EXPECT_EQ(lines(severity::INFO, "[session #" + id + "] serialization.preview.enabled reset to global default"),
              1u);

    // A 3.0 session has options of its own too.
    run({
        {"POST", "/sessions/" + old + "/config/serialization/experimental/enabled",
         R"({"value":false})", 200, ok_body(R"({"value":false})")},
        {"GET", "/sessions/" + old + "/config/serialization/experimental/enabled", "", 200,
         ok_body(R"({"value":false})")},
        {"GET", experimental, "", 200, ok_body(R"({"value":true})")},
        {"GET", "/sessions/old/config/serialization", "", 400,
         error_body("ambiguous session selector 'old', multiple could match")},
        {"DELETE", "/sessions/%23424242/config/serialization/preview/enabled", "", 404,
         error_body("no session matches selector '#424242'")},
    });
    EXPECT_TRUE(session_updates.wait_for(old + " config.serialization"));
}

TEST_F(HttpSessionConfig, GripOptionsAsAGroupAndOneAtATime) {
    test::setting_reset restore{{"session/serialization/sarn_grip/extended_data/custom_fields"}};
    // Experimental off: every grip write is reported.
    const auto id = std::to_string(open_session("grip", false, "preview=true"));
    const auto on = std::to_string(open_session("grip"));
    const auto old = std::to_string(open_session("old", true, "preview=true"));
    const std::string at = "/sessions/" + id + "/config/serialization/sarn_grip";
    serialization::sarn_grip_options grip;
    const auto group = [&] { return ok_body(text_of(grip)); };
    const auto value = [](bool v) { return ok_body(std::string(R"({"value":)") + (v ? "true" : "false") + "}"); };

    run({{"GET", at, "", 200, group()}, {"POST", at, "{}", 200, group()}});
    EXPECT_EQ(lines(severity::INFO, "[session #" + id + "] serialization.sarn_grip updated"), 1u);
    const auto warning = [&](const std::string& session, const std::string& knob) {
        return lines(severity::WARNING, "[session #" + session + "] serialization knob '" + knob +
                                            "' set but the 'experimental' master switch is off: "
                                            "knob has no effect");
    };
    EXPECT_EQ(warning(id, "sarn_grip"), 1u);
    EXPECT_TRUE(session_updates.wait_for(id + " config.serialization"));

    grip.extended_data.raw_data = false;
    run({
        {"POST", at, R"({"extended_data":{"raw_data":false},"unknown":{"x":[true]}})", 200, group()},
        // Half of a bad body is read, none of it kept.
        {"POST", at, R"({"explicit_custom":true,"legacy_mode":"no"})", 400,
         error_body("expected_true_or_false")},
        {"POST", at, R"({"extended_data":[]})", 400, error_body("expected_brace")},
        {"GET", at, "", 200, group()},
        // One knob; the extended-data ones only under their own path.
        {"GET", at + "/extended_data/raw_data", "", 200, value(false)},
        {"GET", at + "/raw_data", "", 404, error_body("unknown key 'raw_data'")},
        {"GET", at + "/extended_data/nothing", "", 404,
         error_body("unknown key 'extended_data/nothing'")},
        {"GET", at + "/%22%3Cb%3E", "", 404, error_body(R"(unknown key '\"<b>')")},
        {"POST", at + "/nothing", R"({"value":"yes"})", 400, error_body("expected_true_or_false")},
        {"POST", at + "/nothing", R"({"value":true})", 404, error_body("unknown key 'nothing'")},
        {"DELETE", at + "/extended_data", "", 404, error_body("unknown key 'extended_data'")},
        {"POST", at + "/legacy_mode", R"({"value":false})", 200, value(false)},
        {"POST", at + "/extended_data/raw_data", R"({"value":true})", 200, value(true)},
        {"POST", at + "/extended_data/custom_fields", "{}", 200, value(false)},
        {"POST", at + "/explicit_custom?format=plain", R"({"value":true})", 200, R"({"value":true})"},
        {"POST", at + "/explicit_custom", "[]", 400, error_body("expected_brace")},
    });
    grip.legacy_mode = false;
    grip.explicit_custom = true;
    grip.extended_data.raw_data = true;
    run({{"GET", at, "", 200, group()}});
    EXPECT_EQ(warning(id, "sarn_grip"), 2u);
    EXPECT_EQ(warning(id, "sarn_grip.legacy_mode"), 1u);
    EXPECT_EQ(warning(id, "sarn_grip.extended_data/raw_data"), 1u);
    EXPECT_EQ(warning(id, "sarn_grip.extended_data/custom_fields"), 1u);
    EXPECT_EQ(warning(id, "sarn_grip.nothing"), 0u);
    EXPECT_EQ(lines(severity::INFO, "[session #" + id + "] serialization.sarn_grip.'legacy_mode' set to false"),
              1u);
    ASSERT_TRUE(test::eventually([&] {
        return inert_events(id, "sarn_grip") == 2 && inert_events(id, "sarn_grip.explicit_custom") == 1 &&
               inert_events(id, "sarn_grip.extended_data/raw_data") == 1;
    }));

    // Resets take the global defaults, not what was there before.
    ASSERT_TRUE(core::settings::apply_json(
        "session/serialization/sarn_grip/extended_data/custom_fields", "true"));
    run({
        {"DELETE", at + "/legacy_mode", "", 200, value(true)},
        {"DELETE", at + "/extended_data/custom_fields", "", 200, value(true)},
    });
    EXPECT_EQ(lines(severity::INFO,
                    "[session #" + id + "] serialization.sarn_grip.'legacy_mode' reset to global default : true"),
              1u);
    grip = serialization::serial_options::from_global_settings().sarn_grip;
    ASSERT_TRUE(grip.extended_data.custom_fields);
    run({{"DELETE", at, "", 200, group()}});
    EXPECT_EQ(lines(severity::INFO, "[session #" + id + "] serialization.sarn_grip reset to global defaults"),
              1u);
    // Neither reset reports a knob.
    EXPECT_EQ(warning(id, "sarn_grip"), 2u);
    EXPECT_EQ(warning(id, "sarn_grip.legacy_mode"), 1u);

    // With the master on nothing is reported; a 3.0 session is addressed by id.
    run({
        {"POST", "/sessions/" + on + "/config/serialization/sarn_grip", "{}", 200,
         ok_body(text_of(serialization::sarn_grip_options{}))},
        {"POST", "/sessions/" + on + "/config/serialization/sarn_grip/legacy_mode",
         R"({"value":false})", 200, value(false)},
        {"POST", "/sessions/" + old + "/config/serialization/sarn_grip/explicit_custom",
         R"({"value":true})", 200, value(true)},
        {"GET", "/sessions/grip/config/serialization/sarn_grip", "", 400,
         error_body("ambiguous session selector 'grip', multiple could match")},
    });
    EXPECT_EQ(warning(on, "sarn_grip"), 0u);
    EXPECT_EQ(warning(on, "sarn_grip.legacy_mode"), 0u);
    EXPECT_EQ(warning(old, "sarn_grip.explicit_custom"), 1u);
}

}  // namespace
}  // namespace korva::service
