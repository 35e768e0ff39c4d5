// The yaw alignment module's session face on simulated grips and arms adopted
// by an unstarted engine: the grip entries through the command processor,
// the runtime calibration, the status record and the snapshot members by
// stage switch, with the cached status text.

#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_serializer.hpp"
#include "core/settings.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/torvik_ux/ux_rig.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/session.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"

namespace korva::modules::yaw_alignment {
namespace {

using service::serialization_plugin;
using test::ux::ux_fixture;

std::atomic<std::int64_t> g_now_ns{100'000'000'000};
std::int64_t stepped_now() noexcept { return g_now_ns.load(); }
void advance_s(double s) { g_now_ns += static_cast<std::int64_t>(s * 1e9); }

std::string json_of(const yaw_alignment_status& s) {
    std::string out;
    serialization::serializer<serialization::format::json>::serialize(s, out);
    return out;
}

class YawAlignmentEntries : public ux_fixture {
protected:
    YawAlignmentEntries()
        : reset({"devices/*sarn_grip/yaw_alignment/confidence_min",
                 "devices/*sarn_grip/yaw_alignment/feed_hz"}),
          table(devices()),
          proc(engine.context()) {
        service::sessions::reset_protocol_unsupported_gates();
    }

    // A grip on firmware 3.`minor` paired with a Torvik3X, forced attached;
    // its id.
    std::string add_pair(std::uint8_t tail, std::uint8_t minor = 1) {
        auto& arm = add_arm(tail, {7, 12}, 5);
        auto& grip = add_wireless(static_cast<std::uint16_t>(1230 + tail), true, minor);
        EXPECT_TRUE(table.set(arm.device->device_id(), grip.id(), true));
        return grip.id();
    }
    yaw_alignment_module& module() {
        if (!m)
            m = std::make_unique<yaw_alignment_module>(
                devices(), yaw_alignment_module::options{&stepped_now, &table});
        return *m;
    }
    std::shared_ptr<service::sessions::session> session(bool preview, bool experimental = false) {
        auto s = std::make_shared<service::sessions::session>(7, devices());
        auto o = s->get_serial_options();
        o.preview.enabled = preview;
        o.experimental.enabled = experimental;
        s->set_serial_options(o);
        s->get_and_reset_config_changed();  // the options' own announcement
        return s;
    }
    void configure(const std::shared_ptr<service::sessions::session>& s, const std::string& grip,
                   const std::string& payload) {
        service::commands::system_commands batch;
        batch.session_id = batch.origin_session_id = s->id();
        batch.wireless_sarn_grip_configures[grip] = {{"yaw_alignment", payload}};
        proc.process_commands(s, batch);
    }
    void calibrate(const std::shared_ptr<service::sessions::session>& s, const std::string& grip) {
        service::commands::system_commands batch;
        batch.session_id = batch.origin_session_id = s->id();
        batch.wireless_sarn_grip_extra_commands[grip] = {{"calibrate_yaw_alignment", "{}"}};
        proc.process_commands(s, batch);
    }
    std::size_t exactly(core::log::severity severity, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& r : log.records()) n += r.severity == severity && r.message == text;
        return n;
    }
    // Sets a measurement as the correction loop would leave it.
    void measured(const std::string& grip, std::optional<float> drift, float absolute,
                  float confidence) {
        module().with_entry(grip, [&](device_entry* e) {
            ASSERT_NE(e, nullptr);
            e->measurement.drift_deg = drift;
            e->measurement.absolute_deg = absolute;
            e->measurement.confidence = confidence;
            e->status_dirty = true;
        });
    }

    test::setting_reset reset;
    service::pairing table;
    service::command_processor proc;
    test::event_capture seen{service::events::event_bus::instance()};
    std::unique_ptr<yaw_alignment_module> m;
};

TEST_F(YawAlignmentEntries, NeedThePreviewStageOfTheSession) {
    const auto id = add_pair(1);
    module().tick();
    const auto stable = session(false, true);
    configure(stable, id, R"({"enabled":true,"baseline_deg":4})");
    measured(id, 12.0f, -30.0f, 0.9f);
    calibrate(stable, id);
    EXPECT_EQ(exactly(core::log::severity::WARNING,
                      "[yaw_alignment][" + id +
                          "] configure ignored: the yaw_alignment stage is not enabled for this "
                          "session"),
              1u);
    EXPECT_EQ(exactly(core::log::severity::WARNING,
                      "[yaw_alignment][" + id +
                          "] calibrate ignored: the yaw_alignment stage is not enabled for this "
                          "session"),
              1u);
    const auto c = module().get_config(id);
    EXPECT_FALSE(c->enabled);
    EXPECT_EQ(c->calibration.baseline_deg, 0.0f);
    EXPECT_FALSE(stable->get_and_reset_config_changed());
}

TEST_F(YawAlignmentEntries, ConfigureAppliesWhatItCanAndRefusesTheRest) {
    const auto id = add_pair(1);
    const auto old = add_pair(2, 0);  // below the heading-set floor
    module().tick();
    const std::string s7 = "[session #7][yaw_alignment][";
    struct row {
        std::string grip, payload;
        std::string warning;  // exact, when not empty
        bool applied;
        bool enabled;
        float baseline;
        bool read_error = false;
    };
    const std::vector<row> rows = {
        {id, R"({"enabled":true})", "", true, true, 0.0f},
        {id, R"({"baseline_deg":12.5,"unknown":[1,2]})", "", true, true, 12.5f},
        // Unreadable: the serializer's ERROR, then the empty patch applies.
        {id, R"({"enabled":"yes"})", "", true, true, 12.5f, true},
        {id, R"({"enabled":false,"baseline_deg":null})", "", true, false, 12.5f},
        {"9999", R"({"enabled":true})", s7 + "9999] configure ignored: grip not found", false,
         false, 0.0f},
        {"9999", R"({"enabled":false})",
         "[yaw_alignment][9999] configure ignored: no yaw alignment state for this grip", false,
         false, 0.0f},
        {old, R"({"enabled":true,"baseline_deg":5})",
         s7 + old + "] configure refused, nothing applied: ", false, false, 0.0f},
        {old, R"({"enabled":false,"baseline_deg":5})", "", true, false, 5.0f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.grip + " " + r.payload);
        log.clear();
        const auto s = session(true);
        configure(s, r.grip, r.payload);
        EXPECT_EQ(s->get_and_reset_config_changed(), r.applied);
        EXPECT_EQ(log.count("Unexpected JSON reading error. (expected_true_or_false)"),
                  r.read_error ? 1u : 0u);
        if (!r.warning.empty()) {
            const auto messages = log.messages();
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
                return m.rfind(r.warning, 0) == 0;
            })) << log.messages().size();
        }
        const auto c = module().get_config(r.grip);
        if (r.grip == "9999") {
            EXPECT_FALSE(c);
            continue;
        }
        EXPECT_EQ(c->enabled, r.enabled);
        EXPECT_EQ(c->calibration.baseline_deg, r.baseline);
    }
    service::events::event_bus::instance().dispatch_all();
    EXPECT_EQ(seen.count("device-protocol-unsupported"), 1u);
}

