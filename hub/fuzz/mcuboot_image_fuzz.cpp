// Any bytes as a grip's image file: the stored hash is a slice of the input
// or one of the reader's texts, and the digest check reads only the input.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "firmware/zephyr_management.hpp"

namespace zm = device_manager::firmware::zephyr_management;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::span<const std::uint8_t> contents(data, size);
    const auto hash = zm::get_hash(contents);
    if (!hash) {
        constexpr std::string_view texts[] = {
            "Contents too short to contain image header", "Invalid image header magic",
            "Contents too short to contain TLV info",     "Invalid TLV info magic",
            "Contents too short to contain all TLVs",     "Contents too short to contain TLV header",
            "Contents too short to contain TLV data",
        };
        if (std::find(std::begin(texts), std::end(texts), hash.error()) == std::end(texts)) std::abort();
        return 0;
    }
    if (std::search(contents.begin(), contents.end(), hash->begin(), hash->end()) == contents.end()) std::abort();
    const auto checked = zm::check_image_hash(contents, *hash);
    if (!checked && checked.error() != zm::no_image_hash_text && checked.error() != zm::hash_mismatch_text) std::abort();
    return 0;
}
