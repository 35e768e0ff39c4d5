// links: service
// Arbitrary text as the value of "devices/presets". Either refused, and the
// presets stay as they were, or accepted, and the value's written form reads
// back to the same written form.

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "service/sessions/device_config_preset.hpp"

namespace {

constexpr const char* k_key = "devices/presets";

void check(bool condition, int line) {
    if (condition) return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korva::core::settings;
    static const bool quiet = [] {
        korva::core::log::set_min_severity(5);
        return true;
    }();
    (void)quiet;
    // Half the inputs start from a changed value, so a refusal must keep that.
    settings::reset(k_key);
    if (size > 0 && (data[0] & 1))
        check(settings::apply_json(
            k_key, R"({"pellan_centered":{"basis":{"permutation":"Z-XY"}},"torvik_default":{"mount_transform":null}})"), __LINE__);
    const std::string before = settings::get_json(k_key);
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!settings::apply_json(k_key, text)) {
        check(settings::get_json(k_key) == before, __LINE__);
        return 0;
    }
    const std::string written = settings::get_json(k_key);
    check(settings::apply_json(k_key, written), __LINE__);
    check(settings::get_json(k_key) == written, __LINE__);
    return 0;
}
