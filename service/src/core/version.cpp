#include "core/version.hpp"

#include <cstdint>

namespace korva {
namespace {

struct semver {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `pos`; components too long for 32 bits saturate.
std::int32_t read_digits(std::string_view text, std::size_t& pos) {
    std::int64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        value = value * 10 + (text[pos] - '0');
        if (value > INT32_MAX) value = INT32_MAX;
        ++pos;
    }
    return static_cast<std::int32_t>(value);
}

// "3", "3.5" or "3.5.9<anything>"; a leading "v" or blank and any character
// after the major or the minor other than ".<digit>" make it no version.
bool parse_semver(std::string_view text, std::int32_t& major, std::int32_t& minor,
                  std::int32_t& patch) {
    major = minor = patch = 0;
    std::size_t pos = 0;
    std::int32_t* parts[] = {&major, &minor, &patch};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos == text.size()) return true;
            if (text[pos] != '.' || pos + 1 == text.size() || !is_digit(text[pos + 1])) return false;
            ++pos;
        } else if (text.empty() || !is_digit(text[0])) {
            return false;
        }
        *parts[i] = read_digits(text, pos);
    }
    return true;  // anything after the patch is an ignored suffix
}

bool split_constraint(std::string_view text, std::string_view& op, std::string_view& rest) {
    if (text.size() >= 2 && (text.starts_with(">=") || text.starts_with("<="))) {
        op = text.substr(0, 2);
    } else if (!text.empty() &&
               (text[0] == '>' || text[0] == '<' || text[0] == '~' || text[0] == '=')) {
        op = text.substr(0, 1);
    } else {
        return false;
    }
    rest = text.substr(op.size());
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

int compare(const semver& a, const semver& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return 0;
}

// A constraint that is well formed; `satisfied` is filled only when `version` is given.
bool read_constraint(std::string_view text, const semver* version, bool* satisfied) {
    std::string_view op, rest;
    if (text.empty() || !split_constraint(text, op, rest)) return false;
    semver wanted;
    if (!parse_semver(rest, wanted.major, wanted.minor, wanted.patch)) return false;
    if (!version) return true;

    const int c = compare(*version, wanted);
    if (op == "=") *satisfied = c == 0;
    else if (op == ">") *satisfied = c > 0;
    else if (op == ">=") *satisfied = c >= 0;
    else if (op == "<") *satisfied = c < 0;
    else if (op == "<=") *satisfied = c <= 0;
    else  // "~": the minor counts only when the constraint names one
        *satisfied = version->major == wanted.major &&
                     (rest.find('.') == std::string_view::npos || version->minor == wanted.minor);
    return true;
}

}  // namespace

bool check_version_requirement(std::string_view requirement, std::string_view version) noexcept {
    semver v;
    if (!parse_semver(version, v.major, v.minor, v.patch)) return true;
    if (requirement.empty()) return true;
    for (;;) {
        const auto comma = requirement.find(',');
        bool satisfied = false;
        if (!read_constraint(trim_blanks(requirement.substr(0, comma)), &v, &satisfied) ||
            !satisfied)
            return false;
        if (comma == std::string_view::npos || comma + 1 == requirement.size()) return true;
        requirement.remove_prefix(comma + 1);
    }
}

bool is_version_requirement_valid(std::string_view requirement) noexcept {
    requirement = trim_blanks(requirement);
    if (requirement.empty()) return false;
    for (;;) {
        const auto comma = requirement.find(',');
        if (!read_constraint(trim_blanks(requirement.substr(0, comma)), nullptr, nullptr))
            return false;
        if (comma == std::string_view::npos) return true;
        if (comma + 1 == requirement.size()) return false;
        requirement.remove_prefix(comma + 1);
    }
}

}  // namespace korva
