#include "service/serialization/commands/v3_1.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace korva::serialization::commands::v3_1 {
namespace {

using core::json::error_code;

struct message_case {
    std::string text;
    error_code code;
    std::function<void(const incoming_commands&)> check = [](const incoming_commands&) {};
};

bool session_empty(const session_incoming_commands& s) {
    return s.configure.empty() && s.extra_configure.empty() && s.commands.empty() &&
           !s.serialization;
}

TEST(V31Message, OuterLayer) {
    const auto empty = [](const incoming_commands& m) {
        EXPECT_EQ(m.session_id, 0u);
        EXPECT_TRUE(session_empty(m.session));
        EXPECT_TRUE(m.torvik3.empty() && m.sarn_grip.empty() && m.wireless_sarn_grip.empty());
    };
    const std::vector<message_case> cases = {
        {"{}", error_code::none, empty},
        {"", error_code::no_read_input, empty},
        {"[]", error_code::expected_brace, empty},
        {R"({"devices": {"a": [1]}, "version": 3})", error_code::none, empty},
        {R"({"Torvik3": [{"device_id": "A"}]})", error_code::none, empty},
        {R"({"session_id": 7})", error_code::none,
         [](const incoming_commands& m) { EXPECT_EQ(m.session_id, 7u); }},
        {R"({"session_id": 1e3})", error_code::none,
         [](const incoming_commands& m) { EXPECT_EQ(m.session_id, 1000u); }},
        {R"({"session_id": 4294967295})", error_code::none,
         [](const incoming_commands& m) { EXPECT_EQ(m.session_id, 4294967295u); }},
        {R"({"session_id": -1})", error_code::parse_number_failure},
        {R"({"session_id": 1.5})", error_code::parse_number_failure},
        {R"({"session_id": "7"})", error_code::parse_number_failure},
        {R"({"session_id": null})", error_code::parse_number_failure},
        {R"({"session_id": 4294967296})", error_code::parse_number_failure},
        {R"({"torvik3": []})", error_code::none, empty},
        {R"({"torvik3": {}})", error_code::expected_bracket},
        {R"({"torvik3": [{"device_id": "A"} {"device_id": "B"}]})", error_code::expected_bracket},
        {R"({"torvik3": [{"device_id": "A"},]})", error_code::expected_brace,
         [](const incoming_commands& m) {
             ASSERT_EQ(m.torvik3.size(), 2u);
             EXPECT_EQ(m.torvik3[1].device_id, "");
         }},
        {R"({"torvik3": [{"device_id": "A"}]})", error_code::none,
         [](const incoming_commands& m) {
             ASSERT_EQ(m.torvik3.size(), 1u);
             EXPECT_EQ(m.torvik3[0].device_id, "A");
             EXPECT_TRUE(m.torvik3[0].commands.empty() && m.torvik3[0].configure.empty());
         }},
        {R"({"torvik3": [{"device_id": "A\u0042"}]})", error_code::none,
         [](const incoming_commands& m) { EXPECT_EQ(m.torvik3[0].device_id, "AB"); }},
        {R"({"torvik3": [{"device_id": "A"}, {"device_id": 5}]})", error_code::expected_quote,
         [](const incoming_commands& m) { EXPECT_EQ(m.torvik3[0].device_id, "A"); }},
        {R"({"torvik3": [{"device_id": "A" "x": 1}]})", error_code::expected_comma},
        {R"({"torvik3": [{"device_id": "A", 3: 1}]})", error_code::expected_quote},
        {R"({"torvik3": [{"commands": null, "device_id": "A"}]})", error_code::none,
         [](const incoming_commands& m) { EXPECT_TRUE(m.torvik3[0].commands.empty()); }},
        {R"({"torvik3": [{"commands": nope}]})", error_code::syntax_error},
        {R"({"session": nope})", error_code::syntax_error},
        {R"({"session": {"a": [1, 2)", error_code::unexpected_end},
        {R"({"session": {}})", error_code::none, empty},
        {R"({"session": []})", error_code::none, empty},
        {R"({"session": null})", error_code::none, empty},
        {R"({"session": 3, "session_id": 2})", error_code::none,
         [](const incoming_commands& m) { EXPECT_EQ(m.session_id, 2u); }},
        {R"({"torvik3": [{"device_id": "A"}]} {"garbage")", error_code::none},
        // A second list key reads over the first list, then takes its length.
        {R"({"torvik3": [{"device_id": "A"}, {"device_id": "B"}], "torvik3": [{"commands": {}}]})",
         error_code::none,
         [](const incoming_commands& m) {
             ASSERT_EQ(m.torvik3.size(), 1u);
             EXPECT_EQ(m.torvik3[0].device_id, "A");
         }},
        {R"({"torvik3": [{"device_id": "A", "commands": {"probe_position": {}}},
                         {"device_id": "B", "commands": {"probe_position": {"gain": x}}}, 5]})",
         error_code::expected_brace,
         [](const incoming_commands& m) {
             ASSERT_GE(m.torvik3.size(), 1u);
             EXPECT_TRUE(m.torvik3[0].commands.contains(torvik_command_type::probe_position));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        incoming_commands m;
        EXPECT_EQ(read(m, c.text).code, c.code);
        c.check(m);
    }
}

