#include "framework/store.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace device_manager::framework;

TEST(StoresConcurrency, EightThreadsLoseNoKey) {
    hub_test::TempDir dir;
    Stores stores(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto s = stores.load("shared.json");
                ASSERT_TRUE(s);
                (*s)->set("k" + std::to_string(t) + "-" + std::to_string(i), i);
                if (i % 10 == 0) {
                    ASSERT_TRUE((*s)->save());
                }
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(stores.get("shared.json")->save());
    Stores again(dir.path());
    EXPECT_EQ(again.load("shared.json").value()->length(), 400u);
}
