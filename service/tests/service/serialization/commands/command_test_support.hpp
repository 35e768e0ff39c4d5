#pragma once

// A clock the command reports read, the log and the events they produce.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "service/commands/system_commands.hpp"
#include "service/events/event_system.hpp"
#include "service/serialization/commands/deserialize.hpp"
#include "service/serialization/commands/reports.hpp"
#include "support/log_capture.hpp"
#include "support/test_events.hpp"

namespace korva::test {

class command_reports_test : public ::testing::Test {
protected:
    void SetUp() override {
        drain();  // events of earlier tests go to nobody
        events.emplace(service::events::event_bus::instance());
        serialization::commands::reset_report_gates();
        serialization::commands::set_report_clock([this] { return now_ms; });
        core::log::set_min_severity(0);
    }
    void TearDown() override {
        serialization::commands::set_report_clock({});
        serialization::commands::reset_report_gates();
        drain();
        events.reset();
    }

    static void drain() { service::events::event_bus::instance().dispatch_all(); }
    std::vector<event_capture::seen_event> seen() {
        drain();
        return events->seen();
    }
    std::size_t seen_count(std::string_view name) {
        drain();
        return events->count(name);
    }

    service::commands::system_commands v31(std::string_view text,
                                           const serialization::serial_options& options = {}) {
        service::commands::system_commands batch;
        serialization::commands::deserialize_commands(serialization::version::v3_1, text, batch,
                                                      options);
        return batch;
    }
    service::commands::system_commands v30(std::string_view text) {
        service::commands::system_commands batch;
        serialization::commands::deserialize_commands(serialization::version::v3_0, text, batch,
                                                      {});
        return batch;
    }

    static serialization::serial_options with(bool preview, bool experimental) {
        serialization::serial_options o;
        o.preview.enabled = preview;
        o.experimental.enabled = experimental;
        return o;
    }

    std::uint64_t now_ms = 5'000'000;
    log_capture log;
    std::optional<event_capture> events;
};

}  // namespace korva::test
