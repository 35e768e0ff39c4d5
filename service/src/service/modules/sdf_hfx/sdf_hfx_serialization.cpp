#include "service/modules/sdf_hfx/sdf_hfx_serialization.hpp"

#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::modules::sdf_hfx {

namespace {

using primitive = core::math::sdf::sdf3::primitives::primitive;
using service::sessions::conversion_scope;

enum class vector_kind { direction, scale, unchanged };

struct vector_kinds {
    vector_kind a = vector_kind::direction;
    vector_kind b = vector_kind::direction;
};

vector_kinds kinds_of(primitive p) noexcept {
    switch (p) {
    case primitive::box:
    case primitive::rounded_box:
    case primitive::box_frame: return {vector_kind::unchanged, vector_kind::scale};
    case primitive::ellipsoid: return {vector_kind::scale, vector_kind::unchanged};
    default: return {};
    }
}

glm::vec3 convert(const service::sessions::torvik3& view, vector_kind kind, glm::vec3 v, space from,
                  space to) {
    switch (kind) {
    case vector_kind::direction: return view.convert_direction(v, from, to, conversion_scope::full);
    case vector_kind::scale: return view.convert_scale(v, from, to, conversion_scope::full);
    case vector_kind::unchanged: break;
    }
    return v;
}

}  // namespace

bool is_wildcard(std::string_view id) noexcept { return id.empty() || id == "*" || id == "all"; }

sdf_hfx patch_to_sdf_hfx(const sdf_hfx_patch& patch,
                         const serialization::serial_options& options) {
    sdf_hfx effect;
    effect.id = patch.id;
    if (patch.shape) effect.shape = *patch.shape;
    if (patch.transform)
        effect.transform = patch.transform->to_transform(options.euler.degrees, options.euler.order);
    if (patch.force_scale) effect.force_scale = *patch.force_scale;
    if (patch.range) effect.range = *patch.range;
    if (patch.ease) effect.ease = *patch.ease;
    if (patch.reverse_easing) effect.reverse_easing = *patch.reverse_easing;
    if (patch.symmetry) effect.symmetry = *patch.symmetry;
    return effect;
}

sdf_shape convert_shape_params(sdf_shape shape, const service::sessions::torvik3& view, space from,
                               space to) {
    if (from == to) return shape;
    const auto kinds = kinds_of(shape.primitive);
    auto& p = shape.parameters;
    p.n = convert(view, vector_kind::direction, p.n, from, to);
    p.a = convert(view, kinds.a, p.a, from, to);
    p.b = convert(view, kinds.b, p.b, from, to);
    return shape;
}

void to_serializable(std::span<const held_session> held,
                     const service::sessions::session_selector& session_selector,
                     const devices::device_selector& device_selector, std::string_view filter,
                     sdf_list& out) {
    out.objects.clear();
    for (const auto& one : held) {
        if (!one.effects) continue;
        const auto session_id = one.id;
        const auto& arms = *one.effects;
        const auto session = one.session.lock();
        const bool kept = session ? service::sessions::sessions_manager::matches(*session,
                                                                                session_selector)
                                  : session_selector.all && session_selector.error.empty();
        if (!kept) continue;
        for (const auto& [device_id, arm_effects] : arms) {
            if (!device_selector.all && !device_selector.id.empty() &&
                device_selector.id != device_id)
                continue;
            const auto view =
                session ? session->devices.get<service::sessions::torvik3>(device_id) : nullptr;
            for (const auto& [hfx_id, effect] : arm_effects) {
                if (!is_wildcard(filter) && filter != hfx_id) continue;
                auto& entry = out.objects.emplace_back();
                entry.id = effect.id;
                entry.shape = effect.shape;
                entry.transform = effect.transform;
                entry.force_scale = effect.force_scale;
                entry.range = effect.range;
                entry.ease = effect.ease;
                entry.reverse_easing = effect.reverse_easing;
                entry.symmetry = effect.symmetry;
                entry.session_id = session_id;
                entry.devices.assign(1, device_id);
                if (view) {
                    entry.transform = view->convert_transform(entry.transform, space::workspace,
                                                              space::application,
                                                              conversion_scope::full);
                    entry.shape = convert_shape_params(entry.shape, *view, space::workspace,
                                                       space::application);
                }
            }
        }
    }
}

}  // namespace korva::modules::sdf_hfx
