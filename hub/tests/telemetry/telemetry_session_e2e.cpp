// Service sessions seen from the built library's own log lines: the hub's
// log callback hands each transition to telemetry's writer, which records
// the session, also while another process holds the database locked.

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/built_service.hpp"
#include "support/db_lock.hpp"
#include "support/http_client.hpp"
#include "support/log_file.hpp"
#include "support/ws_client.hpp"
#include "telemetry/mod.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace telemetry_session_e2e {

namespace tm = device_manager::telemetry;
namespace mg = device_manager::service::service_management;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class TelemetrySessionsE2e : public ::testing::Test {
protected:
    TelemetrySessionsE2e() : rig(false) {
        tm::reset_for_test();
        hub_test::use_built_library(rig);
    }
    ~TelemetrySessionsE2e() override {
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
        tm::reset_for_test();
        // The log thread writes into `log` until its queue is empty.
        EXPECT_TRUE(device_manager::service::service_embedded::drain_log(30s));
    }
    void start_telemetry(std::chrono::milliseconds busy = tm::queue::busy_timeout) {
        std::ofstream(rig.app.data() / "settings.json") << R"({"telemetry":true})";
        auto o = tm::Options{};
        o.busy_timeout = busy;
        tm::init(rig.app, o);
        ASSERT_TRUE(tm::collector_instance());
    }
    void start_service() {
        rig.write_embedded_config(hub_test::embedded_service_config(ports, {}));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
    }
    // A 3.1 session opened past its greeting, then closed by the client.
    void one_session() {
        korva::test::ws_client ws(ports.ws, "/?profile=studio");
        ASSERT_TRUE(ws.upgraded());
        const auto hello = korva::test::receive_session_hello(ws);
        ASSERT_FALSE(hello.id.empty()) << hello.text;
        ws.close();
    }
    std::vector<Json> ended() {
        hub_test::TelemetryRows rows(rig.app.data() / "telemetry.sqlite3");
        return rows.named("service_session_ended");
    }

    // The service logs its session transitions at debug level.
    hub_test::LogFile log{device_manager::framework::LogLevel::Debug};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
};

TEST_F(TelemetrySessionsE2e, OneSessionOpenedAndClosedGivesOneEndedRecordWithItsNumberAndProfile) {
    start_telemetry();
    start_service();
    tm::collector_instance()->note_ws_session_started("ws-1", "studio", std::nullopt);
    one_session();
    ASSERT_TRUE(hub_test::eventually([&] { return !ended().empty(); })) << log.text();
    // The callback hands the transition over before it queues the record for the log.
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("] running -> closing"); })) << log.text();
    const auto text = log.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\[session #(\d+)\] init -> running)"))) << text;
    const auto number = std::stoull(m[1]);
    EXPECT_NE(text.find("[session #" + m[1].str() + "] running -> closing"), std::string::npos) << text;
    const auto rows = ended();
    ASSERT_EQ(rows.size(), 1u);
    const auto& p = rows[0]["properties"];
    EXPECT_EQ(p["service_session_number"], number);
    EXPECT_EQ(p["profile"], "studio");
    EXPECT_EQ(p["ws_session_id"], "ws-1");
    EXPECT_EQ(p["interrupted"], false);
    EXPECT_EQ(p["device_count_at_start"], 0);
}

TEST_F(TelemetrySessionsE2e, ALockedDatabaseStallsNoServiceThreadAndTheRowsFollowTheRelease) {
    // Rows wait as long as the lock is held, so none is lost however slow the machine.
    start_telemetry(10min);
    start_service();
    hub_test::DbLock lock(KORVA_HUB_DB_LOCK_HOLDER, rig.app.data() / "telemetry.sqlite3");
    ASSERT_TRUE(lock.held);
    korva::test::http_client http(ports.http);
    for (int i = 0; i < 100; ++i) {
        one_session();
        if (i % 10 == 0) {
            EXPECT_EQ(http.get("/3.1/version").status, 200) << i;
        }
    }
    // Every session has closed, its transitions handed over, while the file is still locked.
    ASSERT_TRUE(hub_test::eventually([&] { return log.count("] running -> closing") == 100; }, 60s))
        << log.count("] running -> closing");
    EXPECT_EQ(http.get("/3.1/version").status, 200);
    ASSERT_TRUE(lock.release());
    ASSERT_TRUE(hub_test::eventually([&] { return ended().size() == 100; }, 120s)) << ended().size();
    EXPECT_FALSE(log.has("[telemetry] enqueue failed"));
}

}  // namespace telemetry_session_e2e