TEST_F(YawAlignmentEntries, CalibrateTakesAConfidentEstimateAsTheDatum) {
    const auto id = add_pair(1);
    module().tick();
    const std::string ignored = "[yaw_alignment][" + id + "] calibrate ignored: no finite estimate yet";
    const std::string low = "[yaw_alignment][" + id +
                            "] calibrate refused: estimate too low-confidence (conf 0.10 < 0.30) - "
                            "keep the pen moving (with the paired device tracking) while "
                            "calibrating";
    const auto s = session(true);

    calibrate(s, id);  // no estimate yet
    EXPECT_EQ(exactly(core::log::severity::WARNING, ignored), 1u);
    EXPECT_EQ(exactly(core::log::severity::WARNING, low), 0u);
    advance_s(1.0);  // the session's reports of a kind go out once a second
    measured(id, 12.0f, -30.0f, 0.1f);
    calibrate(s, id);
    EXPECT_EQ(exactly(core::log::severity::WARNING, low), 1u);
    EXPECT_EQ(exactly(core::log::severity::WARNING, ignored), 2u);
    EXPECT_FALSE(s->get_and_reset_config_changed());
    EXPECT_EQ(module().get_config(id)->calibration.baseline_deg, 0.0f);

    measured(id, 12.0f, -30.0f, 0.3f);  // at the floor is enough
    calibrate(s, id);
    EXPECT_EQ(exactly(core::log::severity::INFO,
                      "[yaw_alignment][" + id +
                          "] calibrated: baseline -30.0deg (gt 'torvik3x'). Runtime-only — the "
                          "datum does not survive a restart (#329)"),
              1u);
    EXPECT_TRUE(s->get_and_reset_config_changed());
    const auto c = module().get_config(id);
    EXPECT_EQ(c->calibration.baseline_deg, -30.0f);
    EXPECT_EQ(c->calibration.source, "torvik3x");
    // The fit starts again: no estimate to calibrate twice on.
    EXPECT_FALSE(module().get_status(id)->drift_deg);
    EXPECT_FALSE(module().calibrate(id));
    EXPECT_FALSE(module().calibrate("9999"));
}

