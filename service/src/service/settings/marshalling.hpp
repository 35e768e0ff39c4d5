#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/raw_json.hpp"

namespace korva::service::marshalling {

// Registry key to the value's JSON text exactly as the document wrote it, so
// that a number reaches the setting's reader unchanged (15000000 stays an
// integer, 9007199254740993 keeps its last digit).
using settings_pairs = std::unordered_map<std::string, core::json::raw_json>;

// Flattens a settings document into registry keys: objects under names the
// registry does not know are walked with their names joined by "/" (a
// backslash in a name counts as "/"), unknown keys are dropped and reported,
// alias keys are stored under their canonical key and reported. A known key
// whose value is an object takes the object whole. A document that is not an
// object yields nothing; the caller has checked that it is JSON (the walk
// stops at the first fault of one that is not).
void settings_to_key_value_pairs(std::string_view document, const std::set<std::string>& known_keys,
                                 settings_pairs& pairs, const std::string& prefix = {});

}  // namespace korva::service::marshalling
