// The session's own records, filled from real sessions and views: texts of
// both wire versions, the start time, preset names, the session lists and
// the profile reader.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/serialization/sessions/session_records.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/json_text.hpp"

namespace {

using namespace korva;
namespace ser = korva::serialization;
namespace rec = korva::serialization::sessions;
using service::sessions::session;
using korva::test::json_text;
using preset = service::sessions::device_config_preset_name;
using devices::device_type;

// Stands for the start time, which a session takes from the wall clock.
constexpr const char* k_time = "T";

// A plug-in that adds the members it is given, in the order given.
struct contributing_plugin : service::serialization_plugin {
    std::vector<std::pair<std::string, std::string>> state, status, config, streaming_state,
        streaming_status;

    static void add(extra_map& m, const std::vector<std::pair<std::string, std::string>>& from) {
        for (const auto& [k, v] : from) m[k] = core::json::raw_json{v};
    }
    void contribute_session_full_payload(const service::sessions::session&, extra_map& st,
                                         extra_map& stat, extra_map& cfg) override {
        add(st, state);
        add(stat, status);
        add(cfg, config);
    }
    void contribute_session_streaming_payload(const service::sessions::session&, extra_map& st,
                                              extra_map& stat) override {
        add(st, streaming_state);
        add(stat, streaming_status);
    }
};

ser::serial_options with(bool preview, bool experimental) {
    ser::serial_options o;
    o.preview.enabled = preview;
    o.experimental.enabled = experimental;
    return o;
}

class SessionRecords : public ::testing::Test {
protected:
    ~SessionRecords() override {
        for (auto* p : added) service::command_processor::remove_serialization_plugin(p);
    }

    std::shared_ptr<session> make(std::uint32_t id) {
        return std::make_shared<session>(id, devices);
    }
    void add(contributing_plugin& p) {
        service::command_processor::add_serialization_plugin(&p);
        added.push_back(&p);
    }

    template <class Record, class... Options>
    std::string text(const session& s, const Options&... options) {
        Record r;
        rec::to_serializable(s, r, options...);
        if constexpr (requires { r.config; }) {
            if (r.config) r.config->started_time = k_time;
        }
        return json_text(r);
    }
    std::string full(const session& s, const ser::serial_options& o) {
        return text<rec::v3_1::full>(s, o);
    }

    test::io_thread io;
    service::devices_manager devices{io.context()};
    std::vector<service::serialization_plugin*> added;
};

TEST(SessionStartedTime, IsUtcWithNineDigitsOfTheSecond) {
    using namespace std::chrono;
    struct time_case {
        const char* name;
        sys_time<nanoseconds> t;
        const char* expected;
    };
    const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns) {
        return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
    };
    const time_case cases[] = {
        {"half a second", at(2025, 1, 2, 3, 4, 5, 500'000'000), "2025-01-02 03:04:05.500000000"},
        {"whole second", at(2025, 1, 2, 3, 4, 5, 0), "2025-01-02 03:04:05.000000000"},
        {"nanoseconds", at(2025, 3, 14, 9, 26, 53, 589'793'238), "2025-03-14 09:26:53.589793238"},
        {"leap day, last nanosecond", at(2024, 2, 29, 23, 59, 59, 999'999'999),
         "2024-02-29 23:59:59.999999999"},
        {"the epoch", sys_time<nanoseconds>{}, "1970-01-01 00:00:00.000000000"},
        {"before the epoch", sys_time<nanoseconds>{} - nanoseconds{1},
         "1969-12-31 23:59:59.999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rec::format_started_time(system_clock::time_point{
                      duration_cast<system_clock::duration>(c.t.time_since_epoch())}),
                  c.expected);
    }
}

TEST(SessionStartedTime, ReplacesTheTextInTheBuffersOwnStorage) {
    std::string out(64, 'x');
    const auto* data = out.data();
    rec::format_started_time(std::chrono::system_clock::time_point{}, out);
    EXPECT_EQ(out, "1970-01-01 00:00:00.000000000");
    EXPECT_EQ(out.data(), data);
}

