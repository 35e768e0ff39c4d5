#include "service/service_json.hpp"

#include "service/json_record.hpp"

namespace device_manager::json {

using namespace device_manager::service_json;
using P = Presence;

template <>
struct Words<Level> {
    static constexpr std::array<std::pair<Level, std::string_view>, 7> words{{{Level::Notice, "notice"},
                                                                              {Level::Info, "info"},
                                                                              {Level::Warning, "warning"},
                                                                              {Level::Error, "error"},
                                                                              {Level::Critical, "critical"},
                                                                              {Level::Panic, "panic"},
                                                                              {Level::Fatal, "fatal"}}};
    static std::string_view debug_name(Level l) { return service_json::debug_name(l); }
};
template <>
struct Words<Category> {
    static constexpr std::array<std::pair<Category, std::string_view>, 5> words{{{Category::Input, "input"},
                                                                                 {Category::Device, "device"},
                                                                                 {Category::Session, "session"},
                                                                                 {Category::System, "system"},
                                                                                 {Category::Feature, "feature"}}};
    static std::string_view debug_name(Category c) {
        static constexpr std::string_view names[] = {"Input", "Device", "Session", "System", "Feature"};
        return names[static_cast<int>(c)];
    }
};
template <>
struct Words<DeviceFamily> {
    static constexpr std::array<std::pair<DeviceFamily, std::string_view>, 2> words{
        {{DeviceFamily::Torvik, "torvik"}, {DeviceFamily::VaveRode, "sarn_grip"}}};
    static std::string_view debug_name(DeviceFamily f) { return f == DeviceFamily::Torvik ? "Torvik" : "VaveRode"; }
};

#define KORVA_RECORD(R, absent_null, ...)                          \
    template <>                                                    \
    struct Record<R> {                                             \
        static constexpr const char* name = #R;                    \
        static constexpr bool absent_as_null = absent_null;        \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    };
#define F(R, key, presence) Field<R, std::remove_cvref_t<decltype(R::key)>>{#key, &R::key, presence}
#define FA(R, key, presence, a, b) \
    Field<R, std::remove_cvref_t<decltype(R::key)>>{#key, &R::key, presence, {a, b}}

// Device event payloads
KORVA_RECORD(InvalidIoData, true, F(InvalidIoData, received_data, P::Required))
KORVA_RECORD(CommandDeprecatedData, true, F(CommandDeprecatedData, command, P::Required))
KORVA_RECORD(DeviceEventData, true, F(DeviceEventData, device_family, P::Required),
             F(DeviceEventData, device_id, P::Required))
KORVA_RECORD(DeviceConnectionLoopData, true, F(DeviceConnectionLoopData, port, P::Required),
             F(DeviceConnectionLoopData, attempts, P::Required), F(DeviceConnectionLoopData, window_ms, P::Required),
             F(DeviceConnectionLoopData, device_family, P::Required),
             F(DeviceConnectionLoopData, device_id, P::Required))
KORVA_RECORD(DeviceBatteryData, true, F(DeviceBatteryData, device_family, P::Required),
             F(DeviceBatteryData, device_id, P::Required), F(DeviceBatteryData, percentage, P::Required),
             F(DeviceBatteryData, voltage, P::Required), F(DeviceBatteryData, threshold, P::Required))
KORVA_RECORD(DeviceCalibrationFailedData, true, F(DeviceCalibrationFailedData, device_family, P::Required),
             F(DeviceCalibrationFailedData, device_id, P::Required),
             F(DeviceCalibrationFailedData, reason, P::Required))
KORVA_RECORD(DeviceStateChangedData, true, F(DeviceStateChangedData, device_family, P::Required),
             F(DeviceStateChangedData, device_id, P::Required), F(DeviceStateChangedData, state_channel, P::Required),
             F(DeviceStateChangedData, current_state, P::Required),
             F(DeviceStateChangedData, previous_state, P::Required), F(DeviceStateChangedData, b0, P::Defaulted),
             F(DeviceStateChangedData, b1, P::Defaulted))
KORVA_RECORD(DeviceDataNotificationData, true, F(DeviceDataNotificationData, device_family, P::Required),
             F(DeviceDataNotificationData, device_id, P::Required),
             F(DeviceDataNotificationData, data_type, P::Required), F(DeviceDataNotificationData, b0, P::Defaulted),
             F(DeviceDataNotificationData, b1, P::Defaulted))
KORVA_RECORD(DeviceSafetyData, true, F(DeviceSafetyData, device_family, P::Required),
             F(DeviceSafetyData, device_id, P::Required),
             FA(DeviceSafetyData, channel, P::Required, "safety_type", "safety_channel"),
             F(DeviceSafetyData, current_stage, P::Defaulted), F(DeviceSafetyData, previous_stage, P::Defaulted),
             F(DeviceSafetyData, current_tier, P::Optional), F(DeviceSafetyData, previous_tier, P::Optional),
             F(DeviceSafetyData, b0, P::Optional), F(DeviceSafetyData, b1, P::Optional),
             F(DeviceSafetyData, reason, P::Optional))

// Session event payloads
KORVA_RECORD(SessionData, true, F(SessionData, session_id, P::Required), F(SessionData, profile, P::Required),
             F(SessionData, name, P::Optional))
KORVA_RECORD(SessionUpdatedData, true, F(SessionUpdatedData, session_id, P::Required),
             F(SessionUpdatedData, profile, P::Required), F(SessionUpdatedData, scope, P::Required))
KORVA_RECORD(SessionVersionMismatchData, true, F(SessionVersionMismatchData, session_id, P::Required),
             F(SessionVersionMismatchData, profile, P::Required),
             F(SessionVersionMismatchData, required_version, P::Required),
             F(SessionVersionMismatchData, actual_version, P::Required))
KORVA_RECORD(SessionCommandDroppedData, true, F(SessionCommandDroppedData, session_id, P::Required),
             F(SessionCommandDroppedData, command, P::Required),
             F(SessionCommandDroppedData, drop_count, P::Required))

// Envelope members: the tag is written first by the event writer.
#define KORVA_EVENT(E)                                                                                   \
    KORVA_RECORD(E, false, (Field<E, Category>{"category", &E::category, P::Required}),               \
                 (Field<E, Level>{"level", &E::level, P::Required}),                                    \
                 (Field<E, decltype(E::data)>{"data", &E::data, P::Required}))
#define KORVA_EVENT_MESSAGE(E, presence)                                                                 \
    KORVA_RECORD(E, false, (Field<E, Category>{"category", &E::category, P::Required}),               \
                 (Field<E, Level>{"level", &E::level, P::Required}),                                    \
                 (Field<E, decltype(E::data)>{"data", &E::data, P::Required}),                          \
                 (Field<E, decltype(E::message)>{"message", &E::message, presence}))

KORVA_EVENT(InvalidIoChannel)
KORVA_EVENT_MESSAGE(CommandDeprecated, P::Optional)
KORVA_EVENT(DeviceConnected)
KORVA_EVENT(DeviceDisconnected)
KORVA_EVENT(DeviceConnectionLoop)
KORVA_EVENT(DeviceBatteryLow)
KORVA_EVENT(DeviceBatteryCritical)
KORVA_EVENT(DeviceCalibrationFailed)
KORVA_EVENT(DeviceSleep)
KORVA_EVENT(SessionStarted)
KORVA_EVENT(SessionUpdated)
KORVA_EVENT(SessionVersionMismatch)
KORVA_EVENT_MESSAGE(DeviceSafety, P::Required)
KORVA_EVENT_MESSAGE(DeviceStateChanged, P::Defaulted)
KORVA_EVENT_MESSAGE(DeviceDataNotification, P::Defaulted)
KORVA_EVENT(DeviceProtocolDeprecated)
KORVA_EVENT(SessionStopped)
KORVA_EVENT_MESSAGE(SessionCommandDropped, P::Required)
KORVA_EVENT_MESSAGE(SystemRateReport, P::Defaulted)

// Arm records
KORVA_RECORD(Quaternion, false, F(Quaternion, w, P::Required), F(Quaternion, x, P::Required),
             F(Quaternion, y, P::Required), F(Quaternion, z, P::Required))
KORVA_RECORD(Vector3, false, F(Vector3, x, P::Optional), F(Vector3, y, P::Optional), F(Vector3, z, P::Optional))
KORVA_RECORD(Vector3Angle, false, F(Vector3Angle, a0, P::Optional), F(Vector3Angle, a1, P::Optional),
             F(Vector3Angle, a2, P::Optional))
KORVA_RECORD(State, false, F(State, body_orientation, P::Optional), F(State, angular_position, P::Optional),
             F(State, angular_velocity, P::Optional), F(State, mode, P::Optional), F(State, control_mode, P::Optional),
             F(State, cursor_position, P::Optional), F(State, cursor_velocity, P::Optional))
KORVA_RECORD(Status, false, F(Status, calibrated, P::Optional), F(Status, in_use, P::Optional),
             F(Status, power_supply, P::Optional), F(Status, ready, P::Optional), F(Status, started, P::Optional))

// Grip records
KORVA_RECORD(VaveRodeButtons, false, F(VaveRodeButtons, a, P::Optional), F(VaveRodeButtons, b, P::Optional),
             F(VaveRodeButtons, c, P::Optional))
KORVA_RECORD(WirelessVaveRodeConfig, false, F(WirelessVaveRodeConfig, port, P::Optional),
             FA(WirelessVaveRodeConfig, device_type, P::Optional, "type", ""),
             F(WirelessVaveRodeConfig, major_version, P::Optional),
             F(WirelessVaveRodeConfig, minor_version, P::Optional),
             F(WirelessVaveRodeConfig, hardware_version, P::Optional))
KORVA_RECORD(WirelessVaveRodeState, false, F(WirelessVaveRodeState, battery_level, P::Optional),
             F(WirelessVaveRodeState, hall, P::Optional), F(WirelessVaveRodeState, orientation, P::Optional),
             F(WirelessVaveRodeState, buttons, P::Optional))
KORVA_RECORD(CustomVaveRodeState, false, F(CustomVaveRodeState, battery_level, P::Optional),
             F(CustomVaveRodeState, hall, P::Optional), F(CustomVaveRodeState, orientation, P::Optional),
             F(CustomVaveRodeState, buttons, P::Optional), F(CustomVaveRodeState, extension_data, P::Optional))
KORVA_RECORD(WirelessVaveRode, false, F(WirelessVaveRode, device_id, P::Required),
             F(WirelessVaveRode, state, P::Required), F(WirelessVaveRode, config, P::Required))
KORVA_RECORD(CustomVaveRode, false, F(CustomVaveRode, device_id, P::Required), F(CustomVaveRode, state, P::Required),
             F(CustomVaveRode, config, P::Required))

// Device list
KORVA_RECORD(DeviceInfo, false, FA(DeviceInfo, minor_version, P::Required, "firmware_version", ""),
             FA(DeviceInfo, major_version, P::Required, "hardware_version", ""), F(DeviceInfo, id, P::Required),
             FA(DeviceInfo, device_type, P::Required, "model", ""), F(DeviceInfo, uuid, P::Required))
KORVA_RECORD(GravityCompensation, false, F(GravityCompensation, enabled, P::Optional),
             F(GravityCompensation, scaling_factor, P::Optional))
KORVA_RECORD(HomeReturn, false, F(HomeReturn, enabled, P::Optional))
KORVA_RECORD(TorqueScaling, false, F(TorqueScaling, enabled, P::Optional))
KORVA_RECORD(Config, false, F(Config, device_info, P::Optional), F(Config, extended_device_id, P::Optional),
             F(Config, extended_firmware_version, P::Optional), F(Config, gravity_compensation, P::Optional),
             F(Config, handedness, P::Optional), F(Config, home_return, P::Optional),
             F(Config, torque_scaling, P::Optional), F(Config, port, P::Optional),
             FA(Config, device_type, P::Optional, "type", ""))
KORVA_RECORD(TorvikDevice, false, F(TorvikDevice, device_id, P::Required), F(TorvikDevice, config, P::Optional),
             F(TorvikDevice, state, P::Optional), F(TorvikDevice, status, P::Optional))
KORVA_RECORD(DeviceList, false, F(DeviceList, torvik3, P::Required), F(DeviceList, sarn_grip, P::Defaulted),
             F(DeviceList, wireless_sarn_grip, P::Required), F(DeviceList, custom_sarn_grip, P::Defaulted))
KORVA_RECORD(Device, false, F(Device, id, P::Required), F(Device, name, P::Required),
             F(Device, device_type, P::Required))
KORVA_RECORD(ResponseDevicelist, false, F(ResponseDevicelist, devices, P::Required),
             F(ResponseDevicelist, grips, P::Required))

// Session settings
KORVA_RECORD(Vec3, false, F(Vec3, x, P::Required), F(Vec3, y, P::Required), F(Vec3, z, P::Required))
KORVA_RECORD(Quat, false, F(Quat, x, P::Required), F(Quat, y, P::Required), F(Quat, z, P::Required),
             F(Quat, w, P::Required))
KORVA_RECORD(MountTransform, false, F(MountTransform, position, P::Optional), F(MountTransform, rotation, P::Optional),
             F(MountTransform, scale, P::Optional))
KORVA_RECORD(BasisSettings, false, F(BasisSettings, permutation, P::Required))
KORVA_RECORD(DampingSettings, false, F(DampingSettings, scalar, P::Required))
KORVA_RECORD(ForceGateSettings, false, F(ForceGateSettings, gain, P::Required))
KORVA_RECORD(ForceScaleSettings, false, F(ForceScaleSettings, gain, P::Required))
KORVA_RECORD(SessionDeviceSettings, false, F(SessionDeviceSettings, basis, P::Optional),
             F(SessionDeviceSettings, mount, P::Optional), F(SessionDeviceSettings, preset, P::Optional),
             F(SessionDeviceSettings, damping, P::Optional), F(SessionDeviceSettings, force_gate, P::Optional),
             F(SessionDeviceSettings, force_scale, P::Optional),
             F(SessionDeviceSettings, shared_workspace_transform, P::Optional))

// Version and catalogue
KORVA_RECORD(ServiceVersion, false, F(ServiceVersion, project_name, P::Required),
             F(ServiceVersion, project_version, P::Required), F(ServiceVersion, git_tag, P::Required),
             F(ServiceVersion, git_hash, P::Required), F(ServiceVersion, git_describe, P::Required),
             F(ServiceVersion, build_time, P::Required))
KORVA_RECORD(ReleaseData, false, F(ReleaseData, id, P::Required), F(ReleaseData, version, P::Required))
KORVA_RECORD(Data, false, F(Data, releases, P::Required))
KORVA_RECORD(ApiResponse, false, F(ApiResponse, data, P::Required))
KORVA_RECORD(ReleaseInfo, false, F(ReleaseInfo, id, P::Required), F(ReleaseInfo, version, P::Required))

// The service writes a non-finite member as null: such an orientation is
// unknown, not a broken reply. A missing member still fails.
struct QuatWire {
    std::optional<double> w, x, y, z;
};
KORVA_RECORD(QuatWire, false, F(QuatWire, w, P::RequiredNullable), F(QuatWire, x, P::RequiredNullable),
             F(QuatWire, y, P::RequiredNullable), F(QuatWire, z, P::RequiredNullable))

template <>
struct CustomRead<std::optional<Quaternion>> {
    template <class Src>
    static bool read(const Src& s, std::optional<Quaternion>& out, Ctx& ctx) {
        out.reset();
        if (s.kind() == Kind::Null) return true;
        QuatWire w;
        if (!read_object(s, w, ctx)) return false;
        if (w.w && w.x && w.y && w.z) out = Quaternion{*w.w, *w.x, *w.y, *w.z};
        return true;
    }
};

#undef F
#undef FA

}  // namespace device_manager::json

namespace device_manager::service_json {

using json::Ctx;
using json::TokenDoc;
using json::TokSrc;
using json::ValSrc;

std::string_view wire_word(Level l) noexcept { return json::Words<Level>::words[static_cast<int>(l)].second; }
std::string_view wire_word(Category c) noexcept { return json::Words<Category>::words[static_cast<int>(c)].second; }
std::string_view wire_word(DeviceFamily f) noexcept {
    return json::Words<DeviceFamily>::words[static_cast<int>(f)].second;
}
std::string_view debug_name(Level l) noexcept {
    static constexpr std::string_view names[] = {"Notice", "Info", "Warning", "Error", "Critical", "Panic", "Fatal"};
    return names[static_cast<int>(l)];
}

std::string tier_to_stage_name(std::string_view tier) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"none", "normal"}, {"info", "guard"}, {"notice", "normal"}, {"warning", "warning"},
        {"error", "hard"},  {"critical", "critical"}, {"panic", "panic"}};
    for (const auto& [t, s] : table)
        if (t == tier) return std::string(s);
    return std::string(tier);
}

