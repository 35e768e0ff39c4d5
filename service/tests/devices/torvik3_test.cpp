// build: own translation unit

#include "devices/torvik3.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace {

using korva::core::settings;
using korva::core::log::severity;
using korva::devices::settings::imu_frame_compensation_mode;

constexpr const char* k_imu = "devices/*torvik/mount/imu_frame_compensation";
constexpr const char* k_drift = "devices/*torvik/mount/drift_threshold_deg";

class Torvik3Settings : public ::testing::Test {
protected:
    korva::test::setting_reset restore{{k_imu, k_drift}};
    korva::test::log_capture capture;
};

TEST_F(Torvik3Settings, CompensationTextDerivesTheMode) {
    struct step {
        const char* text;
        std::uint8_t mode;
    };
    for (const auto& s :
         {step{"\"on\"", 1}, step{"\"off\"", 2}, step{"\"auto\"", 0}, step{"\"off\"", 2}}) {
        ASSERT_TRUE(settings::apply_json(k_imu, s.text)) << s.text;
        EXPECT_EQ(imu_frame_compensation_mode.load(), s.mode) << s.text;
        EXPECT_EQ(settings::get_json(k_imu), s.text);
    }
}

// "ON" or "of" would silently mean auto: refused, the text and mode stay.
TEST_F(Torvik3Settings, CompensationRefusesOtherTexts) {
    ASSERT_TRUE(settings::apply_json(k_imu, "\"off\""));
    for (const char* text : {"\"ON\"", "\"of\"", "\"\"", "\"auto \""}) {
        capture.clear();
        EXPECT_FALSE(settings::apply_json(k_imu, text)) << text;
        EXPECT_EQ(settings::get_json(k_imu), "\"off\"");
        EXPECT_EQ(imu_frame_compensation_mode.load(), 2);
        EXPECT_EQ(capture.count("invalid imu_frame_compensation"), 1u) << text;
    }
    settings::reset(k_imu);
    EXPECT_EQ(imu_frame_compensation_mode.load(), 0);
}

TEST_F(Torvik3Settings, DriftThresholdIsLogged) {
    struct step {
        const char* value;
        const char* message;
    };
    for (const auto& s : {step{"0",
                               "[torvik3] mount drift threshold: 0 deg (any device-rotation "
                               "change counts)"},
                          step{"2.5", "[torvik3] mount drift threshold: 2.5 deg"}}) {
        capture.clear();
        ASSERT_TRUE(settings::apply_json(k_drift, s.value));
        std::vector<korva::test::log_record> records;
        for (const auto& r : capture.records())
            if (r.severity >= severity::INFO) records.push_back(r);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].severity, severity::INFO);
        EXPECT_EQ(records[0].message, s.message);
        EXPECT_EQ(records[0].function, "operator()");
    }
}

}  // namespace
