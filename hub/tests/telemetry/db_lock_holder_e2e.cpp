// The lock holder the telemetry cases start, against a database another
// connection is writing: it waits for the lock rather than failing at once.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/db_lock.hpp"
#include "support/temp_dir.hpp"

namespace db_lock_holder_e2e {

using namespace std::chrono_literals;

// Whether the process has ended, or sleeps between tries for a busy lock.
bool ended_or_retrying(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto after = line.rfind(')');
    if (after == std::string::npos || (after + 2 < line.size() && line[after + 2] == 'Z')) return true;
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == 35 || number == 230;  // nanosleep, clock_nanosleep
}

TEST(DbLockHolder, WaitsForTheLockWhileAnotherConnectionWrites) {
    hub_test::TempDir dir;
    const auto path = dir.path() / "telemetry.sqlite3";
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    // As the hub's collector: its commit waits out the holder's tries.
    sqlite3_busy_timeout(writer, 60'000);
    ASSERT_EQ(sqlite3_exec(writer, "CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    std::string seen = "the holder neither ended nor waited for the lock within 60 s";
    int committed = -1;
    hub_test::DbLock lock(KORVA_HUB_DB_LOCK_HOLDER, path, [&](pid_t pid) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (ended_or_retrying(pid)) {
                seen.clear();
                break;
            }
            ::usleep(1000);
        }
        // The write ends: the holder, if still waiting, gets its lock.
        committed = sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    });
    sqlite3_close(writer);
    EXPECT_EQ(seen, "");
    EXPECT_EQ(committed, SQLITE_OK);
    EXPECT_TRUE(lock.held);
    EXPECT_TRUE(lock.release());
}

}  // namespace db_lock_holder_e2e
