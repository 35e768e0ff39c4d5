// The collector's records: envelope, common properties, devices and service
// sessions, on clocks the test moves.

#include <gtest/gtest.h>

#include "support/log_file.hpp"
#include "telemetry/collector.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace {

namespace tm = device_manager::telemetry;
namespace sj = device_manager::service_json;
using tm::collector::Collector;
using tm::collector::OpenDevice;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class CollectorTest : public ::testing::Test {
protected:
    CollectorTest() { tm::set_switch(true); }
    ~CollectorTest() override { tm::set_switch(false); }

    std::vector<Json> rows(const std::string& event = {}) {
        collector->writer().drain(std::chrono::steady_clock::now() + 30s);
        return event.empty() ? store.all() : store.named(event);
    }
    tm::Stamp now() { return collector->now(); }
    void connect(const std::string& id, sj::DeviceFamily f = sj::DeviceFamily::Torvik) {
        OpenDevice d;
        d.device_id = id;
        d.device_family = f;
        d.device_type = "torvik3";
        d.connected_at = now().system;
        collector->store_connected(d);
    }

    hub_test::LogFile log;
    hub_test::TempDir dir;
    hub_test::TelemetryRows store{dir.path() / "telemetry.sqlite3"};
    hub_test::ManualClocks clock;
    std::shared_ptr<Collector> collector = std::make_shared<Collector>(store.queue, "install-1", clock.clocks());
};

