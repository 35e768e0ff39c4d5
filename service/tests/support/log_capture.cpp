#include "support/log_capture.hpp"

#include "support/test_log.hpp"

namespace korva::test {

log_capture::log_capture() : _saved_level(core::log::g_min_level.load()) {
    core::log::set_logger_callback(
        [this](core::log::severity s, std::string_view file, std::string_view function,
               std::uint64_t line, std::string_view message, void*) {
            log_record record{s, std::string(file), std::string(function), line,
                              std::string(message)};
            std::function<void(const log_record&)> hook;
            {
                std::lock_guard lock(_mutex);
                _records.push_back(record);
                hook = _hook;
            }
            if (hook) hook(record);
        },
        nullptr);
}

log_capture::~log_capture() {
    install_test_log();
    core::log::set_min_severity(_saved_level);
}

std::vector<log_record> log_capture::records() const {
    std::lock_guard lock(_mutex);
    return _records;
}

std::vector<std::string> log_capture::messages() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> out;
    for (const auto& r : _records) out.push_back(r.message);
    return out;
}

std::size_t log_capture::count(const std::string& text) const {
    std::lock_guard lock(_mutex);
    std::size_t n = 0;
    for (const auto& r : _records) n += r.message.find(text) != std::string::npos;
    return n;
}

void log_capture::on_record(std::function<void(const log_record&)> hook) {
    std::lock_guard lock(_mutex);
    _hook = std::move(hook);
}

void log_capture::clear() {
    std::lock_guard lock(_mutex);
    _records.clear();
}

}  // namespace korva::test
