#pragma once
// A collector over a real queue in a private directory, on clocks the test
// moves, and the rows it wrote read back as JSON.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include "framework/ordered_json.hpp"

#include "support/temp_dir.hpp"
#include "telemetry/collector.hpp"

namespace hub_test {

// Both clocks start at a fixed instant and move only when told.
class ManualClocks {
public:
    device_manager::telemetry::Clocks clocks() {
        return {[this] { return device_manager::telemetry::SteadyTime(std::chrono::milliseconds(_ms.load())); },
                [this] {
                    return device_manager::telemetry::SystemTime(std::chrono::milliseconds(_epoch_ms + _ms.load()));
                }};
    }
    void advance(std::chrono::milliseconds d) { _ms += d.count(); }

private:
    static constexpr std::int64_t _epoch_ms = 1'765'000'000'000;  // 2025-12-06T05:46:40Z
    std::atomic<std::int64_t> _ms{1'000'000};
};

class TelemetryRows {
public:
    // A collector writing row after row holds the file again and again: the
    // reader waits for its turn far longer than the collector itself would.
    explicit TelemetryRows(const std::filesystem::path& file) {
        // The queue's own open: its files close on exec (QueueTest.TheDatabasesFilesCloseOnExec).
        auto q = device_manager::telemetry::queue::Queue::open(file, std::chrono::system_clock::now, std::chrono::minutes(1));
        EXPECT_TRUE(q) << q.error();
        if (q) queue = *q;
    }
    // Every row as stored, oldest first; none while the collector's writer
    // holds the file (the callers wait for a count).
    std::vector<device_manager::ordered_json> all() const {
        std::vector<device_manager::ordered_json> out;
        if (!queue) return out;
        const auto rows = queue->peek(100'000);
        if (!rows) return out;
        for (const auto& r : rows.value()) out.push_back(device_manager::ordered_json::parse(r.payload));
        return out;
    }
    std::vector<device_manager::ordered_json> named(const std::string& event) const {
        std::vector<device_manager::ordered_json> out;
        for (auto& r : all())
            if (r["event"] == event) out.push_back(std::move(r));
        return out;
    }
    std::shared_ptr<device_manager::telemetry::queue::Queue> queue;
};

}  // namespace hub_test