TEST(V31Message, DeviceEntriesSortNamesIntoTheirLists) {
    incoming_commands m;
    ASSERT_TRUE(read(m, R"({
        "torvik3": [{"device_id": "1",
                     "commands": {"set_cursor_force": "bad", "probe_position": {"gain": 1},
                                  "SET_CURSOR_FORCE": {"x": 1}, "unknown": {}},
                     "configure": {"damping": {"scalar": 1}, "force_gate": {"gain": 2},
                                   "sdf": {"shapes": [1, {"a": "}"}]}}}],
        "sarn_grip": [{"device_id": "2",
                       "commands": {"set_extension_data": {"extension_data": [1]}},
                       "configure": {"preset": {"preset": "custom"}}}],
        "wireless_sarn_grip": [{"device_id": "3",
                                "commands": {"set_extension_data": {"extension_data": [1]}}}]
    })").ok());
    const auto& arm = m.torvik3.at(0);
    EXPECT_FALSE(arm.commands.contains(torvik_command_type::set_cursor_force));
    EXPECT_EQ(arm.commands.find(torvik_command_type::probe_position)->gain, 1.f);
    EXPECT_TRUE(arm.commands.contains(torvik_command_type::unknown));
    EXPECT_EQ(arm.extra_commands, (raw_map{{"SET_CURSOR_FORCE", R"({"x": 1})"}}));
    EXPECT_EQ(arm.configure.size(), 2u);
    EXPECT_EQ(arm.extra_configure, (raw_map{{"sdf", R"({"shapes": [1, {"a": "}"}]})"}}));

    const auto& grip = m.sarn_grip.at(0);
    EXPECT_TRUE(grip.commands.empty());
    EXPECT_EQ(grip.extra_commands.count("set_extension_data"), 1u);
    EXPECT_EQ(grip.configure.find(config_type::preset)->preset, preset_name::custom);

    EXPECT_TRUE(m.wireless_sarn_grip.at(0).commands.contains(
        wireless_sarn_grip_command_type::set_extension_data));
}

TEST(V31Message, RepeatedNamesAndKeys) {
    incoming_commands m;
    // Within one object the later value wins; across two "commands" the first stays.
    ASSERT_TRUE(read(m, R"({"torvik3": [{
        "commands": {"probe_position": {"gain": 1}, "probe_position": {"gain": 2}},
        "commands": {"probe_position": {"gain": 3}, "x": 1},
        "commands": {"x": 2}}]})").ok());
    EXPECT_EQ(m.torvik3[0].commands.find(torvik_command_type::probe_position)->gain, 2.f);
    EXPECT_EQ(m.torvik3[0].extra_commands.at("x"), "1");

    // The array form of commands yields nothing; configure is still read.
    incoming_commands a;
    ASSERT_TRUE(read(a, R"({"torvik3": [{"commands": [{"set_cursor_force": {}}],
                                         "configure": {"force_gate": {"gain": 1}}}]})").ok());
    EXPECT_TRUE(a.torvik3[0].commands.empty());
    EXPECT_TRUE(a.torvik3[0].configure.contains(config_type::force_gate));

    // An object with a syntax error inside stores nothing of it.
    incoming_commands b;
    EXPECT_EQ(read(b, R"({"torvik3": [{"commands": {"probe_position": {}, "a" 1}}]})").code,
              error_code::none);
    EXPECT_TRUE(b.torvik3[0].commands.empty());
    EXPECT_TRUE(b.torvik3[0].extra_commands.empty());
}

