#pragma once

// The durable first-in first-out store of telemetry events between recording
// and upload: one compact JSON text per row of "telemetry.sqlite3", the
// newest 10000 kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/expected.hpp"

struct sqlite3;

namespace device_manager::telemetry::queue {

using Done = Expected<std::monostate>;
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::int64_t max_rows = 10000;
inline constexpr std::chrono::milliseconds busy_timeout{5000};

struct Row {
    std::int64_t id = 0;
    std::string payload;
};

class Queue {
public:
    // Creates the file and the schema when missing; `clock` dates the rows.
    static Expected<std::shared_ptr<Queue>> open(const std::filesystem::path& path,
                                                 SystemClock clock = std::chrono::system_clock::now,
                                                 std::chrono::milliseconds busy = busy_timeout);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Inserts, then trims to the newest `max_rows`.
    Done enqueue(std::string_view payload);
    // The oldest rows, ascending by id.
    Expected<std::vector<Row>> peek(std::int64_t limit);
    // Ids already gone are ignored; an empty list touches nothing.
    Done remove(const std::vector<std::int64_t>& ids);
    Done clear();

private:
    Queue(sqlite3* db, SystemClock clock) : _db(db), _clock(std::move(clock)) {}
    template <class F>
    auto locked(F&& f) -> decltype(f());

    sqlite3* _db = nullptr;
    SystemClock _clock;
    std::mutex _mutex;
    bool _poisoned = false;
};

}  // namespace device_manager::telemetry::queue
