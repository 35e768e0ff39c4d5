// The telemetry queue on real SQLite files in private directories.

#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/fd_listing/open_descriptors.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/queue.hpp"

namespace {

using device_manager::telemetry::queue::Queue;
using namespace std::chrono_literals;

std::int64_t scalar(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* c = nullptr;
    sqlite3_open(db.c_str(), &c);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr);
    std::int64_t v = -1;
    if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(c);
    return v;
}

class QueueTest : public ::testing::Test {
protected:
    std::shared_ptr<Queue> open(device_manager::telemetry::queue::SystemClock clock = std::chrono::system_clock::now) {
        auto q = Queue::open(path, std::move(clock));
        EXPECT_TRUE(q) << q.error();
        return q ? *q : nullptr;
    }
    void fill(Queue& q, int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(q.enqueue("{\"n\":" + std::to_string(i) + "}"));
    }
    hub_test::TempDir dir;
    std::filesystem::path path = dir.path() / "telemetry.sqlite3";
};

TEST_F(QueueTest, KeepsTheNewestTenThousandRows) {
    auto q = open();
    sqlite3* c = nullptr;
    sqlite3_open(path.c_str(), &c);
    ASSERT_EQ(sqlite3_exec(c,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                           "INSERT INTO events (payload, created_at) SELECT '{}', 0 FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(c);
    ASSERT_TRUE(q->enqueue("{\"last\":9999}"));
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events"), 10000);  // below the limit, nothing trimmed
    ASSERT_TRUE(q->enqueue("{\"last\":10000}"));
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events"), 10000);
    EXPECT_EQ(scalar(path, "SELECT MIN(id) FROM events"), 2);
    EXPECT_EQ(scalar(path, "SELECT MAX(id) FROM events"), 10001);
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events WHERE payload = '{\"last\":10000}' AND id = 10001"), 1);
}

TEST_F(QueueTest, PeeksTheOldestInOrderAndDeletesByIdOnly) {
    auto q = open();
    auto empty = q->peek(100);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    fill(*q, 250);
    const auto rows = q->peek(100);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 100u);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        EXPECT_EQ((*rows)[i].id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ((*rows)[i].payload, "{\"n\":" + std::to_string(i) + "}");
    }
    EXPECT_TRUE(q->remove({}));
    EXPECT_TRUE(q->remove({1, 2, 3}));
    EXPECT_TRUE(q->remove({1, 2, 3, 4}));  // gone ones are ignored
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events"), 246);
    EXPECT_EQ(q->peek(1)->front().id, 5);
}

TEST_F(QueueTest, IdsKeepRisingAfterClearAndRowsSurviveReopening) {
    {
        auto q = open();
        fill(*q, 3);
        ASSERT_TRUE(q->clear());
        EXPECT_TRUE(q->peek(10)->empty());
        fill(*q, 2);
    }
    auto q = open();
    const auto rows = q->peek(10);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->front().id, 4);
}

TEST_F(QueueTest, DatesRowsByTheSystemClockAndZeroBefore1970) {
    using namespace std::chrono;
    system_clock::time_point now{seconds(1'700'000'123) + milliseconds(900)};
    auto q = open([&] { return now; });
    ASSERT_TRUE(q->enqueue("{}"));
    now = system_clock::time_point{} - seconds(5);
    ASSERT_TRUE(q->enqueue("{}"));
    EXPECT_EQ(scalar(path, "SELECT created_at FROM events WHERE id = 1"), 1'700'000'123);
    EXPECT_EQ(scalar(path, "SELECT created_at FROM events WHERE id = 2"), 0);
}

TEST_F(QueueTest, AFileThatIsNotADatabaseIsRefusedAndLeftAlone) {
    const std::string text = "this is not a database, and it must stay as it is\n";
    std::ofstream(path) << text;
    const auto q = Queue::open(path);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), "file is not a database");
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(QueueTest, ALockedDatabaseFailsTheEnqueueAfterTheBusyTimeOutAndKeepsNothing) {
    auto opened = Queue::open(path, std::chrono::system_clock::now, 10ms);
    ASSERT_TRUE(opened);
    auto q = *opened;
    sqlite3* other = nullptr;
    sqlite3_open(path.c_str(), &other);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto r = q->enqueue("{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "database is locked");
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(q->enqueue("{}"));
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events"), 1);
}

// SQLite opens the database and its journal itself; the programs the hub
// starts must not keep them.
TEST_F(QueueTest, TheDatabasesFilesCloseOnExec) {
    auto q = open();
    ASSERT_TRUE(q);
    fill(*q, 3);
    ASSERT_TRUE(q->peek(10));
    std::vector<std::string> kept, seen;
    for (const auto& d : hub_test::open_descriptors())
        if (d.target.starts_with(dir.path().string())) {
            seen.push_back(d.line());
            if (!d.close_on_exec) kept.push_back(d.line());
        }
    EXPECT_FALSE(seen.empty()) << "the queue holds none of its files open";
    EXPECT_EQ(kept, std::vector<std::string>{});
}

TEST_F(QueueTest, APathWithANulByteIsRefused) {
    const auto q = Queue::open(std::filesystem::path(std::string("a\0b", 3)));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), "path contains a NUL byte");
}

}  // namespace
