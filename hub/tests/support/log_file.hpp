#pragma once
// The process log, written to a private file for the test's life.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "framework/log.hpp"
#include "support/temp_dir.hpp"

namespace hub_test {

class LogFile {
public:
    explicit LogFile(device_manager::framework::LogLevel level = device_manager::framework::LogLevel::Trace) {
        device_manager::framework::LogConfig config{_dir.path() / "hub.log"};
        config.min_level = level;
        _log = std::make_unique<device_manager::framework::Log>(config);
        device_manager::framework::set_process_log(_log.get());
    }
    ~LogFile() { device_manager::framework::set_process_log(nullptr); }

    std::string text() {
        _log->flush();
        std::ifstream in(_dir.path() / "hub.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The messages of the records at `level` ("info", "warning", "error"),
    // each ending in a line feed, in the order they were written.
    std::string messages(std::string_view level) {
        std::istringstream in(text());
        std::string line;
        std::string out;
        while (std::getline(in, line)) {
            const auto after_time = line.find(' ');
            if (after_time == std::string::npos) continue;
            std::string_view rest = std::string_view(line).substr(after_time + 1);
            if (rest.size() <= level.size() || !rest.starts_with(level) || rest[level.size()] != ' ') continue;
            rest.remove_prefix(level.size() + 1);
            // The record's target, in brackets before its message.
            if (const auto target_end = rest.find("] "); rest.starts_with('[') && target_end != std::string_view::npos)
                rest.remove_prefix(target_end + 2);
            out.append(rest).append("\n");
        }
        return out;
    }
    bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }
    std::size_t count(const std::string& needle) {
        const auto t = text();
        std::size_t n = 0;
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

private:
    TempDir _dir;
    std::unique_ptr<device_manager::framework::Log> _log;
};

}  // namespace hub_test
