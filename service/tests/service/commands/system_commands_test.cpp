#include "service/commands/system_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korva::service::commands {
namespace {

struct list_case {
    const char* name;
    std::function<void(system_commands&, bool filled)> add;  // an entry, filled or left empty
};

template <class T>
void entry(per_device<T>& map, bool filled) {
    auto& list = map["dev-1"];
    if (filled) list.emplace_back();
}

const std::vector<list_case>& every_list() {
    static const std::vector<list_case> cases = {
        {"session_commands",
         [](system_commands& b, bool f) {
             if (f) b.session_commands.emplace_back();
         }},
        {"session_extra_commands",
         [](system_commands& b, bool f) {
             if (f) b.session_extra_commands.push_back({"x", "1"});
         }},
        {"torvik_configures", [](system_commands& b, bool f) { entry(b.torvik_configures, f); }},
        {"sarn_grip_configures",
         [](system_commands& b, bool f) { entry(b.sarn_grip_configures, f); }},
        {"wireless_sarn_grip_configures",
         [](system_commands& b, bool f) { entry(b.wireless_sarn_grip_configures, f); }},
        {"torvik_commands", [](system_commands& b, bool f) { entry(b.torvik_commands, f); }},
        {"torvik_extra_commands",
         [](system_commands& b, bool f) { entry(b.torvik_extra_commands, f); }},
        {"sarn_grip_commands", [](system_commands& b, bool f) { entry(b.sarn_grip_commands, f); }},
        {"sarn_grip_extra_commands",
         [](system_commands& b, bool f) { entry(b.sarn_grip_extra_commands, f); }},
        {"wireless_sarn_grip_commands",
         [](system_commands& b, bool f) { entry(b.wireless_sarn_grip_commands, f); }},
        {"wireless_sarn_grip_extra_commands",
         [](system_commands& b, bool f) { entry(b.wireless_sarn_grip_extra_commands, f); }},
    };
    return cases;
}

TEST(SystemCommands, DefaultIsEmptyWithBothIdsZero) {
    const system_commands batch;
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.session_id, 0u);
    EXPECT_EQ(batch.origin_session_id, 0u);
}

// A device entry with an empty list is no entry at all; one element in any
// list is a command.
TEST(SystemCommands, EmptyListsCountAsAbsent) {
    system_commands only_empty_entries;
    for (const auto& c : every_list()) c.add(only_empty_entries, false);
    only_empty_entries.session_id = 4;
    only_empty_entries.origin_session_id = 4;
    EXPECT_TRUE(only_empty_entries.empty());

    for (const auto& c : every_list()) {
        SCOPED_TRACE(c.name);
        system_commands batch = only_empty_entries;
        c.add(batch, true);
        EXPECT_FALSE(batch.empty());
    }
}

system_commands full_batch() {
    system_commands b;
    b.session_id = 3;
    b.origin_session_id = 9;
    for (const auto& c : every_list()) c.add(b, true);
    auto& arm = b.torvik_commands["dev-1"];
    arm.clear();
    torvik_command force;
    force.type = torvik_command_type::set_cursor_force;
    force.flags = no_execute;
    force.vector = glm::vec3(1, 2, 3);
    force.name = std::string(64, 'n');  // beyond any small-string buffer
    force.required_version = ">=3.5";
    force.basis = core::basis_converter();
    force.serialization.emplace().euler.emplace().degrees = true;
    force.clear_pivot = true;
    arm.push_back(force);
    torvik_command probe;
    probe.type = torvik_command_type::probe_position;
    arm.push_back(probe);
    return b;
}

