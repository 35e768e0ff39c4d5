#include "core/utils.hpp"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>

namespace korva::core {
namespace {

constexpr std::string_view k_whitespace = " \t\n\v\f\r";

// ASCII only: std::tolower and friends follow the locale.
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

template <char (*Map)(char) noexcept>
std::string map_all(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Map);
    return out;
}

template <char (*Map)(char) noexcept>
std::string map_at(std::string_view text, std::uint32_t position) {
    std::string out(text);
    if (position < out.size()) out[position] = Map(out[position]);
    return out;
}

// A copy of `text` changed by its in-place form: one allocation.
template <class... Args>
std::string changed_copy(std::string_view text, void (*in_place)(std::string&, Args...) noexcept,
                         Args... args) {
    std::string out(text);
    in_place(out, args...);
    return out;
}

std::string concat(std::string_view first, std::string_view second) {
    std::string out;
    out.reserve(first.size() + second.size());
    out.append(first).append(second);
    return out;
}

// The last component of a '/'-separated path; empty when the path ends in '/'.
std::string_view file_name(std::string_view path) noexcept {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// From the last '.' of the file name to its end; empty for none. Hidden files,
// "." and ".." have no extension.
std::string_view extension(std::string_view name) noexcept {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return name.substr(dot);
}

}  // namespace

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.starts_with(prefix);
}

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
    return text.ends_with(suffix);
}

bool contains(std::string_view text, std::string_view needle) noexcept {
    return text.find(needle) != std::string_view::npos;
}

bool contains(std::string_view text, const std::vector<std::string>& needles) noexcept {
    if (needles.empty()) return true;
    return std::any_of(needles.begin(), needles.end(),
                       [text](const std::string& needle) { return contains(text, needle); });
}

std::string to_lower(std::string_view text) { return map_all<lower>(text); }
std::string to_upper(std::string_view text) { return map_all<upper>(text); }

std::string to_lower(std::string_view text, std::int32_t position) {
    return map_at<lower>(text, static_cast<std::uint32_t>(position));
}
std::string to_upper(std::string_view text, std::int32_t position) {
    return map_at<upper>(text, static_cast<std::uint32_t>(position));
}
std::string to_lower(std::string_view text, std::uint32_t position) {
    return map_at<lower>(text, position);
}
std::string to_upper(std::string_view text, std::uint32_t position) {
    return map_at<upper>(text, position);
}

void trim_left_inplace(std::string& text) noexcept {
    text.erase(0, std::min(text.find_first_not_of(k_whitespace), text.size()));
}

void trim_right_inplace(std::string& text) noexcept {
    const auto last = text.find_last_not_of(k_whitespace);
    text.erase(last == std::string::npos ? 0 : last + 1);
}

void trim_inplace(std::string& text) noexcept {
    trim_left_inplace(text);
    trim_right_inplace(text);
}

std::string trim_left(std::string_view text) { return changed_copy(text, trim_left_inplace); }

std::string trim_right(std::string_view text) { return changed_copy(text, trim_right_inplace); }

std::string trim(std::string_view text) { return changed_copy(text, trim_inplace); }

void trim_prefix_inplace(std::string& text, std::string_view prefix) noexcept {
    if (!prefix.empty() && starts_with(text, prefix)) text.erase(0, prefix.size());
}

void trim_postfix_inplace(std::string& text, std::string_view postfix) noexcept {
    if (!postfix.empty() && ends_with(text, postfix)) text.erase(text.size() - postfix.size());
}

std::string trim_prefix(std::string_view text, std::string_view prefix) {
    return changed_copy(text, trim_prefix_inplace, prefix);
}

std::string trim_postfix(std::string_view text, std::string_view postfix) {
    return changed_copy(text, trim_postfix_inplace, postfix);
}

void erase_null_terminators_inplace(std::string& text) noexcept { std::erase(text, '\0'); }

