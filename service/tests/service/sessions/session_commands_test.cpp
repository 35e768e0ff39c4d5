// Version requirements, profiles, output options and the session-level
// commands of parsed batches, on sessions holding views made from ids.
// build: own translation unit

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/serialization/commands/deserialize.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/test_events.hpp"

namespace korva::service::sessions {
namespace {

using core::log::severity;

std::atomic<std::uint64_t> g_now_ms{0};
std::uint64_t fake_now() noexcept { return g_now_ms.load(); }

class SessionCommands : public ::testing::Test {
protected:
    SessionCommands() {
        bus.dispatch_all();  // what earlier tests left
        g_now_ms = 50'000;
        events::set_gate_clock(&fake_now);
        core::log::set_min_severity(0);
    }
    ~SessionCommands() override { events::set_gate_clock(nullptr); }

    std::shared_ptr<session> make(std::uint32_t id, bool preview = false) {
        auto s = std::make_shared<session>(id, devices);
        auto options = s->get_serial_options();
        options.preview.enabled = preview;
        options.experimental.enabled = false;
        s->set_serial_options(options);
        s->start();
        (void)s->get_and_reset_config_changed();
        drain();
        log.clear();
        return s;
    }
    // The events of that name published since the last drain.
    std::vector<test::event_capture::seen_event> drain(const std::string& name = {}) {
        bus.dispatch_all();
        std::vector<test::event_capture::seen_event> out;
        const auto all = seen.seen();
        for (std::size_t i = _read; i < all.size(); ++i)
            if (name.empty() || all[i].name == name) out.push_back(all[i]);
        _read = all.size();
        return out;
    }
    // Every session command of one v3.1 message, in batch order.
    static void run(session& s, const std::string& text) {
        commands::system_commands batch;
        serialization::commands::deserialize_commands(serialization::version::v3_1, text, batch);
        ASSERT_FALSE(batch.session_commands.empty()) << text;
        for (const auto& c : batch.session_commands) s.process_command(c);
    }
    std::size_t exactly(severity level, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& r : log.records()) n += r.severity == level && r.message == text;
        return n;
    }
    std::size_t at_least(severity level) const {
        std::size_t n = 0;
        for (const auto& r : log.records()) n += r.severity >= level;
        return n;
    }

