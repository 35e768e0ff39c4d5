#pragma once

#include <cstdint>
#include <optional>

#include "core/setting_value.hpp"

namespace korva::service {

// Stored listing switches: which flagged settings GET /settings shows.
inline core::setting_value<bool> s_misc_advanced_settings{false};
inline core::setting_value<bool> s_misc_deprecated_settings{false};
inline core::setting_value<bool> s_misc_hidden_settings{false};

// What one settings listing shows.
struct settings_visibility {
    bool advanced = false;
    bool deprecated = false;
    bool hidden = false;
    bool preview = false;
    bool experimental = false;

    friend bool operator==(const settings_visibility&, const settings_visibility&) = default;
};

// A listing request's query switches ("advanced", "deprecated", "preview",
// "experimental"); hidden settings have no query switch.
struct settings_visibility_query {
    bool advanced = false;
    bool deprecated = false;
    bool preview = false;
    bool experimental = false;
};

// The stored switches (and the session defaults' master switches), widened by
// the query; a query never narrows them.
settings_visibility settings_visibility_from_query(const settings_visibility_query& query);

// Whether a setting with these entry flags is listed: every flag it carries
// needs its switch.
bool setting_listed(std::uint8_t flags, const settings_visibility& visibility) noexcept;

}  // namespace korva::service
