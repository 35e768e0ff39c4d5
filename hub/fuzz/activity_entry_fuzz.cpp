// Any frame text becomes one activity entry whose text is UTF-8 JSON with the
// entry's keys in their fixed order and no space between tokens.
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "service/activity.hpp"
#include "service/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace aq = device_manager::service::activity_queue;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto frame = device_manager::json::parse_value(text);
    const auto entry = frame ? aq::RawEvent::from_frame(*frame) : aq::RawEvent::unparseable(text);
    const auto out = entry.to_text();
    // Throws (and so aborts) on text that is not UTF-8 JSON.
    const auto back = device_manager::ordered_json::parse(out);
    constexpr std::array<std::string_view, 8> order{"id", "time", "name", "category", "level", "message", "data", "raw"};
    std::size_t at = 0;
    for (const auto& [key, value] : back.items()) {
        while (at < order.size() && order[at] != key) ++at;
        if (at == order.size()) std::abort();
    }
    if (back.size() < 5 || back["name"] != entry.name) std::abort();
    bool in_string = false, escaped = false;
    for (const char c : out) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            std::abort();
        }
    }
    return 0;
}