DeviceSafetyData DeviceSafetyData::normalized() const {
    DeviceSafetyData r = *this;
    if ((r.current_stage.empty() || r.previous_stage.empty()) && r.current_tier && r.previous_tier) {
        r.current_stage = tier_to_stage_name(*r.current_tier);
        r.previous_stage = tier_to_stage_name(*r.previous_tier);
    }
    return r;
}

namespace {

TokenDoc& scratch() {
    thread_local TokenDoc doc;
    return doc;
}

constexpr std::array<std::string_view, 19> event_words{
    "invalid-io-channel",      "command-deprecated",       "device-connected",      "device-disconnected",
    "device-connection-loop",  "device-battery-low",       "device-battery-critical", "device-calibration-failed",
    "device-sleep",            "session-started",          "session-updated",       "session-version-mismatch",
    "device-safety-triggered", "device-state-changed",     "device-data-notification", "device-protocol-deprecated",
    "session-stopped",         "session-command-dropped",  "system-rate-report"};
static_assert(event_words.size() == std::variant_size_v<ServiceEvent>);

template <std::size_t I>
bool read_member(const TokSrc& s, ServiceEvent& out, Ctx& ctx) {
    std::variant_alternative_t<I, ServiceEvent> member{};
    if (!json::read_object(s, member, ctx, "name")) return false;
    out.template emplace<I>(std::move(member));
    return true;
}

template <std::size_t... I>
constexpr auto member_readers(std::index_sequence<I...>) {
    return std::array<bool (*)(const TokSrc&, ServiceEvent&, Ctx&), sizeof...(I)>{&read_member<I>...};
}

}  // namespace