std::string erase_null_terminators(std::string_view text) { return changed_copy(text, erase_null_terminators_inplace); }

std::string replace(std::string_view text, std::string_view pattern, std::string_view replacement) {
    std::string out(text);
    if (pattern.empty()) return out;
    std::size_t pos = 0;
    while ((pos = out.find(pattern, pos)) != std::string::npos) {
        out.replace(pos, pattern.size(), replacement);
        pos += replacement.size();
    }
    return out;
}

std::vector<std::string> split(std::string_view text, std::string_view delimiter) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    if (delimiter.empty()) {
        parts.emplace_back(text);
        return parts;
    }
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto found = text.find(delimiter, offset);
        if (found == std::string_view::npos) break;
        if (found > offset) parts.emplace_back(text.substr(offset, found - offset));
        offset = found + delimiter.size();
    }
    // The rest is always a part, even when empty: "a," gives "a" and "".
    parts.emplace_back(text.substr(offset));
    return parts;
}

std::string join_from(const std::vector<std::string>& parts, std::string_view separator,
                      std::uint32_t first) {
    std::string out;
    if (first >= parts.size()) return out;
    out = parts[first];
    for (std::size_t i = std::size_t{first} + 1; i < parts.size(); ++i) {
        out += separator;
        out += parts[i];
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    return join_from(parts, separator, 0);
}

std::string log_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Back to the first byte of the sequence the cut falls in (at most three
    // continuation bytes).
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

std::string hash(const std::array<std::uint8_t, 16>& id) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size() * 2);
    for (const auto byte : id) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::string extract_com_port(std::string_view description) {
    const auto upper_text = to_upper(description);
    const auto open = upper_text.rfind('(');
    if (open == std::string::npos) return {};
    auto piece = upper_text.substr(open);
    if (!contains(piece, "COM")) return {};
    trim_prefix_inplace(piece, "(");
    trim_postfix_inplace(piece, ")");
    return piece;
}

std::string extract_vendor_id(std::string_view hardware_id) {
    const auto parts = split(to_upper(hardware_id), "&");
    if (parts.size() < 2 || !contains(parts.front(), "VID_")) return {};
    auto fields = split(parts.front(), "_");
    return fields.empty() ? std::string() : std::move(fields.back());
}

std::string trim_extension(std::string_view path, bool keep_directories) {
    const auto name = file_name(path);
    const auto ext = extension(name);
    const auto kept = keep_directories ? path : name;
    return std::string(kept.substr(0, kept.size() - ext.size()));
}

std::string extract_executable_name(const char* path) {
    if (!path) return {};
    return trim_extension(file_name(path), true);
}

std::string prepend_prefix(std::string_view text, std::string_view prefix, bool only_when_missing) {
    if (prefix.empty() || (only_when_missing && starts_with(text, prefix)))
        return std::string(text);
    return concat(prefix, text);
}

std::string append_postfix(std::string_view text, std::string_view postfix,
                           bool only_when_missing) {
    if (postfix.empty() || (only_when_missing && ends_with(text, postfix)))
        return std::string(text);
    return concat(text, postfix);
}

namespace detail {

std::string readable_type_name(const char* mangled) {
    // The records name the lambda that computes the name, as its callers see it.
    return [mangled] {
        std::size_t length = 64;
        char* buffer = static_cast<char*>(std::malloc(length));
        if (!buffer) {
            KORVA_ERROR("unable to allocate the buffer");
            return std::string();
        }
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled, buffer, &length, &status);
        if (!demangled) {
            std::free(buffer);
            KORVA_ERROR("class name demangling failed for: {} with abi::__cxa_demangle status({})",
                        mangled, status);
            return std::string();
        }
        std::string name(demangled);
        std::free(demangled);
        name = replace(name, "class ", "");
        name = replace(name, "struct ", "");
        return replace(name, "korva::", "");
    }();
}

}  // namespace detail
}  // namespace korva::core
