#include "service/events/input_events.hpp"

#include <gtest/gtest.h>

namespace korva::service::events {
namespace {

TEST(InputEvents, IdentityOfBothRecords) {
    EXPECT_EQ(command_deprecated_event_data::wire_name, "command-deprecated");
    EXPECT_EQ(command_deprecated_event_data::category, event_category::input);
    EXPECT_EQ(command_deprecated_event_data::default_level, event_level::warning);
    EXPECT_EQ(command_deprecated_event_data::default_stage, event_stage::stable);
    EXPECT_EQ(invalid_value_event_data::wire_name, "invalid-value");
    EXPECT_EQ(invalid_value_event_data::category, event_category::input);
    EXPECT_EQ(invalid_value_event_data::default_level, event_level::error);
    EXPECT_EQ(invalid_value_event_data::default_stage, event_stage::stable);
}

TEST(InputEvents, GoldenEnvelopes) {
    const event<command_deprecated_event_data> deprecated(
        "Field 'values' is deprecated. Use 'vector' instead.", {"set_cursor_force"});
    EXPECT_EQ(deprecated.serialize(),
              R"({"name":"command-deprecated","category":"input","level":"warning",)"
              R"("data":{"command":"set_cursor_force"},)"
              R"("message":"Field 'values' is deprecated. Use 'vector' instead."})");
    EXPECT_EQ(deprecated.get_stage(), event_stage::stable);
    EXPECT_FALSE(deprecated.get_extra_stage().has_value());

    event<invalid_value_event_data> invalid("", {"parameters", "Field is missing", "configure.preset"});
    EXPECT_EQ(invalid.serialize(),
              R"({"name":"invalid-value","category":"input","level":"error",)"
              R"("data":{"field":"parameters","reason":"Field is missing",)"
              R"("context":"configure.preset"},"message":""})");
    // A quote in client text stays inside its string.
    invalid.payload.context = "a\"b";
    invalid.level = event_level::warning;
    EXPECT_EQ(invalid.serialize(),
              R"({"name":"invalid-value","category":"input","level":"warning",)"
              R"("data":{"field":"parameters","reason":"Field is missing",)"
              R"("context":"a\"b"},"message":""})");
}

}  // namespace
}  // namespace korva::service::events