void expect_full(const system_commands& b) {
    EXPECT_EQ(b.session_id, 3u);
    EXPECT_EQ(b.origin_session_id, 9u);
    EXPECT_EQ(b.session_commands.size(), 1u);
    EXPECT_EQ(b.session_extra_commands, (std::vector<extra_command>{{"x", "1"}}));
    EXPECT_EQ(b.wireless_sarn_grip_extra_commands.at("dev-1").size(), 1u);
    const auto& arm = b.torvik_commands.at("dev-1");
    ASSERT_EQ(arm.size(), 2u);
    EXPECT_EQ(arm[0].type, torvik_command_type::set_cursor_force);
    EXPECT_EQ(arm[0].flags, no_execute);
    EXPECT_EQ(arm[0].vector, glm::vec3(1, 2, 3));
    EXPECT_EQ(arm[0].name, std::string(64, 'n'));
    EXPECT_EQ(arm[0].required_version, ">=3.5");
    EXPECT_TRUE(arm[0].basis.has_value());
    EXPECT_EQ(arm[0].serialization->euler->degrees, true);
    EXPECT_TRUE(arm[0].clear_pivot);
    EXPECT_EQ(arm[1].type, torvik_command_type::probe_position);
}

struct transfer_case {
    const char* name;
    bool moves;
    std::function<system_commands(system_commands&)> transfer;
};

// Copies own their storage; a moved-from batch holds no commands.
TEST(SystemCommands, CopiesAndMovesMemberByMember) {
    const std::vector<transfer_case> cases = {
        {"copy construction", false, [](system_commands& s) { return system_commands(s); }},
        {"copy assignment", false,
         [](system_commands& s) {
             system_commands d = full_batch();
             d.torvik_commands["other"].emplace_back();
             d = s;
             return d;
         }},
        {"move construction", true,
         [](system_commands& s) { return system_commands(std::move(s)); }},
        {"move assignment", true,
         [](system_commands& s) {
             system_commands d;
             d.sarn_grip_commands["other"].emplace_back();
             d = std::move(s);
             return d;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system_commands source = full_batch();
        system_commands dest = c.transfer(source);
        expect_full(dest);
        EXPECT_FALSE(dest.torvik_commands.contains("other"));
        EXPECT_FALSE(dest.sarn_grip_commands.contains("other"));
        if (c.moves) {
            EXPECT_TRUE(source.empty());
        } else {
            source.torvik_commands.at("dev-1")[0].name->assign("changed");
            EXPECT_EQ(dest.torvik_commands.at("dev-1")[0].name, std::string(64, 'n'));
        }
    }
}

// Recycling empties every list and keeps its storage for the next message:
// the device entries stay, with their capacity, unless a map names more than
// the bound, which is then dropped whole.
TEST(SystemCommands, RecyclingEmptiesEveryListAndKeepsItsStorage) {
    system_commands batch = full_batch();
    const auto* arm = batch.torvik_commands.at("dev-1").data();
    batch.recycle();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.session_id, 0u);
    EXPECT_EQ(batch.origin_session_id, 0u);
    EXPECT_TRUE(batch.session_commands.empty());
    EXPECT_TRUE(batch.session_extra_commands.empty());
    for (const auto& c : every_list()) {
        SCOPED_TRACE(c.name);
        system_commands again = batch;
        c.add(again, true);
        EXPECT_FALSE(again.empty());
        again.recycle();
        EXPECT_TRUE(again.empty());
    }
    EXPECT_EQ(batch.torvik_commands.at("dev-1").data(), arm);
    EXPECT_EQ(batch.wireless_sarn_grip_extra_commands.count("dev-1"), 1u);

    for (std::size_t n : {system_commands::k_recycled_entries,
                          system_commands::k_recycled_entries + 1}) {
        SCOPED_TRACE(n);
        system_commands flood;
        for (std::size_t i = 0; i < n; ++i) flood.sarn_grip_commands["F" + std::to_string(i)].emplace_back();
        flood.recycle();
        EXPECT_TRUE(flood.empty());
        EXPECT_EQ(flood.sarn_grip_commands.size(), n > system_commands::k_recycled_entries ? 0u : n);
    }
}

}  // namespace
}  // namespace korva::service::commands
