#pragma once

// The release lists the hub reads: the catalogue's reply and the cache file,
// and the file's own form.

#include <string>
#include <string_view>
#include <vector>

#include "framework/expected.hpp"

namespace device_manager::firmware::firmware_releases {

struct UnifiedFirmwareRelease {
    std::string version;
    std::string hash;
    std::string build_date;
    bool operator==(const UnifiedFirmwareRelease&) const = default;
};
// The cache file: a JSON array of {version, hash, build_date}, each key
// once, strings only, nothing after it; anything else is refused.
Expected<std::vector<UnifiedFirmwareRelease>> parse_releases(std::string_view text);
// The file's form: compact, keys in the order version, hash, build_date.
std::string releases_text(const std::vector<UnifiedFirmwareRelease>& releases);
// The catalogue's reply: one product's releases; none for no product or several.
Expected<std::vector<UnifiedFirmwareRelease>> parse_catalogue_reply(std::string_view text);

}  // namespace device_manager::firmware::firmware_releases
