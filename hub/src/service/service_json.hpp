#pragma once

// The hub's typed model of the service's event frames, device list, version
// and release catalogue, and of its own per-session device settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::service_json {

// ---- enumerations ---------------------------------------------------------

// The service also writes "fatal" for its worst safety events.
enum class Level { Notice, Info, Warning, Error, Critical, Panic, Fatal };
// The service also writes "feature" for its modules' events.
enum class Category { Input, Device, Session, System, Feature };
enum class DeviceFamily { Torvik, VaveRode };

std::string_view wire_word(Level) noexcept;
std::string_view wire_word(Category) noexcept;
std::string_view wire_word(DeviceFamily) noexcept;
std::string_view debug_name(Level) noexcept;  // "Notice", "Info", ...

// ---- device event payloads ------------------------------------------------

struct InvalidIoData {
    std::string received_data;
};

struct CommandDeprecatedData {
    std::string command;
};

struct DeviceEventData {
    DeviceFamily device_family{};
    std::string device_id;
};

struct DeviceConnectionLoopData {
    std::string port;
    std::uint32_t attempts = 0;
    std::uint32_t window_ms = 0;  // ms
    DeviceFamily device_family{};
    std::string device_id;
};

struct DeviceBatteryData {
    DeviceFamily device_family{};
    std::string device_id;
    float percentage = 0;  // charge as a fraction of full (0..1), as the service sends it
    float voltage = 0;     // V
    std::int32_t threshold = 0;
    // The charge in percent, for texts shown to the user.
    float percent() const noexcept { return percentage * 100.0f; }
};

struct DeviceCalibrationFailedData {
    DeviceFamily device_family{};
    std::string device_id;
    std::string reason;
};

struct DeviceStateChangedData {
    DeviceFamily device_family{};
    std::string device_id;
    std::string state_channel;
    std::string current_state;
    std::string previous_state;
    std::uint8_t b0 = 0;
    std::uint8_t b1 = 0;
};

struct DeviceDataNotificationData {
    DeviceFamily device_family{};
    std::string device_id;
    std::string data_type;
    std::uint8_t b0 = 0;
    std::uint8_t b1 = 0;
};

struct DeviceSafetyData {
    DeviceFamily device_family{};
    std::string device_id;
    std::string channel;  // also read from "safety_type" and "safety_channel"
    std::string current_stage;
    std::string previous_stage;
    std::optional<std::string> current_tier;
    std::optional<std::string> previous_tier;
    std::optional<std::uint8_t> b0;
    std::optional<std::uint8_t> b1;
    std::optional<std::string> reason;

    // Stages derived from the tiers when a stage is missing and both tiers are known.
    DeviceSafetyData normalized() const;
};

std::string tier_to_stage_name(std::string_view tier);

// ---- session event payloads -----------------------------------------------

struct SessionData {
    std::string session_id;
    std::string profile;
    std::optional<std::string> name;
};

struct SessionUpdatedData {
    std::string session_id;
    std::string profile;
    std::string scope;
};

struct SessionVersionMismatchData {
    std::string session_id;
    std::string profile;
    std::string required_version;
    std::string actual_version;
};

struct SessionCommandDroppedData {
    std::string session_id;
    std::string command;
    std::uint32_t drop_count = 0;
};

// ---- the event envelope ---------------------------------------------------

template <class Data>
struct Event {
    Category category{};
    Level level{};
    Data data{};
};
template <class Data>
struct EventWithMessage {  // message required, or defaulted to ""
    Category category{};
    Level level{};
    Data data{};
    std::string message;
};
struct CommandDeprecated {
    Category category{};
    Level level{};
    CommandDeprecatedData data;
    std::optional<std::string> message;
};

