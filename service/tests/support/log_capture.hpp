#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace korva::test {

struct log_record {
    core::log::severity severity;
    std::string file;
    std::string function;
    std::uint64_t line;
    std::string message;
};

// Installs a callback that keeps every record; puts back the test process's
// sink (support/test_log.hpp) and the minimum level on destruction.
class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_record> records() const;
    std::vector<std::string> messages() const;
    // Records whose message contains `text`.
    std::size_t count(const std::string& text) const;
    void clear();

private:
    mutable std::mutex _mutex;
    std::vector<log_record> _records;
    std::int32_t _saved_level;
};

}  // namespace korva::test
