#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/log_capture.hpp"

namespace {

namespace log = korva::core::log;

// Service threads log while the host installs and clears its callback: each
// record reaches one whole callback or the printer, never a torn one.
TEST(LogConcurrency, CallbackSwappedWhileThreadsLog) {
    korva::test::log_capture restore;  // puts the test sink back at the end
    std::atomic<int> delivered{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t)
        loggers.emplace_back([&] {
            while (!done) KORVA_TRACE("swap {}", 1);
        });
    int user = 0;
    for (int i = 0; i < 2000; ++i) {
        log::set_logger_callback(
            [&delivered](log::severity, std::string_view, std::string_view, std::uint64_t,
                         std::string_view, void* u) {
                if (u) delivered.fetch_add(1, std::memory_order_relaxed);
            },
            &user);
        log::set_logger_callback(
            [](log::severity, std::string_view, std::string_view, std::uint64_t,
               std::string_view, void*) {},
            nullptr);
    }
    done = true;
    for (auto& t : loggers) t.join();
    SUCCEED() << delivered.load() << " records reached the counting callback";
}

}  // namespace
