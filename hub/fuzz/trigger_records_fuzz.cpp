// Any text as each trigger and action record: a record that reads is written,
// read again and written again to the same record and text; a refusal of a
// JSON text is one of the reader's fixed message forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "actions/action_model.hpp"
#include "service/json_text.hpp"
#include "triggers/trigger_model.hpp"

#include "fuzz_check.hpp"

namespace {

namespace tr = device_manager::triggers;
namespace ac = device_manager::actions;

bool fixed_form(const std::string& e) {
    for (const std::string_view p : {"invalid type: ", "invalid value: ", "missing field `", "duplicate field `",
                                     "unknown variant `"})
        if (e.rfind(p, 0) == 0) return true;
    return false;
}

template <class Read, class Text>
void round_trip(std::string_view text, bool is_json, Read read, Text to_text) {
    const auto r = read(text);
    if (!r) {
        if (is_json) check(fixed_form(r.error()));
        return;
    }
    const auto written = to_text(*r);
    const auto again = read(std::string_view(written));
    check(again && *again == *r && to_text(*again) == written);
    const auto from_value = read(device_manager::ordered_json::parse(written));
    check(from_value && *from_value == *r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    device_manager::json::TokenDoc doc;
    const bool is_json = doc.parse(text);
    round_trip(text, is_json, [](auto t) { return tr::read_trigger(t); }, [](const auto& v) { return tr::to_text(v); });
    round_trip(text, is_json, [](auto t) { return tr::read_condition(t); }, [](const auto& v) { return tr::to_text(v); });
    round_trip(text, is_json, [](auto t) { return tr::read_gesture(t); }, [](const auto& v) { return tr::to_text(v); });
    round_trip(text, is_json, [](auto t) { return ac::read_action(t); }, [](const auto& v) { return ac::to_text(v); });
    return 0;
}