Expected<ServiceEvent> read_event(std::string_view frame) {
    auto& doc = scratch();
    if (!doc.parse(frame)) return Expected<ServiceEvent>::failure(doc.error());
    const TokSrc root{&doc, 0};
    Ctx ctx;
    ctx.key_ordered_values = true;
    if (root.kind() != json::Kind::Object) {
        ctx.wrong(root, "an object (ServiceEvent)");
        return Expected<ServiceEvent>::failure(ctx.error);
    }
    std::optional<std::size_t> tag;
    root.members([&](std::string_view key, const TokSrc& v) {
        if (key != "name") return true;
        if (tag) return ctx.fail("duplicate field `name`");
        if (v.kind() != json::Kind::String) {
            ctx.path.push_back("name");
            return ctx.wrong(v, "a string");
        }
        for (std::size_t k = 0; k < event_words.size(); ++k)
            if (event_words[k] == v.str()) {
                tag = k;
                return true;
            }
        std::string expected;
        for (const auto w : event_words) {
            if (!expected.empty()) expected += ", ";
            expected += "`" + std::string(w) + "`";
        }
        return ctx.fail("unknown variant `" + std::string(v.str()) + "`, expected one of " + expected);
    });
    if (!ctx.error.empty()) return Expected<ServiceEvent>::failure(ctx.error);
    if (!tag) return Expected<ServiceEvent>::failure("missing field `name`");
    static constexpr auto readers = member_readers(std::make_index_sequence<std::variant_size_v<ServiceEvent>>{});
    ServiceEvent event;
    if (!readers[*tag](root, event, ctx)) return Expected<ServiceEvent>::failure(ctx.error);
    return event;
}

