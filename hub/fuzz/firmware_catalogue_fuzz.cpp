// Any text as the catalogue's reply and as the cache file: a list or an
// error, and a list either reader accepts reads back equal from the file's
// form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firmware/release_records.hpp"

namespace fr = device_manager::firmware::firmware_releases;

namespace {

void round_trip(const std::vector<fr::UnifiedFirmwareRelease>& list) {
    const auto again = fr::parse_releases(fr::releases_text(list));
    if (!again || *again != list) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto reply = fr::parse_catalogue_reply(text)) round_trip(*reply);
    if (const auto file = fr::parse_releases(text)) round_trip(*file);
    return 0;
}
