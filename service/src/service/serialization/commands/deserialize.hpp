#pragma once

// One WebSocket text message of a session into the internal batch.

#include <string_view>

#include "service/commands/system_commands.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/version.hpp"

namespace korva::serialization::commands {

// Reads `text` as a command message of `wire` and converts it into `batch`
// (expected without commands; device entries with empty lists may stay from
// an earlier message). A message that does not read converts to nothing: its
// error is logged, at most once a second per wire version. Never throws for
// bad input; reentrant.
void deserialize_commands(version wire, std::string_view text,
                          service::commands::system_commands& batch,
                          const serial_options& options);
// The same with the process-wide default options.
void deserialize_commands(version wire, std::string_view text,
                          service::commands::system_commands& batch);

}  // namespace korva::serialization::commands
