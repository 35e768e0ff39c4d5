#pragma once

// Splitting and decoding request targets.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva::net {

// "%XX" escapes decoded (and "+" as a blank when `plus_is_space`). No value
// for a broken escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// The raw path split at "/" (the leading one dropped), then each segment
// decoded: "/ports/%2Fdev%2FttyACM0/reset" gives {"ports", "/dev/ttyACM0",
// "reset"}, "/" gives {""}. False for a path without its leading "/" or with a
// broken escape.
bool split_path(std::string_view raw_path, std::vector<std::string>& segments);

// Appends the decoded "name=value" pairs of a query; a name already in
// `params` keeps its value. False for a broken escape.
bool parse_query(std::string_view query,
                 std::vector<std::pair<std::string, std::string>>& params);

// Whether a decoded path may name a file below the document root: it begins
// with "/" and holds no "/..".
bool static_path_allowed(std::string_view decoded_path) noexcept;

// ASCII letters compared without case (header names, "localhost").
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept;

// The target's path and query ("/a?b" gives "/a" and "b").
std::pair<std::string_view, std::string_view> split_target(std::string_view target) noexcept;

}  // namespace korva::net
