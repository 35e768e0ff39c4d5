// The yaw alignment records' JSON forms and the two correction events.

#include "service/modules/yaw_alignment/yaw_alignment_records.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "service/events/yaw_alignment_events.hpp"

namespace korva::modules::yaw_alignment {
namespace {

namespace json = core::json;

template <class T>
std::string written(const T& value) {
    std::string text;
    EXPECT_TRUE(json::write(value, text).ok());
    return text;
}

TEST(YawAlignmentRecords, ConfigWritesEveryKeyInOrder) {
    const yaw_alignment_config c{true, {12.5f, 0.0f, "torvik3"}};
    EXPECT_EQ(written(c),
              R"({"enabled":true,"calibration":{"baseline_deg":12.5,"device_yaw_deg":0,)"
              R"("source":"torvik3"}})");
}

TEST(YawAlignmentRecords, PatchReadsNullAsAbsentAndSkipsUnknownKeys) {
    struct row {
        std::string_view body;
        bool ok;
        std::optional<bool> enabled;
        std::optional<float> baseline;
        std::optional<float> device_yaw;
    };
    const row rows[] = {
        {"{}", true, {}, {}, {}},
        {R"({"enabled":null})", true, {}, {}, {}},
        {R"({"foo":1,"enabled":false})", true, false, {}, {}},
        {R"({"baseline_deg":12.5,"device_yaw_deg":-1e30,"x":{"y":[1]}})", true, {}, 12.5f, -1e30f},
        {R"({"enabled":"yes"})", false, {}, {}, {}},
        {R"({"baseline_deg":"12"})", false, {}, {}, {}},
        {"", false, {}, {}, {}},
        {"[true]", false, {}, {}, {}},
        {"12", false, {}, {}, {}},
    };
    for (const auto& r : rows) {
        yaw_alignment_config_patch p;
        EXPECT_EQ(json::read(r.body, p).ok(), r.ok) << r.body;
        if (!r.ok) continue;
        EXPECT_EQ(p.enabled, r.enabled) << r.body;
        EXPECT_EQ(p.baseline_deg, r.baseline) << r.body;
        EXPECT_EQ(p.device_yaw_deg, r.device_yaw) << r.body;
    }
}

TEST(YawAlignmentRecords, PatchMemberThatFailsToReadStaysAbsent) {
    yaw_alignment_config_patch p;
    p.device_yaw_deg = 7.0f;
    const auto e = json::read(R"({"baseline_deg":3,"enabled":"yes","device_yaw_deg":4})", p);
    EXPECT_EQ(e.code, json::error_code::expected_true_or_false);
    EXPECT_EQ(p.baseline_deg, 3.0f);
    EXPECT_EQ(p.enabled, std::nullopt);
    EXPECT_EQ(p.device_yaw_deg, 7.0f);  // after the error: not read
    p.enabled = true;
    EXPECT_FALSE(json::read(R"({"enabled":1})", p).ok());
    EXPECT_EQ(p.enabled, true);
}

TEST(YawAlignmentRecords, StatusBeforeAnyFitLeavesTheOptionalsOut) {
    yaw_alignment_status s;
    s.ground_truth = "torvik3";
    s.still_gyro_dps_max = 50.0f;
    s.thresholds = {0.35f, 0.1f, 0.3f, 10.0f, 170.0f, 2.5f, 10.0f, 50.0f, 0.0f};
    s.win_seconds = 15.0f;
    EXPECT_EQ(
        written(s),
        R"({"state":"observing","confidence":0,"observability":0,"excitation":0,)"
        R"("ground_truth":"torvik3","gates":{"excitation":false,"observability":false,)"
        R"("confidence":false,"deadband":false,"persistence":false,"cooldown":false,)"
        R"("still":false,"buttons":false,"calibration_button":false,"firmware":false},)"
        R"("has_ready_correction":false,"ready_correction_deg":0,"ready_correction_age_s":-1,)"
        R"("last_attempt_age_s":-1,"gyro_dps":0,"still_gyro_dps_max":50,)"
        R"("last_ack_status":"none","last_ack_age_s":-1,"persist_hold_s":0,)"
        R"("since_applied_s":-1,"since_button_release_s":-1,"buttons":0,)"
        R"("button_presses":[0,0,0],"thresholds":{"excitation_min":0.35,"obs_min":0.1,)"
        R"("confidence_min":0.3,"deadband_deg":10,"max_drift_deg":170,"persist_seconds":2.5,)"
        R"("cooldown_seconds":10,"still_gyro_dps_max":50,"button_release_hold_s":0},)"
        R"("mount_yaw_deg":0,"velocity_frame":"none","absolute_deg":0,"win_seconds":15,)"
        R"("window_span_s":0,"fit_samples":[]})");
}

TEST(YawAlignmentRecords, StatusWithAFitAndACorrection) {
    yaw_alignment_status s;
    s.state = "armed";
    s.drift_deg = 12.0f;
    s.last_correction = yaw_alignment_correction{-8.5f, 1234567890123};
    s.button_presses = {1, 0, 4294967295u};
    s.fit_samples = {{0.5f, 1.0f, -2.0f, 0.25f, 3.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
    const auto text = written(s);
    EXPECT_NE(text.find(R"({"state":"armed","drift_deg":12,"confidence":0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("firmware":false},"last_correction":{"degrees":-8.5,)"
                        R"("timestamp_us":1234567890123},"has_ready_correction")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("button_presses":[1,0,4294967295])"), std::string::npos);
    EXPECT_NE(text.find(R"("fit_samples":[[0.5,1,-2,0.25,3],[0,0,0,0,0]]})"), std::string::npos);
}

TEST(YawAlignmentEvents, EnvelopesLevelsAndStages) {
    using namespace service::events;
    const event<yaw_alignment_corrected_event_data> corrected(
        "Yaw alignment corrected +12.0 deg of heading drift on grip 1234",
        {devices::device_family::sarn_grip, "1234", "torvik3", 12.0f, -173.0f, 0.75f, 0.0f});
    EXPECT_EQ(corrected.serialize(),
              R"({"name":"yaw-alignment-corrected","category":"device","level":"notice",)"
              R"("data":{"device_family":"sarn_grip","device_id":"1234","ground_truth":"torvik3",)"
              R"("drift_deg":12,"target_heading_deg":-173,"confidence":0.75,"mount_yaw_deg":0},)"
              R"("message":"Yaw alignment corrected +12.0 deg of heading drift on grip 1234"})");
    const event<yaw_alignment_rejected_event_data> lost(
        "Yaw alignment correction of +12.0 deg unanswered by grip 1234",
        {devices::device_family::sarn_grip, "1234", 12.0f, "lost"});
    EXPECT_EQ(lost.serialize(),
              R"({"name":"yaw-alignment-rejected","category":"device","level":"warning",)"
              R"("data":{"device_family":"sarn_grip","device_id":"1234","drift_deg":12,)"
              R"("reason":"lost"},)"
              R"("message":"Yaw alignment correction of +12.0 deg unanswered by grip 1234"})");
    EXPECT_EQ(corrected.get_stage(), event_stage::preview);
    EXPECT_EQ(lost.get_stage(), event_stage::preview);
    EXPECT_FALSE(corrected.get_extra_stage().has_value());
    EXPECT_FALSE(lost.get_extra_stage().has_value());

    struct family_row {
        devices::device_family family;
        std::string_view name;
    };
    for (const auto& r : {family_row{devices::device_family::none, R"("none")"},
                          family_row{devices::device_family::torvik, R"("torvik")"},
                          family_row{static_cast<devices::device_family>(9), "9"}}) {
        const event<yaw_alignment_rejected_event_data> e("", {r.family, "1", 0.0f, "rejected"});
        EXPECT_NE(e.serialize().find(std::string(R"("device_family":)") + std::string(r.name)),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace korva::modules::yaw_alignment