    test::log_capture log;
    test::io_thread io;
    devices_manager devices{io.context()};
    events::event_bus& bus = events::event_bus::instance();
    test::event_capture seen{bus};

private:
    std::size_t _read = 0;
};

// ---- version and profile ----

struct requirement_case {
    const char* required;
    bool satisfied;  // by 3.5.9
};

TEST_F(SessionCommands, RequirementsAreRecordedAndReportedByOutcomeAndPreviewSwitch) {
    const requirement_case cases[] = {
        {"", true},           {">=3.5", true},     {">=3.5.0, <4", true},
        {">3.5.9", false},    {">=3.6", false},    {"3.5.9", false},
        {"=3.5", false},      {"=3.5.9", true},    {"~3.5.0", true},
        {"~3", true},         {"~3.4", false},     {"~3.5.10", true},
        {" >=3.0 , <=3.5.9 ", true},
    };
    std::uint32_t id = 100;
    for (const auto& c : cases) {
        for (const bool preview : {false, true}) {
            SCOPED_TRACE(std::string("'") + c.required + "' preview " + (preview ? "on" : "off"));
            const auto s = make(++id, preview);
            EXPECT_EQ(s->check_version(c.required), c.satisfied);
            EXPECT_EQ(s->get_info().required_version, std::optional<std::string>(c.required));

            const auto text = fmt::format("required '{}', actual '3.5.9'", c.required);
            const auto data = fmt::format(
                R"("data":{{"session_id":"{}","profile":"default","required_version":"{}","actual_version":"3.5.9"}})",
                id, c.required);
            std::vector<test::event_capture::seen_event> satisfied, mismatch;
            for (auto& e : drain()) {
                if (e.name == "session-version-satisfied") satisfied.push_back(e);
                if (e.name == "session-version-mismatch") mismatch.push_back(e);
            }
            const bool quiet = c.satisfied && !preview;
            EXPECT_EQ(exactly(severity::DEBUG,
                              fmt::format("[session #{}] version match: {}", id, text)),
                      quiet ? 1u : 0u);
            ASSERT_EQ(satisfied.size(), c.satisfied && preview ? 1u : 0u);
            ASSERT_EQ(mismatch.size(), c.satisfied ? 0u : 1u);
            for (const auto& e : satisfied) {
                EXPECT_EQ(e.message, "Version satisfied: " + text);
                EXPECT_NE(e.envelope.find(data), std::string::npos) << e.envelope;
                EXPECT_EQ(exactly(severity::INFO, "[event:session-version-satisfied] " + e.message), 1u);
            }
            for (const auto& e : mismatch) {
                EXPECT_EQ(e.message, "Version mismatch: " + text);
                EXPECT_NE(e.envelope.find(data), std::string::npos) << e.envelope;
                EXPECT_EQ(exactly(severity::WARNING, "[event:session-version-mismatch] " + e.message),
                          1u);
            }
        }
    }
}

TEST_F(SessionCommands, SettingTheSameProfileAgainAnnouncesAgain) {
    const auto s = make(3);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto before = s->generation();
        s->set_profile("studio");
        EXPECT_EQ(s->get_profile(), "studio");
        EXPECT_GT(s->generation(), before);
        EXPECT_TRUE(s->get_and_reset_config_changed());
        const auto updated = drain("session-updated");
        ASSERT_EQ(updated.size(), 1u);
        EXPECT_NE(updated[0].envelope.find(
                      R"("data":{"session_id":"3","profile":"studio","scope":"config.profile"})"),
                  std::string::npos)
            << updated[0].envelope;
    }
    EXPECT_EQ(exactly(severity::INFO, "[session #3] profile set to \"studio\""), 2u);
}

TEST_F(SessionCommands, ConfigureProfileSetsTheProfileBeforeCheckingTheRequirement) {
    const auto s = make(4);
    run(*s, R"({"session": {"configure": {"profile": {"name": "studio", "required_version": ">=9"}}}})");
    EXPECT_EQ(s->get_profile(), "studio");
    EXPECT_EQ(s->get_info().required_version, std::optional<std::string>(">=9"));
    const auto mismatch = drain("session-version-mismatch");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_NE(mismatch[0].envelope.find(R"("profile":"studio")"), std::string::npos);
    // The session keeps running after a mismatch.
    EXPECT_EQ(s->get_state(), session::state::running);
}

// ---- output options ----

TEST_F(SessionCommands, AnEmptyPatchChangesNothingAndSaysNothing) {
    const auto s = make(5);
    const auto before = s->generation();
    const auto options = s->get_serial_options();
    s->apply_serialization_configure({});
    EXPECT_EQ(s->generation(), before);
    EXPECT_FALSE(s->get_and_reset_config_changed());
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(s->get_serial_options().preview.enabled, options.preview.enabled);
}

TEST_F(SessionCommands, APatchRepeatingCurrentValuesStillLogsAndAnnounces) {
    const auto s = make(6, true);
    serialization::serial_options_patch patch;
    patch.preview = serialization::preview_options_patch{true};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        s->apply_serialization_configure(patch);
        EXPECT_TRUE(s->get_and_reset_config_changed());
        const auto updated = drain("session-updated");
        ASSERT_EQ(updated.size(), 1u);
        EXPECT_NE(updated[0].envelope.find(R"("scope":"config.serialization")"), std::string::npos);
    }
    EXPECT_EQ(exactly(severity::INFO, "[session #6] serialization settings updated via configure"),
              2u);
    EXPECT_TRUE(s->get_serial_options().preview.enabled);
}

