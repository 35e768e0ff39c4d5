// How catalogue settings take values: ranges, boot rows, aliases, resets.

#include <string>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/settings/setting_defs.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/test_settings.hpp"

namespace {

using korva::core::settings;

struct stored_case {
    const char* key;
    const char* written;
    const char* stored;
};

void PrintTo(const stored_case& c, std::ostream* os) {
    *os << c.key << "=" << c.written;
}

class CatalogueStored : public ::testing::TestWithParam<stored_case> {
protected:
    korva::test::log_capture quiet;
};

TEST_P(CatalogueStored, RangeBringsTheValueIn) {
    const auto& c = GetParam();
    korva::test::setting_reset restore{{c.key}};
    ASSERT_TRUE(settings::apply_json(c.key, c.written));
    EXPECT_EQ(settings::get_json(c.key), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, CatalogueStored,
    ::testing::Values(
        stored_case{"rate/dispatch/adaptive/backoff_pct", "120", "100"},
        stored_case{"rate/dispatch/in_flight_cap", "0", "1"},
        stored_case{"session/min_simulation_rate_hz", "10", "20"},
        stored_case{"session/freeform/min_drop_rate_hz", "50", "100"},
        stored_case{"devices/*sarn_grip/filters/adaptive/min_cutoff_hz", "0.1", "0.1"},
        stored_case{"devices/*sarn_grip/filters/adaptive/min_cutoff_hz", "50", "50"},
        stored_case{"devices/*sarn_grip/filters/adaptive/min_cutoff_hz", "0.05", "0.1"},
        stored_case{"devices/*sarn_grip/filters/adaptive/min_cutoff_hz", "51", "50"},
        stored_case{"devices/detection/wireless_max_buffer_overflows", "0", "1"},
        stored_case{"devices/detection/wireless_max_buffer_overflows", "101", "100"},
        stored_case{"devices/*torvik/control_timeout_ms", "1234", "1230"},
        stored_case{"devices/*torvik/mount/drift_threshold_deg", "181", "180"}));

INSTANTIATE_TEST_SUITE_P(
    Aliases, CatalogueStored,
    ::testing::Values(stored_case{"session/commands/zoh_window_ms", "50", "50"},
                      stored_case{"session/commands/drop_warning_window_ms", "2500", "2500"},
                      stored_case{"devices/detection/extra_ports", R"(["/dev/pts/7"])",
                                  R"(["/dev/pts/7"])"}));

TEST(CatalogueAliases, ChangeTheirCanonicalKey) {
    korva::test::log_capture quiet;
    korva::test::setting_reset restore{
        {"rate/websocket/zoh_window_ms", "devices/detection/additional_ports"}};
    ASSERT_TRUE(settings::apply_json("session/commands/zoh_window_ms", "50"));
    EXPECT_EQ(settings::get_json("rate/websocket/zoh_window_ms"), "50");
    ASSERT_TRUE(settings::apply_json("devices/detection/extra_ports", R"(["/dev/pts/3"])"));
    EXPECT_EQ(settings::get_json("devices/detection/additional_ports"), R"(["/dev/pts/3"])");
}

TEST(CatalogueBoot, BootRowsRefuseChangesOnceLocked) {
    korva::test::log_capture capture;
    const char* boot[] = {"communication/http/port", "rate/dispatch/ceiling_hz",
                          "devices/detection/scan_period_ms"};
    korva::test::setting_reset restore{{boot[0], boot[1], boot[2]}};
    ASSERT_TRUE(settings::apply_json("devices/detection/scan_period_ms", "250"));
    korva::test::boot_lock lock;
    for (const char* key : boot) EXPECT_FALSE(settings::apply_json(key, "2000")) << key;
    EXPECT_EQ(settings::get_json("devices/detection/scan_period_ms"), "250");
    EXPECT_EQ(capture.count("Cannot modify boot setting `communication/http/port` after "
                            "initialization"),
              1u);
    EXPECT_FALSE(settings::apply_json("devices/*sarn_grip/filters/orientation_filter", "{}"));
    EXPECT_TRUE(settings::apply_json("communication/serial/enabled", "false"));
    settings::reset("communication/serial/enabled");
}

TEST(CatalogueReset, VendorFilterComesBackInOrder) {
    korva::test::log_capture quiet;
    constexpr const char* key = "devices/detection/allowed_vendor_id_filter";
    ASSERT_TRUE(settings::apply_json(key, R"(["ABCD"])"));
    settings::reset(key);
    EXPECT_EQ(settings::get_json(key), R"(["1A86","10C4","16C0","2FE3"])");
}

TEST(CatalogueRows, IndexedRowsHoldTheirKeys) {
    using korva::service::settings::setting_defs;
    const std::pair<std::size_t, std::string_view> rows[] = {
        {7, "devices/*torvik/filters/force_scale/gain"},
        {8, "devices/*torvik/filters/force_gate/gain"},
        {9, "devices/detection/scan_period_ms"},
        {10, "devices/detection/block_looping_ports"},
        {11, "devices/detection/excluded_ports"},
        {12, "devices/detection/max_retries"},
        {13, "devices/detection/handshake_timeout_s"},
        {14, "devices/detection/additional_ports"},
        {15, "devices/detection/extra_ports"},
        {17, "devices/*torvik/control_timeout_ms"},
        {18, "devices/presets"},
        {35, "devices/*sarn_grip/extension/send_rate_hz"},
        {36, "devices/*sarn_grip/extension/repeat_timeout_ms"},
        {64, "devices/*torvik/filters/force_scale/session_default"},
        {65, "devices/*torvik/filters/force_scale/handback_timeout_ms"},
    };
    for (const auto& [index, key] : rows) EXPECT_EQ(setting_defs[index].key, key) << index;
}

}  // namespace
