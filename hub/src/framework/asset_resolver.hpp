#pragma once

// Answers a window's request on the asset scheme from the asset table: the
// path steps, the fallbacks to the main page and the content type.

#include <string>
#include <string_view>

#include "main/assets.hpp"

namespace device_manager::framework {

inline constexpr std::string_view page_scheme = "korva";
inline constexpr std::string_view page_origin = "korva://localhost";

struct AssetResponse {
    int status = 200;
    std::string mime;
    std::string body;
    std::string key;  // the entry that answered
};

// The request path as the table's key would name it (steps 1 to 4).
std::string request_key_path(std::string_view uri_path);
// `uri_path`: the path of the requested address, query and fragment included.
AssetResponse resolve_asset(const assets::AssetTable& table, std::string_view uri_path);
std::string mime_type(std::string_view path, std::string_view content);

}  // namespace device_manager::framework
