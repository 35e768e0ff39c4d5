#pragma once

#include <string_view>

namespace korva {

// Build identity, fixed when the library is built.
extern const char s_project_name[];
extern const char s_project_version[];
extern const char s_version[];  // two versions joined by '|', as the C interface returns it
extern const char s_git_describe[];
extern const char s_git_tag[];
extern const char s_git_branch[];
extern const char s_git_hash[];    // eight lower-case hex digits
extern const char s_build_time[];  // UTC, e.g. 2026-12-16T20:52:49Z

// A comma-separated list of constraints (">=3.5.0, <4"); true when `version`
// satisfies every one. A version that cannot be read satisfies everything.
bool check_version_requirement(std::string_view requirement, std::string_view version) noexcept;
bool is_version_requirement_valid(std::string_view requirement) noexcept;

}  // namespace korva
