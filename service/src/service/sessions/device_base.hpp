#pragma once

// A session's own picture of one device: where the session thinks the device
// sits (mount, basis, workspace), the motion lock of clutch navigation and the
// current preset. The view never owns its device; it looks it up by id on
// every use, and a device that has gone is an ordinary outcome.
//
// What a session's device wrapper reports when it refuses a request: a
// capability the firmware lacks, or an arm another session drives. Both
// reports pass a rate gate first; a suppressed one publishes and logs nothing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "core/math/basis.hpp"
#include "core/math/transform.hpp"
#include "devices/types.hpp"
#include "protocol/capability.hpp"
#include "service/events/event_gates.hpp"
#include "service/commands/system_commands.hpp"
#include "service/events/event_system.hpp"
#include "service/sessions/device_config_preset.hpp"

namespace korva::devices {
class device_base;
class torvik3;
class sarn_grip;
class wireless_sarn_grip;
}  // namespace korva::devices

namespace korva::service::sessions {

inline constexpr std::uint64_t k_protocol_unsupported_period_ms = 10'000;
inline constexpr std::uint64_t k_device_busy_period_ms = 3'000;

// Publishes "device-protocol-unsupported" (ERROR line, DEBUG envelope, then
// the bus) at most once per 10 s for each family, device and capability;
// nothing for a capability the registry does not know.
void emit_device_protocol_unsupported(devices::device_family family, std::string_view device_id,
                                      protocol::capability capability);
void emit_device_protocol_unsupported(events::event_bus& bus, devices::device_family family,
                                      std::string_view device_id, protocol::capability capability);
// Forgets the gates of every key (a fixture's fresh start).
void reset_protocol_unsupported_gates();

// Enqueues "device-busy" unless the arm's busy gate (one per arm, period
// k_device_busy_period_ms) is closed at `now_ms`. The caller holds the drive
// state's mutex.
void send_device_busy_event(events::event_bus& bus, events::event_gate& busy_gate,
                            devices::device_type type, std::string_view device_id,
                            std::uint32_t locked_by, std::uint32_t attempted_by,
                            std::uint64_t now_ms);
inline void send_device_busy_event(events::event_bus& bus, events::event_gate& busy_gate,
                                   devices::device_type type, std::string_view device_id,
                                   std::uint32_t locked_by, std::uint32_t attempted_by) {
    send_device_busy_event(bus, busy_gate, type, device_id, locked_by, attempted_by,
                           events::gate_now_ms());
}

// The frames of a view, in chain order: conversions climb or descend it.
enum class space : std::uint8_t { device = 0, mount = 1, workspace = 2, application = 3 };
// Any value but `full` leaves the workspace step out.
enum class conversion_scope : std::uint8_t { full = 0, without_workspace = 1 };
// config_scope (session, device) comes with the internal command batch.

std::string_view to_string(space s) noexcept;

// Steady nanoseconds of the workspace velocity stamps; tests install their own.
using workspace_clock = std::int64_t (*)() noexcept;
std::int64_t workspace_now_ns() noexcept;
// nullptr puts the steady clock back.
void set_workspace_clock(workspace_clock clock) noexcept;

// Counts, process-wide, the mount pivots that exist, so pivot following can
// be skipped when there is none.
class mount_pivot_count_token {
public:
    static inline std::atomic<std::int32_t> s_live{0};

    mount_pivot_count_token() noexcept = default;
    ~mount_pivot_count_token() { release(); }
    mount_pivot_count_token(const mount_pivot_count_token&) = delete;
    mount_pivot_count_token& operator=(const mount_pivot_count_token&) = delete;
    mount_pivot_count_token(mount_pivot_count_token&& o) noexcept : counted(o.counted) {
        o.counted = false;
    }
    mount_pivot_count_token& operator=(mount_pivot_count_token&& o) noexcept {
        if (this != &o) {
            release();
            counted = o.counted;
            o.counted = false;
        }
        return *this;
    }

