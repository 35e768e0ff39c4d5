#include "service/events/session_events.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/version.hpp"

namespace korva::service::events {
namespace {

using scope_t = session_config_scope;

struct announced {
    std::string scope;
    event_stage stage;
    std::optional<event_stage> extra;
    std::string message;
};

TEST(SessionUpdatedScopes, OneChangeGivesTheTableEventsInOrder) {
    constexpr auto stable = event_stage::stable;
    constexpr auto preview = event_stage::preview;
    constexpr auto experimental = event_stage::experimental;
    const std::string alias = "[session #5] 'body_orientation' updated (deprecated scope, use "
                              "'config.body_orientation')";
    struct row {
        std::string key;
        scope_t scope;
        std::vector<announced> events;
    };
    const row rows[] = {
        {"config.mount", scope_t::device,
         {{"config.mount", experimental, {}, "[session #5] 'config.mount' updated"}}},
        {"config.mount", scope_t::session,
         {{"config.mount", stable, {}, "[session #5] 'config.mount' updated"}}},
        {"config.body_orientation", scope_t::device,
         {{"config.body_orientation", preview, experimental,
           "[session #5] 'config.body_orientation' updated"},
          {"body_orientation", experimental, {}, alias}}},
        {"config.body_orientation", scope_t::session,
         {{"config.body_orientation", preview, {}, "[session #5] 'config.body_orientation' updated"},
          {"body_orientation", stable, {}, alias}}},
        {"torque_scaling", scope_t::device,
         {{"torque_scaling", stable, {}, "[session #5] 'torque_scaling' updated"}}},
        {"config.profile", scope_t::session,
         {{"config.profile", stable, {}, "[session #5] 'config.profile' updated"}}},
        {"", scope_t::device, {}},
        {"", scope_t::session, {}},
    };
    for (const auto& r : rows) {
        const auto events = session_updated_events(5, "left", r.key, r.scope);
        ASSERT_EQ(events.size(), r.events.size()) << r.key;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[i];
            const auto& want = r.events[i];
            EXPECT_EQ(e.payload.session_id, "5");
            EXPECT_EQ(e.payload.profile, "left");
            EXPECT_EQ(e.payload.scope, want.scope) << r.key;
            EXPECT_EQ(e.get_stage(), want.stage) << r.key << " #" << i;
            EXPECT_EQ(e.get_extra_stage(), want.extra) << r.key << " #" << i;
            EXPECT_EQ(e.message, want.message);
            EXPECT_FALSE(e.level.has_value());
        }
    }
}

TEST(SessionVersionCheck, RequirementsAgainstTheServiceVersion) {
    struct requirement_case {
        std::string required;
        bool satisfied;
    };
    const requirement_case cases[] = {
        {">=3.5.0", true},  {">=3.5,<4", true}, {">= 3.5.0", false}, {"3.5.9", false},
        {"~3.5.0", true},   {"~3", true},       {"~3.4", false},     {">=3.5,", true},
        {",>=3.5", false},  {"", true},         {">=4", false},      {"=3.5.9", true},
        {"<3.5.9", false},  {"<=3.5.9", true},  {">3.5.8", true},    {"garbage", false},
        {",", false},       {">=3.5,,<4", false}, {std::string("\xFF\x00>", 3), false},
    };
    for (const auto& c : cases) {
        const auto check = check_version(c.required, "", "", "3.5.9");
        EXPECT_EQ(check.satisfied, c.satisfied) << c.required;
        EXPECT_EQ(check.required, c.required);
        EXPECT_EQ(check.actual, "3.5.9");
    }
    const auto mismatch = check_version(">=4", "", "", "3.5.9");
    EXPECT_EQ(mismatch.message(), "Version mismatch: required '>=4', actual '3.5.9'");
    const auto e = mismatch.mismatch_event();
    EXPECT_EQ(e.payload.session_id, "");
    EXPECT_EQ(e.payload.profile, "");
    EXPECT_EQ(e.payload.required_version, ">=4");
    EXPECT_EQ(check_version("~3", "9", "p", "3.5.9").satisfied_event().message,
              "Version satisfied: required '~3', actual '3.5.9'");
    // The service's own version by default.
    EXPECT_EQ(check_version(">=0").actual, std::string(s_project_version));
}

}  // namespace
}  // namespace korva::service::events
