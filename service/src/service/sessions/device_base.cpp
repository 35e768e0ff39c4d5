#include "service/sessions/device_base.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/math/euler.hpp"
#include "core/math/format.hpp"
#include "devices/device_base.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/events/device_events.hpp"
#include "service/manager/devices_manager.hpp"

namespace korva::service::sessions {
namespace {

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(       std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<workspace_clock> g_workspace_clock{nullptr};

constexpr glm::quat k_identity_rotation{1.f, 0.f, 0.f, 0.f};

using tf = core::transform;

bool finite(const glm::vec3& v) noexcept {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
bool finite(const glm::quat& q) noexcept {
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

// Unit length, or the identity for a rotation that has none to give.
glm::quat normalized_or_identity(const glm::quat& q) noexcept {
    if (!finite(q)) return k_identity_rotation;
    const float l2 = glm::dot(q, q);
    if (!(l2 > 1e-12f)) return k_identity_rotation;
    return q / std::sqrt(l2);
}

bool same_components(const core::transform& a, const core::transform& b) noexcept {
    return a.position == b.position && a.rotation.w == b.rotation.w &&
           a.rotation.x == b.rotation.x && a.rotation.y == b.rotation.y &&
           a.rotation.z == b.rotation.z && a.scale == b.scale;
}

bool exactly_identity(const core::transform& t) noexcept {
    return same_components(t, core::transform::identity());
}

// The rate of change from p to n over dt seconds; the rotation part is the
// angular velocity read as Euler angles.
core::transform workspace_velocity_between(const core::transform& p, const core::transform& n,
                                           float dt) noexcept {
    core::transform v;
    v.position = (n.position - p.position) / dt;
    v.scale = (n.scale - p.scale) / dt;
    const glm::quat a = glm::normalize(p.rotation);
    glm::quat b = glm::normalize(n.rotation);
    if (glm::dot(b, a) < 0.f) b = -b;
    const glm::quat a_inv = glm::conjugate(a) / glm::dot(a, a);
    const glm::quat r = ((2.f / dt) * (b * a_inv)) * a_inv;
    const float cx = std::cos(r.x * 0.5f), sx = std::sin(r.x * 0.5f);
    const float cy = std::cos(r.y * 0.5f), sy = std::sin(r.y * 0.5f);
    const float cz = std::cos(r.z * 0.5f), sz = std::sin(r.z * 0.5f);
    v.rotation = glm::quat(cx * cy * cz + sx * sy * sz, sx * cy * cz - cx * sy * sz,
                           cx * sy * cz + sx * cy * sz, cx * cy * sz - sx * sy * cz);
    return v;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string_view to_string(space s) noexcept {
    switch (s) {
    case space::device: return "device";
    case space::mount: return "mount";
    case space::workspace: return "workspace";
    case space::application: return "application";
    }
    return "unknown";
}

std::int64_t workspace_now_ns() noexcept {
    if (const auto clock = g_workspace_clock.load(std::memory_order_acquire)) return clock();
    return steady_now_ns();
}

void set_workspace_clock(workspace_clock clock) noexcept {
    g_workspace_clock.store(clock, std::memory_order_release);
}

bool mount_pivot_announce_advance(glm::vec3& announced, const glm::vec3& position,
                                  float threshold) noexcept {
    const glm::vec3 d = position - announced;
    if (threshold * threshold >= glm::dot(d, d)) return false;
    announced = position;
    return true;
}

// ---------------------------------------------------------------- lifetime

device_base::device_base(std::uint32_t session_id_, std::string device_id_,
                         devices::device_type type, std::optional<device_config_preset_name> name)
    : _session_id(session_id_),
      _device_id(std::move(device_id_)),
      _device_type(type),
      _device_family(devices::family_of(type)),
      preset(name.value_or(device_config_preset_name::device_defaults)) {
    compose_chain_no_lock();
}

device_base::~device_base() = default;  // the pivot record's token releases its count

std::string device_base::log_tag() const {
    return fmt::format("[session #{}][{} #{}]", _session_id, devices::to_string(_device_type),
                       _device_id);
}

std::string device_base::log_prefix() const { return log_tag() + ' '; }

void device_base::copy_config(const device_config& config) {
    {
        geometry_change change(*this);
        session_mount = config.mount_transform;
        basis = config.basis;
        workspace_default = config.workspace_transform_default;
    }
    preset = device_config_preset_name::custom;
    preset_rotation_at_apply.reset();
    clear_runtime_state();
}

// ---------------------------------------------------------------- base hooks

bool device_base::store_mount_to_device(const core::transform&, space) {
    KORVA_WARNING("{}device mount storage unavailable for this device type", log_prefix());
    return false;
}

std::optional<core::transform> device_base::load_mount_from_device(space) const {
    KORVA_WARNING("{}device mount storage unavailable for this device type", log_prefix());
    return std::nullopt;
}

std::optional<glm::quat> device_base::try_load_device_mount_rotation() const {
    if (device_mount_rotation_version() == 0) return std::nullopt;
    return load_device_mount_rotation();
}

// ---------------------------------------------------------------- conversions

template <class V, V (core::transform::*apply)(const V&) const noexcept,
          V (core::transform::*undo)(const V&) const noexcept>
V device_base::convert_chain(V x, space from, space to, conversion_scope scope) const {
    if (from == to) return x;
    std::scoped_lock lock(geometry_mutex);
    return convert_chain_no_lock<V, apply, undo>(x, from, to, scope);
}

// Ascending applies mount, workspace and basis in turn; descending undoes them.
template <class V, V (core::transform::*apply)(const V&) const noexcept,
          V (core::transform::*undo)(const V&) const noexcept>
V device_base::convert_chain_no_lock(V x, space from, space to, conversion_scope scope) const {
    if (from == to) return x;
    const bool full = scope == conversion_scope::full;
    if (from < to) {
        if (from == space::device && session_mount) x = (*session_mount.*apply)(x);
        if (from <= space::mount && full) {
            if (to == space::mount) return x;
            if (workspace) x = (*workspace.*apply)(x);
        }
        if (to == space::application && basis) x = basis->transform(x);
        return x;
    }
    if (from == space::application && basis) x = basis->inverse_transform(x);
    if (from >= space::workspace && full) {
        if (to >= space::workspace) return x;
        if (workspace) x = (*workspace.*undo)(x);
    }
    if (to == space::device && session_mount) x = (*session_mount.*undo)(x);
    return x;
}

glm::vec3 device_base::convert_point(glm::vec3 p, space from, space to,
                                     conversion_scope scope) const {
    return convert_point_base(p, from, to, scope);
}

glm::vec3 device_base::convert_point_chain(glm::vec3 p, space from, space to,
                                           conversion_scope scope) const {
    return convert_chain<glm::vec3, &tf::transform_point,
                         &tf::inverse_transform_point>(p, from, to, scope);
}

glm::vec3 device_base::convert_vector_chain(glm::vec3 v, space from, space to,
                                            conversion_scope scope) const {
    return convert_chain<glm::vec3, &tf::transform_vector,
                         &tf::inverse_transform_vector>(v, from, to, scope);
}

glm::vec3 device_base::convert_direction_base(glm::vec3 v, space from, space to,
                                              conversion_scope scope) const {
    return convert_chain<glm::vec3, &tf::transform_direction,
                         &tf::inverse_transform_direction>(v, from, to, scope);
}

// The rotation steps: T.rotation times q forward, its conjugate times q back.
glm::quat device_base::convert_rotation_base(glm::quat q, space from, space to,
                                             conversion_scope scope) const {
    return convert_chain<glm::quat, &tf::transform_direction,
                         &tf::inverse_transform_direction>(q, from, to, scope);
}

glm::vec3 device_base::convert_scale_base(glm::vec3 s, space from, space to,
                                          conversion_scope scope) const {
    return glm::abs(convert_chain<glm::vec3, &tf::transform_scale,
                                  &tf::inverse_transform_scale>(s, from, to, scope));
}

core::transform device_base::convert_transform_base(core::transform t, space from, space to,
                                                    conversion_scope scope) const {
    return {convert_point_base(t.position, from, to, scope),
            convert_rotation_base(t.rotation, from, to, scope),
            convert_scale_base(t.scale, from, to, scope)};
}

glm::vec3 device_base::convert_direction(glm::vec3 v, space from, space to,
                                         conversion_scope scope) const {
    return convert_direction_base(v, from, to, scope);
}
glm::quat device_base::convert_rotation(glm::quat q, space from, space to,
                                        conversion_scope scope) const {
    return convert_rotation_base(q, from, to, scope);
}
glm::vec3 device_base::convert_scale(glm::vec3 s, space from, space to,
                                     conversion_scope scope) const {
    return convert_scale_base(s, from, to, scope);
}
core::transform device_base::convert_transform(core::transform t, space from, space to,
                                               conversion_scope scope) const {
    return convert_transform_base(t, from, to, scope);
}

// ---------------------------------------------------------------- composed chain

// Every step is linear in vectors and affine in points, so the walk of the
// unit axes gives the columns and the walk of the origin the offset: the same
// steps in the same float arithmetic as the chain itself.
void device_base::compose_chain_no_lock() noexcept {
    affine_map maps[2];
    const space ends[2][2] = {{space::application, space::device},
                              {space::device, space::application}};
    for (int k = 0; k < 2; ++k) {
        const auto [from, to] = ends[k];
        for (int i = 0; i < 3; ++i) {
            glm::vec3 axis(0.f);
            axis[i] = 1.f;
            maps[k].linear[i] = convert_chain_no_lock<glm::vec3, &tf::transform_vector,
                                                      &tf::inverse_transform_vector>(
                axis, from, to, conversion_scope::full);
        }
        maps[k].offset =
            convert_chain_no_lock<glm::vec3, &tf::transform_point, &tf::inverse_transform_point>(
                glm::vec3(0.f), from, to, conversion_scope::full);
    }
    // Odd while the floats change; each float is released, so a reader that
    // sees one of them also sees the odd version after it.
    const auto version = _composed_version.load(std::memory_order_relaxed);
    _composed_version.store(version + 1, std::memory_order_relaxed);
    std::size_t n = 0;
    for (const auto& m : maps) {
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                _composed_maps[n++].store(m.linear[c][r], std::memory_order_release);
        for (int r = 0; r < 3; ++r)
            _composed_maps[n++].store(m.offset[r], std::memory_order_release);
    }
    _composed_version.store(version + 2, std::memory_order_release);
}

// A change is being written: its writer holds the guard until it is whole.
glm::vec3 device_base::apply_composed_locked(chain_end end, const glm::vec3& x,
                                             bool offset) const noexcept {
    std::scoped_lock lock(geometry_mutex);
    return apply_composed_as_read(end, x, offset);
}

// ---------------------------------------------------------------- device lookup

template <class T>
bool device_base::find_device(std::shared_ptr<T>& out, found_device& slot) const {
    // Read before the look-up: a device moving meanwhile leaves a stale epoch.
    const auto epoch = devices::device_base::s_lookup_epoch.load(std::memory_order_acquire);
    auto* e = engine::get_instance();
    const void* manager = e ? &e->devices() : nullptr;
    {
        std::lock_guard lock(_found_mutex);
        if (slot.epoch == epoch && slot.manager == manager) {
            if (!slot.found) {
                out.reset();
                return false;
            }
            if (auto d = slot.device.lock()) {
                out = std::static_pointer_cast<T>(std::move(d));
                return true;
            }
        }
    }
    const bool found = e && e->devices().get_by_id(_device_id, out);
    if (!found) out.reset();
    std::lock_guard lock(_found_mutex);
    slot.device = out;
    slot.epoch = epoch;
    slot.manager = manager;
    slot.found = found;
    return found;
}

bool device_base::try_get_device(std::shared_ptr<devices::torvik3>& out) {
    return find_device(out, _found_arm);
}
bool device_base::try_get_device(std::shared_ptr<const devices::torvik3>& out) const {
    std::shared_ptr<devices::torvik3> found;
    const bool ok = find_device(found, _found_arm);
    out = std::move(found);
    return ok;
}
bool device_base::try_get_device(std::shared_ptr<devices::sarn_grip>& out) {
    return find_device(out, _found_grip);
}
bool device_base::try_get_device(std::shared_ptr<const devices::sarn_grip>& out) const {
    std::shared_ptr<devices::sarn_grip> found;
    const bool ok = find_device(found, _found_grip);
    out = std::move(found);
    return ok;
}
bool device_base::try_get_device(std::shared_ptr<devices::wireless_sarn_grip>& out) {
    return find_device(out, _found_wireless_grip);
}
bool device_base::try_get_device(std::shared_ptr<const devices::wireless_sarn_grip>& out) const {
    std::shared_ptr<devices::wireless_sarn_grip> found;
    const bool ok = find_device(found, _found_wireless_grip);
    out = std::move(found);
    return ok;
}

bool device_base::check_supported(protocol::capability capability, std::string& error) const {
    const auto device = resolve_device_base();
    if (!device) {
        error = "device not available";
        return false;
    }
    if (!device->check_supported(capability, error)) {
        emit_device_protocol_unsupported(_device_family, _device_id, capability);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- workspace

core::transform device_base::get_workspace_transform(space s) const {
    std::optional<core::transform> w;
    {
        std::scoped_lock lock(geometry_mutex);
        w = workspace;
    }
    if (!w) return core::transform::identity();
    return convert_transform(*w, space::workspace, s, conversion_scope::full);
}

core::transform device_base::get_workspace_transform_velocity(space s) const {
    core::transform v;
    {
        std::scoped_lock lock(geometry_mutex);
        if (!workspace) return core::transform::zero();
        v = workspace_velocity;
    }
    return convert_transform(v, space::workspace, s, conversion_scope::full);
}

bool device_base::set_workspace_transform(const core::transform& t, bool set, space s) {
    const core::transform n = convert_transform(t, s, space::workspace, conversion_scope::full);
    if (!n.is_valid()) {
        if (set)
            KORVA_WARNING("{}invalid transform : {}", log_prefix(), n);
        else
            KORVA_TRACE("{}skipped invalid transform : {}", log_prefix(), n);
        return false;
    }
    {
        geometry_change change(*this);
        const std::int64_t now = workspace_now_ns();
        if (set) {
            workspace_velocity = core::transform::zero();
        } else if (workspace_updated_at) {
            const float dt = static_cast<float>(now - *workspace_updated_at) / 1e9f;
            workspace_velocity =
                dt > 0.f
                    ? workspace_velocity_between(workspace.value_or(core::transform::identity()),
                                                 n, dt)
                    : core::transform::zero();
        } else {
            workspace_velocity = core::transform::zero();
        }
        workspace_updated_at = now;
        workspace = n;
    }
    if (set)
        KORVA_DEBUG("{}transform set : {}", log_prefix(), n);
    else
        KORVA_TRACE("{}transform moved : {}", log_prefix(), n);
    return true;
}

void device_base::reset_workspace_transform() {
    {
        geometry_change change(*this);
        workspace_pivot.reset();
        workspace = workspace_default;
    }
    KORVA_DEBUG("{}transform reset", log_prefix());
    reset_workspace_transform_velocity();
}

void device_base::reset_workspace_transform_velocity() {
    {
        std::scoped_lock lock(geometry_mutex);
        workspace_velocity = core::transform::zero();
    }
    KORVA_DEBUG("{}transform velocity set to {}", log_prefix(), core::transform::zero());
}

void device_base::clear_runtime_state() {
    {
        geometry_change change(*this);
        workspace = workspace_default;
        workspace_velocity = core::transform::zero();
        workspace_updated_at.reset();
    }
    KORVA_INFO("{}workspace state cleared", log_prefix());
}

bool device_base::set_workspace_transform_around(const core::transform& t, const glm::vec3& pivot,
                                                 space s) {
    if (!t.is_valid()) {
        KORVA_WARNING("{}[workspace-around] invalid requested transform rejected", log_tag());
        return false;
    }
    const glm::vec3 pm = convert_point(pivot, s, space::mount, conversion_scope::full);
    core::transform previous;
    {
        std::scoped_lock lock(geometry_mutex);
        previous = workspace.value_or(core::transform::identity());
    }
    const glm::vec3 pw = previous.transform_point(pm);
    if (!set_workspace_transform(core::pivot_keep_point(t, pm, pw), true, space::workspace))
        return false;
    set_workspace_pivot(convert_point(pivot, s, space::application, conversion_scope::full));
    KORVA_DEBUG("{}[workspace-around] applied a workspace transform about a held pivot",
                log_tag());
    return true;
}

bool device_base::set_workspace_transform_around(float scale, const glm::vec3& pivot, space s) {
    if (!std::isfinite(scale) || std::abs(scale) <= 1e-12f) {
        KORVA_WARNING("{}[workspace-around] degenerate scale {} rejected", log_tag(), scale);
        return false;
    }
    core::transform t;
    {
        std::scoped_lock lock(geometry_mutex);
        t = workspace.value_or(core::transform::identity());
    }
    t.scale = glm::vec3(scale);
    return set_workspace_transform_around(t, pivot, s);
}

void device_base::set_workspace_pivot(std::optional<glm::vec3> pivot) {
    std::scoped_lock lock(geometry_mutex);
    workspace_pivot = pivot;
}

std::optional<glm::vec3> device_base::get_workspace_pivot() const {
    std::scoped_lock lock(geometry_mutex);
    return workspace_pivot;
}

std::optional<core::transform> device_base::get_workspace_default() const {
    std::scoped_lock lock(geometry_mutex);
    return workspace_default;
}

// ---------------------------------------------------------------- motion lock

void device_base::set_motion_lock(const glm::vec3& anchor, const glm::quat& anchor_rotation,
                                  float scale, bool lock_position, bool lock_rotation) {
    if (!std::isfinite(scale) || scale < 0.f) scale = 0.f;
    {
        std::scoped_lock lock(motion_lock_mutex);
        motion_lock = {anchor, normalized_or_identity(anchor_rotation), scale, lock_position,
                       lock_rotation};
    }
    motion_lock_engaged.store(true, std::memory_order_release);
    KORVA_INFO("{}[motion-lock] engaged (scale {}, position {}, rotation {})", log_tag(), scale,
               lock_position, lock_rotation);
}

void device_base::clear_motion_lock() {
    if (motion_lock_engaged.exchange(false, std::memory_order_acq_rel))
        KORVA_INFO("{}[motion-lock] cleared without compensation", log_tag());
}

std::optional<device_base::motion_lock_data> device_base::motion_lock_snapshot() const {
    if (!motion_lock_engaged.load(std::memory_order_acquire)) return std::nullopt;
    std::scoped_lock lock(motion_lock_mutex);
    return motion_lock;
}

glm::vec3 device_base::motion_locked_point(const glm::vec3& p) const {
    const auto s = motion_lock_snapshot();
    if (!s || !s->lock_position) return p;
    return s->anchor + (p - s->anchor) * s->scale;
}

glm::vec3 device_base::motion_locked_vector(const glm::vec3& v) const {
    const auto s = motion_lock_snapshot();
    if (!s || !s->lock_position) return v;
    return v * s->scale;
}

glm::quat device_base::motion_locked_rotation(const glm::quat& q) const {
    const auto s = motion_lock_snapshot();
    if (!s || !s->lock_rotation) return q;
    const glm::quat h = s->anchor_rotation;
    glm::quat e = normalized_or_identity(q);
    float d = glm::dot(h, e);
    if (d < 0.f) {
        e = -e;
        d = -d;
    }
    const float k = s->scale;
    glm::quat u;
    if (d > 1.f - std::numeric_limits<float>::epsilon()) {
        u = h * (1.f - k) + e * k;
    } else {
        const float theta = std::acos(d);
        u = (std::sin((1.f - k) * theta) * h + std::sin(k * theta) * e) / std::sin(theta);
    }
    return normalized_or_identity(u);
}

bool device_base::bake_motion_lock_into_workspace(const motion_lock_data& lock) {
    core::transform w0;
    {
        std::scoped_lock guard(geometry_mutex);
        w0 = workspace.value_or(core::transform::identity());
    }
    core::transform t = w0;
    bool rotation_baked = false;
    if (lock.lock_rotation) {
        if (const auto raw = motion_lock_raw_rotation()) {
            const glm::quat locked = motion_locked_rotation(*raw);
            glm::quat r = normalized_or_identity(*raw);
            if (glm::dot(lock.anchor_rotation, r) < 0.f) r = -r;
            const core::transform m = get_mount_transform(space::mount, config_scope::session);
            const glm::quat a = glm::normalize(m.rotation * r);
            const glm::quat x = glm::normalize(w0.rotation * (m.rotation * locked));
            t = core::pivot_keep_rotation(t, a, x);
            rotation_baked = true;
        }
    }
    if (lock.lock_position) {
        if (const auto raw = motion_lock_raw_point()) {
            const glm::vec3 locked = motion_locked_point(*raw);
            const glm::vec3 p1 = convert_point(*raw, space::device, space::mount,
                                               conversion_scope::full);
            const glm::vec3 p2 = convert_point(locked, space::device, space::mount,
                                               conversion_scope::full);
            t = core::pivot_keep_point(t, p1, w0.transform_point(p2));
        } else if (!rotation_baked) {
            return false;
        }
    } else if (!rotation_baked) {
        return false;
    }
    if (!set_workspace_transform(t, true, space::workspace))
        KORVA_WARNING("{}[motion-lock] compensating workspace transform rejected", log_tag());
    return true;
}

bool device_base::disengage_motion_lock() {
    const auto s = motion_lock_snapshot();
    if (!s) {
        motion_lock_engaged.store(false, std::memory_order_release);
        return false;
    }
    const bool baked = bake_motion_lock_into_workspace(*s);
    if (!baked)
        KORVA_WARNING("{}[motion-lock] no raw pose available, released without bake",
                      log_tag());
    motion_lock_engaged.store(false, std::memory_order_release);
    KORVA_INFO("{}[motion-lock] disengaged (baked {})", log_tag(), baked);
    return true;
}

void device_base::live_motion() {
    const auto s = motion_lock_snapshot();
    if (!s || !bake_motion_lock_into_workspace(*s)) return;
    glm::vec3 anchor = s->anchor;
    glm::quat anchor_rotation = s->anchor_rotation;
    if (s->lock_position)
        if (const auto raw = motion_lock_raw_point()) anchor = *raw;
    if (s->lock_rotation)
        if (const auto raw = motion_lock_raw_rotation()) anchor_rotation = *raw;
    set_motion_lock(anchor, anchor_rotation, s->scale, s->lock_position, s->lock_rotation);
}

// ---------------------------------------------------------------- mount and basis

core::transform device_base::get_mount_transform(space s, config_scope scope) const {
    if (scope == config_scope::device)
        return load_mount_from_device(s).value_or(core::transform::identity());
    std::optional<core::transform> m;
    {
        std::scoped_lock lock(geometry_mutex);
        m = session_mount;
    }
    if (!m) return core::transform::identity();
    return convert_transform(*m, space::mount, s, conversion_scope::without_workspace);
}

std::optional<core::transform> device_base::get_session_mount() const {
    std::scoped_lock lock(geometry_mutex);
    return session_mount;
}

core::transform device_base::session_mount_or_identity() const {
    std::scoped_lock lock(geometry_mutex);
    return session_mount.value_or(core::transform::identity());
}

bool device_base::set_mount_transform(const core::transform& t, space s, config_scope scope,
                                      bool /*reparent*/) {
    if (!t.is_valid()) {
        KORVA_WARNING("{}mount rejected, invalid transform : {}", log_prefix(), t);
        return false;
    }
    if (scope == config_scope::device) {
        const bool ok = store_mount_to_device(t, s);
        if (ok) on_mount_transform_changed();
        return ok;
    }
    const core::transform m = convert_transform(t, s, space::mount, conversion_scope::without_workspace);
    {
        geometry_change change(*this);
        session_mount = m;
    }
    preset = device_config_preset_name::custom;
    preset_rotation_at_apply.reset();
    rebase_mount_pivot();
    KORVA_INFO("{}mount changed : {}", log_prefix(), m);
    on_mount_transform_changed();
    return true;
}

bool device_base::reset_mount(config_scope scope) {
    if (scope == config_scope::device) {
        if (!store_mount_to_device(core::transform::identity(), space::application)) return false;
        on_mount_transform_changed();
        return true;
    }
    {
        geometry_change change(*this);
        session_mount.reset();
    }
    preset = device_config_preset_name::device_defaults;
    preset_rotation_at_apply.reset();
    mount_pivot.reset();
    KORVA_INFO("{}mount reset to default", log_prefix());
    on_mount_transform_changed();
    return true;
}

core::basis_converter device_base::get_basis() const {
    std::scoped_lock lock(geometry_mutex);
    return basis.value_or(core::basis_converter{});
}

void device_base::set_basis(const core::basis_converter& b) {
    {
        geometry_change change(*this);
        basis = b;
    }
    KORVA_INFO("{}basis changed : {}", log_prefix(), b);
}

// ---------------------------------------------------------------- mount pivot

bool device_base::set_mount_pivot(const glm::vec3& p, space s) {
    const glm::vec3 pd = convert_point(p, s, space::device, conversion_scope::full);
    const glm::vec3 pm = convert_point(p, s, space::mount, conversion_scope::full);
    if (!finite(pd) || !finite(pm)) {
        KORVA_WARNING("{}mount pivot rejected: non-finite point: {}", log_prefix(), p);
        return false;
    }
    const std::uint64_t v = device_mount_rotation_version();
    const auto r = try_load_device_mount_rotation();
    const core::transform m = session_mount_or_identity();
    mount_pivot_record record;
    if (r) {
        const glm::quat q = normalized_or_identity(*r);
        record.body_point = glm::conjugate(q) * pd;
        record.device_rotation = q;
        record.rotation_version = v;
        record.rotation_known = true;
    } else {
        record.body_point = pd;
    }
    record.mount_point = pm;
    record.announced_mount_position = m.position;
    record.token.take();
    mount_pivot = std::move(record);
    if (r)
        KORVA_INFO("{}mount pivot set: {}", log_prefix(), p);
    else
        KORVA_INFO("{}mount pivot set: {} (device rotation unknown: captured on its first report)",
                   log_prefix(), p);
    return true;
}

bool device_base::clear_mount_pivot() {
    if (!mount_pivot) return false;
    const bool held = mount_pivot_holds_preset_center();
    mount_pivot.reset();
    const std::uint64_t v = device_mount_rotation_version();
    if (held && preset_rotation_at_apply && v != 0)
        if (const auto r = try_load_device_mount_rotation()) preset_rotation_at_apply = {*r, v};
    KORVA_INFO("{}mount pivot cleared", log_prefix());
    return true;
}

std::optional<glm::vec3> device_base::get_mount_pivot(space s) const {
    if (!mount_pivot) return std::nullopt;
    return convert_point(mount_pivot->mount_point, space::mount, s, conversion_scope::full);
}

bool device_base::mount_pivot_holds_preset_center() const {
    return mount_pivot &&
           glm::dot(mount_pivot->mount_point, mount_pivot->mount_point) <= 1.0000001e-6f;
}

void device_base::rebase_mount_pivot() {
    if (!mount_pivot) return;
    auto& pivot = *mount_pivot;
    const std::uint64_t v = device_mount_rotation_version();
    if (v != 0 && pivot.rotation_version < v) {
        if (const auto r = try_load_device_mount_rotation()) {
            const glm::quat q = normalized_or_identity(*r);
            if (!pivot.rotation_known) {
                pivot.rotation_known = true;
                pivot.body_point = glm::conjugate(q) * pivot.body_point;
            }
            pivot.device_rotation = q;
            pivot.rotation_version = v;
        }
    }
    const core::transform m = session_mount_or_identity();
    pivot.mount_point = m.transform_point(
        pivot.rotation_known ? pivot.device_rotation * pivot.body_point : pivot.body_point);
    pivot.announced_mount_position = m.position;
}

bool device_base::follow_mount_pivot(const glm::quat& rotation, std::uint64_t version) {
    if (!mount_pivot || mount_pivot->rotation_version >= version) return false;
    auto& pivot = *mount_pivot;
    const glm::quat q = normalized_or_identity(rotation);
    pivot.rotation_version = version;
    pivot.device_rotation = q;
    if (!pivot.rotation_known) {
        pivot.rotation_known = true;
        pivot.body_point = glm::conjugate(q) * pivot.body_point;
        return false;
    }
    const core::transform m = session_mount_or_identity();
    const core::transform moved =
        core::pivot_keep_point(m, q * pivot.body_point, pivot.mount_point);
    if (same_components(moved, m)) return false;
    {
        geometry_change change(*this);
        session_mount = moved;
    }
    return mount_pivot_announce_advance(pivot.announced_mount_position, moved.position, 0.0005f);
}

// ---------------------------------------------------------------- presets

bool device_base::apply_preset(device_config_preset_name name, bool allow_fallback) {
    device_config_preset p;
    if (get_preset(name, p)) {
        apply_preset_config(p);
        preset = name;
        KORVA_INFO("{}preset '{}' applied", log_prefix(), name);
        clear_runtime_state();
        return true;
    }
    if (!allow_fallback) {
        KORVA_WARNING("{}preset '{}' not allowed for device type '{}', keeping current preset '{}'",
                      log_prefix(), name, devices::to_string(_device_type),
                      preset);
        return false;
    }
    apply_preset_config(get_default_preset());
    preset = device_config_preset_name::device_defaults;
    KORVA_WARNING("{}preset '{}' not allowed for device type '{}', fallback to '{}'", log_prefix(),
                  name, devices::to_string(_device_type),
                  device_config_preset_name::device_defaults);
    clear_runtime_state();
    return true;
}

void device_base::apply_preset_config(const device_config_preset& p) {
    preset_rotation_at_apply.reset();
    if (p.mount_transform) {
        core::transform mount = *p.mount_transform;
        if (is_anchored_preset_mount(mount)) {
            const glm::quat r = load_device_mount_rotation();
            preset_rotation_at_apply = preset_rotation_record{r, device_mount_rotation_version()};
            mount = reanchor_preset_mount(mount, r);
        }
        geometry_change change(*this);
        if (exactly_identity(mount))
            session_mount.reset();
        else
            session_mount = mount;
    }
    {
        geometry_change change(*this);
        if (p.workspace_transform_default) {
            if (exactly_identity(*p.workspace_transform_default))
                workspace_default.reset();
            else
                workspace_default = p.workspace_transform_default;
        }
        if (p.basis) basis = p.basis;
    }
    if (p.mount_transform) rebase_mount_pivot();
}

bool device_base::mark_preset_custom_if_device_rotated(float threshold_deg) {
    if (!preset_rotation_at_apply || mount_pivot_holds_preset_center()) return false;
    const std::uint64_t v = device_mount_rotation_version();
    if (v == 0 || v == preset_rotation_at_apply->version) return false;
    const glm::quat r = load_device_mount_rotation();
    const glm::quat applied = preset_rotation_at_apply->rotation;
    if (!preset_rotation_moved(applied, r, threshold_deg)) {
        preset_rotation_at_apply->version = v;
        return false;
    }
    KORVA_INFO("{}preset '{}' now '{}': device rotation moved {:.2f} deg since apply (threshold: "
               "{:.2f} deg)",
               log_prefix(), preset, device_config_preset_name::custom,
               core::math::angle_between(applied, r) * 57.29578f, threshold_deg);
    preset = device_config_preset_name::custom;
    preset_rotation_at_apply.reset();
    return true;
}

}  // namespace korva::service::sessions
