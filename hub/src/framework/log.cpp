#include "framework/log.hpp"

#include <atomic>

#include <cstdio>
#include <mutex>
#include <thread>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "descriptors/descriptors.hpp"

namespace device_manager::framework {

namespace {

// One file; when the next record would pass the limit, the file is deleted
// and a new, empty one started. No older file is kept.
class LimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LimitedFileSink(std::filesystem::path path, std::uintmax_t limit) : _path(std::move(path)), _limit(limit) {
        std::error_code ec;
        std::filesystem::create_directories(_path.parent_path(), ec);
        open();
    }
    ~LimitedFileSink() override {
        if (_file) std::fclose(_file);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (_size + line.size() > _limit) {
            if (_file) std::fclose(_file);
            std::error_code ec;
            std::filesystem::remove(_path, ec);
            _file = nullptr;
            open();
        }
        if (!_file) return;
        _size += std::fwrite(line.data(), 1, line.size(), _file);
    }
    void flush_() override {
        if (_file) std::fflush(_file);
    }

private:
    void open() {
        _file = descriptors::open_stream(_path.c_str(), "ab");
        std::error_code ec;
        const auto s = std::filesystem::file_size(_path, ec);
        _size = ec ? 0 : s;
    }
    std::filesystem::path _path;
    std::uintmax_t _limit;
    std::FILE* _file = nullptr;
    std::uintmax_t _size = 0;
};

spdlog::level::level_enum to_spd(LogLevel l) {
    switch (l) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    default: return spdlog::level::err;
    }
}

LogLevel from_spd(spdlog::level::level_enum l) {
    switch (l) {
    case spdlog::level::trace: return LogLevel::Trace;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::warn: return LogLevel::Warn;
    default: return LogLevel::Error;
    }
}

}  // namespace

struct Log::PageSink final : spdlog::sinks::base_sink<std::mutex> {
    std::function<void(LogLevel, std::string_view, std::string_view)> to_pages;

    void set(std::function<void(LogLevel, std::string_view, std::string_view)> f) {
        std::lock_guard lock(mutex_);
        to_pages = std::move(f);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!to_pages) return;
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // The target travels before the first "\x1f" of the payload.
        const auto cut = text.find('\x1f');
        to_pages(from_spd(msg.level), text.substr(0, cut), cut == std::string_view::npos ? text : text.substr(cut + 1));
    }
    void flush_() override {}
};

Log::Log(LogConfig config) : _config(std::move(config)) {
    auto file = std::make_shared<LimitedFileSink>(_config.file, _config.max_bytes);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %v",
                                                                    spdlog::pattern_time_type::utc));
    _pages = std::make_shared<PageSink>();
    _logger = std::make_shared<spdlog::logger>("korva-hub", spdlog::sinks_init_list{file});
    _logger->set_level(spdlog::level::trace);
    // Someone following the file (the support page among them) sees each
    // record as it is written, not at the next warning.
    _logger->flush_on(spdlog::level::trace);
}

Log::~Log() { flush(); }

bool Log::enabled(LogLevel level, std::string_view target) const {
    if (level < _config.min_level) return false;
    for (const auto& p : _config.filtered_prefixes)
        if (target.starts_with(p)) return false;
    return true;
}

void Log::write(LogLevel level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    std::string line;
    line.reserve(target.size() + message.size() + 4);
    line.append("[").append(target).append("] ").append(message);
    // The file gets "[target] message"; the pages get the two apart.
    _logger->log(to_spd(level), std::string_view(line));
    std::string tagged;
    tagged.append(target).push_back('\x1f');
    tagged.append(message);
    _pages->log(spdlog::details::log_msg(_logger->name(), to_spd(level), std::string_view(tagged)));
}

void Log::set_page_sink(std::function<void(LogLevel, std::string_view, std::string_view)> to_pages) {
    _pages->set(std::move(to_pages));
}

void Log::flush() { _logger->flush(); }

namespace {
std::atomic<Log*> the_log{nullptr};
// Calls inside the process log: detached threads (desktop notifications)
// may still be writing when the program takes its log down.
std::atomic<int> in_use{0};

struct InUse {
    InUse() noexcept { in_use.fetch_add(1); }
    ~InUse() { in_use.fetch_sub(1); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
};
}  // namespace

void set_process_log(Log* log) noexcept {
    the_log.store(log);
    // A caller that took the old log before the store is counted already.
    while (in_use.load() != 0) std::this_thread::yield();
}
bool log_enabled(LogLevel level, std::string_view target) noexcept {
    const InUse use;
    const auto* log = the_log.load();
    return log && log->enabled(level, target);
}
void log_write(LogLevel level, std::string_view target, std::string_view message) {
    const InUse use;
    if (auto* log = the_log.load()) log->write(level, target, message);
}

std::string_view level_word(LogLevel l) noexcept {
    switch (l) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    default: return "error";
    }
}

}  // namespace device_manager::framework
