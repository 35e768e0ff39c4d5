#include "core/settings.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "support/log_capture.hpp"
#include "support/test_settings.hpp"

namespace {

using korva::core::property;
using korva::core::property_range;
using korva::core::property_type_hint;
using korva::core::setting_def;
using korva::core::settings;
using korva::core::log::severity;
using korva::test::boot_lock;
using korva::test::log_capture;
using korva::test::register_test_setting;

// Registered by a static initialiser of this translation unit, before main.
const bool s_registered_at_load = [] {
    register_test_setting<std::uint32_t>("test/registry/static_init", 7);
    return true;
}();

class Registry : public ::testing::Test {
protected:
    // Every record of one severity, in order.
    std::vector<std::string> messages(severity s) const {
        std::vector<std::string> out;
        for (const auto& r : capture.records())
            if (r.severity == s) out.push_back(r.message);
        return out;
    }
    log_capture capture;
};

TEST_F(Registry, StaticInitialiserRegistersBeforeMain) {
    EXPECT_TRUE(s_registered_at_load);
    EXPECT_EQ(settings::get<std::uint32_t>("test/registry/static_init"), 7u);
}

// Unregistered keys ------------------------------------------------------------

struct missing_case {
    const char* name;
    std::function<bool()> call;  // true when the operation gave its empty answer
    const char* message;         // empty: nothing logged
    const char* function;
};

void PrintTo(const missing_case& c, std::ostream* os) { *os << c.name; }

constexpr const char* k_missing = "test/registry/missing";

class RegistryMissingKey : public ::testing::TestWithParam<missing_case> {
protected:
    log_capture capture;
};

TEST_P(RegistryMissingKey, GivesTheEmptyAnswerWithItsRecord) {
    const auto& c = GetParam();
    EXPECT_TRUE(c.call());
    const auto records = capture.records();
    if (std::string(c.message).empty()) {
        EXPECT_TRUE(records.empty());
        return;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, severity::ERROR);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].function, c.function);
}

#define KORVA_MISSING(tail) "Condition \"!has_setting(key)\" is true." tail "\nCouldn't find setting `test/registry/missing`"

