#pragma once

#include <string>
#include <vector>

#include "core/settings.hpp"

namespace korva::test {

// Puts the given settings back to their defaults when the scope ends, so a
// test that changes catalogue settings leaves none changed behind it.
class setting_reset {
public:
    explicit setting_reset(std::vector<std::string> keys) : _keys(std::move(keys)) {}
    ~setting_reset() {
        for (const auto& key : _keys) core::settings::reset(key);
    }
    setting_reset(const setting_reset&) = delete;
    setting_reset& operator=(const setting_reset&) = delete;

private:
    std::vector<std::string> _keys;
};

}  // namespace korva::test