TEST(V31Message, SessionBlock) {
    incoming_commands m;
    ASSERT_TRUE(read(m, R"({"session": {
        "set_basis": {"permutation": "ZXY"}, "force_render_state": {},
        "Set_basis": {}, "set_basis ": {}, "unknown": {"a": 1},
        "set_transform": {"gain": 1}, "set_transform": {"gain": 2},
        "configure": {"profile": {"name": "p"}, "basis": {"permutation": "YXZ"},
                      "lights": [1, 2], "serialization": {"execute": false,
                                                          "preview": {"enabled": true}}}}})")
                    .ok());
    const auto& s = m.session;
    EXPECT_EQ(s.commands.size(), 4u);
    EXPECT_TRUE(s.commands.contains(session_command_type::unknown));
    EXPECT_EQ(s.commands.find(session_command_type::set_transform)->gain, 2.f);
    EXPECT_EQ(s.configure.find(session_config_type::profile)->name, "p");
    EXPECT_TRUE(s.configure.contains(session_config_type::basis));
    EXPECT_EQ(s.extra_configure, (raw_map{{"lights", "[1, 2]"}}));
    ASSERT_TRUE(s.serialization);
    EXPECT_EQ(s.serialization->execute, false);
    EXPECT_EQ(s.serialization->options.preview->enabled, true);

    struct serialization_case {
        std::string configure;
        bool stored;
        std::optional<bool> execute;
    };
    const std::vector<serialization_case> cases = {
        {R"({"serialization": {"euler": {"order": "XYZ"}}})", true, std::nullopt},
        {R"({"serialization": {"execute": null}})", true, std::nullopt},
        {R"({"serialization": {"execute": "yes"}})", false, std::nullopt},
        {R"({"serialization": {"euler": {"order": "QQQ"}}})", false, std::nullopt},
        {R"({"serialization": 3})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configure);
        incoming_commands one;
        ASSERT_TRUE(read(one, R"({"session": {"configure": )" + c.configure + "}}").ok());
        EXPECT_EQ(one.session.serialization.has_value(), c.stored);
        if (c.stored) {
            EXPECT_EQ(one.session.serialization->execute, c.execute);
        }
    }

    // The escaped underscore still names set_basis; a bad payload drops only its entry.
    incoming_commands e;
    ASSERT_TRUE(read(e, R"({"session": {"set\u005fbasis": {}, "set_transform": 1,
                                        "force_render_full_state": {"refresh": {"config": {"mount": 1}}}}})")
                    .ok());
    EXPECT_TRUE(e.session.commands.contains(session_command_type::set_basis));
    EXPECT_EQ(e.session.commands.size(), 1u);

    // Two blocks: the first block's payload stays.
    incoming_commands two;
    ASSERT_TRUE(read(two, R"({"session": {"force_render_state": {"gain": 1}},
                              "session": {"force_render_state": {"gain": 2}}})")
                    .ok());
    EXPECT_EQ(two.session.commands.find(session_command_type::force_render_state)->gain, 1.f);
}

// A '/' outside a string must start a comment anywhere in a named object; a
// comment between its members spoils that object only, one inside a payload
// that payload only.
TEST(V31Message, SlashesAndCommentsInNamedObjects) {
    const auto first_arm = [](const incoming_commands& m) -> const torvik_device_commands& {
        return m.torvik3.at(0);
    };
    const std::vector<message_case> cases = {
        {R"({"torvik3": [{"device_id": "A", "commands": {"set_cursor_force": {"vector": {"x": 1/2}}}}]})",
         error_code::expected_end_comment},
        {R"({"session": {"set_basis": {"gain": 1/}}})", error_code::expected_end_comment},
        {R"({"torvik3": [{"device_id": "A", "commands": {"probe_position": {} /* c */}},
                         {"device_id": "B", "commands": {"probe_position": {}}}]})",
         error_code::none,
         [&](const incoming_commands& m) {
             EXPECT_TRUE(first_arm(m).commands.empty());
             EXPECT_TRUE(m.torvik3.at(1).commands.contains(torvik_command_type::probe_position));
         }},
        {"{\"torvik3\": [{\"device_id\": \"A\", \"commands\": "
         "{\"probe_position\": {\"gain\": 1 // c\n}, \"x\": 2}}]}",
         error_code::none,
         [&](const incoming_commands& m) {
             EXPECT_TRUE(first_arm(m).commands.empty());
             EXPECT_EQ(first_arm(m).extra_commands, (raw_map{{"x", "2"}}));
         }},
        {R"({"session": {"configure": {"profile": {"name": "a/b"}}, "set_basis": {}}})",
         error_code::none,
         [](const incoming_commands& m) {
             EXPECT_EQ(m.session.configure.find(session_config_type::profile)->name, "a/b");
             EXPECT_TRUE(m.session.commands.contains(session_command_type::set_basis));
         }},
        {R"({"torvik3": [{"device_id": "A", "configure": {"sdf": {"s": "a\\", "t": "]"}, "u": "\"/"}}]})",
         error_code::none,
         [&](const incoming_commands& m) {
             EXPECT_EQ(first_arm(m).extra_configure,
                       (raw_map{{"sdf", R"({"s": "a\\", "t": "]"})"}, {"u", R"("\"/")"}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        incoming_commands m;
        EXPECT_EQ(read(m, c.text).code, c.code);
        c.check(m);
    }
}

TEST(V31Message, ClearedRecordReadsLikeANewOne) {
    incoming_commands m;
    ASSERT_TRUE(read(m, R"({"session_id": 3, "session": {"set_basis": {}},
                            "torvik3": [{"device_id": "A", "commands": {"x": 1}}]})")
                    .ok());
    m.clear();
    ASSERT_TRUE(read(m, R"({"torvik3": [{"device_id": "B"}]})").ok());
    EXPECT_EQ(m.session_id, 0u);
    EXPECT_TRUE(session_empty(m.session));
    ASSERT_EQ(m.torvik3.size(), 1u);
    EXPECT_EQ(m.torvik3[0].device_id, "B");
    EXPECT_TRUE(m.torvik3[0].extra_commands.empty());
}

}  // namespace
}  // namespace korva::serialization::commands::v3_1
