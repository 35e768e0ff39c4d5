// HEX checks and loader runs from two threads at once: the loader's state is
// only ever touched under its lock, and each caller reads back its own result.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "firmware/firmware_management/loader_runner.hpp"
#include "support/fake_usb0/fake_usb0.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fm = device_manager::firmware::firmware_management;

TEST(LoaderConcurrency, ChecksAndRunsFromTwoThreadsEachGetTheirOwnResult) {
    fake_usb0::reset();
    fm::loader_lock().reset_for_test();
    fm::loader_progress_lock().reset_for_test();
    hub_test::TempDir dir;
    const std::string good = (dir.path() / "good.hex").string();
    const std::string bad = (dir.path() / "bad.hex").string();
    std::ofstream(good) << ":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n";
    std::ofstream(bad) << ":100000000102030405060708090A0B0C0D0E0F1067\n:00000001FF\n";

    // One board for each run, each appearing after the one before has booted:
    // a run waits for the next on the bus's virtual clock.
    constexpr int runs = 4;
    std::vector<int> boards;
    for (int i = 0; i < runs; ++i) {
        fake_usb0::Device d;
        d.filename = std::to_string(100 + i);
        d.appears_at_ms = i * 2000;
        boards.push_back(fake_usb0::add(d));
    }

    std::vector<fm::LoaderResult> ran;
    std::vector<std::string> errors;
    std::thread runner([&] {
        for (int i = 0; i < runs; ++i) {
            auto r = fm::run_loader_blocking(nullptr, good, 0, 1, false);
            if (r) ran.push_back(*r);
            else errors.push_back(r.error());
        }
    });
    std::vector<fm::HexCheck> checks;
    for (int i = 0; i < 24; ++i) {
        auto c = fm::verify_hex(i % 2 ? good : bad);
        if (c) checks.push_back(*c);
        else errors.push_back(c.error());
    }
    runner.join();

    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(runs));
    for (const auto& r : ran) {
        EXPECT_EQ(r.exit_code, 0) << r.detail;
        EXPECT_EQ(r.blocks_written, 1u);
        EXPECT_EQ(r.detail, "");
    }
    for (int b : boards) EXPECT_TRUE(fake_usb0::booted(b));
    ASSERT_EQ(checks.size(), 24u);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (i % 2) {
            EXPECT_EQ(checks[i].result_code, 16);
            EXPECT_EQ(checks[i].detail, "");
        } else {
            EXPECT_EQ(checks[i].result_code, -2);
            EXPECT_NE(checks[i].detail, "");
        }
    }
    fake_usb0::reset();
}

}  // namespace
