#include "service/config_replies.hpp"

#include <algorithm>

#include "service/json_record.hpp"
#include "service/json_text.hpp"

namespace device_manager::service::config_replies {

struct SafetyFile {
    std::optional<SafetySettings> safety;
};

struct SafetyConfigEnvelope {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<SafetyConfigData> data;
};

}  // namespace device_manager::service::config_replies

namespace device_manager::json {

namespace cr = device_manager::service::config_replies;
using P = Presence;

#define KORVA_POSITIONAL_RECORD(R, ...)                              \
    template <>                                                      \
    struct Record<cr::R> {                                           \
        static constexpr const char* name = #R;                      \
        static constexpr bool absent_as_null = true;                 \
        static constexpr bool positional = true;                     \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    };
#define F(R, key, presence) Field<R, std::remove_cvref_t<decltype(R::key)>>{#key, &R::key, presence}

KORVA_POSITIONAL_RECORD(SafetyConfigData, F(cr::SafetyConfigData, schema_version, P::Defaulted),
                        F(cr::SafetyConfigData, stationary_preload_safety_enabled, P::Required),
                        F(cr::SafetyConfigData, workspace_boundary_safety_enabled, P::Required),
                        F(cr::SafetyConfigData, workspace_auto_scaling_enabled, P::Defaulted),
                        F(cr::SafetyConfigData, auto_gravity_compensation_enabled, P::Defaulted),
                        F(cr::SafetyConfigData, risk_total_preset, P::Required),
                        F(cr::SafetyConfigData, high_velocity_preset, P::Required),
                        F(cr::SafetyConfigData, held_slip_preset, P::Required),
                        F(cr::SafetyConfigData, held_static_velocity_preset, P::Required))
KORVA_POSITIONAL_RECORD(SafetyConfigEnvelope, F(cr::SafetyConfigEnvelope, ok, P::Required),
                        F(cr::SafetyConfigEnvelope, error, P::Optional),
                        F(cr::SafetyConfigEnvelope, data, P::Optional))
KORVA_POSITIONAL_RECORD(SafetySettings, F(cr::SafetySettings, schema_version, P::Required),
                        F(cr::SafetySettings, global, P::Required),
                        F(cr::SafetySettings, session_overrides, P::Defaulted))
template <>
struct Record<cr::SafetyFile> {
    static constexpr const char* name = "SafetyFile";
    static constexpr bool absent_as_null = false;
    static constexpr auto fields = std::make_tuple(F(cr::SafetyFile, safety, P::Optional));
};
KORVA_POSITIONAL_RECORD(MotorDriverPort, F(cr::MotorDriverPort, port, P::Required),
                        F(cr::MotorDriverPort, held, P::Defaulted), F(cr::MotorDriverPort, error_code, P::Defaulted),
                        F(cr::MotorDriverPort, error, P::Defaulted))
KORVA_POSITIONAL_RECORD(MotorDriverStatus, F(cr::MotorDriverStatus, ports, P::Defaulted))
KORVA_POSITIONAL_RECORD(MotorDriverReleaseData, F(cr::MotorDriverReleaseData, status, P::Optional),
                        F(cr::MotorDriverReleaseData, ports, P::Defaulted))

#undef F
#undef KORVA_POSITIONAL_RECORD

}  // namespace device_manager::json

namespace device_manager::service::config_replies {

namespace {

template <class R>
Expected<R> read_json(const Json& value) {
    R r{};
    json::Ctx ctx;
    if (!json::read(json::ValSrc{&value}, r, ctx)) return Expected<R>::failure(json::valid_utf8(ctx.error));
    return r;
}

template <class R>
Expected<R> read_body(std::string_view text) {
    thread_local json::TokenDoc doc;
    if (!doc.parse(text)) return Expected<R>::failure(json::valid_utf8(doc.error()));
    R r{};
    json::Ctx ctx;
    if (!json::read(json::TokSrc{&doc, 0}, r, ctx)) return Expected<R>::failure(json::valid_utf8(ctx.error));
    return r;
}

bool success(std::uint16_t status) { return status >= 200 && status < 300; }

std::string http_prefix(std::uint16_t status) { return "HTTP " + std::to_string(status) + ": "; }

std::string invalid_json(std::uint16_t status, std::string_view why) {
    return "Invalid JSON (HTTP " + std::to_string(status) + "): " + std::string(why);
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto a = s.find_first_not_of(space);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(space) - a + 1);
}

MotorDriverReleaseError release_error(std::uint16_t status, std::string message) {
    using K = MotorDriverReleaseError::Kind;
    const K kind = status == 422 ? K::Unsupported : status == 504 ? K::NoAnswer : K::Http;
    return {kind, status, std::move(message)};
}

}  // namespace

Expected<Json> parse_config_envelope(std::uint16_t status, std::string_view body) {
    auto value = json::parse_value(body);
    if (!value) return Expected<Json>::failure(invalid_json(status, json::valid_utf8(value.error())));
    const auto ok = value->is_object() ? value->find("ok") : value->end();
    if (!value->is_object() || ok == value->end()) {
        if (success(status)) return std::move(*value);
        return Expected<Json>::failure(http_prefix(status) + std::string(body));
    }
    if (ok->is_boolean() && ok->get<bool>()) {
        const auto data = value->find("data");
        return data == value->end() ? Json(nullptr) : std::move(*data);
    }
    const auto error = value->find("error");
    const bool text = error != value->end() && error->is_string();
    return Expected<Json>::failure(http_prefix(status) +
                                   (text ? error->get_ref<const std::string&>() : std::string("Request failed")));
}