TEST_F(YawAlignmentEntries, StatusRecordFollowsTheEntry) {
    const auto id = add_pair(1);
    module().tick();
    EXPECT_FALSE(module().get_status("9999"));
    // Before any fit: the defaults, the arm's type and the current settings.
    yaw_alignment_status fresh;
    fresh.ground_truth = "torvik3x";
    fresh.still_gyro_dps_max = 50.0f;
    fresh.thresholds = {0.35f, 0.1f, 0.3f, 10.0f, 170.0f, 2.5f, 10.0f, 50.0f, 0.0f};
    fresh.win_seconds = 15.0f;
    EXPECT_EQ(json_of(*module().get_status(id)), json_of(fresh));

    const double now_s = static_cast<double>(stepped_now()) * 1e-9;
    module().with_entry(id, [&](device_entry* e) {
        e->measurement.drift_deg = 12.0f;
        e->persist_count = 25;
        e->ready = e->gates.cooldown = e->gates.still = true;
        e->last_correction = yaw_alignment_correction{12.0f, 5'000'000};
        e->last_applied_s = now_s - 2.0;
        e->last_ack_status = "ok";
        e->last_ack_s = now_s - 0.5;
        // A steady circle for 4 s at 100 Hz: far more samples than a status shows.
        for (int i = 1; i <= 400; ++i) {
            const float t = static_cast<float>(i) * 0.01f;
            const glm::vec3 velocity{std::cos(3.0f * t), std::sin(3.0f * t), 0.0f};
            e->estimator.update({-3.0f * velocity.x, -3.0f * velocity.y, 9.80665f},
                                {1.0f, 0.0f, 0.0f, 0.0f}, velocity, 10.0f, 0.01f,
                                now_s - 4.0 + t);
        }
    });
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/yaw_alignment/feed_hz", "50"));
    const auto s = *module().get_status(id);
    EXPECT_EQ(s.state, "armed");
    EXPECT_EQ(s.drift_deg, 12.0f);
    EXPECT_DOUBLE_EQ(s.persist_hold_s, 0.5);
    EXPECT_NEAR(s.since_applied_s, 2.0, 1e-6);
    EXPECT_NEAR(s.last_ack_age_s, 0.5, 1e-6);
    EXPECT_EQ(s.last_ack_status, "ok");
    EXPECT_EQ(s.fit_samples.size(), 60u);
    EXPECT_GT(s.window_span_s, 3.0f);
    const auto text = json_of(s);
    EXPECT_NE(text.find(R"("drift_deg":12,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("last_correction":{"degrees":12,"timestamp_us":5000000},)"),
              std::string::npos)
        << text;
}

TEST_F(YawAlignmentEntries, SnapshotMembersFollowTheStageSwitches) {
    const auto id = add_pair(1);
    module().tick();
    const std::string config =
        R"({"enabled":false,"calibration":{"baseline_deg":0,"device_yaw_deg":0,"source":"torvik3x"}})";
    struct row {
        bool preview, experimental;
        bool full_config, status;
    };
    for (const auto& r : {row{false, false, false, false}, row{false, true, false, false},
                          row{true, false, true, false}, row{true, true, true, true}}) {
        SCOPED_TRACE(std::to_string(r.preview) + std::to_string(r.experimental));
        const auto s = session(r.preview, r.experimental);
        serialization_plugin::extra_map state, status, cfg, stream_state, stream_status;
        module().contribute_device_full_payload(*s, devices::device_family::sarn_grip, id, state,
                                                status, cfg);
        module().contribute_device_streaming_payload(*s, devices::device_family::sarn_grip, id,
                                                     stream_state, stream_status);
        EXPECT_TRUE(state.empty());
        EXPECT_TRUE(stream_state.empty());
        EXPECT_EQ(cfg.contains("yaw_alignment"), r.full_config);
        if (r.full_config) {
            EXPECT_EQ(cfg["yaw_alignment"].str, config);
        }
        EXPECT_EQ(status.contains("yaw_alignment"), r.status);
        EXPECT_EQ(stream_status.contains("yaw_alignment"), r.status);
        if (r.status) {
            EXPECT_EQ(status["yaw_alignment"].str, json_of(*module().get_status(id)));
            EXPECT_EQ(stream_status["yaw_alignment"].str, status["yaw_alignment"].str);
        }
        // Arms and grips without an entry get nothing.
        serialization_plugin::extra_map a, b, c;
        module().contribute_device_full_payload(*s, devices::device_family::torvik, id, a, b, c);
        module().contribute_device_full_payload(*s, devices::device_family::sarn_grip, "9999", a,
                                                b, c);
        EXPECT_TRUE(a.empty() && b.empty() && c.empty());
    }
}

TEST_F(YawAlignmentEntries, StreamingRepliesShareTheCachedStatusUntilItIsDirty) {
    const auto id = add_pair(1);
    module().tick();
    const auto s = session(true, true);
    const auto stream = [&] {
        serialization_plugin::extra_map state, status;
        module().contribute_device_streaming_payload(*s, devices::device_family::sarn_grip, id,
                                                     state, status);
        return status["yaw_alignment"].str;
    };
    module().with_entry(id, [&](device_entry* e) {
        e->last_applied_s = static_cast<double>(stepped_now()) * 1e-9;
    });
    const auto first = stream();
    EXPECT_NE(first.find(R"("since_applied_s":0,)"), std::string::npos) << first;
    advance_s(1.5);
    module().with_entry(id, [](device_entry* e) { e->gyro_dps = 42.0f; });
    EXPECT_EQ(stream(), first);  // no tick marked it: the same text
    module().with_entry(id, [](device_entry* e) { e->status_dirty = true; });
    const auto second = stream();
    EXPECT_NE(second.find(R"("gyro_dps":42,)"), std::string::npos) << second;
    EXPECT_NE(second.find(R"("since_applied_s":1.5,)"), std::string::npos) << second;
    EXPECT_EQ(stream(), second);
}

}  // namespace
}  // namespace korva::modules::yaw_alignment
