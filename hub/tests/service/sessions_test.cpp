// The service's session list read into rows and ordered newest first, the
// profiles the hub tells apart, and the sessions navigation addresses.
#include "service/sessions.hpp"

#include <gtest/gtest.h>

namespace {

namespace sess = device_manager::service::sessions;
using Json = device_manager::ordered_json;
using List = sess::SessionList;
using Ids = std::vector<std::string>;

std::string body_of(const Json& sessions) { return Json{{"data", {{"session_count", 0}, {"sessions", sessions}}}}.dump(); }

TEST(SessionRows, IdsProfilesAndStartTimes) {
    struct Case {
        const char* record;
        std::optional<sess::SessionRow> row;
    } cases[] = {
        {R"({"session_id":7,"config":{}})", sess::SessionRow{"7", "default", std::nullopt}},
        {R"({"session_id":7})", sess::SessionRow{"7", "default", std::nullopt}},
        {R"({"session_id":18446744073709551615,"config":{"profile":{"name":"app.x"},"started_time":"t"}})",
         sess::SessionRow{"18446744073709551615", "app.x", "t"}},
        {R"({"session_id":3,"config":{"profile":{"name":5},"started_time":9}})", sess::SessionRow{"3", "default", std::nullopt}},
        {R"({"session_id":3,"config":{"profile":"app.x"}})", sess::SessionRow{"3", "default", std::nullopt}},
        {R"({"session_id":"7"})", std::nullopt},
        {R"({"session_id":-1})", std::nullopt},
        {R"({"session_id":7.5})", std::nullopt},
        {R"({"session_id":7.0})", std::nullopt},
        {R"({"session_id":18446744073709551616})", std::nullopt},
        {R"({"session_id":null})", std::nullopt},
        {R"({"config":{}})", std::nullopt},
        {R"([7])", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto row = sess::read_session_record(Json::parse(c.record));
        ASSERT_EQ(row.has_value(), c.row.has_value()) << c.record;
        if (!row) continue;
        EXPECT_EQ(row->id, c.row->id) << c.record;
        EXPECT_EQ(row->profile, c.row->profile) << c.record;
        EXPECT_EQ(row->started, c.row->started) << c.record;
    }
}

TEST(SessionRows, BodiesWithoutAListAreEmptyAndNonJsonFails) {
    for (const auto* body : {R"({"data":{"sessions":[]}})", R"({})", R"({"data":{"sessions":{"session_id":1}}})",
                             R"({"data":[1]})", R"([])", R"({"data":{"sessions":null}})"}) {
        const auto rows = sess::read_session_rows(body);
        ASSERT_TRUE(rows) << body;
        EXPECT_TRUE(rows->empty()) << body;
    }
    for (const auto* body : {"", "not json", R"({"data":)", R"({"data":{}} trailing)"})
        EXPECT_FALSE(sess::read_session_rows(body)) << body;
}

TEST(SessionRows, StartTimeKeysOfTheServicesTwoForms) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"2026-03-01T10:20:30.5", "2026-03-01 10:20:30.500000000"},
        {"2026-03-01 10:20:30.123", "2026-03-01 10:20:30.123000000"},
        {"2026-03-01 10:20:30Z", std::nullopt},
        {"2026-03-01 10:20:30.5+01:00", std::nullopt},
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(sess::started_time_key(text), key) << text;
}

TEST(SessionOrder, NewestFirstThenByNumberThenAsListed) {
    const std::vector<sess::SessionRow> rows = {
        {"1", "none-a", std::nullopt},
        {"9", "same-key", "2026-03-01 10:20:30.123"},
        {"2", "older", "2026-03-01T10:00:00.25"},
        {"12", "same-key", "2026-03-01 10:20:30.123000"},
        {"50", "none-b", "2026-03-01 10:20:30Z"},
        {"3", "newest", "2026-03-01T10:20:30.5"},
        {"50", "none-c", std::nullopt},
    };
    const List want = {{"3", "newest"}, {"12", "same-key"}, {"9", "same-key"}, {"2", "older"},
                       {"50", "none-b"}, {"50", "none-c"}, {"1", "none-a"}};
    EXPECT_EQ(sess::sort_sessions_newest_first(rows), want);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i)
        EXPECT_FALSE(sess::newer_first(rows[i], rows[i]));
}

TEST(SessionOrder, TenThousandSessionsReadAndSort) {
    Json list = Json::array();
    for (int i = 0; i < 10000; ++i)
        list.push_back({{"session_id", i}, {"config", {{"profile", {{"name", "p" + std::to_string(i % 7)}}},
                                                        {"started_time", i % 3 ? "2026-03-01 10:20:30" : "odd"}}}});
    auto rows = sess::read_session_rows(body_of(list));
    ASSERT_TRUE(rows);
    const auto sorted = sess::sort_sessions_newest_first(std::move(*rows));
    ASSERT_EQ(sorted.size(), 10000u);
    EXPECT_EQ(sorted.front().first, "9998");
    EXPECT_EQ(sorted.back().first, "0");
}

