// Any text through the pointing-device settings' text reader: never a crash;
// a record that reads writes a text that reads back to the same bits and is
// written the same again, and its value tree reads back to the same bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hid/api/settings.hpp"

#include "fuzz_check.hpp"

namespace {

namespace api = device_manager::hid::api;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto read = api::read_hid_settings_text({reinterpret_cast<const char*>(data), size});
    if (!read) return 0;
    const auto text = api::to_text(*read);
    const auto again = api::read_hid_settings_text(text);
    check(again.has_value());
    check(api::same_bits(*again, *read));
    check(api::to_text(*again) == text);
    const auto tree = api::read_hid_settings(api::to_tree(*read));
    check(tree.has_value());
    check(api::same_bits(*tree, *read));
    return 0;
}
