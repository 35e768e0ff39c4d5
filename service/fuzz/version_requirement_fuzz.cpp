// links: core
// Feeds client text to the version requirement check, as the events channel
// and the sessions do with "required_version": it never fails, and a
// requirement that reads holds exactly when each of its constraints does.
// Input: the requirement, then optionally "\n" and the version to compare.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/version.hpp"

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    const auto requirement = input.substr(0, nl);
    const auto version = nl == std::string_view::npos ? std::string_view("3.5.9") : input.substr(nl + 1);

    const bool holds = korva::check_version_requirement(requirement, version);
    if (!korva::is_version_requirement_valid(requirement)) return 0;

    bool every = true;
    std::string_view rest = requirement;
    for (;;) {
        const auto comma = rest.find(',');
        const auto piece = trim(rest.substr(0, comma));
        if (!korva::is_version_requirement_valid(piece)) std::abort();  // a valid list of valid pieces
        every = every && korva::check_version_requirement(piece, version);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (holds != every) std::abort();
    return 0;
}