TEST(SessionProfiles, HubInternalAndFreeform) {
    for (const auto* p : {"co.korva.hub::hid", "co.korva.hub::pie-grip-stream", "co.korva.hub::", "co.korva.hub::demo"})
        EXPECT_TRUE(sess::is_hub_internal_profile(p)) << p;
    for (const auto* p : {"co.korva.hub::demo-cube", "co.korva.hub::demo-", "co.korva.hub:", "default", "", "app.x"})
        EXPECT_FALSE(sess::is_hub_internal_profile(p)) << p;

    const std::string f = "com.geomagic.freeform";
    for (const auto* v : {"", ":2026.1", ":2026.1.7", ":2027", ":+2027", ":2026.+1", ":2026.10.x", ":4294967295"})
        EXPECT_TRUE(sess::is_freeform_profile(f + v)) << v;
    for (const auto* v : {":", ":2026", ":2026.0", ":2025.9", ":2026.", ":.5", ":2027.x", ":2026.1-beta", ".beta",
                          ":4294967296", ":+", ":-2027", ":2026..1", ":2027 ", "x"})
        EXPECT_FALSE(sess::is_freeform_profile(f + v)) << v;
    EXPECT_FALSE(sess::is_freeform_profile("com.geomagic.freefor"));
}

TEST(SessionSelections, ActiveForceSessionsKeepTheServicesOrder) {
    const auto body = body_of(Json::parse(R"([
        {"session_id":4,"config":{"profile":{"name":"co.korva.hub::hid"}}},
        {"session_id":9,"config":{"profile":{"name":"co.korva.hub::demo-cube"}}},
        {"session_id":2},
        {"session_id":-3,"config":{"profile":{"name":"app"}}},
        {"session_id":5,"config":{"profile":{"name":7}}}])"));
    EXPECT_EQ(sess::active_force_session_ids(body), (Ids{"9", "2", "5"}));
    EXPECT_TRUE(sess::active_force_session_ids("not json").empty());
    EXPECT_TRUE(sess::active_force_session_ids(R"({"data":{"sessions":{}}})").empty());
}

TEST(SessionSelections, SnapshotDevicePaths) {
    EXPECT_EQ(sess::snapshot_device_paths_of(R"({
        "torvik3":[{"device_id":"04A1"},{"device_id":"04A2","config":{"type":"torvik3x"}},{"device_id":5},
                   {"config":{"type":"x"}},{"device_id":"04A3","config":{"type":7}}],
        "pellan":[{"device_id":"P1"}],
        "sarn_grip":[{"device_id":"G1"}]})"),
              (Ids{"torvik3#04A1", "torvik3x#04A2", "torvik3#04A3", "pellan#P1"}));
    EXPECT_TRUE(sess::snapshot_device_paths_of(R"({"torvik3":{"device_id":"1"}})").empty());
    EXPECT_TRUE(sess::snapshot_device_paths_of("[").empty());
}

TEST(NavigationTargets, Table) {
    struct Case {
        const char* name;
        List sessions;
        Ids off, on, client;
        std::optional<std::string> primary;
    } cases[] = {
        {"application over default and hub",
         {{"5", "default"}, {"4", "co.korva.hub::hid"}, {"3", "app.x"}, {"2", "app.x"}},
         {"3", "2"}, {"3", "2"}, {"3", "2"}, "3"},
        {"the demo first", {{"5", "co.korva.hub::demo-cube"}, {"4", "app.y"}}, {"5"}, {"5"}, {"5"}, "5"},
        {"two default", {{"5", "default"}, {"4", "default"}}, {}, {"5", "4"}, {"5", "4"}, "5"},
        {"freeform listed last wins",
         {{"8", "app.x"}, {"7", "com.geomagic.freeform:2026.1"}, {"6", "com.geomagic.freeform:2026.1"},
          {"5", "com.geomagic.freeform"}},
         {"7", "6"}, {"7", "6"}, {"7", "6"}, "7"},
        {"only the hub's own", {{"9", "co.korva.hub::hid"}}, {}, {}, {}, std::nullopt},
        {"visualisers", {{"9", "co.korva.hub::x-viz[1]"}, {"8", "co.korva.hub::hid"}, {"7", "co.korva.hub::y-viz[2]"}},
         {}, {"9", "7"}, {}, std::nullopt},
        {"nothing", {}, {}, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sess::navigation_target_ids(c.sessions, false), c.off) << c.name;
        EXPECT_EQ(sess::navigation_target_ids(c.sessions, true), c.on) << c.name;
        EXPECT_EQ(sess::navigation_client_target_ids(c.sessions), c.client) << c.name;
        const auto* primary = sess::pick_primary_session(c.sessions);
        EXPECT_EQ(primary ? std::optional<std::string>(primary->first) : std::nullopt, c.primary) << c.name;
    }
}

TEST(NavigationTargets, NewestSibling) {
    const auto of = [](std::vector<std::string> ids) {
        List l;
        for (auto& id : ids) l.emplace_back(std::move(id), "app.x");
        l.emplace_back("99", "app.y");
        l.emplace_back("20", "app.x");  // the new session itself
        return sess::newest_sibling(l, "20", "app.x");
    };
    EXPECT_EQ(of({"12", "+9", "007", "x1"}), "12");
    EXPECT_EQ(of({"007"}), "7");
    EXPECT_EQ(of({"7", "+7", "007"}), "7");
    EXPECT_EQ(of({"x1", "", "+", "18446744073709551616", "-1"}), std::nullopt);
    EXPECT_EQ(of({"18446744073709551615", "3"}), "18446744073709551615");
    EXPECT_EQ(of({}), std::nullopt);
}

}  // namespace
