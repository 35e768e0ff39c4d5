// The SDF module's settings: ranges brought in, advanced keys listed only
// with advanced settings.

#include <string>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "net/http.hpp"
#include "service/manager/http_settings.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace korva::service {
namespace {

using core::settings;

TEST(SdfSettings, RangesBringValuesIntoBounds) {
    test::log_capture quiet;
    test::setting_reset reset{{"features/sdf/max_count", "features/sdf/probe_on_zero_force/delay"}};
    const struct {
        const char* key;
        const char* value;
        const char* held;
    } rows[] = {{"features/sdf/max_count", "200", "128"},
                {"features/sdf/max_count", "0", "0"},
                {"features/sdf/probe_on_zero_force/delay", "0", "0.001"},
                {"features/sdf/probe_on_zero_force/delay", "61", "60"},
                {"features/sdf/probe_on_zero_force/delay", "2.5", "2.5"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        ASSERT_TRUE(settings::apply_json(r.key, r.value));
        EXPECT_EQ(settings::get_json(r.key), r.held);
    }
    // Not a count: refused, the value stays.
    EXPECT_FALSE(settings::apply_json("features/sdf/max_count", "\"many\""));
    EXPECT_EQ(settings::get_json("features/sdf/max_count"), "0");
}

TEST(SdfSettings, AdvancedKeysAreListedOnlyWithAdvancedSettings) {
    const auto listed = [](bool advanced) {
        net::http_request request;
        if (advanced) request.params.emplace_back("advanced", "true");
        std::size_t n = 0;
        for (const auto& [key, entry] : list_visible_settings(settings_visibility_from_query(request)))
            n += key.rfind("features/sdf/", 0) == 0;
        return n;
    };
    EXPECT_EQ(listed(false), 2u);
    EXPECT_EQ(listed(true), 8u);
}

}  // namespace
}  // namespace korva::service
