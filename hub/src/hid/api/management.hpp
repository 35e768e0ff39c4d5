#pragma once

// One settings record per device family in the store file "hid.json"
// ("hid_settings_pellan", "hid_settings_torvik"). An entry is never migrated
// on reading: an older or hand-edited one reads leniently, its unknown keys
// are named on standard error, and it changes only when that family is saved.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "hid/api/actor.hpp"
#include "hid/api/handle.hpp"
#include "hid/api/settings.hpp"

namespace device_manager::hid::api::management {

inline constexpr std::string_view store_name = "hid.json";

// "hid_settings_pellan", "hid_settings_torvik"; none for None.
std::optional<std::string_view> store_key(DeviceKind kind) noexcept;

// The family's stored record, or none: for None, when the store cannot be
// opened, when nothing is stored, or when the entry does not read (reported
// on standard error). Never writes the store.
std::optional<HIDSettings> load_saved_settings(framework::AppHandle& app, DeviceKind kind);
// What an arm of the family runs with when nothing newer came from the page:
// its stored record, else its built-in defaults.
HIDSettings family_settings(framework::AppHandle& app, DeviceKind family);

// Replaces the entry of the record's own family and saves the file; the
// other entries stay. A record of kind None is refused, the store untouched.
framework::Done save_hid_settings(framework::AppHandle& app, const HIDSettings& settings);

// Names on standard error every key path of `stored` that `reference` lacks,
// following objects present in both; keys in ascending order.
void collect_extra_keys(const device_manager::ordered_json& stored, const device_manager::ordered_json& reference, const std::string& prefix);

// ---- the engine's start, its handle and the pointing device's suspension ----

// Set once, by init_hid_manager; readers take no lock and see it empty or whole.
class HandleCell {
public:
    const HIDHandle* get() const noexcept { return _handle.load(std::memory_order_acquire); }
    // A second set is a programming error: "HID Handle already initialized".
    void set(HIDHandle handle);
    // Tests only, once nothing uses the handle: empties the cell.
    void reset_for_test() noexcept { delete _handle.exchange(nullptr, std::memory_order_acq_rel); }

private:
    std::atomic<const HIDHandle*> _handle{nullptr};
};
extern HandleCell HID_HANDLE;

// Prepares the gestures directory, loads the Pellan settings, starts the
// gesture watcher and the actor, sets HID_HANDLE and listens to
// "hid_settings_update". Without an application data directory nothing starts.
// A registered pair runs with the settings of its arm's family (the actor's).
void init_hid_manager(framework::AppHandle& app);
void init_hid_manager(framework::AppHandle& app, ActorParts parts);

// A "hid_settings_update" payload: the settings text, or the record as a
// value; "Failed to deserialize HIDSettings: ..." on standard error otherwise.
void on_hid_settings_update(const device_manager::ordered_json& payload);

// SUSPENDED_HID_PAIR is the events client's cell (service/integrations.hpp).
framework::Task<std::optional<RegisteredHIDPair>> stop_hid_for_session();
framework::Task<bool> try_resume_hid();

// "register_hid_pair_and_run", "unregister_hid_pair", "get_registered_hid_pair", "load_dsl_gestures".
framework::Task<framework::Answer> register_hid_pair_and_run_command(framework::Args args);
framework::Task<framework::Answer> unregister_hid_pair_command();
framework::Task<framework::Answer> get_registered_hid_pair_command();
framework::Task<framework::Answer> load_dsl_gestures_command(framework::Args args);
inline constexpr std::uintmax_t max_gesture_file_bytes = 16u * 1024 * 1024;
void register_hid_pair_commands(framework::Commands& commands);

// The kind of the registered pair's arm, for the settings commands.
framework::Task<std::optional<std::string>> registered_haptic_kind();

}  // namespace device_manager::hid::api::management
