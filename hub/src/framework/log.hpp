#pragma once

// The hub's log: records at Info and above, minus the targets filtered out,
// to one file in the log directory (deleted and started afresh at its size
// limit) and to the pages as log events. No console.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace device_manager::framework {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogConfig {
    std::filesystem::path file;
    std::uintmax_t max_bytes = 2'097'152;
    LogLevel min_level = LogLevel::Info;
    // Records whose target begins with one of these are dropped.
    std::vector<std::string> filtered_prefixes{"device_manager::framework::event_loop",
                                               "device_manager::hid::input_backend"};
};

class Log {
public:
    // `to_pages` receives every kept record (level, target, message); it may
    // be set later, once the windows exist.
    explicit Log(LogConfig config);
    ~Log();

    bool enabled(LogLevel level, std::string_view target) const;
    void write(LogLevel level, std::string_view target, std::string_view message);
    void set_page_sink(std::function<void(LogLevel, std::string_view, std::string_view)> to_pages);
    void flush();
    const LogConfig& config() const noexcept { return _config; }

private:
    LogConfig _config;
    std::shared_ptr<spdlog::logger> _logger;
    struct PageSink;
    std::shared_ptr<PageSink> _pages;
};

std::string_view level_word(LogLevel) noexcept;

// The process's log, for code that runs outside any handler (service log
// bridge, background tasks); none until the program installs one. Replacing
// it returns once no thread is still writing to the old one, which may then
// be destroyed.
void set_process_log(Log* log) noexcept;
bool log_enabled(LogLevel level, std::string_view target) noexcept;
void log_write(LogLevel level, std::string_view target, std::string_view message);  // "error", "warn", "info", "debug", "trace"

}  // namespace device_manager::framework
