#pragma once
// The pie window's arm tasks recorded instead of run.

#include <mutex>
#include <string>
#include <vector>

#include "views/views_pie.hpp"

namespace hub_test {

class RecordedPieTasks final : public device_manager::pie::PieTasks {
public:
    void duck() override { note("duck"); }
    void restore() override { note("restore"); }
    void freeze() override { note("freeze"); }
    void release() override { note("release"); }
    std::vector<std::string> calls() {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _calls.clear();
    }

private:
    void note(const char* c) {
        std::lock_guard lock(_mutex);
        _calls.push_back(c);
    }
    std::mutex _mutex;
    std::vector<std::string> _calls;
};

}  // namespace hub_test
