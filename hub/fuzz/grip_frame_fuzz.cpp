// Any text as a snapshot: no crash, no reading has an empty id, and the
// wireless grips' readings come before the custom ones'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "triggers/grip_frame.hpp"

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto readings = device_manager::triggers::parse_frame(text);
    if (!readings) return 0;
    const auto doc = device_manager::ordered_json::parse(text, nullptr, false);
    check(!doc.is_discarded());
    std::vector<std::string> wireless;
    if (doc.is_object())
        if (const auto it = doc.find("wireless_sarn_grip"); it != doc.end() && it->is_array())
            for (const auto& g : *it)
                if (g.is_object())
                    if (const auto id = g.find("device_id");
                        id != g.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
                        wireless.push_back(id->get<std::string>());
    check(wireless.size() <= readings->size());
    for (std::size_t k = 0; k < readings->size(); ++k) {
        check(!(*readings)[k].device_id.empty());
        if (k < wireless.size()) check((*readings)[k].device_id == wireless[k]);
    }
    return 0;
}