TEST_F(SessionCommands, InertKnobsAreReportedOncePerKnobPerTenSeconds) {
    const auto s = make(7);
    const auto inert = [&] {
        std::vector<std::string> out;
        for (const auto& e : drain("serialization-option-inert")) out.push_back(e.message);
        return out;
    };
    const std::string legacy =
        "Serialization knob 'sarn_grip.legacy_mode' has no effect: enable 'experimental' first";
    const std::string euler = "Serialization knob 'euler.output' has no effect: enable 'preview' first";
    const std::string scope = "Serialization knob 'mount.scope' has no effect: enable 'preview' first";
    const auto patch_legacy = R"({"session": {"configure": {"serialization": {"sarn_grip": {"legacy_mode": true}}}}})";

    run(*s, patch_legacy);
    EXPECT_EQ(inert(), std::vector<std::string>{legacy});
    // The knob still took its value.
    EXPECT_TRUE(s->get_serial_options().sarn_grip.legacy_mode);
    g_now_ms += 5'000;
    run(*s, patch_legacy);
    EXPECT_TRUE(inert().empty());
    // Two other knobs in one patch: one event each, while the first stays quiet.
    run(*s, R"({"session": {"configure": {"serialization": {"euler": {"output": true}, "mount": {"scope": "device"}, "sarn_grip": {"legacy_mode": false}}}}})");
    EXPECT_EQ(inert(), (std::vector<std::string>{euler, scope}));
    g_now_ms += 6'000;  // eleven seconds after the first
    run(*s, patch_legacy);
    EXPECT_EQ(inert(), std::vector<std::string>{legacy});
    EXPECT_EQ(exactly(severity::WARNING, "[event:serialization-option-inert] " + legacy), 2u);
    // Another session has windows of its own.
    const auto other = make(8);
    run(*other, patch_legacy);
    EXPECT_EQ(inert(), std::vector<std::string>{legacy});
}

// ---- session commands ----

TEST_F(SessionCommands, AnEntryMarkedNotToExecuteIsSkippedSilentlyWhileRunning) {
    const auto s = make(9);
    const auto before = s->generation();
    run(*s, R"({"session": {"configure": {"serialization": {"execute": false, "preview": {"enabled": true}}}}})");
    EXPECT_FALSE(s->get_serial_options().preview.enabled);
    EXPECT_EQ(s->generation(), before);
    EXPECT_EQ(at_least(severity::INFO), 0u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(SessionCommands, ASessionThatIsNotRunningWarnsForEveryCommandFirst) {
    const char* batches[] = {
        R"({"session": {"configure": {"serialization": {"execute": false, "preview": {"enabled": true}}}}})",
        R"({"session": {"force_render_full_state": {}}})",
        R"({"session": {"configure": {"profile": {"name": "late"}}}})",
    };
    for (const auto state : {session::state::closing, session::state::stopped}) {
        SCOPED_TRACE(to_string(state));
        const auto s = make(10);
        s->set_state(state);
        const auto before = s->generation();
        log.clear();
        for (const char* text : batches) run(*s, text);
        std::vector<std::string> warnings;
        for (const auto& r : log.records())
            if (r.severity >= severity::INFO) warnings.push_back(r.message);
        EXPECT_EQ(warnings, std::vector<std::string>(
                                3, "[session #10] session is not running: skipping command"));
        EXPECT_EQ(s->generation(), before);
        EXPECT_EQ(s->get_profile(), "default");
        EXPECT_FALSE(s->get_serial_options().preview.enabled);
    }
}

TEST_F(SessionCommands, SetTransformStartsFromIdentityForEveryView) {
    const auto s = make(11);
    s->devices.add(std::make_shared<torvik3>(s->id(), "A1", devices::device_type::torvik3,
                                             devices::torvik_handedness::left));
    s->devices.add(std::make_shared<sarn_grip>(s->id(), "G1", devices::device_type::sarn_grip));
    run(*s, R"({"session": {"set_transform": {"transform": {"scale": {"x": 2, "y": 2, "z": 2},
        "rotation": {"w": 0, "x": 0, "y": 0, "z": 1}}}}})");
    // Only a position now: rotation and scale go back to the identity's.
    run(*s, R"({"session": {"set_transform": {"transform": {"position": {"x": 1, "y": 2, "z": 3}}}}})");
    const auto held = s->devices.snapshot();
    std::vector<std::shared_ptr<device_base>> views{held->arms[0], held->grips[0]};
    for (const auto& v : views) {
        SCOPED_TRACE(v->device_id());
        const auto t = v->get_workspace_transform(space::application);
        EXPECT_EQ(t.position, glm::vec3(1.f, 2.f, 3.f));
        EXPECT_NEAR(std::abs(t.rotation.w), 1.f, 1e-6f);
        EXPECT_EQ(t.scale, glm::vec3(1.f));
    }
}

