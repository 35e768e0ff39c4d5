#pragma once

// The process-wide crash-reporting switch and the gate every report passes.

#include <atomic>
#include <optional>
#include <string>

#include "crash/report.hpp"

namespace device_manager {

// Written by start-up, the setup step and "set_crash_reporting".
inline std::atomic<bool> CRASH_REPORTING_ENABLED{false};

}  // namespace device_manager

namespace device_manager::crash {

// The identifier whose "settings.json" the gate reads; kept from start-up.
void set_gate_identifier(std::string identifier);

// The switch is on and the file on disk still records consent.
bool consent_holds();

// The report unchanged while consent holds, else nothing (dropped for good).
std::optional<Report> before_send_gate(Report report);

}  // namespace device_manager::crash