std::string_view wire_name(const ServiceEvent& event) noexcept { return event_words[event.index()]; }

void write_event(std::string& out, const ServiceEvent& event) {
    std::visit([&](const auto& member) { json::write_object(out, member, "name", wire_name(event)); }, event);
}

Expected<DeviceList> read_device_list(std::string_view text) { return read_text<DeviceList>(text); }

UnifiedDeviceList unify(DeviceList list) {
    return {std::move(list.torvik3), std::move(list.sarn_grip), std::move(list.wireless_sarn_grip),
            std::move(list.custom_sarn_grip)};
}

std::vector<ReleaseInfo> release_infos(const ApiResponse& reply) {
    std::vector<ReleaseInfo> out;
    out.reserve(reply.data.releases.size());
    for (const auto& r : reply.data.releases) out.push_back({r.id, r.version});
    return out;
}

template <class R>
Expected<R> read_text(std::string_view text) {
    auto& doc = scratch();
    if (!doc.parse(text)) return Expected<R>::failure(doc.error());
    R r{};
    Ctx ctx;
    ctx.key_ordered_values = true;
    if (!json::read(TokSrc{&doc, 0}, r, ctx)) return Expected<R>::failure(ctx.error);
    return r;
}

template <class R>
Expected<R> read_value(const device_manager::ordered_json& value) {
    R r{};
    Ctx ctx;
    ctx.key_ordered_values = true;
    if (!json::read(ValSrc{&value}, r, ctx)) return Expected<R>::failure(ctx.error);
    return r;
}

