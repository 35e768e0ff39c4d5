#pragma once

// The user's arm-to-grip pairings, kept in the hub's store so that they
// outlive the service and are asserted again whenever the devices come back;
// the two commands of the web UI; and the reconciliation run when an arm
// connects or a grip reports it is not attached, which moves a lone grip's
// pairing to the lone connected arm when its stored arm is gone.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "framework/runtime.hpp"

namespace device_manager::service::service_pairing {

template <class T>
using Task = framework::Task<T>;
using Pairings = std::unordered_map<std::string, std::string>;  // arm id -> grip id

inline constexpr std::string_view log_target = "device_manager::service::service_pairing";
inline constexpr std::string_view store_file = "pairings.json";
inline constexpr std::string_view store_key = "devicePairings";

// Empty when the store cannot be opened, lacks the key, or holds anything but
// an object of texts.
Pairings load_pairings(framework::AppHandle& app);
// Logs and gives up on failure.
void save_pairings(framework::AppHandle& app, const Pairings& pairings);
void emit_pairings_updated(framework::AppHandle& app, const Pairings& pairings);
device_manager::ordered_json to_json(const Pairings& pairings);

// Pairs `grip` with `arm` in the map, after unpairing it from any other arm.
void pair(Pairings& pairings, const std::string& arm, const std::string& grip);

// "*torvik/ARM/config/paired_with", the id one encoded segment.
std::string paired_with_path(std::string_view arm);
// Outcomes are logged only; no retry.
Task<void> assert_pairing(std::string arm, std::string grip);
Task<void> clear_pairing_service(std::string arm);

// Stores the choice (none: the arm's entry goes), tells the pages, then the
// service.
Task<void> set_device_pairing(framework::AppHandle& app, std::string base_id, std::optional<std::string> grip_id);

struct RepairInfo {
    std::string arm;  // the newly paired arm
    std::string grip;
};
struct ConnectedIds {
    std::vector<std::string> arms;
    std::vector<std::string> grips;  // wireless, then custom
};
// None (after an error log) when the device list cannot be had.
Task<ConnectedIds> fetch_connected_ids();
// The base swap, then every stored pairing of two connected devices asserted
// at once.
Task<std::optional<RepairInfo>> reconcile_pairings(framework::AppHandle& app);

// Command bodies: "get_device_pairings" and "set_device_pairing".
framework::Answer get_device_pairings(framework::AppHandle& app);
Task<framework::Answer> set_device_pairing_command(framework::AppHandle& app, framework::Args args);
void register_pairing_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::service::service_pairing
