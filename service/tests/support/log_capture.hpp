#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
    // Runs `hook` on the logging thread for every record from now on, after
    // it is kept, so a test can act at a chosen point of the code under test.
    // Set it before that code runs.
    void on_record(std::function<void(const log_record&)> hook);

private:
    // Shared with the callback: a service thread may still be inside it when
    // this capture goes, since the logger swaps its sink without waiting.
    struct kept {
        mutable std::mutex mutex;
        std::vector<log_record> records;
        std::function<void(const log_record&)> hook;
    };
    std::shared_ptr<kept> _kept = std::make_shared<kept>();
    std::int32_t _saved_level;
};

}  // namespace korva::test
