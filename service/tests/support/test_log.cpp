#include "support/test_log.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace korva::test {

namespace {

namespace log = core::log;

class held_log : public ::testing::EmptyTestEventListener {
public:
    void hold(log::severity s, std::string line) {
        std::lock_guard lock(_mutex);
        _lines.emplace_back(s, std::move(line));
    }

    void OnTestProgramStart(const ::testing::UnitTest&) override {
        print([](log::severity s) { return s >= log::severity::WARNING; });
    }
    void OnTestStart(const ::testing::TestInfo&) override {
        std::lock_guard lock(_mutex);
        _lines.clear();
    }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (test.result()->Failed())
            print([](log::severity) { return true; });
        else
            OnTestStart(test);
    }

private:
    template <class Filter>
    void print(Filter&& keep) {
        std::vector<std::pair<log::severity, std::string>> lines;
        {
            std::lock_guard lock(_mutex);
            lines.swap(_lines);
        }
        for (const auto& [s, line] : lines)
            if (keep(s)) std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }

    std::mutex _mutex;
    std::vector<std::pair<log::severity, std::string>> _lines;
};

held_log& sink() {
    // Owned by GoogleTest's listener list once appended.
    static held_log* const instance = [] {
        auto* listener = new held_log;
        ::testing::UnitTest::GetInstance()->listeners().Append(listener);
        return listener;
    }();
    return *instance;
}

// Before the service's own static initialisers, which log as they register.
struct installer {
    installer() { install_test_log(); }
};
[[gnu::init_priority(101)]] installer s_installer;

}  // namespace

void install_test_log() {
    held_log& held = sink();
    // A test sees every record, as a host does through its callback.
    log::set_min_severity(static_cast<std::int32_t>(log::severity::TRACE));
    log::set_logger_callback(
        [&held](log::severity s, std::string_view file, std::string_view function,
                std::uint64_t line, std::string_view message, void*) {
            held.hold(s, log::format_line(s, file, function, line, message));
        },
        nullptr);
}

}  // namespace korva::test