TEST_F(SessionCommands, AFullStateRequestMakesTheNextReplyFullWithoutAnEvent) {
    const auto s = make(12);
    const auto before = s->generation();
    run(*s, R"({"session": {"force_render_full_state": {}}})");
    EXPECT_GT(s->generation(), before);
    EXPECT_TRUE(s->get_and_reset_config_changed());
    EXPECT_TRUE(drain("session-updated").empty());
}

TEST_F(SessionCommands, ABasisThatNamesAnAxisTwiceChangesNoView) {
    const auto s = make(15);
    s->devices.add(std::make_shared<torvik3>(s->id(), "A1", devices::device_type::torvik3,
                                             devices::torvik_handedness::left));
    s->devices.add(std::make_shared<sarn_grip>(s->id(), "G1", devices::device_type::sarn_grip));
    run(*s, R"({"session": {"configure": {"basis": {"permutation": "ZXY"}}}})");
    (void)s->get_and_reset_config_changed();
    drain();
    run(*s, R"({"session": {"set_basis": {"permutation": "XXY"}}})");
    run(*s, R"({"session": {"configure": {"basis": {"permutation": "-Y-YZ"}}}})");
    const auto held = s->devices.snapshot();
    EXPECT_EQ(held->arms[0]->get_basis().permutation_to_string(), "ZXY");
    EXPECT_EQ(held->grips[0]->get_basis().permutation_to_string(), "ZXY");
    EXPECT_FALSE(s->get_and_reset_config_changed());
    EXPECT_TRUE(drain("session-updated").empty());
    // One line a second, naming what was refused.
    EXPECT_EQ(exactly(severity::WARNING,
                      "[session #15] basis refused: XXY does not name three different axes"),
              1u);
    EXPECT_EQ(log.count("basis refused"), 1u);
    g_now_ms += 1000;
    run(*s, R"({"session": {"configure": {"basis": {"permutation": "-Y-YZ"}}}})");
    EXPECT_EQ(exactly(severity::WARNING,
                      "[session #15] basis refused: -Y-YZ does not name three different axes"),
              1u);
}

// ---- log floods from client input ----

TEST_F(SessionCommands, UnknownCommandTypeWarningsAtMostOncePerSecondEachPerSession) {
    const auto a = make(13);
    const auto b = make(14);
    const std::string device_text = "Session received unknown command type.";
    const std::string wireless_text = "[session #13] unknown command type.";
    for (int i = 0; i < 500; ++i) {
        a->_warn_unknown_command_type(false);
        a->_warn_unknown_command_type(true);
    }
    EXPECT_EQ(exactly(severity::WARNING, device_text), 1u);
    EXPECT_EQ(exactly(severity::WARNING, wireless_text), 1u);
    // Another session's first one is not held back by the first session's.
    b->_warn_unknown_command_type(false);
    EXPECT_EQ(exactly(severity::WARNING, device_text), 2u);
    g_now_ms += 999;
    a->_warn_unknown_command_type(false);
    EXPECT_EQ(exactly(severity::WARNING, device_text), 2u);
    g_now_ms += 1;
    a->_warn_unknown_command_type(false);
    a->_warn_unknown_command_type(true);
    EXPECT_EQ(exactly(severity::WARNING, device_text), 3u);
    EXPECT_EQ(exactly(severity::WARNING, wireless_text), 2u);
}

}  // namespace
}  // namespace korva::service::sessions