// ---- safety ----------------------------------------------------------------------

SafetySettings default_safety_settings() {
    SafetySettings s;
    s.global = {1, true, true, true, false, "middle", "middle", "middle", "middle"};
    return s;
}

Expected<SafetyConfigData> read_safety_config(const Json& value) { return read_json<SafetyConfigData>(value); }

namespace {

Expected<SafetySettings> overrides_checked(Expected<SafetySettings> s) {
    if (s && !s->session_overrides.is_object())
        return Expected<SafetySettings>::failure("invalid type: found " + std::string(json::kind_name(s->session_overrides)) +
                                                 ", expected a map at `session_overrides`");
    return s;
}

}  // namespace

Expected<SafetySettings> read_safety_settings(const Json& value) {
    return overrides_checked(read_json<SafetySettings>(value));
}

std::optional<Expected<SafetySettings>> read_safety_file(std::string_view text) {
    if (!json::parse_value(text)) return std::nullopt;
    auto file = read_body<SafetyFile>(text);
    if (!file) return Expected<SafetySettings>::failure(file.error());
    if (!file->safety) return std::nullopt;
    return overrides_checked(std::move(*file->safety));
}

Json to_json(const SafetyConfigData& config) { return json::value_of(config); }
Json to_json(const SafetySettings& settings) { return json::value_of(settings); }

Expected<SafetyConfigData> parse_safety_config_response(std::uint16_t status, std::string_view body) {
    using R = Expected<SafetyConfigData>;
    auto envelope = read_body<SafetyConfigEnvelope>(body);
    if (!envelope) return R::failure(invalid_json(status, envelope.error()));
    if (!envelope->ok) return R::failure(envelope->error ? json::valid_utf8(*envelope->error) : "Request failed");
    if (!envelope->data) return R::failure("Empty Safety config response");
    if (envelope->data->schema_version != 1)
        return R::failure("Unsupported safety config schema_version: " + std::to_string(envelope->data->schema_version));
    return std::move(*envelope->data);
}

// ---- motor driver -------------------------------------------------------------------

Expected<std::optional<MotorDriverStatus>> parse_motor_driver_status_response(std::uint16_t status,
                                                                              std::string_view body) {
    using R = Expected<std::optional<MotorDriverStatus>>;
    if (status == 404 || status == 422) return std::optional<MotorDriverStatus>{};
    auto data = parse_config_envelope(status, body);
    if (!data) return R::failure(data.error());
    auto record = read_json<MotorDriverStatus>(*data);
    if (!record) return R::failure("Invalid motor driver status response: " + record.error());
    return std::optional<MotorDriverStatus>(std::move(*record));
}

std::variant<MotorDriverReleaseData, MotorDriverReleaseError> parse_motor_driver_release_response(
    std::uint16_t status, std::string_view body) {
    if (!success(status) && !json::parse_value(body))
        return release_error(status, json::valid_utf8(trim(body)));
    auto data = parse_config_envelope(status, body);
    if (!data) {
        std::string message = data.error();
        if (const auto prefix = http_prefix(status); message.starts_with(prefix)) message.erase(0, prefix.size());
        return release_error(status, json::valid_utf8(message));
    }
    auto record = read_json<MotorDriverReleaseData>(*data);
    if (!record)
        return MotorDriverReleaseError{MotorDriverReleaseError::Kind::Http, status,
                                       "Invalid motor driver release response: " + record.error()};
    return std::move(*record);
}

bool any_port_held(const std::vector<MotorDriverPort>& ports) {
    return std::any_of(ports.begin(), ports.end(), [](const MotorDriverPort& p) { return p.held; });
}

std::optional<views::views_overlay::SafetyPayload> latched_motor_driver_payload(std::string_view device_id,
                                                                              const MotorDriverStatus& status) {
    if (!any_port_held(status.ports)) return std::nullopt;
    views::views_overlay::SafetyPayload card;
    card.category = service_json::Category::Device;
    card.level = service_json::Level::Critical;
    card.data.device_family = service_json::DeviceFamily::Torvik;
    card.data.device_id = std::string(device_id);
    card.data.channel = "motor_driver";
    card.data.current_stage = "critical";
    card.data.previous_stage = "normal";
    return card;
}

std::string to_text(const MotorDriverReleaseData& data) {
    std::string out;
    json::write(out, data);
    return out;
}

std::string to_text(const MotorDriverReleaseError& error) {
    using K = MotorDriverReleaseError::Kind;
    std::string out = "{\"kind\":";
    json::write_string(out, error.kind == K::Unsupported ? "unsupported" : error.kind == K::NoAnswer ? "noAnswer" : "http");
    if (error.status) out += ",\"status\":" + std::to_string(*error.status);
    out += ",\"message\":";
    json::write_string(out, error.message);
    out += '}';
    return out;
}

std::string to_text(const views::views_overlay::SafetyPayload& card) {
    std::string out = "{\"category\":";
    json::write_string(out, service_json::wire_word(card.category));
    out += ",\"level\":";
    json::write_string(out, service_json::wire_word(card.level));
    out += ",\"data\":";
    service_json::write_text(out, card.data);
    out += '}';
    return out;
}

}  // namespace device_manager::service::config_replies
