#pragma once
// A stand-in for the trigger manager behind the configuration commands: it
// counts the reloads and answers the statuses a test gives it.

#include <atomic>
#include <vector>

#include "service/integrations.hpp"

namespace hub_test {

struct RecordingTriggers : device_manager::service::integrations::TriggerBindings {
    explicit RecordingTriggers(std::vector<device_manager::triggers::BindingStatus> s = {}) : answer(std::move(s)) {}
    std::atomic<int> reloads{0};
    std::vector<device_manager::triggers::BindingStatus> answer;
    void reload() override { ++reloads; }
    std::vector<device_manager::triggers::BindingStatus> statuses() override { return answer; }
};

}  // namespace hub_test
