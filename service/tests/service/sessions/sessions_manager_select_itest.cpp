// Selecting a manager's sessions by selector text, and its lookups by id.
// build: own translation unit

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/manager_rig.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

class ManagerSelect : public test::managers_fixture {
protected:
    void SetUp() override {
        managers_fixture::SetUp();
        for (const char* profile : {"co.korva.hub::hid", "hid-x", "app::hid"})
            clients.push_back(connect_as(v31, profile));
        clients.push_back(connect(v31));  // "default"
        for (const auto& c : clients) ASSERT_TRUE(v31.has_session(c->id()));
    }
    std::vector<std::uint32_t> ids(const std::vector<std::shared_ptr<session>>& found) const {
        std::vector<std::uint32_t> out;
        for (const auto& s : found) out.push_back(s->id());
        return out;
    }
    std::vector<std::uint32_t> ids_of(std::initializer_list<int> which) const {
        std::vector<std::uint32_t> out;
        for (const int i : which) out.push_back(clients[static_cast<std::size_t>(i)]->id());
        return out;
    }
    std::vector<channel_ptr> clients;
};

TEST_F(ManagerSelect, SelectorsPickSessionsInAscendingId) {
    const auto id1 = std::to_string(clients[1]->id());
    const struct {
        std::string text;
        std::vector<int> expected;  // indexes into clients
    } cases[] = {
        {"all", {0, 1, 2, 3}},
        {"  * ", {0, 1, 2, 3}},
        {"#" + id1, {1}},
        {id1, {1}},
        {"#4000000000", {}},
        {"hid*", {1}},  // the whole profile must match
        {"*::hid", {0, 2}},
        {"*::hid:-1", {2}},
        {"*::hid:0", {0}},
        {"*::hid:2", {}},
        {"h?d-x", {1}},
        {"*o*::*i?", {0}},
        {":0", {0}},
        {":-1", {3}},
        {":5", {}},
        {"default", {3}},
        {"ALL", {}},
        // Neither a wildcard, an id, a name nor an index: nothing.
        {"0", {}},
        {"#0", {}},
        {"", {}},
        {"#x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        const auto selector = parse_selector(c.text);
        std::vector<std::uint32_t> expected;
        for (const int i : c.expected) expected.push_back(clients[static_cast<std::size_t>(i)]->id());
        EXPECT_EQ(ids(v31.select_sessions(selector)), expected);

        std::shared_ptr<session> first;
        EXPECT_EQ(v31.select_first_session(selector, first), !expected.empty());
        EXPECT_EQ(first ? first->id() : 0u, expected.empty() ? 0u : expected.front());
        std::shared_ptr<session> unique;
        EXPECT_EQ(v31.select_unique_session(selector, unique), expected.size() == 1);
        EXPECT_EQ(unique != nullptr, expected.size() == 1);
        // The other manager holds none of them.
        EXPECT_TRUE(v30.select_sessions(selector).empty());

        // `matches` agrees wherever no index is involved.
        if (!selector.has_index) {
            for (const auto& [sid, s] : v31.get_sessions()) {
                EXPECT_EQ(sessions_manager::matches(*s, selector),
                          std::find(expected.begin(), expected.end(), sid) != expected.end())
                    << sid;
            }
        }
    }
}

TEST_F(ManagerSelect, IdTextsReadAsStrtoulDoes) {
    const auto id = clients[2]->id();
    const auto digits = std::to_string(id);
    const struct {
        std::string text;
        bool found;
    } cases[] = {
        {digits, true},         {" " + digits, true},  {"\t+" + digits, true},
        {digits + "x", true},   {"abc", false},        {"", false},
        {"x" + digits, false},  {"99999999999999999999999", false},
        // Truncated to 32 bits: 2^32 + id is id.
        {std::to_string((std::uint64_t{1} << 32) + id), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        const auto s = v31.get_session(std::string_view(c.text));
        EXPECT_EQ(s != nullptr, c.found);
        if (s) { EXPECT_EQ(s->id(), id); }
        EXPECT_EQ(v31.has_session(std::string_view(c.text)), c.found);
    }
    EXPECT_FALSE(v31.has_session(std::uint32_t{0}));
    EXPECT_FALSE(v30.get_session(id));
}

TEST_F(ManagerSelect, AClosedSessionLeavesEverySelection) {
    v31.on_client_disconnect(clients[0]);
    EXPECT_EQ(ids(v31.select_sessions(parse_selector("*::hid"))), ids_of({2}));
    EXPECT_EQ(ids(v31.select_sessions(parse_selector(":0"))), ids_of({1}));
    EXPECT_FALSE(v31.get_session(clients[0]->id()));
    for (std::size_t i = 1; i < clients.size(); ++i) v31.on_client_disconnect(clients[i]);
    std::shared_ptr<session> first;
    EXPECT_FALSE(v31.select_first_session(parse_selector("all"), first));
    EXPECT_TRUE(v31.get_sessions().empty());
}

TEST(ProfilePattern, WildcardsMatchTheWholeProfile) {
    const struct {
        const char* pattern;
        const char* profile;
        bool matches;
    } cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"?", "", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"ab", "abc", false},
        {"abc", "ab", false},
        {"*c", "abcbc", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"***a***", "a", true},
        {"*a*b*c*d*", "xxaxxbxxcxxdxx", true},
        {"*?*?*", "a", false},
        {"*?*?*", "ab", true},
        {"Hid", "hid", false},  // case-sensitive
        // Wildcards in the profile itself: a literal '?' matches, and a
        // pattern '*' still stretches past a '*' of the profile.
        {"a?", "a?", true},
        {"a*", "a*b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sessions_manager::profile_matches(c.pattern, c.profile), c.matches)
            << "'" << c.pattern << "' vs '" << c.profile << "'";
}

}  // namespace
}  // namespace korva::service::sessions
