#include "framework/log.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace device_manager::framework;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(Log, InfoAndAboveReachFileAndPagesFilteredTargetsNeither) {
    hub_test::TempDir dir;
    const auto file = dir.path() / "logs" / "Korva Hub.log";
    Log log({file});
    std::vector<std::string> pages;
    log.set_page_sink([&](LogLevel l, std::string_view target, std::string_view msg) {
        pages.push_back(std::string(level_word(l)) + " " + std::string(target) + " " + std::string(msg));
    });
    log.write(LogLevel::Info, "device_manager", "Exiting Korva Hub");
    log.write(LogLevel::Debug, "device_manager", "not kept");
    log.write(LogLevel::Error, "device_manager::framework::event_loop::x", "toolkit noise");
    log.write(LogLevel::Warn, "device_manager::hid::input_backend", "backend noise");
    log.write(LogLevel::Warn, "device_manager::service", "kept");
    log.flush();
    EXPECT_EQ(pages, (std::vector<std::string>{"info device_manager Exiting Korva Hub", "warn device_manager::service kept"}));
    const auto text = read(file);
    EXPECT_NE(text.find("info [device_manager] Exiting Korva Hub"), std::string::npos) << text;
    EXPECT_NE(text.find("[device_manager::service] kept"), std::string::npos);
    for (const auto* absent : {"not kept", "noise"}) EXPECT_EQ(text.find(absent), std::string::npos);
}

TEST(Log, OneFileReplacedAtTheLimit) {
    hub_test::TempDir dir;
    const auto file = dir.path() / "hub.log";
    LogConfig c{file};
    c.max_bytes = 4096;
    {
        Log log(c);
        for (int i = 0; i < 100; ++i) log.write(LogLevel::Info, "t", "record " + std::to_string(i) + std::string(60, '.'));
        log.flush();
    }
    EXPECT_LE(fs::file_size(file), 4096u);
    const auto text = read(file);
    EXPECT_NE(text.find("record 99"), std::string::npos);
    EXPECT_EQ(text.find("record 0."), std::string::npos);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);
}

// A reader of the file, such as the support page, sees each record without
// waiting for a warning or the exit to flush it.
TEST(Log, EveryRecordIsInTheFileOnceWritten) {
    hub_test::TempDir dir;
    const auto file = dir.path() / "logs" / "Korva Hub.log";
    Log log({file});
    for (const auto level : {LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
        const std::string text = "record at " + std::string(level_word(level));
        log.write(level, "device_manager", text);
        EXPECT_NE(read(file).find(text), std::string::npos) << text;
    }
}
