#pragma once

// Bringing a pie configuration that an older hub seeded up to date: retired
// bindings removed, old defaults rewritten, shipped bindings merged where
// they take no trigger already in use. Pure: the store side is config.hpp.

#include <set>
#include <string>

#include "pie/config_record.hpp"

namespace device_manager::pie {

bool is_retired_v4_default(const TriggerBinding& b);
bool is_retired_v6_default(const TriggerBinding& b);

// Removes every retired seeded binding, keeping the others' order; true
// when one went.
bool upgrade_seeded_defaults(std::vector<TriggerBinding>& bindings);

// The whole upgrade of a stored configuration; `blocked` holds the trigger
// keys the enabled shortcuts use. True when anything changed.
bool upgrade_pie_config(PieConfig& config, const std::set<std::string>& blocked);

}  // namespace device_manager::pie
