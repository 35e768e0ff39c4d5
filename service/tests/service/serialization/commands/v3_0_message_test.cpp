#include "service/serialization/commands/v3_0.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "command_test_support.hpp"

namespace korva::serialization::commands::v3_0 {
namespace {

using core::json::error_code;

struct message_case {
    std::string text;
    error_code code;
    std::function<void(const devices_commands&)> check = [](const devices_commands&) {};
};

TEST(V30Message, Reader) {
    const auto empty = [](const devices_commands& m) {
        EXPECT_TRUE(m.torvik3.empty() && m.sarn_grip.empty() && m.wireless_sarn_grip.empty());
    };
    const std::vector<message_case> cases = {
        {"{}", error_code::none, empty},
        {R"({"custom_sarn_grip": {"1": [{"command": "probe_orientation"}]},
             "sarn_grip": {"2": [{"command": "probe_orientation"}]}})",
         error_code::none, [](const devices_commands& m) { EXPECT_EQ(m.sarn_grip.at("2").size(), 1u); }},
        {R"({"session_id": 3, "session": {"set_basis": {}}})", error_code::none, empty},
        {R"({"TORVIK3": {"1": []}})", error_code::none, empty},
        {R"({"torvik3": {"42": []}})", error_code::none,
         [](const devices_commands& m) { EXPECT_TRUE(m.torvik3.at("42").empty()); }},
        {R"({"torvik3": {"42": [{}]}})", error_code::none,
         [](const devices_commands& m) {
             const auto& c = m.torvik3.at("42").at(0);
             EXPECT_EQ(c.command, torvik_command_type::unknown);
             EXPECT_EQ(std::get<glm::vec3>(c.values), glm::vec3(0));
         }},
        {R"({"torvik3": {"42": [{"command": "set_angular_torques"}]}})", error_code::unexpected_enum},
        {R"({"torvik3": {"42": [{"command": 2}]}})", error_code::expected_quote},
        {R"({"sarn_grip": {"7": [{"command": "probe_orientation", "values": {"x": 1}}]}})",
         error_code::none},
        {R"({"torvik3": {"42": [{"values": [1, 2, 3]}]}})", error_code::no_matching_variant_type},
        {R"({"torvik3": {"42": [{"values": {"x": "a"}}]}})", error_code::parse_number_failure},
        {R"({"torvik3": {"42": [{"values": {"x": 1, "a0": 2}}]}})", error_code::none,
         [](const devices_commands& m) {
             EXPECT_EQ(std::get<glm::vec3>(m.torvik3.at("42")[0].values), glm::vec3(1, 0, 0));
         }},
        {R"({"torvik3": {"42": [{"values": {"a0": 2, "x": 1}}]}})", error_code::none,
         [](const devices_commands& m) {
             EXPECT_EQ(std::get<core::math::angles3>(m.torvik3.at("42")[0].values).a0, 2.f);
         }},
        {R"({"torvik3": {"42": {}}})", error_code::expected_bracket},
        {R"({"torvik3": {"42": [{} {}]}})", error_code::expected_bracket},
        {R"({"torvik3": []})", error_code::expected_brace},
        {R"({"torvik3": {"a\qb": []}})", error_code::invalid_escape},
        {"{\"torvik3\": {\"a\x01\": []}}", error_code::syntax_error},
        {R"({"x": [1, /x 2]})", error_code::expected_end_comment},
        {R"({"x": [1, /* note */ 2], "torvik3": {"1": []}})", error_code::none,
         [](const devices_commands& m) { EXPECT_EQ(m.torvik3.count("1"), 1u); }},
        {R"({"x": [1, {"a": )", error_code::unexpected_end},
        // A repeated id reads its later array over the list.
        {R"({"torvik3": {"1": [{"command": "probe_position"}, {"command": "probe_angles"}]},
             "torvik3": {"1": [{"values": {"x": 1}}]}})",
         error_code::none,
         [](const devices_commands& m) {
             ASSERT_EQ(m.torvik3.at("1").size(), 1u);
             EXPECT_EQ(m.torvik3.at("1")[0].command, torvik_command_type::probe_position);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        devices_commands m;
        EXPECT_EQ(read(m, c.text).code, c.code);
        if (c.code == error_code::none) c.check(m);
    }
}

class V30Conversion : public test::command_reports_test {};

TEST_F(V30Conversion, CommandsBecomeInternalCommands) {
    using T = service::commands::torvik_command_type;
    const auto batch = v30(R"({"torvik3": {
        "42": [{"command": "set_cursor_force", "values": {"x": 0, "y": 1, "z": 0}},
               {"command": "set_cursor_position"},
               {"command": "set_angular_torque", "values": {"a0": 1, "a1": 2, "a2": 3}},
               {"command": "set_angular_torque", "values": {"x": 1, "y": 2, "z": 3}},
               {"command": "set_cursor_position", "values": {"a0": 1, "a1": 2, "a2": 3}},
               {"command": "set_angular_position", "values": {"x": 4}},
               {"command": "probe_position"}, {"command": "probe_angles"}, {}],
        "43": []},
        "sarn_grip": {"7": [{"command": "probe_orientation"}, {}]},
        "wireless_sarn_grip": {"8": [{"command": "probe_orientation"}]}})");
    const auto& arm = batch.torvik_commands.at("42");
    ASSERT_EQ(arm.size(), 9u);
    EXPECT_EQ(arm[0].type, T::set_cursor_force);
    EXPECT_EQ(*arm[0].vector, glm::vec3(0, 1, 0));
    EXPECT_EQ(*arm[1].position, glm::vec3(0));
    EXPECT_EQ(arm[2].type, T::set_angular_torques);
    EXPECT_EQ(arm[2].torques->a2, 3.f);
    EXPECT_EQ(arm[3].torques->a1, 2.f);
    EXPECT_EQ(*arm[4].position, glm::vec3(1, 2, 3));
    EXPECT_EQ(arm[5].angles->a0, 4.f);
    EXPECT_EQ(arm[6].type, T::probe_position);
    EXPECT_EQ(arm[7].type, T::probe_position);
    EXPECT_EQ(arm[8].type, T::unknown);
    for (const auto& c : arm) EXPECT_EQ(c.flags, 0u);
    EXPECT_TRUE(batch.torvik_commands.at("43").empty());
    const auto& grip = batch.sarn_grip_commands.at("7");
    ASSERT_EQ(grip.size(), 2u);
    EXPECT_EQ(grip[0].type, service::commands::sarn_grip_command_type::probe_orientation);
    EXPECT_EQ(grip[1].type, service::commands::sarn_grip_command_type::unknown);
    EXPECT_EQ(batch.wireless_sarn_grip_commands.at("8")[0].type,
              service::commands::wireless_sarn_grip_command_type::probe_orientation);
    EXPECT_EQ(batch.session_id, 0u);
    EXPECT_EQ(seen().size(), 0u);
    EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace korva::serialization::commands::v3_0
