#pragma once

#include <set>
#include <string>
#include <unordered_map>

#include "core/json/value.hpp"

namespace korva::service::marshalling {

// Flattens a settings document into registry keys: nested objects are walked
// with their names joined by "/", unknown keys are dropped and reported,
// alias keys are stored under their canonical key. A known key whose value is
// an object takes the object whole.
void settings_to_key_value_pairs(const core::json::value& document,
                                 std::set<std::string> known_keys,
                                 std::unordered_map<std::string, core::json::value>& pairs,
                                 const std::string& prefix);

}  // namespace korva::service::marshalling