template <class R>
void write_text(std::string& out, const R& record) {
    json::write(out, record);
}

template <class R>
device_manager::ordered_json to_value(const R& record) {
    return json::key_ordered(json::value_of(record));
}

template <class R>
device_manager::ordered_json to_record_value(const R& record) {
    return json::value_of(record);
}

template <class R>
std::string debug_text(const R& record) {
    std::string s;
    json::debug(s, record);
    return s;
}

#define KORVA_INSTANTIATE(R)                                           \
    template Expected<R> read_text<R>(std::string_view);               \
    template Expected<R> read_value<R>(const device_manager::ordered_json&);         \
    template void write_text<R>(std::string&, const R&);               \
    template device_manager::ordered_json to_value<R>(const R&);                     \
    template device_manager::ordered_json to_record_value<R>(const R&);              \
    template std::string debug_text<R>(const R&);

KORVA_INSTANTIATE(InvalidIoData)
KORVA_INSTANTIATE(CommandDeprecatedData)
KORVA_INSTANTIATE(DeviceEventData)
KORVA_INSTANTIATE(DeviceConnectionLoopData)
KORVA_INSTANTIATE(DeviceBatteryData)
KORVA_INSTANTIATE(DeviceCalibrationFailedData)
KORVA_INSTANTIATE(DeviceStateChangedData)
KORVA_INSTANTIATE(DeviceDataNotificationData)
KORVA_INSTANTIATE(DeviceSafetyData)
KORVA_INSTANTIATE(SessionData)
KORVA_INSTANTIATE(SessionUpdatedData)
KORVA_INSTANTIATE(SessionVersionMismatchData)
KORVA_INSTANTIATE(SessionCommandDroppedData)
KORVA_INSTANTIATE(Vector3)
KORVA_INSTANTIATE(Vector3Angle)
KORVA_INSTANTIATE(State)
KORVA_INSTANTIATE(Status)
KORVA_INSTANTIATE(VaveRodeButtons)
KORVA_INSTANTIATE(WirelessVaveRodeConfig)
KORVA_INSTANTIATE(WirelessVaveRodeState)
KORVA_INSTANTIATE(CustomVaveRodeState)
KORVA_INSTANTIATE(WirelessVaveRode)
KORVA_INSTANTIATE(CustomVaveRode)
KORVA_INSTANTIATE(DeviceInfo)
KORVA_INSTANTIATE(GravityCompensation)
KORVA_INSTANTIATE(Config)
KORVA_INSTANTIATE(TorvikDevice)
KORVA_INSTANTIATE(DeviceList)
KORVA_INSTANTIATE(Device)
KORVA_INSTANTIATE(ResponseDevicelist)
KORVA_INSTANTIATE(Vec3)
KORVA_INSTANTIATE(Quat)
KORVA_INSTANTIATE(MountTransform)
KORVA_INSTANTIATE(BasisSettings)
KORVA_INSTANTIATE(DampingSettings)
KORVA_INSTANTIATE(ForceGateSettings)
KORVA_INSTANTIATE(ForceScaleSettings)
KORVA_INSTANTIATE(SessionDeviceSettings)
KORVA_INSTANTIATE(ServiceVersion)
KORVA_INSTANTIATE(ApiResponse)
KORVA_INSTANTIATE(ReleaseData)

template std::string debug_text<Quaternion>(const Quaternion&);
template std::string debug_text<ReleaseInfo>(const ReleaseInfo&);

}  // namespace device_manager::service_json