INSTANTIATE_TEST_SUITE_P(
    Operations, RegistryMissingKey,
    ::testing::Values(
        missing_case{"apply_json", [] { return !settings::apply_json(k_missing, "1"); },
                     KORVA_MISSING(" Returning: false"), "apply_json"},
        missing_case{"apply", [] { return !settings::apply(k_missing, std::uint32_t{1}); },
                     KORVA_MISSING(" Returning: false"), "apply"},
        missing_case{"get_float", [] { return settings::get<float>(k_missing) == 0.0f; },
                     KORVA_MISSING(" Returning: T()"), "get"},
        missing_case{"get_bool", [] { return !settings::get<bool>(k_missing); },
                     KORVA_MISSING(" Returning: T()"), "get"},
        missing_case{"get_json", [] { return settings::get_json(k_missing).empty(); },
                     KORVA_MISSING(" Returning: \"\""), "get_json"},
        missing_case{"get_type_hint",
                     [] { return settings::get_type_hint(k_missing) == property_type_hint::GENERIC; },
                     KORVA_MISSING(" Returning: GENERIC"), "get_type_hint"},
        missing_case{"get_constraint", [] { return settings::get_constraint(k_missing) == nullptr; },
                     KORVA_MISSING(" Returning: nullptr"), "get_constraint"},
        missing_case{"reset", [] { return !settings::reset(k_missing); },
                     KORVA_MISSING(" Returning: false"), "reset"},
        missing_case{"register_setting_callback",
                     [] {
                         settings::register_setting_callback(k_missing, [] {});
                         return !settings::has_setting(k_missing);
                     },
                     KORVA_MISSING(""), "register_setting_callback"},
        missing_case{"silent_reads",
                     [] {
                         return settings::get_flags(k_missing) == 0 &&
                                !settings::get_canonical_key(k_missing) &&
                                !settings::is_setting_locked(k_missing) &&
                                settings::get_description(k_missing).empty();
                     },
                     "", ""},
        missing_case{"silent_writes",
                     [] {
                         settings::set_flags(k_missing, 0x04);
                         settings::set_description(k_missing, "d");
                         settings::set_constraint(k_missing,
                                                  std::make_shared<property_range>(0, 1, 0));
                         return !settings::has_setting(k_missing);
                     },
                     "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Typed changes and reads -------------------------------------------------------

TEST_F(Registry, ApplyTakesOnlyTheRegisteredType) {
    auto& s = register_test_setting<std::uint32_t>("test/registry/apply/u32", 10000);
    int runs = 0;
    settings::register_setting_callback("test/registry/apply/u32", [&] { ++runs; });
    capture.clear();

    EXPECT_TRUE(settings::apply("test/registry/apply/u32", std::uint32_t{9000}));
    EXPECT_EQ(s.value.load(), 9000u);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(capture.records().empty());  // no TRACE for a typed change

    for (std::any wrong : {std::any(true), std::any(std::int32_t{5}), std::any(5.0f), std::any()}) {
        capture.clear();
        EXPECT_FALSE(settings::apply("test/registry/apply/u32", wrong));
        EXPECT_EQ(messages(severity::ERROR),
                  std::vector<std::string>{
                      "Condition \"entry.value_type_id != std::type_index(value.type())\" is true. "
                      "Returning: false\nValue type does not match the registered setting type at "
                      "`test/registry/apply/u32`."});
    }
    EXPECT_EQ(s.value.load(), 9000u);
    EXPECT_EQ(runs, 1);
}

TEST_F(Registry, GetOfAnotherTypeIsFatalAndThrows) {
    register_test_setting<std::uint32_t>("test/registry/get/u32", 3);
    EXPECT_EQ(settings::get<std::uint32_t>("test/registry/get/u32"), 3u);
    EXPECT_THROW(settings::get<float>("test/registry/get/u32"), std::bad_any_cast);
    EXPECT_EQ(messages(severity::FATAL),
              std::vector<std::string>{"Type mismatch for `test/registry/get/u32`, expected `" +
                                       std::string(typeid(float).name()) + "` but got `" +
                                       typeid(std::uint32_t).name() + "`"});
    // The mutex was released on the way out.
    EXPECT_TRUE(settings::apply("test/registry/get/u32", std::uint32_t{4}));
}

TEST_F(Registry, ResetRestoresTheDefaultCapturedAtConstructionAndRunsCallbacks) {
    auto& s = register_test_setting<std::uint32_t>("test/registry/reset/u32", 10000);
    // State derived from the setting, as a component's callback keeps it.
    std::uint32_t derived = s.value.load();
    settings::register_setting_callback("test/registry/reset/u32", [&] {
        derived = settings::get<std::uint32_t>("test/registry/reset/u32");
    });

    ASSERT_TRUE(settings::apply("test/registry/reset/u32", std::uint32_t{9000}));
    EXPECT_EQ(derived, 9000u);
    EXPECT_TRUE(settings::reset("test/registry/reset/u32"));
    EXPECT_EQ(s.value.load(), 10000u);
    EXPECT_EQ(s.prop.default_value, 10000u);
    EXPECT_EQ(derived, 10000u);
}

TEST_F(Registry, ResetStoresTheDefaultEvenOutsideTheRange) {
    auto& s = register_test_setting<std::int32_t>(
        setting_def{"test/registry/reset/out_of_range", "", 0, 1, 1000, 0}, 5000);
    ASSERT_TRUE(settings::apply("test/registry/reset/out_of_range", std::int32_t{2000}));
    EXPECT_EQ(s.value.load(), 1000);
    settings::reset("test/registry/reset/out_of_range");
    EXPECT_EQ(s.value.load(), 5000);
}

TEST_F(Registry, PropertiesOverOneBackingValueShareItAndKeepTheirOwnDefaults) {
    auto& first = register_test_setting<std::uint32_t>("test/registry/shared/a", 1);
    ASSERT_TRUE(settings::apply("test/registry/shared/a", std::uint32_t{2}));
    static property<std::uint32_t> second(&first.value);
    settings::register_setting("test/registry/shared/b", second);

    ASSERT_TRUE(settings::apply("test/registry/shared/b", std::uint32_t{3}));
    EXPECT_EQ(settings::get<std::uint32_t>("test/registry/shared/a"), 3u);
    settings::reset("test/registry/shared/b");
    EXPECT_EQ(settings::get<std::uint32_t>("test/registry/shared/a"), 2u);
    settings::reset("test/registry/shared/a");
    EXPECT_EQ(settings::get<std::uint32_t>("test/registry/shared/b"), 1u);
}

// A constraint that breaks its promise and hands back another type.
class retyping_constraint final : public korva::core::property_constraint {
public:
    void apply(std::any& value) const override { value = std::string("x"); }
    korva::core::json::value get_json_descriptor() const override { return nullptr; }
};

TEST_F(Registry, ConstraintChangingTheTypeThrowsAndStoresNothing) {
    auto& s = register_test_setting<std::uint32_t>("test/registry/retype", 1);
    settings::set_constraint("test/registry/retype", std::make_shared<retyping_constraint>());
    int runs = 0;
    settings::register_setting_callback("test/registry/retype", [&] { ++runs; });
    EXPECT_THROW(settings::apply("test/registry/retype", std::uint32_t{2}), std::bad_any_cast);
    EXPECT_EQ(s.value.load(), 1u);
    EXPECT_EQ(runs, 0);
    settings::set_constraint("test/registry/retype", nullptr);
    EXPECT_TRUE(settings::apply("test/registry/retype", std::uint32_t{2}));
}

TEST_F(Registry, ConstraintReplacementKeepsStoredValuesAndHandedOutReferences) {
    auto& s = register_test_setting<std::int32_t>(
        setting_def{"test/registry/constraint", "", 0, 0, 100, 0}, 50);
    const auto before = settings::get_constraint("test/registry/constraint");
    ASSERT_NE(before, nullptr);
    settings::set_constraint("test/registry/constraint", std::make_shared<property_range>(0, 10, 0));
    EXPECT_EQ(s.value.load(), 50);  // not re-checked
    EXPECT_EQ(dynamic_cast<const property_range&>(*before).max, 100);
    EXPECT_EQ(dynamic_cast<const property_range&>(
                  *settings::get_constraint("test/registry/constraint")).max, 10);
    ASSERT_TRUE(settings::apply("test/registry/constraint", std::int32_t{50}));
    EXPECT_EQ(s.value.load(), 10);
}

// A value the property's acceptance check refuses fails both ways of applying,
// through an alias too, and leaves the value and the callbacks alone.
TEST_F(Registry, RefusedValueFailsAndKeepsTheOldOne) {
    auto& s = korva::test::make_test_setting<std::string>("on");
    s.prop.accept = [](const std::string& v) { return v == "on" || v == "off"; };
    settings::register_setting("test/registry/accept", s.prop);
    settings::register_setting_alias("test/registry/accept_old", "test/registry/accept", 0);
    int runs = 0;
    settings::register_setting_callback("test/registry/accept", [&] { ++runs; });

    EXPECT_FALSE(settings::apply_json("test/registry/accept", "\"maybe\""));
    EXPECT_FALSE(settings::apply("test/registry/accept", std::string("maybe")));
    EXPECT_FALSE(settings::apply_json("test/registry/accept_old", "\"maybe\""));
    EXPECT_EQ(*s.value.load(), "on");
    EXPECT_EQ(runs, 0);

    EXPECT_TRUE(settings::apply_json("test/registry/accept_old", "\"off\""));
    EXPECT_EQ(*s.value.load(), "off");
    EXPECT_EQ(runs, 1);
}

// The dry run of apply_json: the same verdict, nothing stored, no callback.
TEST_F(Registry, CheckJsonJudgesWithoutApplying) {
    auto& s = korva::test::make_test_setting<std::string>("on");
    s.prop.accept = [](const std::string& v) { return v == "on" || v == "off"; };
    settings::register_setting("test/registry/check", s.prop);
    settings::register_setting_alias("test/registry/check_old", "test/registry/check", 0);
    register_test_setting<std::uint32_t>(setting_def{"test/registry/check_boot", "", 0x100}, 3);
    int runs = 0;
    settings::register_setting_callback("test/registry/check", [&] { ++runs; });
    const struct {
        const char* key;
        const char* json;
        bool locked;
        bool accepted;
    } cases[] = {
        {"test/registry/check", "\"off\"", false, true},
        {"test/registry/check_old", "\"off\"", false, true},
        {"test/registry/check", "\"maybe\"", false, false},  // the acceptance check
        {"test/registry/check", "5", false, false},            // the type
        {"test/registry/nope", "1", false, false},
        {"test/registry/check_boot", "4", false, true},
        {"test/registry/check_boot", "4", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.json);
        std::optional<boot_lock> lock;
        if (c.locked) lock.emplace();
        EXPECT_EQ(settings::check_json(c.key, c.json), c.accepted);
    }
    EXPECT_EQ(*s.value.load(), "on");
    EXPECT_EQ(settings::get_json("test/registry/check_boot"), "3");
    EXPECT_EQ(runs, 0);
}

// Callbacks ----------------------------------------------------------------------

TEST_F(Registry, CallbacksRunInOrderOutsideTheLockAndMayChangeOtherSettings) {
    register_test_setting<std::uint32_t>("test/registry/cb/source", 0);
    auto& mirror = register_test_setting<std::uint32_t>("test/registry/cb/mirror", 0);
    std::vector<int> order;
    settings::register_setting_callback("test/registry/cb/source", [&] { order.push_back(1); });
    // Reads and changes through the registry: a callback under its lock would deadlock.
    settings::register_setting_callback("test/registry/cb/source", [&] {
        order.push_back(2);
        const auto v = settings::get<std::uint32_t>("test/registry/cb/source");
        settings::apply("test/registry/cb/mirror", v * 2);
    });
    settings::register_setting_callback("test/registry/cb/source", [&] { order.push_back(3); });

    ASSERT_TRUE(settings::apply("test/registry/cb/source", std::uint32_t{21}));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(mirror.value.load(), 42u);
}

TEST_F(Registry, ThrowingCallbackStopsTheRestAndPropagates) {
    register_test_setting<bool>("test/registry/cb/throw", false);
    bool later = false;
    settings::register_setting_callback("test/registry/cb/throw",
                                        [] { throw std::runtime_error("boom"); });
    settings::register_setting_callback("test/registry/cb/throw", [&] { later = true; });
    EXPECT_THROW(settings::apply("test/registry/cb/throw", true), std::runtime_error);
    EXPECT_FALSE(later);
    EXPECT_TRUE(settings::get<bool>("test/registry/cb/throw"));
}

// Aliases -------------------------------------------------------------------------

TEST_F(Registry, AliasRedirectsEveryValueOperationWithAWarning) {
    auto& s = register_test_setting<std::uint32_t>(
        setting_def{"test/registry/alias/canonical", "the canonical", 0x04, 0, 100, 0}, 5);
    settings::register_setting_alias("test/registry/alias/old", "test/registry/alias/canonical", 0);
    settings::register_setting_alias("test/registry/alias/older", "test/registry/alias/old", 0x01);
    int canonical_runs = 0, alias_runs = 0;
    settings::register_setting_callback("test/registry/alias/canonical", [&] { ++canonical_runs; });
    // Stored on the alias entry, where no change ever arrives.
    settings::register_setting_callback("test/registry/alias/old", [&] { ++alias_runs; });
    capture.clear();

    const std::string warn_old =
        "settings: deprecated key `test/registry/alias/old` used, use "
        "`test/registry/alias/canonical` instead";
    const std::string warn_older =
        "settings: deprecated key `test/registry/alias/older` used, use `test/registry/alias/old` "
        "instead";

    EXPECT_TRUE(settings::apply("test/registry/alias/old", std::uint32_t{500}));
    EXPECT_EQ(s.value.load(), 100u);  // the canonical range applies
    EXPECT_EQ(canonical_runs, 1);
    EXPECT_EQ(alias_runs, 0);
    EXPECT_EQ(messages(severity::WARNING), std::vector<std::string>{warn_old});

    capture.clear();
    EXPECT_EQ(settings::get<std::uint32_t>("test/registry/alias/older"), 100u);
    EXPECT_EQ(messages(severity::WARNING), (std::vector<std::string>{warn_older, warn_old}));

    capture.clear();
    EXPECT_EQ(settings::get_type_hint("test/registry/alias/old"), property_type_hint::INT);
    EXPECT_NE(settings::get_constraint("test/registry/alias/old"), nullptr);
    settings::reset("test/registry/alias/old");
    EXPECT_EQ(s.value.load(), 5u);
    EXPECT_EQ(messages(severity::WARNING), (std::vector<std::string>(3, warn_old)));

    // Descriptions answer for the very key, without a redirect or a record.
    capture.clear();
    EXPECT_EQ(settings::get_flags("test/registry/alias/old"), 0x02);
    EXPECT_EQ(settings::get_flags("test/registry/alias/older"), 0x03);
    EXPECT_EQ(settings::get_flags("test/registry/alias/canonical"), 0x04);
    EXPECT_EQ(settings::get_canonical_key("test/registry/alias/older"), "test/registry/alias/old");
    EXPECT_EQ(settings::get_canonical_key("test/registry/alias/canonical"), std::nullopt);
    EXPECT_EQ(settings::get_description("test/registry/alias/old"), "");
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(Registry, AliasRegistrationRefusals) {
    register_test_setting<bool>("test/registry/alias2/canonical", false);
    register_test_setting<bool>("test/registry/alias2/taken", false);
    capture.clear();

    settings::register_setting_alias("test/registry/alias2/new", "test/registry/alias2/nowhere", 0);
    settings::register_setting_alias("test/registry/alias2/taken", "test/registry/alias2/canonical",
                                     0);
    EXPECT_FALSE(settings::has_setting("test/registry/alias2/new"));
    EXPECT_EQ(settings::get_canonical_key("test/registry/alias2/taken"), std::nullopt);
    EXPECT_EQ(settings::get_flags("test/registry/alias2/taken"), 0);
    EXPECT_EQ(
        messages(severity::ERROR),
        (std::vector<std::string>{
            "Condition \"!instance().has_setting_internal(canonical_str)\" is true.\nCannot "
            "register alias `test/registry/alias2/new` → `test/registry/alias2/nowhere`: canonical "
            "key not found.",
            "Condition \"instance().has_setting_internal(old_key_str)\" is true.\nCannot register "
            "alias `test/registry/alias2/taken`: key already registered."}));
}

// Boot lock -----------------------------------------------------------------------

TEST_F(Registry, BootSettingsRefuseChangesWhileLockedAlsoThroughAnAlias) {
    auto& s = register_test_setting<std::uint32_t>(
        setting_def{"test/registry/boot/port", "", 0x100, 0, 0, 0}, 10000);
    auto& free = register_test_setting<std::uint32_t>("test/registry/boot/free", 1);
    settings::register_setting_alias("test/registry/boot/old_port", "test/registry/boot/port", 0);
    int runs = 0;
    settings::register_setting_callback("test/registry/boot/port", [&] { ++runs; });

    EXPECT_FALSE(settings::boot_settings_locked());
    EXPECT_TRUE(settings::apply("test/registry/boot/port", std::uint32_t{10001}));
    {
        boot_lock lock;
        capture.clear();
        EXPECT_TRUE(settings::is_setting_locked("test/registry/boot/port"));
        EXPECT_TRUE(settings::is_setting_locked("test/registry/boot/old_port"));
        EXPECT_FALSE(settings::is_setting_locked("test/registry/boot/free"));
        EXPECT_FALSE(settings::is_setting_locked("test/registry/missing"));

        EXPECT_FALSE(settings::apply("test/registry/boot/port", std::uint32_t{2}));
        EXPECT_FALSE(settings::apply("test/registry/boot/old_port", std::uint32_t{3}));
        EXPECT_FALSE(settings::reset("test/registry/boot/port"));
        EXPECT_EQ(settings::get<std::uint32_t>("test/registry/boot/port"), 10001u);
        EXPECT_TRUE(settings::apply("test/registry/boot/free", std::uint32_t{4}));

        const std::string refused =
            "Cannot modify boot setting `test/registry/boot/port` after initialization";
        EXPECT_EQ(messages(severity::ERROR),
                  (std::vector<std::string>{
                      "Condition \"is_setting_locked(key)\" is true. Returning: false\n" + refused,
                      "Condition \"is_setting_locked(key)\" is true. Returning: false\n" + refused,
                      "Condition \"is_setting_locked(key)\" is true. Returning: false\n" +
                          refused}));
        EXPECT_EQ(s.value.load(), 10001u);
        EXPECT_EQ(free.value.load(), 4u);
        EXPECT_EQ(runs, 1);
    }
    // Released as the engine stops: accepted again.
    EXPECT_FALSE(settings::is_setting_locked("test/registry/boot/port"));
    EXPECT_TRUE(settings::apply("test/registry/boot/old_port", std::uint32_t{10002}));
    EXPECT_EQ(s.value.load(), 10002u);
}

TEST_F(Registry, KeysListsEveryRegisteredKeyAndAlias) {
    register_test_setting<bool>("test/registry/keys/a", false);
    settings::register_setting_alias("test/registry/keys/b", "test/registry/keys/a", 0);
    const auto keys = settings::keys();
    const std::set<std::string> set(keys.begin(), keys.end());
    EXPECT_EQ(set.size(), keys.size());
    EXPECT_TRUE(set.contains("test/registry/keys/a"));
    EXPECT_TRUE(set.contains("test/registry/keys/b"));
    EXPECT_TRUE(set.contains("test/registry/static_init"));
    for (const auto& k : keys) EXPECT_TRUE(settings::has_setting(k));
}

// Registration ----------------------------------------------------------------------

struct row_case {
    const char* name;
    std::uint16_t flags;
    double min, max, step;
    std::uint8_t entry_flags;
    bool boot;
    bool has_range;
};

void PrintTo(const row_case& c, std::ostream* os) { *os << c.name; }

class RegistryRow : public ::testing::TestWithParam<row_case> {};

TEST_P(RegistryRow, FlagsBootMarkerAndRange) {
    const auto& c = GetParam();
    const std::string key = std::string("test/registry/row/") + c.name;
    register_test_setting<float>(setting_def{key, "described", c.flags, c.min, c.max, c.step}, 1.0f);
    EXPECT_EQ(settings::get_flags(key), c.entry_flags);
    EXPECT_EQ(settings::get_description(key), "described");
    {
        boot_lock lock;
        EXPECT_EQ(settings::is_setting_locked(key), c.boot);
    }
    const auto constraint = settings::get_constraint(key);
    ASSERT_EQ(constraint != nullptr, c.has_range);
    if (!c.has_range) return;
    const auto& range = dynamic_cast<const property_range&>(*constraint);
    EXPECT_EQ(range.min, c.min);
    EXPECT_EQ(range.max, c.max);
    EXPECT_EQ(range.step, c.step);
}

const double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryRow,
    ::testing::Values(row_case{"advanced_boot", 0x104, 0, 0, 0, 0x04, true, false},
                      row_case{"plain_boot", 0x100, 0, 0, 0, 0x00, true, false},
                      row_case{"other_high_byte", 0x8001, 0, 0, 0, 0x01, true, false},
                      row_case{"preview_experimental", 0x14, 0, 0, 0, 0x14, false, false},
                      row_case{"stepped_range", 0, 0, 180, 0.1, 0, false, true},
                      row_case{"range_step_zero", 0, 100, 10000, 0, 0, false, true},
                      row_case{"equal_bounds", 0, 5, 5, 1, 0, false, false},
                      row_case{"inverted_bounds", 0, 10, 1, 0, 0, false, false},
                      row_case{"nan_bound", 0, nan, 1, 0, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, BareKeyRegistrationHasNoFlagsDescriptionRangeOrBootMark) {
    register_test_setting<std::uint8_t>("test/registry/bare", 25);
    boot_lock lock;
    EXPECT_EQ(settings::get_flags("test/registry/bare"), 0);
    EXPECT_EQ(settings::get_description("test/registry/bare"), "");
    EXPECT_EQ(settings::get_constraint("test/registry/bare"), nullptr);
    EXPECT_FALSE(settings::is_setting_locked("test/registry/bare"));
    EXPECT_EQ(settings::get_type_hint("test/registry/bare"), property_type_hint::INT);
}

TEST_F(Registry, RegistrationTracesAndACollisionReplacesTheEntry) {
    auto& first = register_test_setting<std::uint32_t>(
        setting_def{"test/registry/collision", "first", 0x04, 0, 10, 0}, 1);
    int first_runs = 0;
    settings::register_setting_callback("test/registry/collision", [&] { ++first_runs; });
    auto& second = register_test_setting<std::int32_t>("test/registry/collision", -1);

    EXPECT_EQ(messages(severity::TRACE),
              (std::vector<std::string>{"Registered setting at `test/registry/collision` (Hint: INT)",
                                        "Registered setting at `test/registry/collision` (Hint: GENERIC)"}));
    EXPECT_EQ(messages(severity::WARNING),
              std::vector<std::string>{"Key collision at `test/registry/collision`. Depends on "
                                       "order. This overrides the older entry."});
    EXPECT_EQ(capture.records().back().function, "register_setting");

    // Everything of the old entry is gone.
    EXPECT_EQ(settings::get_flags("test/registry/collision"), 0);
    EXPECT_EQ(settings::get_description("test/registry/collision"), "");
    EXPECT_EQ(settings::get_constraint("test/registry/collision"), nullptr);
    EXPECT_TRUE(settings::apply("test/registry/collision", std::int32_t{50}));
    EXPECT_EQ(second.value.load(), 50);
    EXPECT_EQ(first.value.load(), 1u);
    EXPECT_EQ(first_runs, 0);
}

TEST_F(Registry, RegistrationAboveTraceLogsNothing) {
    korva::core::log::set_min_severity(1);
    register_test_setting<bool>(setting_def{"test/registry/quiet", "d", 0x104, 0, 1, 0}, true);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
