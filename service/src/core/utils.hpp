#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/lasting.hpp"
#include "core/log.hpp"

// Byte-string helpers. Case mapping and whitespace are ASCII only; every other
// byte passes through. The _inplace forms work inside the given string and
// never allocate.
namespace korva::core {

bool starts_with(std::string_view text, std::string_view prefix) noexcept;
bool ends_with(std::string_view text, std::string_view suffix) noexcept;
bool contains(std::string_view text, std::string_view needle) noexcept;
// True when any needle is contained; an empty list counts as found.
bool contains(std::string_view text, const std::vector<std::string>& needles) noexcept;

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Maps only the byte at `position`; a negative position lies beyond the end.
std::string to_lower(std::string_view text, std::int32_t position);
std::string to_upper(std::string_view text, std::int32_t position);
std::string to_lower(std::string_view text, std::uint32_t position);
std::string to_upper(std::string_view text, std::uint32_t position);

void trim_left_inplace(std::string& text) noexcept;
void trim_right_inplace(std::string& text) noexcept;
void trim_inplace(std::string& text) noexcept;
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);
std::string trim(std::string_view text);

// Remove the prefix (postfix) once, when it is non-empty and present.
void trim_prefix_inplace(std::string& text, std::string_view prefix) noexcept;
void trim_postfix_inplace(std::string& text, std::string_view postfix) noexcept;
std::string trim_prefix(std::string_view text, std::string_view prefix);
std::string trim_postfix(std::string_view text, std::string_view postfix);

void erase_null_terminators_inplace(std::string& text) noexcept;
std::string erase_null_terminators(std::string_view text);

// Every non-overlapping occurrence of `pattern`, left to right; text brought in
// by a replacement is not searched again. An empty pattern changes nothing.
std::string replace(std::string_view text, std::string_view pattern, std::string_view replacement);

// Leading and repeated delimiters give no empty parts; a trailing one gives
// one empty last part.
std::vector<std::string> split(std::string_view text, std::string_view delimiter);

std::string join_from(const std::vector<std::string>& parts, std::string_view separator,
                      std::uint32_t first);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Outside text for a log line: at most `limit` bytes of it, cut where no UTF-8
// sequence is split, then "... (N bytes)" with its full length; shorter text
// as it is.
std::string log_excerpt(std::string_view text, std::size_t limit = 256);

// 32 upper-case hexadecimal digits, bytes in array order.
std::string hash(const std::array<std::uint8_t, 16>& id);

// "USB Serial Device (COM3)" -> "COM3"; empty when there is no port name.
std::string extract_com_port(std::string_view description);
// "USB\VID_1A2B&PID_00C3\..." -> "1A2B"; empty when there is no vendor id.
std::string extract_vendor_id(std::string_view hardware_id);

// Drops the last extension of the path's file name; with `keep_directories`
// false only the file name is returned.
std::string trim_extension(std::string_view path, bool keep_directories);
// The file name of `path` without its extension; empty for a null pointer.
std::string extract_executable_name(const char* path);

std::string prepend_prefix(std::string_view text, std::string_view prefix, bool only_when_missing);
std::string append_postfix(std::string_view text, std::string_view postfix,
                           bool only_when_missing);

// The name of an enumeration value from its table, indexed by value; a value
// outside the table gives its decimal number.
template <std::size_t N>
std::string name_or_number(const std::array<std::string_view, N>& names, std::uint32_t value) {
    return value < N ? std::string(names[value]) : std::to_string(value);
}

namespace detail {
std::string readable_type_name(const char* mangled);

// The name handed to the demangler for T.
template <class T>
const char* mangled_name() noexcept {
    return typeid(T).name();
}
}  // namespace detail

// The demangled name of T without "class ", "struct " and "korva::", computed
// once per type. Empty when no name could be produced.
template <class T>
const std::string& human_readable_name() {
    static const lasting<std::string> class_name{
        detail::readable_type_name(detail::mangled_name<T>())};
    return *class_name;
}

}  // namespace korva::core
