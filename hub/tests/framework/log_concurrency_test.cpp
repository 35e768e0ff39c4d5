// The process log and the threads that write to it.
#include "framework/log.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace device_manager::framework;

// A detached thread (a desktop notification's) may be writing when the
// program takes its log down: the log goes only once that write has left it.
TEST(ProcessLog, IsReplacedOnlyOnceAWriteInProgressHasLeftIt) {
    hub_test::TempDir dir;
    Log log({dir.path() / "hub.log"});
    std::promise<void> entered, release;
    const auto released = release.get_future().share();
    std::atomic<bool> written{false};
    log.set_page_sink([&](LogLevel, std::string_view, std::string_view) {
        entered.set_value();
        released.wait();
        written = true;
    });
    set_process_log(&log);
    std::thread writer([] { log_write(LogLevel::Warn, "device_manager::test", "from a thread of its own"); });
    entered.get_future().wait();
    std::atomic<bool> replacing{false};
    bool written_when_replaced = false;
    std::thread replacer([&] {
        replacing = true;
        set_process_log(nullptr);
        written_when_replaced = written;
    });
    while (!replacing) std::this_thread::yield();
    release.set_value();
    replacer.join();
    writer.join();
    EXPECT_TRUE(written_when_replaced) << "the log was taken down under a thread still writing to it";
}
