#include "service/serialization/commands/reports.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.hpp"

namespace korva::serialization::commands {
namespace {

class ReportGates : public test::command_reports_test {};

// Both session ports convert at once: each gate still opens once per window.
TEST_F(ReportGates, ConcurrentConversionsReportOncePerWindow) {
    std::atomic<std::uint64_t> clock{now_ms};
    set_report_clock([&] { return clock.load(); });
    const auto text = std::string(R"({"torvik3": [{"device_id": "1", "commands": {"set_cursor_force": {"values": {"x": 1}},
                                                                            "set_cursor_position": {}}}]})");
    std::vector<std::thread> threads;
    std::atomic<int> converted{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                service::commands::system_commands batch;
                deserialize_commands(version::v3_1, text, batch, {});
                if (batch.torvik_commands.at("1").size() == 2) ++converted;
                deserialize_commands(version::v3_1, "[", batch, {});
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(converted.load(), 800);
    EXPECT_EQ(seen_count("command-deprecated"), 1u);
    EXPECT_EQ(seen_count("invalid-value"), 1u);
    EXPECT_EQ(log.count("Unexpected JSON reading error."), 1u);

    clock += report_interval_ms;
    std::vector<std::thread> again;
    for (int t = 0; t < 4; ++t)
        again.emplace_back([&] {
            service::commands::system_commands batch;
            deserialize_commands(version::v3_1, text, batch, {});
        });
    for (auto& t : again) t.join();
    EXPECT_EQ(seen_count("command-deprecated"), 2u);
    EXPECT_EQ(seen_count("invalid-value"), 2u);
}

}  // namespace
}  // namespace korva::serialization::commands
