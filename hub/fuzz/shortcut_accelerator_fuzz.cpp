// Any text through the global shortcuts' accelerator parser: no crash; an
// accepted text's canonical form parses to the same chord; a refusal is one
// of the fixed texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/global_shortcut.hpp"

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fw = device_manager::framework;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto chord = fw::parse_accelerator(text);
    if (!chord) {
        const std::string_view e = chord.error();
        check(e == "empty accelerator" || e == "no modifier may follow the key" ||
              (e.starts_with("unknown key `") && e.ends_with("`")));
        return 0;
    }
    const auto again = fw::parse_accelerator(fw::canonical_accelerator(*chord));
    check(again && *again == *chord);
    return 0;
}
