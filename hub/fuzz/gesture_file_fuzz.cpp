// Any gesture-file text: gestures or a non-empty list of messages, never
// both; storing a text twice stores it as once.
#include <cstdlib>
#include <string_view>

#include "hid/api/gesture_files.hpp"
#include "hid/dsl/loader.hpp"

namespace dsl = device_manager::hid::dsl;
namespace management = device_manager::hid::api::management;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto r = dsl::compile_gesture_file(text);
    if (!r.messages.empty() && !r.gestures.empty()) std::abort();
    for (const auto& m : r.messages)
        if (m.empty()) std::abort();
    for (std::size_t k = 1; k < r.gestures.size(); ++k)
        if (r.gestures[k - 1].priority < r.gestures[k].priority) std::abort();
    const auto once = management::add_disclaimer(text);
    if (management::add_disclaimer(once) != once) std::abort();
    return 0;
}
