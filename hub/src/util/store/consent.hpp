#pragma once

// Privacy consent as "settings.json" records it: one decision over the
// settings object, shared by the start-up consent check (which applies it to
// the store) and the early read (which only looks).

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/ordered_json.hpp"

namespace device_manager::util::store {

inline constexpr std::uint64_t current_consent_version = 2;

enum class PrivacyConsent { Current, CarryForward, Reask, Reset };
std::string_view privacy_consent_name(PrivacyConsent outcome) noexcept;

// "privacyConsentVersion" when it is a non-negative JSON integer (2.0, -1 and
// "2" are none); nothing for a document that is not an object.
std::optional<std::uint64_t> consent_version(const device_manager::ordered_json& settings) noexcept;
// True only for the JSON boolean true under `key`.
bool consent_given(const device_manager::ordered_json& settings, std::string_view key) noexcept;

// Current: the recorded choices stand. CarryForward: version 1 with both
// consents, carried to the current version. Reask: version 1 without both.
// Reset: no version at all.
PrivacyConsent decide_privacy_consent(const device_manager::ordered_json& settings) noexcept;

// Crash-report consent as the decision sees it: Current gives the recorded
// "crashReports", CarryForward gives yes, Reask and Reset give no.
bool crash_reports_consented(const device_manager::ordered_json& settings) noexcept;
// The same over the file's text; text that is not JSON gives no.
bool crash_reports_consented_text(std::string_view text);

// Reads "settings.json" under `framework::data_dir(identifier)` before any
// store exists. Never writes, never logs; every problem counts as no consent.
bool crash_reporting_consented_early(std::string_view identifier) noexcept;

}  // namespace device_manager::util::store