struct InvalidIoChannel : Event<InvalidIoData> {};
struct DeviceConnected : Event<DeviceEventData> {};
struct DeviceDisconnected : Event<DeviceEventData> {};
struct DeviceConnectionLoop : Event<DeviceConnectionLoopData> {};
struct DeviceBatteryLow : Event<DeviceBatteryData> {};
struct DeviceBatteryCritical : Event<DeviceBatteryData> {};
struct DeviceCalibrationFailed : Event<DeviceCalibrationFailedData> {};
struct DeviceSleep : Event<DeviceEventData> {};
struct SessionStarted : Event<SessionData> {};
struct SessionUpdated : Event<SessionUpdatedData> {};
struct SessionVersionMismatch : Event<SessionVersionMismatchData> {};
struct DeviceSafety : EventWithMessage<DeviceSafetyData> {};
struct DeviceStateChanged : EventWithMessage<DeviceStateChangedData> {};
struct DeviceDataNotification : EventWithMessage<DeviceDataNotificationData> {};
struct DeviceProtocolDeprecated : Event<device_manager::ordered_json> {};
struct SessionStopped : Event<SessionData> {};
struct SessionCommandDropped : EventWithMessage<SessionCommandDroppedData> {};
struct SystemRateReport : EventWithMessage<device_manager::ordered_json> {};

using ServiceEvent = std::variant<InvalidIoChannel, CommandDeprecated, DeviceConnected, DeviceDisconnected,
                                  DeviceConnectionLoop, DeviceBatteryLow, DeviceBatteryCritical,
                                  DeviceCalibrationFailed, DeviceSleep, SessionStarted, SessionUpdated,
                                  SessionVersionMismatch, DeviceSafety, DeviceStateChanged,
                                  DeviceDataNotification, DeviceProtocolDeprecated, SessionStopped,
                                  SessionCommandDropped, SystemRateReport>;

Expected<ServiceEvent> read_event(std::string_view frame);
void write_event(std::string& out, const ServiceEvent& event);
std::string_view wire_name(const ServiceEvent& event) noexcept;

// ---- arm and grip records of the device list ------------------------------

struct Quaternion {
    double w = 0, x = 0, y = 0, z = 0;
};
struct Vector3 {
    std::optional<double> x, y, z;
};
struct Vector3Angle {
    std::optional<double> a0, a1, a2;  // rad, in joint order
};
struct State {
    std::optional<Quaternion> body_orientation;  // a member sent as null leaves it absent
    std::optional<Vector3Angle> angular_position;
    std::optional<Vector3Angle> angular_velocity;
    std::optional<std::string> mode;
    std::optional<std::string> control_mode;
    std::optional<Vector3> cursor_position;
    std::optional<Vector3> cursor_velocity;
};
struct Status {
    std::optional<bool> calibrated, in_use, power_supply, ready, started;
};

struct VaveRodeButtons {
    std::optional<bool> a, b, c;
};
struct WirelessVaveRodeConfig {
    std::optional<std::string> port;
    std::optional<std::string> device_type;  // also read from "type"
    std::optional<std::uint32_t> major_version;
    std::optional<std::uint32_t> minor_version;
    std::optional<std::uint32_t> hardware_version;
};
struct WirelessVaveRodeState {
    std::optional<double> battery_level;  // fraction of full charge
    std::optional<std::int16_t> hall;
    std::optional<Quaternion> orientation;
    std::optional<VaveRodeButtons> buttons;
};
struct CustomVaveRodeState {
    std::optional<double> battery_level;
    std::optional<std::int16_t> hall;
    std::optional<Quaternion> orientation;
    std::optional<VaveRodeButtons> buttons;
    std::optional<std::vector<std::uint8_t>> extension_data;
};
struct WirelessVaveRode {
    std::string device_id;
    WirelessVaveRodeState state;
    WirelessVaveRodeConfig config;
};
struct CustomVaveRode {
    std::string device_id;
    CustomVaveRodeState state;
    WirelessVaveRodeConfig config;
};

