#pragma once

// The one handler of every command the pages invoke: the built rows of the
// command table, bound from the call's arguments before their handlers run.

#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "main/hooks.hpp"

namespace device_manager::dispatcher {

void register_commands(framework::Commands& commands, framework::AppHandle& app, const shell::Hooks& hooks);

// Where the registered commands and the table differ, one line each: a row
// not registered, registered twice or run the other way, a name not in it.
std::vector<std::string> table_mismatches(const framework::Commands& commands);

// The answers the dispatcher gives itself.
framework::Json cube_config();
framework::Json gel_config();

}  // namespace device_manager::dispatcher