TEST(TelemetryText, TimestampsAreUtcWithTheFewestFractionDigits) {
    using namespace std::chrono;
    const std::pair<tm::SystemTime, std::string> cases[] = {
        {tm::SystemTime(seconds(1'765'000'000)), "2025-12-06T05:46:40+00:00"},
        {tm::SystemTime(milliseconds(1'765'000'000'120)), "2025-12-06T05:46:40.120+00:00"},
        {tm::SystemTime(microseconds(1'765'000'000'000'001)), "2025-12-06T05:46:40.000001+00:00"},
        {tm::SystemTime(nanoseconds(1'765'000'000'000'000'007)), "2025-12-06T05:46:40.000000007+00:00"},
        {tm::SystemTime(milliseconds(-1)), "1969-12-31T23:59:59.999+00:00"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(tm::rfc3339(t), text);
    const auto id = tm::uuid_v4();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
}

TEST_F(CollectorTest, TheCommonPropertiesWinAndEveryRecordHasItsOwnEventId) {
    collector->record("page_opened", {{"event_id", "mine"}, {"app_version", "0"}, {"channel", "beta"}, {"os", "win"},
                                      {"arch", "m68k"}, {"schema_version", 9}, {"z", {{"b", 1}, {"a", 2}}}});
    collector->record("page_opened", Json::object());
    collector->record("not_an_object", Json::array());
    const auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    const auto& p = r[0]["properties"];
    EXPECT_NE(p["event_id"], "mine");
    EXPECT_EQ(p["app_version"], "1.7.0");
    EXPECT_EQ(p["channel"], "stable");
    EXPECT_EQ(p["os"], "linux");
    EXPECT_EQ(p["arch"], std::string(tm::build_arch()));
    EXPECT_EQ(p["schema_version"], 2);
    EXPECT_NE(r[0]["properties"]["event_id"], r[1]["properties"]["event_id"]);
    EXPECT_EQ(r[0]["distinct_id"], "install-1");
    EXPECT_EQ(r[1]["distinct_id"], "install-1");
    EXPECT_EQ(r[0]["timestamp"], "2025-12-06T06:03:20+00:00");
    // Stored compact, keys ascending at every level.
    const auto stored = store.queue->peek(1)->front().payload;
    EXPECT_EQ(stored.find(' '), std::string::npos);
    EXPECT_EQ(stored.rfind("{\"distinct_id\":\"install-1\",\"event\":\"page_opened\",\"properties\":{\"app_version\"", 0), 0u)
        << stored;
    EXPECT_NE(stored.find("\"z\":{\"a\":2,\"b\":1}},\"timestamp\":"), std::string::npos) << stored;
}

TEST_F(CollectorTest, TheDeviceListGivesTypeUuidAndFirmware) {
    sj::UnifiedDeviceList list;
    sj::TorvikDevice arm{"arm-1", sj::Config{}, {}, {}};
    arm.config->device_type = "torvik3";
    arm.config->extended_firmware_version = "abc123";
    arm.config->device_info = sj::DeviceInfo{5, 2, "x", 0, "uuid-1"};
    sj::TorvikDevice bare{"arm-2", sj::Config{}, {}, {}};
    bare.config->device_type = "torvik3";
    bare.config->extended_firmware_version = "def";
    list.arms = {arm, bare, sj::TorvikDevice{"arm-3", std::nullopt, {}, {}}};
    sj::WirelessVaveRode wireless{"grip-1", {}, {}};
    wireless.config.device_type = "wireless";
    wireless.config.major_version = 2;
    wireless.config.minor_version = 5;
    sj::WirelessVaveRode half{"grip-2", {}, {}};
    half.config.major_version = 2;
    sj::CustomVaveRode custom{"grip-3", {}, {}};
    custom.config.device_type = "custom";
    custom.config.major_version = 2;
    custom.config.minor_version = 5;
    list.wireless_grips = {wireless, half};
    list.custom_grips = {custom};
    list.wired_grips = Json::array({{{"device_id", "grip-4"}}});
    const device_manager::Expected<sj::UnifiedDeviceList> ok(list);
    const auto failed = device_manager::Expected<sj::UnifiedDeviceList>::failure("offline");

    struct Case {
        std::string id;
        bool list_ok;
        std::optional<std::string> type, uuid, version, hash;
    };
    const Case cases[] = {
        {"arm-1", true, "torvik3", "uuid-1", "2.5.x", "abc123"},
        {"arm-2", true, "torvik3", std::nullopt, std::nullopt, "def"},
        {"arm-3", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"grip-1", true, "wireless", std::nullopt, "2.5.x", std::nullopt},
        {"grip-2", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"grip-3", true, "custom", std::nullopt, "2.5.0", std::nullopt},
        {"grip-4", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"arm-1", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto d = tm::collector::describe_device(c.list_ok ? ok : failed, {sj::DeviceFamily::Torvik, c.id},
                                                      std::nullopt, {});
        EXPECT_EQ(d.device_type, c.type) << c.id;
        EXPECT_EQ(d.device_uuid, c.uuid) << c.id;
        EXPECT_EQ(d.firmware_version, c.version) << c.id;
        EXPECT_EQ(d.firmware_hash, c.hash) << c.id;
    }

    auto d = tm::collector::describe_device(failed, {sj::DeviceFamily::VaveRode, "grip-9"}, true, now().system);
    collector->store_connected(d);
    const auto r = rows("device_connected");
    ASSERT_EQ(r.size(), 1u);
    const auto& p = r[0]["properties"];
    EXPECT_EQ(p["device_family"], "vaverode");
    EXPECT_EQ(p["firmware_status"], "update_pending");
    for (const char* k : {"device_type", "device_uuid", "firmware_version", "firmware_hash"}) EXPECT_TRUE(p[k].is_null()) << k;
}

TEST_F(CollectorTest, DisconnectsPairWithTheirConnectOrSayThereWasNone) {
    connect("arm-1");
    connect("arm-1");
    collector->record_disconnected({sj::DeviceFamily::Torvik, "arm-1"});
    collector->record_disconnected({sj::DeviceFamily::Torvik, "arm-1"});
    EXPECT_EQ(rows("device_connected").size(), 2u);
    const auto r = rows("device_disconnected");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["properties"]["device_type"], "torvik3");
    EXPECT_EQ(r[0]["properties"]["interrupted"], false);
    EXPECT_FALSE(r[0]["properties"].contains("no_matching_connect"));
    const auto& none = r[1]["properties"];
    EXPECT_EQ(none["no_matching_connect"], true);
    EXPECT_EQ(none["interrupted"], false);
    EXPECT_EQ(none["device_family"], "torvik");
    EXPECT_FALSE(none.contains("device_type"));
    EXPECT_FALSE(none.contains("firmware_version"));
}

TEST_F(CollectorTest, TheExitClosesOpenDevicesAndSessionsAsInterrupted) {
    connect("arm-1");
    connect("grip-1", sj::DeviceFamily::VaveRode);
    for (std::uint64_t n : {1, 2, 3}) collector->record_service_session_started(n, now());
    clock.advance(5s);
    collector->flush_all_as_interrupted();
    const auto devices = rows("device_disconnected");
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& d : devices) EXPECT_EQ(d["properties"]["interrupted"], true);
    const auto sessions = rows("service_session_ended");
    ASSERT_EQ(sessions.size(), 3u);
    for (const auto& s : sessions) {
        EXPECT_EQ(s["properties"]["interrupted"], true);
        EXPECT_EQ(s["properties"]["session_end"], sessions[0]["properties"]["session_end"]);
        EXPECT_EQ(s["properties"]["duration_seconds"], 5);
    }
    EXPECT_TRUE(collector->current_device_snapshots().empty());
    collector->flush_all_as_interrupted();
    EXPECT_EQ(rows().size(), 7u);
}

TEST_F(CollectorTest, WithTheSwitchOffNothingIsQueuedButDisconnectsStillClose) {
    connect("arm-1");
    tm::set_switch(false);
    collector->record("x", Json::object());
    collector->record_disconnected({sj::DeviceFamily::Torvik, "arm-1"});
    collector->record_disconnected({sj::DeviceFamily::Torvik, "arm-2"});
    EXPECT_TRUE(collector->current_device_snapshots().empty());
    EXPECT_EQ(rows().size(), 1u);  // the connect, from before
}

TEST_F(CollectorTest, ASessionReportsItsWholeSecondsAndTheDevicesOpenAtItsStart) {
    connect("arm-1");
    collector->record_service_session_started(3, now());
    connect("grip-1", sj::DeviceFamily::VaveRode);
    collector->record_disconnected({sj::DeviceFamily::Torvik, "arm-1"});
    clock.advance(65'700ms);
    collector->record_service_session_ended(3, now());
    collector->record_service_session_started(4, now());
    clock.advance(999ms);
    collector->record_service_session_ended(4, now());
    const auto r = rows("service_session_ended");
    ASSERT_EQ(r.size(), 2u);
    const auto& p = r[0]["properties"];
    EXPECT_EQ(p["service_session_number"], 3);
    EXPECT_EQ(p["duration_seconds"], 65);
    EXPECT_EQ(p["interrupted"], false);
    EXPECT_EQ(p["session_start"], "2025-12-06T06:03:20+00:00");
    EXPECT_EQ(p["session_end"], "2025-12-06T06:04:25.700+00:00");
    EXPECT_EQ(r[0]["timestamp"], p["session_end"]);
    EXPECT_EQ(p["device_count_at_start"], 1);
    ASSERT_EQ(p["devices"].size(), 1u);
    EXPECT_EQ(p["devices"][0],
              (Json{{"device_family", "torvik"}, {"device_id", "arm-1"}, {"device_type", "torvik3"},
                    {"device_uuid", nullptr}, {"firmware_hash", nullptr}, {"firmware_version", nullptr}}));
    EXPECT_EQ(r[1]["properties"]["duration_seconds"], 0);
    EXPECT_EQ(r[1]["properties"]["devices"], Json::array({{{"device_family", "vaverode"}, {"device_id", "grip-1"},
                                                           {"device_type", "torvik3"}, {"device_uuid", nullptr},
                                                           {"firmware_hash", nullptr}, {"firmware_version", nullptr}}}));
    EXPECT_TRUE(log.has("[telemetry] service session #3 started (profile=None, devices=1)")) << log.text();
    EXPECT_TRUE(log.has("[telemetry] service_session_ended: #3 duration=65s profile=None interrupted=false"));
}

TEST_F(CollectorTest, TheLatestWebSocketStartWithinThreeSecondsGivesTheDetails) {
    struct Case {
        std::chrono::milliseconds age;
        bool attached;
    };
    std::uint64_t n = 10;
    for (const auto& c : {Case{2999ms, true}, Case{3000ms, true}, Case{3001ms, false}}) {
        collector->note_ws_session_started("old", "x", std::nullopt);
        collector->note_ws_session_started("ws-" + std::to_string(n), "studio", "Studio \"A\"");
        clock.advance(c.age);
        collector->record_service_session_started(n, now());
        collector->record_service_session_started(n + 1, now());  // the pending start is used up
        collector->record_service_session_ended(n, now());
        collector->record_service_session_ended(n + 1, now());
        const auto r = rows("service_session_ended");
        ASSERT_GE(r.size(), 2u);
        const auto& first = r[r.size() - 2]["properties"];
        const auto& second = r.back()["properties"];
        if (c.attached) {
            EXPECT_EQ(first["ws_session_id"], "ws-" + std::to_string(n)) << c.age.count();
            EXPECT_EQ(first["profile"], "studio");
            EXPECT_EQ(first["service_session_name"], "Studio \"A\"");
        } else {
            for (const char* k : {"ws_session_id", "profile", "service_session_name"})
                EXPECT_TRUE(first[k].is_null()) << k;
        }
        for (const char* k : {"ws_session_id", "profile", "service_session_name"}) EXPECT_TRUE(second[k].is_null()) << k;
        n += 2;
    }
    EXPECT_TRUE(log.has("started (profile=Some(\"studio\"), devices=0)")) << log.text();
}

TEST_F(CollectorTest, AnEndWithoutAStartOrAReplacedStartQueuesOnlyWhatWasOpen) {
    collector->record_service_session_ended(7, now());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(log.has("[telemetry] service session #7 closed but no start was recorded; ignoring"));
    collector->record_service_session_started(8, now());
    clock.advance(10s);
    collector->record_service_session_started(8, now());
    clock.advance(2s);
    collector->record_service_session_ended(8, now());
    const auto r = rows("service_session_ended");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["properties"]["duration_seconds"], 2);
}

}  // namespace