TEST(SessionPresetNames, MapOntoTheNamesAClientKnows) {
    struct preset_case {
        preset in;
        const char* wire;
    };
    const preset_case cases[] = {
        {preset::device_defaults, "\"defaults\""},
        {preset::arm_front, "\"defaults\""},
        {preset::arm_front_centered, "\"arm_front_centered\""},
        {preset::led_front, "\"led_front\""},
        {preset::led_front_centered, "\"led_front_centered\""},
        {preset::custom, "\"custom\""},
        {preset::pellan_zup, "\"defaults\""},
        {static_cast<preset>(42), "\"defaults\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.in));
        EXPECT_EQ(json_text(rec::map_preset_name(c.in)), c.wire);
        auto out = rec::v3_1::preset_name::custom;
        rec::to_serializable(c.in, out);
        EXPECT_EQ(out, rec::map_preset_name(c.in));
    }
}

TEST_F(SessionRecords, FullRecordFollowsTheStageSwitches) {
    const auto s = make(5);
    EXPECT_EQ(full(*s, with(false, false)),
              R"({"session_id":5,"config":{"profile":{"name":"default"},"started_time":"T"}})");
    EXPECT_EQ(full(*s, with(true, false)),
              R"({"session_id":5,"config":{"profile":{"name":"default"},"started_time":"T",)"
              R"("version":"3.5.9"}})");
    EXPECT_EQ(full(*s, with(false, true)),
              R"({"session_id":5,"config":{"profile":{"name":"default"},"started_time":"T"},)"
              R"("status":{"lifecycle_state":"init","devices":[]}})");
    s->set_state(session::state::running);
    EXPECT_NE(full(*s, with(false, true)).find(R"("lifecycle_state":"running")"),
              std::string::npos);
    EXPECT_EQ(text<rec::v3_1::streaming>(*s), R"({"session_id":5})");
    EXPECT_EQ(json_text(rec::v3_1::full{}), R"({"session_id":0})");
}

TEST_F(SessionRecords, DevicesListArmsBeforeGripsWithTheirNames) {
    const auto s = make(3);
    s->devices.add(std::make_shared<service::sessions::sarn_grip>(3, "513",
                                                                  device_type::wireless_sarn_grip));
    s->devices.add(std::make_shared<service::sessions::torvik3>(
        3, "0A1F", device_type::pellan, devices::torvik_handedness::right));
    s->devices.add(std::make_shared<service::sessions::torvik3>(
        3, "77", static_cast<device_type>(6), devices::torvik_handedness::unknown));
    EXPECT_EQ(full(*s, with(false, true)),
              R"({"session_id":3,"config":{"profile":{"name":"default"},"started_time":"T"},)"
              R"("status":{"lifecycle_state":"init","devices":[)"
              R"({"device_id":"0A1F","device_type":"pellan","family":"torvik","handedness":"right"},)"
              R"({"device_id":"77","device_type":"none","family":"torvik","handedness":"unknown"},)"
              R"({"device_id":"513","device_type":"wireless_sarn_grip","family":"sarn_grip"}]}})");
}

TEST_F(SessionRecords, ClientHoldsOnlyWhatTheSessionKnows) {
    const auto s = make(4);
    const std::string head =
        R"({"session_id":4,"config":{"profile":{"name":"default"},"started_time":"T"},)"
        R"("status":{"lifecycle_state":"init","devices":[])";
    EXPECT_EQ(full(*s, with(false, true)), head + "}}");
    s->set_peer_info({std::nullopt, std::string("probe/1.0"), std::nullopt});
    EXPECT_EQ(full(*s, with(false, true)), head + R"(,"client":{"user_agent":"probe/1.0"}}})");
    s->set_peer_info({std::string("127.0.0.1:5000"), std::string("ua"), std::string("null")});
    EXPECT_EQ(full(*s, with(false, true)),
              head + R"(,"client":{"peer_address":"127.0.0.1:5000","user_agent":"ua",)"
                     R"("origin":"null"}}})");
    // Client texts hold any bytes; the text stays valid UTF-8.
    s->set_peer_info({std::nullopt, std::string("a\xff" "b"), std::nullopt});
    EXPECT_EQ(full(*s, with(false, true)),
              head + ",\"client\":{\"user_agent\":\"a\xEF\xBF\xBD" "b\"}}}");
}

TEST_F(SessionRecords, ContributedMembersFollowTheirSectionInKeyOrder) {
    contributing_plugin p;
    p.state = {{"zeta", "1"}, {"alpha", "[2]"}};
    p.config = {{"nav", R"({"on":true})"}};
    p.status = {{"lifecycle_state", "\"mine\""}};
    add(p);
    const auto s = make(6);
    EXPECT_EQ(full(*s, with(false, false)),
              R"({"session_id":6,"config":{"profile":{"name":"default"},"started_time":"T",)"
              R"("nav":{"on":true}},"state":{"alpha":[2],"zeta":1},)"
              R"("status":{"lifecycle_state":"mine"}})");
    // A contributed key equal to a declared one: one member, the contributed value.
    EXPECT_EQ(full(*s, with(false, true)),
              R"({"session_id":6,"config":{"profile":{"name":"default"},"started_time":"T",)"
              R"("nav":{"on":true}},"state":{"alpha":[2],"zeta":1},)"
              R"("status":{"lifecycle_state":"mine","devices":[]}})");

    p.streaming_status = {{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(text<rec::v3_1::streaming>(*s), R"({"session_id":6,"status":{"a":1,"b":2}})");
    p.streaming_state = {{"k", "true"}};
    EXPECT_EQ(text<rec::v3_1::streaming>(*s),
              R"({"session_id":6,"state":{"k":true},"status":{"a":1,"b":2}})");
}

TEST_F(SessionRecords, ARecordFilledAgainKeepsNothingOfItsLastReply) {
    contributing_plugin p;
    p.state = {{"x", "1"}};
    add(p);
    const auto s = make(8);
    s->devices.add(std::make_shared<service::sessions::torvik3>(
        8, "00B2", device_type::torvik3, devices::torvik_handedness::left));
    s->set_peer_info({std::nullopt, std::string("ua"), std::nullopt});
    rec::v3_1::full r;
    rec::to_serializable(*s, r, with(true, true));
    r.state->serialize_seq = 4;
    p.state.clear();
    const auto fresh = full(*s, with(false, false));
    rec::to_serializable(*s, r, with(false, false));
    r.config->started_time = k_time;
    EXPECT_EQ(json_text(r), fresh);
}

class SessionLists : public SessionRecords {};

TEST_F(SessionLists, CountEverySessionInAscendingIdWithTheGlobalOptions) {
    rec::session_table table;
    for (std::uint32_t id : {7u, 2u, 5u}) table[id] = make(id);
    rec::v3_1::all all;
    rec::to_serializable(table, all);
    ASSERT_EQ(all.sessions.size(), 3u);
    for (auto& r : all.sessions) r.config->started_time = k_time;
    const std::string one = R"({"session_id":%,"config":{"profile":{"name":"default"},"started_time":"T"}})";
    const auto of = [&](char id) {
        auto s = one;
        s[s.find('%')] = id;
        return s;
    };
    EXPECT_EQ(json_text(all),
              R"({"session_count":3,"sessions":[)" + of('2') + "," + of('5') + "," + of('7') + "]}");

    rec::v3_1::all none;
    rec::to_serializable(rec::session_table{}, none);
    EXPECT_EQ(json_text(none), R"({"session_count":0,"sessions":[]})");
    rec::v3_0::all none_v3_0;
    rec::to_serializable(rec::session_table{}, none_v3_0);
    EXPECT_EQ(json_text(none_v3_0), R"({"session_count":0,"sessions":[]})");
}

TEST_F(SessionLists, TwoHundredFiftySixSessionsAreCountedAsSuch) {
    rec::session_table table;
    for (std::uint32_t id = 1; id <= 256; ++id) table[id] = make(id);
    rec::v3_1::all v3_1;
    rec::to_serializable(table, v3_1);
    rec::v3_0::all v3_0;
    rec::to_serializable(table, v3_0);
    EXPECT_EQ(json_text(v3_1).rfind(R"({"session_count":256,"sessions":[{"session_id":1,)", 0), 0u);
    EXPECT_EQ(json_text(v3_0).rfind(R"({"session_count":256,"sessions":[{"session_id":1,)", 0), 0u);
    EXPECT_EQ(v3_1.sessions.size(), 256u);
    EXPECT_EQ(v3_0.sessions.size(), 256u);
    EXPECT_EQ(v3_1.sessions.back().session_id, 256u);
}

TEST_F(SessionRecords, Version30RecordCarriesTheViewsConfigurations) {
    const auto s = make(9);
    EXPECT_EQ(text<rec::v3_0::full>(*s),
              R"({"session_id":9,"config":{"profile":{"name":"default"},"started_time":"T"},)"
              R"("torvik_configs":[],"grip_configs":[]})");

    auto arm = std::make_shared<service::sessions::torvik3>(9, "00B2", device_type::torvik3x,
                                                            devices::torvik_handedness::left);
    ASSERT_TRUE(arm->set_force_gate_gain(0.5f));
    arm->set_basis(core::basis_converter(core::axes::from_string("-YXZ"), false));
    s->devices.add(arm);
    s->devices.add(std::make_shared<service::sessions::sarn_grip>(9, "4660", device_type::sarn_grip));
    contributing_plugin p;
    p.state = {{"s", "1"}};
    add(p);
    EXPECT_EQ(text<rec::v3_0::full>(*s),
              R"({"session_id":9,"config":{"profile":{"name":"default"},"started_time":"T"},)"
              R"("state":{"s":1},"torvik_configs":[{"device_id":"00B2","device_type":"torvik3x",)"
              R"("handedness":"left","workspace":{"basis":{"permutation":"-YXZ"},)"
              R"("force_gate_gain":0.5}}],"grip_configs":[{"device_id":"4660",)"
              R"("device_type":"sarn_grip","workspace":{}}]})");
}

TEST(SessionProfileReader, ReadsNameAndRequiredVersion) {
    struct profile_case {
        const char* name;
        const char* text;
        bool ok;
        const char* profile;            // after the read, from "old" / "1.0"
        const char* required_version;   // nullptr: empty
    };
    const profile_case cases[] = {
        {"both", R"({"name":"app","required_version":">=3.5"})", true, "app", ">=3.5"},
        {"null empties, nested member skipped",
         R"(  {"name":"app","required_version":null,"x":{"y":[1,{"z":"}"}]}})", true, "app", nullptr},
        {"absent keeps", R"({"other":1})", true, "old", "1.0"},
        {"repeated overwrites", R"({"name":"a","name":"b"})", true, "b", "1.0"},
        {"any order", R"({"required_version":"2","name":"n"})", true, "n", "2"},
        {"empty text", "", false, "old", "1.0"},
        {"not an object", R"(["name"])", false, "old", "1.0"},
        {"missing colon", R"({"name" "a"})", false, "old", "1.0"},
        {"missing quote", R"({name:"a"})", false, "old", "1.0"},
        {"wrong type", R"({"name":3})", false, "old", "1.0"},
        {"wrong type of version", R"({"required_version":true})", false, "old", "1.0"},
        {"comment", R"({/* c */"name":"a"})", false, "old", "1.0"},
        {"unclosed", R"({"name":"a")", false, "a", "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec::v3_0::session_profile p{"old", "1.0"};
        const auto e = rec::read_session_profile(c.text, p);
        EXPECT_EQ(e.ok(), c.ok);
        EXPECT_EQ(p.name, c.profile);
        if (c.required_version)
            EXPECT_EQ(p.required_version, c.required_version);
        else
            EXPECT_FALSE(p.required_version);
    }
    rec::v3_0::session_profile p;
    EXPECT_EQ(rec::read_session_profile("", p).code, core::json::error_code::no_read_input);
}

}  // namespace