    void take() noexcept {
        if (!counted) {
            counted = true;
            s_live.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release() noexcept {
        if (counted) {
            counted = false;
            s_live.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    bool is_counted() const noexcept { return counted; }

private:
    bool counted = false;
};

// Moves `announced` to `position` and says so when it is farther than
// `threshold` away.
bool mount_pivot_announce_advance(glm::vec3& announced, const glm::vec3& position,
                                  float threshold) noexcept;

class device_base {
public:
    struct preset_rotation_record {
        glm::quat rotation{1.f, 0.f, 0.f, 0.f};
        std::uint64_t version = 0;
    };

    struct mount_pivot_record {
        glm::vec3 body_point{0.f};  // device frame, the device's mount rotation taken out
        glm::vec3 mount_point{0.f};
        glm::vec3 announced_mount_position{0.f};
        glm::quat device_rotation{1.f, 0.f, 0.f, 0.f};
        std::uint64_t rotation_version = 0;
        bool rotation_known = false;
        mount_pivot_count_token token;
    };

    struct motion_lock_data {
        glm::vec3 anchor{0.f};  // device space
        glm::quat anchor_rotation{1.f, 0.f, 0.f, 0.f};
        float scale = 1.f;  // 0 freezes, 1 passes all
        bool lock_position = false;
        bool lock_rotation = false;
    };

    virtual ~device_base();
    device_base(const device_base&) = delete;
    device_base& operator=(const device_base&) = delete;

    // --- what each kind of view supplies
    virtual device_config_preset get_default_preset() const = 0;
    virtual bool get_preset(device_config_preset_name name, device_config_preset& out) const = 0;
    virtual void on_mount_transform_changed() {}
    virtual bool has_device_mount_storage() const { return false; }
    virtual bool store_mount_to_device(const core::transform& t, space s);
    virtual std::optional<core::transform> load_mount_from_device(space s) const;
    virtual glm::quat load_device_mount_rotation() const { return {1.f, 0.f, 0.f, 0.f}; }
    virtual std::uint64_t device_mount_rotation_version() const { return 0; }
    virtual std::optional<glm::quat> try_load_device_mount_rotation() const;
    virtual std::shared_ptr<devices::device_base> resolve_device_base() const = 0;
    virtual glm::vec3 convert_point(glm::vec3 p, space from, space to,
                                    conversion_scope scope) const;
    // The device's pose before the motion lock, device space; empty when unknown.
    virtual std::optional<glm::vec3> motion_lock_raw_point() const { return std::nullopt; }
    virtual std::optional<glm::quat> motion_lock_raw_rotation() const { return std::nullopt; }

    // --- identity
    std::uint32_t session_id() const noexcept { return _session_id; }
    const std::string& device_id() const noexcept { return _device_id; }
    devices::device_type device_type() const noexcept { return _device_type; }
    devices::device_family device_family() const noexcept { return _device_family; }
    // Written by the registry while reply threads read it.
    std::uint64_t bound_instance_serial() const noexcept {
        return _bound_instance_serial.load(std::memory_order_acquire);
    }
    void set_bound_instance_serial(std::uint64_t serial) noexcept {
        _bound_instance_serial.store(serial, std::memory_order_release);
    }
    device_config_preset_name get_preset_name() const noexcept { return preset; }

    // --- conversions; the _base forms do the work
    glm::vec3 convert_vector(glm::vec3 v, space from, space to, conversion_scope scope) const;
    glm::vec3 convert_direction(glm::vec3 v, space from, space to, conversion_scope scope) const;
    glm::quat convert_rotation(glm::quat q, space from, space to, conversion_scope scope) const;
    glm::vec3 convert_scale(glm::vec3 s, space from, space to, conversion_scope scope) const;
    core::transform convert_transform(core::transform t, space from, space to,
                                      conversion_scope scope) const;
    glm::vec3 convert_point_base(glm::vec3 p, space from, space to, conversion_scope scope) const;
    glm::vec3 convert_vector_base(glm::vec3 v, space from, space to, conversion_scope scope) const;
    glm::vec3 convert_direction_base(glm::vec3 v, space from, space to,
                                     conversion_scope scope) const;
    glm::quat convert_rotation_base(glm::quat q, space from, space to,
                                    conversion_scope scope) const;
    glm::vec3 convert_scale_base(glm::vec3 s, space from, space to, conversion_scope scope) const;
    core::transform convert_transform_base(core::transform t, space from, space to,
                                           conversion_scope scope) const;

    // --- device lookup through the engine's devices manager
    bool try_get_device(std::shared_ptr<devices::torvik3>& out);
    bool try_get_device(std::shared_ptr<const devices::torvik3>& out) const;
    bool try_get_device(std::shared_ptr<devices::sarn_grip>& out);
    bool try_get_device(std::shared_ptr<const devices::sarn_grip>& out) const;
    bool try_get_device(std::shared_ptr<devices::wireless_sarn_grip>& out);
    bool try_get_device(std::shared_ptr<const devices::wireless_sarn_grip>& out) const;
    // False with "device not available" without a device; a firmware refusal
    // also reports device-protocol-unsupported.
    bool check_supported(protocol::capability capability, std::string& error) const;

    // --- workspace (guarded: the navigation module moves it on the main loop
    // while reply threads read it)
    core::transform get_workspace_transform(space s) const;
    core::transform get_workspace_transform_velocity(space s) const;
    bool set_workspace_transform(const core::transform& t, bool set, space s);
    void reset_workspace_transform();
    void reset_workspace_transform_velocity();
    void clear_runtime_state();
    bool set_workspace_transform_around(const core::transform& t, const glm::vec3& pivot, space s);
    bool set_workspace_transform_around(float scale, const glm::vec3& pivot, space s);
    std::optional<glm::vec3> get_workspace_pivot() const;
    std::optional<core::transform> get_workspace_default() const;

    // --- motion lock
    void set_motion_lock(const glm::vec3& anchor, const glm::quat& anchor_rotation, float scale,
                         bool lock_position, bool lock_rotation);
    void clear_motion_lock();
    bool has_motion_lock() const noexcept {
        return motion_lock_engaged.load(std::memory_order_acquire);
    }
    std::optional<motion_lock_data> motion_lock_snapshot() const;
    glm::vec3 motion_locked_point(const glm::vec3& p) const;
    glm::vec3 motion_locked_vector(const glm::vec3& v) const;
    glm::quat motion_locked_rotation(const glm::quat& q) const;
    bool bake_motion_lock_into_workspace(const motion_lock_data& lock);
    bool disengage_motion_lock();
    void live_motion();

    // --- mount and basis
    core::transform get_mount_transform(space s, config_scope scope) const;
    bool set_mount_transform(const core::transform& t, space s, config_scope scope,
                             bool reparent);
    bool reset_mount(config_scope scope);
    core::transform session_mount_or_identity() const;
    core::basis_converter get_basis() const;
    void set_basis(const core::basis_converter& b);

    // --- mount pivot
    bool set_mount_pivot(const glm::vec3& p, space s);
    bool clear_mount_pivot();
    std::optional<glm::vec3> get_mount_pivot(space s) const;
    bool has_mount_pivot() const noexcept { return mount_pivot.has_value(); }
    void rebase_mount_pivot();
    bool follow_mount_pivot(const glm::quat& rotation, std::uint64_t version);
    bool mount_pivot_holds_preset_center() const;

    // --- presets
    bool apply_preset(device_config_preset_name name, bool allow_fallback);
    void apply_preset_config(const device_config_preset& p);
    bool mark_preset_custom_if_device_rotated(float threshold_deg);
    std::optional<preset_rotation_record> get_preset_rotation_at_apply() const {
        return preset_rotation_at_apply;
    }
    std::optional<core::transform> get_session_mount() const;
    // The configuration as the session holds it, unset members empty (state).
    void read_config(std::optional<core::transform>& mount, std::optional<core::basis_converter>& basis,
                     std::optional<core::transform>& workspace_default,
                     std::optional<float>& force_gate_gain) const;

protected:
    device_base(std::uint32_t session_id, std::string device_id, devices::device_type type,
                std::optional<device_config_preset_name> preset = std::nullopt);

    // "[session #{}][{} #{}] " of every line about this view; the tag is the
    // same without the space, for lines that add a bracketed topic.
    std::string log_prefix() const;
    std::string log_tag() const;
    // A view made from an explicit configuration: every member as given (an
    // absent one clears), preset `custom`, runtime state cleared.
    void copy_config(const device_config& config);

    const std::uint32_t _session_id;
    const std::string _device_id;
    const devices::device_type _device_type;
    const devices::device_family _device_family;
    std::atomic<std::uint64_t> _bound_instance_serial{0};
    device_config_preset_name preset = device_config_preset_name::device_defaults;
    std::optional<preset_rotation_record> preset_rotation_at_apply;
    std::optional<mount_pivot_record> mount_pivot;
    // Under geometry_mutex: session_mount, basis and the workspace fields;
    // session_mount, basis and workspace change only inside a geometry_change.
    std::optional<core::transform> session_mount;
    std::optional<core::basis_converter> basis;
    std::optional<core::transform> workspace_default;
    std::optional<float> force_gate_gain;
    std::optional<core::transform> workspace;
    core::transform workspace_velocity = core::transform::zero();
    std::optional<std::int64_t> workspace_updated_at;  // workspace_now_ns()
    std::optional<glm::vec3> workspace_pivot;
    std::atomic<bool> motion_lock_engaged{false};
    mutable std::mutex motion_lock_mutex;
    motion_lock_data motion_lock;
    // A leaf: held only to read or write the guarded fields, never while
    // calling out.
    mutable std::mutex geometry_mutex;

private:
    // The device last looked up for this view's id, per device class, with
    // the device look-up epoch of that look-up: while no device list changed
    // and no device learnt an id since, it is the answer, found or not. A
    // leaf mutex, never held while looking up.
    struct found_device {
        std::weak_ptr<devices::device_base> device;
        std::uint64_t epoch = 0;  // 0: never looked up
        const void* manager = nullptr;
        bool found = false;
    };
    template <class T>
    bool find_device(std::shared_ptr<T>& out, found_device& slot) const;
    mutable std::mutex _found_mutex;
    mutable found_device _found_arm, _found_grip, _found_wireless_grip;

    // Holds geometry_mutex for a change of mount, workspace or basis and, on
    // leaving, composes the chain anew from what was written.
    class geometry_change {
    public:
        explicit geometry_change(device_base& view) : _view(view), _lock(view.geometry_mutex) {}
        ~geometry_change() { _view.compose_chain_no_lock(); }
        geometry_change(const geometry_change&) = delete;
        geometry_change& operator=(const geometry_change&) = delete;

    private:
        device_base& _view;
        std::scoped_lock<std::mutex> _lock;
    };

    // The full chain from one end to the other as one affine map: linear
    // part for vectors, plus the offset for points.
    struct affine_map {
        glm::mat3 linear{1.f};
        glm::vec3 offset{0.f};
    };
    enum chain_end : std::uint8_t { to_device = 0, from_device = 1 };
    static constexpr std::size_t k_map_floats = 12;

    // One walk of the chain with the transform steps of a kind of value.
    template <class V, V (core::transform::*apply)(const V&) const noexcept,
              V (core::transform::*undo)(const V&) const noexcept>
    V convert_chain(V x, space from, space to, conversion_scope scope) const;
    // The same walk; the caller holds geometry_mutex.
    template <class V, V (core::transform::*apply)(const V&) const noexcept,
              V (core::transform::*undo)(const V&) const noexcept>
    V convert_chain_no_lock(V x, space from, space to, conversion_scope scope) const;
    glm::vec3 convert_point_chain(glm::vec3 p, space from, space to, conversion_scope scope) const;
    glm::vec3 convert_vector_chain(glm::vec3 v, space from, space to, conversion_scope scope) const;
    // The map that serves a full conversion between application and device,
    // or none for any other pair.
    static std::optional<chain_end> composed_end(space from, space to,
                                                 conversion_scope scope) noexcept {
        if (scope != conversion_scope::full) return std::nullopt;
        if (from == space::application && to == space::device) return to_device;
        if (from == space::device && to == space::application) return from_device;
        return std::nullopt;
    }
    void compose_chain_no_lock() noexcept;
    // The composed map of one end applied to a vector, or with its offset to
    // a point. Inline: every force and cursor read of a session comes here.
    glm::vec3 apply_composed(chain_end end, const glm::vec3& x, bool offset) const noexcept {
        const auto version = _composed_version.load(std::memory_order_acquire);
        if ((version & 1) == 0) {
            const glm::vec3 out = apply_composed_as_read(end, x, offset);
            if (_composed_version.load(std::memory_order_acquire) == version) return out;
        }
        return apply_composed_locked(end, x, offset);
    }
    // Straight from the floats: a copy of the map first would cost more than
    // the product.
    glm::vec3 apply_composed_as_read(chain_end end, const glm::vec3& x,
                                     bool offset) const noexcept {
        const auto* m = &_composed_maps[end * k_map_floats];
        const auto at = [m](int i) { return m[i].load(std::memory_order_acquire); };
        glm::vec3 out(at(0) * x.x + at(3) * x.y + at(6) * x.z,
                      at(1) * x.x + at(4) * x.y + at(7) * x.z,
                      at(2) * x.x + at(5) * x.y + at(8) * x.z);
        if (offset) out += glm::vec3(at(9), at(10), at(11));
        return out;
    }
    glm::vec3 apply_composed_locked(chain_end end, const glm::vec3& x, bool offset) const noexcept;
    void set_workspace_pivot(std::optional<glm::vec3> pivot);

    // The composed maps of both ends, read without a lock: a reader that finds
    // the version odd, or changed across its read, reads again under
    // geometry_mutex, which the writer holds.
    std::atomic<std::uint64_t> _composed_version{0};
    std::array<std::atomic<float>, 2 * k_map_floats> _composed_maps{};
};

inline glm::vec3 device_base::convert_point_base(glm::vec3 p, space from, space to,
                                                 conversion_scope scope) const {
    if (const auto end = composed_end(from, to, scope)) return apply_composed(*end, p, true);
    return convert_point_chain(p, from, to, scope);
}

inline glm::vec3 device_base::convert_vector_base(glm::vec3 v, space from, space to,
                                                  conversion_scope scope) const {
    if (const auto end = composed_end(from, to, scope)) return apply_composed(*end, v, false);
    return convert_vector_chain(v, from, to, scope);
}

inline glm::vec3 device_base::convert_vector(glm::vec3 v, space from, space to,
                                             conversion_scope scope) const {
    return convert_vector_base(v, from, to, scope);
}

}  // namespace korva::service::sessions