struct DeviceInfo {
    std::uint32_t minor_version = 0;  // also "firmware_version"
    std::uint32_t major_version = 0;  // also "hardware_version"
    std::string id;
    std::uint32_t device_type = 0;  // also "model"
    std::string uuid;
};
struct GravityCompensation {
    std::optional<bool> enabled;
    std::optional<double> scaling_factor;
};
struct HomeReturn {
    std::optional<bool> enabled;
};
struct TorqueScaling {
    std::optional<bool> enabled;
};
struct Config {
    std::optional<DeviceInfo> device_info;
    std::optional<std::string> extended_device_id;
    std::optional<std::string> extended_firmware_version;
    std::optional<GravityCompensation> gravity_compensation;
    std::optional<std::string> handedness;
    std::optional<HomeReturn> home_return;
    std::optional<TorqueScaling> torque_scaling;
    std::optional<std::string> port;
    std::optional<std::string> device_type;  // also "type"
};
struct TorvikDevice {
    std::string device_id;
    std::optional<Config> config;
    std::optional<State> state;
    std::optional<Status> status;

    bool calibrated() const noexcept { return status && status->calibrated.value_or(false); }
};
struct DeviceList {
    std::vector<TorvikDevice> torvik3;
    device_manager::ordered_json sarn_grip;  // held as sent
    std::vector<WirelessVaveRode> wireless_sarn_grip;
    std::vector<CustomVaveRode> custom_sarn_grip;
};
struct UnifiedDeviceList {
    std::vector<TorvikDevice> arms;
    device_manager::ordered_json wired_grips;
    std::vector<WirelessVaveRode> wireless_grips;
    std::vector<CustomVaveRode> custom_grips;
};
UnifiedDeviceList unify(DeviceList list);

struct Device {
    std::string id;
    std::string name;
    std::string device_type;
};
struct ResponseDevicelist {
    std::vector<Device> devices;
    std::vector<Device> grips;
};

Expected<DeviceList> read_device_list(std::string_view text);

// ---- session device settings ----------------------------------------------

struct Vec3 {
    double x = 0, y = 0, z = 0;
};
struct Quat {
    double x = 0, y = 0, z = 0, w = 1;
};
struct MountTransform {
    std::optional<Vec3> position;  // m
    std::optional<Quat> rotation;
    std::optional<Vec3> scale;
};
struct BasisSettings {
    std::string permutation;
};
struct DampingSettings {
    double scalar = 0;
};
struct ForceGateSettings {
    double gain = 0;
};
struct ForceScaleSettings {
    double gain = 0;
};
struct SessionDeviceSettings {
    std::optional<BasisSettings> basis;
    std::optional<MountTransform> mount;
    std::optional<std::string> preset;
    std::optional<DampingSettings> damping;
    std::optional<ForceGateSettings> force_gate;
    std::optional<ForceScaleSettings> force_scale;
    std::optional<bool> shared_workspace_transform;
};

// ---- version and catalogue ------------------------------------------------

struct ServiceVersion {
    std::string project_name;
    std::string project_version;
    std::string git_tag;
    std::string git_hash;
    std::string git_describe;
    std::string build_time;
};
struct ReleaseData {
    std::uint32_t id = 0;
    std::string version;
};
struct Data {
    std::vector<ReleaseData> releases;
};
struct ApiResponse {
    Data data;
};
struct ReleaseInfo {
    std::uint32_t id = 0;
    std::string version;
};
std::vector<ReleaseInfo> release_infos(const ApiResponse& reply);

// ---- generic access, instantiated for every record above ------------------

// Reads one whole text (only whitespace around the value).
template <class R>
Expected<R> read_text(std::string_view text);
// Reads from a parsed value (lent); handing one over reads the same.
template <class R>
Expected<R> read_value(const device_manager::ordered_json& value);
template <class R>
void write_text(std::string& out, const R& record);
template <class R>
std::string to_text(const R& record) {
    std::string s;
    write_text(s, record);
    return s;
}
// A plain value: every object's members in key order.
template <class R>
device_manager::ordered_json to_value(const R& record);
// The record's members in declared order, as its text writer puts them.
template <class R>
device_manager::ordered_json to_record_value(const R& record);
template <class R>
std::string debug_text(const R& record);

}  // namespace device_manager::service_json

namespace device_manager::service_json {
// Lets command arguments name these records: `args.get<SessionDeviceSettings>("settings")`.
template <class R>
Expected<R> json_arg(const device_manager::ordered_json& v, std::type_identity<R>) {
    return read_value<R>(v);
}
}  // namespace device_manager::service_json
