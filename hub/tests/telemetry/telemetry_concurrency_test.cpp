// Service threads hand session transitions through the hub's log callback
// while the database is locked: none of them waits for it, and the rows
// are written once the lock is gone.

#include <sqlite3.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/service_embedded.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "telemetry/mod.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace {

namespace tm = device_manager::telemetry;
using Handle = device_manager::service::service_embedded::KorvaServiceHandle;
using namespace std::chrono_literals;

TEST(TelemetryConcurrency, ServiceThreadsNeverWaitForALockedDatabase) {
    tm::reset_for_test();
    hub_test::LogFile log;
    hub_test::FakeApp app;
    std::ofstream(app.data() / "settings.json") << R"({"telemetry":true})";
    tm::Options options;
    options.busy_timeout = 10min;
    tm::init(app, options);
    ASSERT_TRUE(tm::collector_instance());
    const auto db = app.data() / "telemetry.sqlite3";
    ASSERT_TRUE(tm::collector_instance()->writer().drain(std::chrono::steady_clock::now() + 60s));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    constexpr int threads = 4, per_thread = 25;
    std::vector<std::thread> service;
    for (int t = 0; t < threads; ++t)
        service.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                const auto n = std::to_string(t * per_thread + i + 1);
                Handle::logcb(1, ("[session #" + n + "] init -> running").c_str());
                Handle::logcb(1, ("[session #" + n + "] running -> closing").c_str());
                Handle::logcb(1, ("[session #" + n + "] closing -> stopped").c_str());
            }
        });
    std::thread ui([] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(tm::record("clicked", {{"i", i}}));
    });
    for (auto& t : service) t.join();  // with the file still locked
    ui.join();

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    hub_test::TelemetryRows rows(db);
    ASSERT_TRUE(hub_test::eventually([&] { return rows.named("service_session_ended").size() == 100; }, 120s));
    EXPECT_TRUE(hub_test::eventually([&] { return rows.named("clicked").size() == 50; }));
    EXPECT_FALSE(log.has("[telemetry] enqueue failed"));
    tm::reset_for_test();
}

}  // namespace
