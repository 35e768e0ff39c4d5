#include "hid/io/key_state.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace kio = device_manager::hid::io;

TEST(KeyCellConcurrency, AReadNeverSeesHalfOfAWrite) {
    kio::KeyCell cell;
    kio::KeyMap none{}, all;
    all.fill(0xff);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) cell.store(i % 2 ? all : none);
        done = true;
    });
    kio::KeycodeSet last;
    last.set(255);
    int reads = 0;
    while (!done || reads < 1000) {
        const auto keys = cell.load();
        ASSERT_TRUE(keys == all || keys == none) << "a torn read";
        ++reads;
    }
    writer.join();
    EXPECT_TRUE(cell.load() == all);
    EXPECT_TRUE(cell.any(last));
}

}  // namespace
