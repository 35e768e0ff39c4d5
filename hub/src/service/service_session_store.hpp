#pragma once

// Reading the service's session records.

#include <optional>
#include <string>
#include <string_view>

namespace device_manager::service::service_session_store {

// A byte-wise sortable key of a start time written "YYYY-MM-DD hh:mm:ss"
// (or with "T") and an optional decimal fraction: the fraction padded to
// nine digits. Any other text gives none.
std::optional<std::string> started_time_key(std::string_view text);

}  // namespace device_manager::service::service_session_store
