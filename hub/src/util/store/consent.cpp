#include "util/store/consent.hpp"

#include <string>

#include "descriptors/descriptors.hpp"
#include "framework/store.hpp"
#include "service/json_text.hpp"

namespace device_manager::util::store {

std::string_view privacy_consent_name(PrivacyConsent outcome) noexcept {
    switch (outcome) {
    case PrivacyConsent::Current: return "Current";
    case PrivacyConsent::CarryForward: return "CarryForward";
    case PrivacyConsent::Reask: return "Reask";
    default: return "Reset";
    }
}

namespace {

const device_manager::ordered_json* member(const device_manager::ordered_json& settings, std::string_view key) noexcept {
    if (!settings.is_object()) return nullptr;
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::uint64_t> consent_version(const device_manager::ordered_json& settings) noexcept {
    const auto* v = member(settings, "privacyConsentVersion");
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

bool consent_given(const device_manager::ordered_json& settings, std::string_view key) noexcept {
    const auto* v = member(settings, key);
    return v && v->is_boolean() && v->get<bool>();
}

PrivacyConsent decide_privacy_consent(const device_manager::ordered_json& settings) noexcept {
    const auto version = consent_version(settings);
    if (!version || *version == 0) return PrivacyConsent::Reset;
    if (*version >= current_consent_version) return PrivacyConsent::Current;
    return consent_given(settings, "crashReports") && consent_given(settings, "telemetry") ? PrivacyConsent::CarryForward
                                                                                            : PrivacyConsent::Reask;
}

bool crash_reports_consented(const device_manager::ordered_json& settings) noexcept {
    switch (decide_privacy_consent(settings)) {
    case PrivacyConsent::Current: return consent_given(settings, "crashReports");
    case PrivacyConsent::CarryForward: return true;
    default: return false;
    }
}

bool crash_reports_consented_text(std::string_view text) {
    const auto settings = json::parse_value(text);
    return settings && crash_reports_consented(*settings);
}

bool crash_reporting_consented_early(std::string_view identifier) noexcept {
    try {
        const auto dir = framework::data_dir(identifier);
        if (!dir) return false;
        const auto text = descriptors::read_whole(*dir / "settings.json");
        return text && crash_reports_consented_text(*text);
    } catch (...) {
        return false;  // out of memory or an unreadable path: no consent
    }
}

}  // namespace device_manager::util::store
