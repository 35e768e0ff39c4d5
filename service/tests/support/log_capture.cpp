#include "support/log_capture.hpp"

#include "support/test_log.hpp"

namespace korva::test {

log_capture::log_capture() : _saved_level(core::log::g_min_level.load()) {
    core::log::set_logger_callback(
        [k = _kept](core::log::severity s, std::string_view file, std::string_view function,
                    std::uint64_t line, std::string_view message, void*) {
            log_record record{s, std::string(file), std::string(function), line,
                              std::string(message)};
            std::function<void(const log_record&)> hook;
            {
                std::lock_guard lock(k->mutex);
                k->records.push_back(record);
                hook = k->hook;
            }
            if (hook) hook(record);
        },
        nullptr);
}

log_capture::~log_capture() {
    install_test_log();
    core::log::set_min_severity(_saved_level);
    // The old sink is kept for the threads that may still be in it: it keeps
    // what it holds, so let that go now.
    std::lock_guard lock(_kept->mutex);
    _kept->records = {};
    _kept->hook = nullptr;
}

std::vector<log_record> log_capture::records() const {
    std::lock_guard lock(_kept->mutex);
    return _kept->records;
}

std::vector<std::string> log_capture::messages() const {
    std::lock_guard lock(_kept->mutex);
    std::vector<std::string> out;
    for (const auto& r : _kept->records) out.push_back(r.message);
    return out;
}

std::size_t log_capture::count(const std::string& text) const {
    std::lock_guard lock(_kept->mutex);
    std::size_t n = 0;
    for (const auto& r : _kept->records) n += r.message.find(text) != std::string::npos;
    return n;
}

void log_capture::on_record(std::function<void(const log_record&)> hook) {
    std::lock_guard lock(_kept->mutex);
    _kept->hook = std::move(hook);
}

void log_capture::clear() {
    std::lock_guard lock(_kept->mutex);
    _kept->records.clear();
}

}  // namespace korva::test
