// links: core service
// Reads arbitrary text as a navigation configure command and validates it;
// for accepted bubble settings, runs the bubble's pure control step on the
// cursor, velocity, external force and workspace transform taken from the
// input's last 64 bytes: it must never crash, every force it gives must be
// finite and at most 20 N, and every transform it writes valid.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <glm/geometric.hpp>

#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "service/modules/navigation/bubble_navigation.hpp"
#include "service/modules/navigation/navigation_types.hpp"

namespace {

namespace nav = korva::modules::navigation;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool finite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        korva::core::log::set_min_severity(static_cast<std::int32_t>(korva::core::log::severity::FATAL));
        return true;
    }();
    (void)quiet;
    constexpr std::size_t k_tail = 16 * sizeof(float);
    std::array<float, 16> f{};
    std::size_t text_size = size;
    if (size >= k_tail) {
        text_size = size - k_tail;
        std::memcpy(f.data(), data + text_size, k_tail);
    }
    const std::string_view text(reinterpret_cast<const char*>(data), text_size);
    nav::navigation_configure_cmd cmd;
    if (!korva::core::json::read(text, cmd).ok()) return 0;
    korva::service::events::invalid_value_event_data report;
    if (cmd.clutch) (void)cmd.clutch->is_valid(report);
    if (!cmd.bubble || !cmd.bubble->is_valid(report)) return 0;

    // The members the JSON form leaves out come from the input too.
    auto s = *cmd.bubble;
    s.workspace_bounded = f[14] > 0.f;
    s.avatar_boundary_enabled = f[15] > 0.f;
    const auto bubble = nav::sdf_eval::make_sdf(s.shape);
    const auto avatar = nav::sdf_eval::make_sdf(s.avatar_boundary);
    nav::bubble_state state;
    state.initialised = true;
    nav::bubble_inputs in;
    in.p = {f[0], f[1], f[2]};
    in.v = {f[3], f[4], f[5]};
    const glm::vec3 external{f[6], f[7], f[8]};
    in.external_sq = glm::dot(external, external);
    if (const float len = glm::length(external); len > 0.f && std::isfinite(len))
        in.external_dir = external / len;
    in.dt = std::isfinite(f[9]) ? std::fmod(std::fabs(f[9]), 0.1f) : 0.001f;
    korva::core::transform t = korva::core::transform::identity();
    t.position = {f[10], f[11], f[12]};
    t.scale = glm::vec3(f[13] == 0.f ? 1.f : f[13]);
    const nav::workspace_projection bound{
        [](const void*, glm::vec3& center, float margin) {
            const auto sdf = nav::make_workspace_sdf(korva::devices::device_type::torvik3);
            glm::vec3 out;
            if (!nav::clamp_to_sdf(center, margin, sdf, out)) return false;
            center = out;
            return true;
        },
        nullptr};
    for (int i = 0; i < 4; ++i) {
        const auto r = nav::bubble_step(state, s, bubble, avatar, in, t, bound);
        if (r.what != nav::bubble_step_result::outcome::apply) continue;
        check(finite(r.force));
        check(glm::length(r.force) <= nav::k_max_bubble_force * 1.0001f);
        check(t.is_valid());
        in.p += in.v * in.dt;
    }
    return 0;
}
