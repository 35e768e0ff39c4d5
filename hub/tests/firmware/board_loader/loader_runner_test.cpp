// The loader's runner on the scripted bus: its progress and step events, its
// log, the result it reads back and the poisoned lock.
#include <gtest/gtest.h>

#include <fstream>

#include "firmware/firmware_management/loader_runner.hpp"
#include "firmware/teensy_wrapper.h"
#include "support/fake_app.hpp"
#include "support/fake_usb0/fake_usb0.hpp"
#include "support/log_file.hpp"

namespace {

namespace fm = device_manager::firmware::firmware_management;

// Data in blocks 0, 1 and 2 of a Teensy 4.1.
const char* const three_blocks =
    ":100000000102030405060708090A0B0C0D0E0F1068\n"
    ":10040000000102030405060708090A0B0C0D0E0F74\n"
    ":10080000000102030405060708090A0B0C0D0E0F70\n"
    ":00000001FF\n";

class LoaderRunner : public ::testing::Test {
protected:
    LoaderRunner() {
        fake_usb0::reset();
        fm::loader_lock().reset_for_test();
        fm::loader_progress_lock().reset_for_test();
        std::ofstream(hex) << three_blocks;
    }
    ~LoaderRunner() override {
        fm::loader_lock().reset_for_test();
        fm::loader_progress_lock().reset_for_test();
    }
    std::vector<int> percents() {
        std::vector<int> out;
        for (const auto& e : app.events("update_progress")) {
            EXPECT_EQ(e.payload["message"], "module.firmware.flashing");
            out.push_back(e.payload["progress"]);
        }
        return out;
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    std::string hex = (app.root() / "fw.hex").string();
};

TEST_F(LoaderRunner, AFlashRunReportsItsProgressAndResult) {
    const int board = fake_usb0::add({});
    auto r = app.run(fm::run_loader(&app, hex, 0, 3, false));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(r->bootloader_found);
    EXPECT_TRUE(r->write_started);
    EXPECT_EQ(r->blocks_written, 3u);
    EXPECT_EQ(r->detail, "");
    EXPECT_TRUE(fake_usb0::booted(board));
    EXPECT_EQ(percents(), (std::vector<int>{43, 66, 90}));
    const auto steps = app.events("firmware_step");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].payload.dump(), R"({"status":"done","step":"bootloader"})");
    EXPECT_TRUE(log.has("loader finished exit=0 bootloader_found=true write_started=true blocks_written=3"));
    // Verbose output reaches the log; the dots do not.
    EXPECT_TRUE(log.has("Teensy Loader, Command Line, Version 2.3"));
    EXPECT_FALSE(log.has("[firmware::teensy] .\n"));
}

TEST_F(LoaderRunner, ABootOnlyRunWithoutAnAppOnlyNotesTheBootLoader) {
    fake_usb0::Device late;
    late.appears_at_ms = 5000;  // found only by a run that waits
    const int board = fake_usb0::add(late);
    auto r = fm::run_loader_blocking(nullptr, std::nullopt, 0, 0, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(r->bootloader_found);
    EXPECT_FALSE(r->write_started);
    EXPECT_EQ(fake_usb0::transfers_to(board).size(), 1u);
    EXPECT_TRUE(fake_usb0::booted(board));
    EXPECT_TRUE(app.all_events().empty());
}

TEST_F(LoaderRunner, AFailedRunKeepsTheLoadersWords) {
    fake_usb0::Device broken;
    broken.fail_block = 1;
    fake_usb0::add(broken);
    auto r = fm::run_loader_blocking(&app, hex, 1000, 0, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->detail, "error writing to Teensy");
    EXPECT_EQ(r->blocks_written, 1u);
    EXPECT_EQ(percents(), (std::vector<int>{20, 20}));  // nothing expected: 20 for every dot
    EXPECT_TRUE(log.has("error writing to Teensy"));

    fake_usb0::reset();
    auto none = fm::run_loader_blocking(&app, hex, 1000, 3, false);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->detail, "Timed out after 1000 ms waiting for the HalfKay bootloader");
    EXPECT_FALSE(none->bootloader_found);
}

TEST_F(LoaderRunner, ChecksAHexFile) {
    auto check = fm::verify_hex(hex);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->result_code, 48);
    EXPECT_EQ(check->block_size, 1024);
    EXPECT_EQ(check->expected_blocks, 3u);
    EXPECT_EQ(check->detail, "");
    auto missing = fm::verify_hex((app.root() / "missing.hex").string());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->result_code, -1);
    EXPECT_EQ(missing->detail, "error reading intel hex file");
    EXPECT_TRUE(app.all_events().empty());
    EXPECT_TRUE(fake_usb0::transfers().empty());
}

TEST_F(LoaderRunner, APoisonedLockRefusesWithoutCallingTheLoader) {
    fake_usb0::add({});
    fm::loader_lock().throw_once_for_test();
    auto failed = app.run(fm::run_loader(&app, hex, 0, 3, false));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("the loader task failed"), std::string::npos) << failed.error();
    auto refused = app.run(fm::run_loader(&app, hex, 0, 3, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fm::poisoned_lock_text);
    auto check = fm::verify_hex(hex);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), fm::poisoned_lock_text);
    EXPECT_TRUE(fake_usb0::transfers().empty());
}

TEST_F(LoaderRunner, APoisonedProgressContextSilencesTheEventsOnly) {
    fake_usb0::add({});
    fm::loader_progress_lock().throw_once_for_test();
    // The first holder is the run's own setting of the context: the run fails.
    EXPECT_FALSE(app.run(fm::run_loader(&app, hex, 0, 3, false)));
    fm::loader_lock().reset_for_test();
    fake_usb0::reset();
    fake_usb0::add({});
    auto r = app.run(fm::run_loader(&app, hex, 0, 3, false));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(app.events("update_progress").empty());
}

TEST(LoaderOutput, PiecesAreLoggedByTheirLevel) {
    hub_test::LogFile log;
    fm::teensy_log_callback(0, "...");
    fm::teensy_log_callback(0, "   \n");
    fm::teensy_log_callback(1, "....");
    fm::teensy_log_callback(1, " \t\n");
    fm::teensy_log_callback(0, "Read \"fw.hex\": 48 bytes, 0.0% usage\n");
    fm::teensy_log_callback(0, "bad \xFF byte\n");
    fm::teensy_log_callback(0, nullptr);
    const std::string text = log.text();
    EXPECT_EQ(log.count("...."), 1u) << text;
    EXPECT_NE(text.find("Read \"fw.hex\": 48 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("bad \xEF\xBF\xBD byte"), std::string::npos) << text;
    EXPECT_EQ(log.count(" error [firmware::teensy] "), 2u) << text;
    EXPECT_EQ(log.count(" info [firmware::teensy] "), 2u) << text;
}

TEST(LoaderOutput, Percentages) {
    const std::tuple<std::uint32_t, std::uint32_t, int> cases[] = {
        {50, 100, 55}, {100, 100, 90}, {150, 100, 90}, {0, 100, 20}, {7, 0, 20}, {0xFFFFFFFF, 0xFFFFFFFF, 90}};
    for (const auto& [written, expected, percent] : cases)
        EXPECT_EQ(fm::flashing_percent(written, expected), percent) << written << "/" << expected;
}

}  // namespace
