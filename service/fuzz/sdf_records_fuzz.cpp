// links: service
// The first 12 bytes are a cursor (three floats), the rest is read as each of
// the SDF records. Every patch becomes an effect that is evaluated there: its
// force is finite. Every full record written reads back to the same text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_serialization.hpp"

namespace {

namespace sdf = korva::core::math::sdf::sdf3;
using namespace korva::modules::sdf_hfx;

void check(bool condition, int line) {
    if (condition) return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

void evaluate(const sdf_hfx_patch& patch, const glm::vec3& cursor) {
    auto effect = patch_to_sdf_hfx(patch, {});
    effect.shape.parameters = sdf::primitives::merge_with_defaults(effect.shape);
    effect.distance_fn =
        std::make_shared<const sdf::eval::sdf_function>(sdf::eval::make_sdf(effect.shape));
    for (int i = 0; i < 2; ++i) {
        const auto r = effect.get_cursor_force(cursor);
        check(std::isfinite(r.force.x) && std::isfinite(r.force.y) && std::isfinite(r.force.z),
              __LINE__);
    }
}

// Written, read back and written again: the same text.
void round_trip(const sdf_list& list) {
    std::string first;
    if (!korva::core::json::write(list, first).ok()) return;
    sdf_list back;
    check(korva::core::json::read(first, back).ok(), __LINE__);
    std::string second;
    check(korva::core::json::write(back, second).ok(), __LINE__);
    check(first == second, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        korva::core::log::set_min_severity(5);
        return true;
    }();
    (void)quiet;
    glm::vec3 cursor{0.1f, 0.2f, 0.3f};
    if (size >= sizeof(float) * 3) {
        std::memcpy(&cursor.x, data, sizeof(float) * 3);
        data += sizeof(float) * 3;
        size -= sizeof(float) * 3;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    sdf_cmd cmd;
    (void)korva::core::json::read(text, cmd);
    for (const auto& patch : cmd.objects) evaluate(patch, cursor);
    sdf_hfx_patch patch;
    (void)korva::core::json::read(text, patch);
    evaluate(patch, cursor);
    sdf_patch_list posted;
    (void)korva::core::json::read(text, posted);
    for (const auto& entry : posted.objects) evaluate(entry, cursor);
    sdf_configure_cmd configure;
    (void)korva::core::json::read(text, configure);

    sdf_list list;
    (void)korva::core::json::read(text, list);
    round_trip(list);
    for (const auto& entry : posted.objects) {
        sdf_hfx_data d;
        const auto e = patch_to_sdf_hfx(entry, {});
        d.id = e.id;
        d.shape = e.shape;
        d.transform = e.transform;
        d.force_scale = e.force_scale;
        d.range = e.range;
        d.ease = e.ease;
        d.reverse_easing = e.reverse_easing;
        d.symmetry = e.symmetry;
        d.session_id = entry.session_id;
        d.devices = entry.devices;
        round_trip(sdf_list{{d}});
    }
    return 0;
}
