// links: service
// Feeds arbitrary text to the selector parser and the name normalisers: they
// must never throw, and a selector they accept must be self-consistent.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devices/types.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korva::devices;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto s = parse_selector(text);
    check(s.text.size() <= text.size());
    if (s.error.empty()) {
        check(s.all || s.family != device_family::none);
        check(s.all || s.family_wildcard || family_of(s.type) == s.family);
        check(s.ambiguous == (s.id.empty() && s.index == -1));
        check(s.index >= -1 && s.index <= 9);
    }
    for (const auto mode : {types_utils::parse_mode::strict, types_utils::parse_mode::lenient}) {
        (void)types_utils::normalize_device_type(text, mode);
        (void)types_utils::normalize_device_family(text, mode);
    }
    return 0;
}
