#pragma once

// The wire records of SDF effects, the building of an effect from a patch,
// the conversion of shape vectors between spaces, and the listing of stored
// effects that replies and snapshots carry.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "core/json/glm.hpp"
#include "core/json/meta.hpp"
#include "core/json/reader.hpp"
#include "core/math/easing.hpp"
#include "devices/types.hpp"
#include "service/modules/sdf_hfx/sdf_hfx.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/transform_patch.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/session.hpp"

namespace korva::service::sessions {
class torvik3;
}

template <>
struct korva::core::json::meta<korva::service::sessions::space> {
    using space = korva::service::sessions::space;
    static constexpr json::enumerator<space> enumerators[] = {{space::device, "device"},
                                                              {space::mount, "mount"},
                                                              {space::workspace, "workspace"},
                                                              {space::application, "application"}};
};

namespace korva::modules::sdf_hfx {

using service::sessions::space;

// Effects of one arm in one session by effect id, of one session by arm id,
// of the store by session id.
using device_sdf_map = std::unordered_map<std::string, sdf_hfx>;
using session_sdf_map = std::unordered_map<std::string, device_sdf_map>;
using all_sdf_map = std::unordered_map<std::uint32_t, session_sdf_map>;
using session_map = std::unordered_map<std::uint32_t, std::weak_ptr<service::sessions::session>>;

// One session's effects as listings read them: the store replaces the map
// whole on each change and never changes one it has handed out, so a
// listing reads it without the store's lock.
struct held_session {
    std::uint32_t id = 0;
    std::weak_ptr<service::sessions::session> session;
    std::shared_ptr<const session_sdf_map> effects;
};

// One whole effect as listed, and as PATCH "/sdf" reads it.
struct sdf_hfx_data {
    std::string id = "undefined";
    sdf_shape shape = default_effect_shape();
    core::transform transform;
    float force_scale = 1.f;
    float range = 1.f;
    core::math::easing_type ease = core::math::easing_type::linear;
    bool reverse_easing = false;
    symmetry_mode symmetry = symmetry_mode::single;
    std::uint32_t session_id = 0;
    std::vector<std::string> devices;
};
BOOST_DESCRIBE_STRUCT(sdf_hfx_data, (),
                      (id, shape, transform, force_scale, range, ease, reverse_easing, symmetry,
                       session_id, devices))

// A change of one effect: absent members change nothing (or keep the effect
// defaults for a new effect). No key sets the blending mode.
struct sdf_hfx_patch {
    std::string id;
    std::optional<sdf_shape> shape;
    std::optional<serialization::transform_patch> transform;
    std::optional<float> force_scale;
    std::optional<float> range;
    std::optional<core::math::easing_type> ease;
    std::optional<bool> reverse_easing;
    std::optional<symmetry_mode> symmetry;
    std::optional<blending_mode> blend;
};

// A patch addressed to arms of a session: POST "/sdf".
struct sdf_data_patch : sdf_hfx_patch {
    std::uint32_t session_id = 0;
    std::vector<std::string> devices;
};

struct sdf_list {
    std::vector<sdf_hfx_data> objects;
};
BOOST_DESCRIBE_STRUCT(sdf_list, (), (objects))

struct sdf_patch_list {
    std::vector<sdf_data_patch> objects;
};
BOOST_DESCRIBE_STRUCT(sdf_patch_list, (), (objects))

// A refused set as its session's reply tells it: the answer, the arm, the
// effects the set gave it, how many of the set's effects were kept, what
// the session would have held on the arm, and the limit.
struct sdf_refusal_record {
    std::string error;
    std::string device_id;
    std::uint64_t sent = 0;
    std::uint64_t kept = 0;
    std::uint64_t would_hold = 0;
    std::uint64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(sdf_refusal_record, (), (error, device_id, sent, kept, would_hold, limit))

// The session's "sdf" status: its effects, and the sets refused since its
// last reply.
struct sdf_status {
    std::uint64_t count = 0;
    std::optional<std::vector<sdf_refusal_record>> refused;
};
BOOST_DESCRIBE_STRUCT(sdf_status, (), (count, refused))

enum class sdf_mode : std::int32_t { set = 0, update = 1, remove = 2 };
BOOST_DESCRIBE_ENUM(sdf_mode, set, update, remove)

// The "sdf" command entry, and the body of the per-device list routes.
struct sdf_cmd {
    std::optional<bool> execute;
    sdf_mode mode = sdf_mode::set;
    space from_space = space::application;
    std::vector<sdf_hfx_patch> objects;
};
BOOST_DESCRIBE_STRUCT(sdf_cmd, (), (execute, mode, from_space, objects))

// The "sdf" command entry with its objects as the text of their array, for a
// reader that takes them one at a time. Given `on_update`, an update whose
// mode comes before its objects hands them over as they are read, and the
// text is not read twice.
struct sdf_cmd_head {
    std::optional<bool> execute;
    sdf_mode mode = sdf_mode::set;
    space from_space = space::application;
    std::string_view objects;  // into the read text; empty when absent
    std::function<void(const sdf_hfx_patch&)> on_update;
    bool mode_read = false;
    bool handed_over = false;  // the objects went to `on_update`, read whole
    bool repeated = false;     // more than one "objects" key
};

// The "sdf" configure entry.
struct sdf_configure_cmd {
    std::optional<bool> execute;
    bool state_output = false;
};
BOOST_DESCRIBE_STRUCT(sdf_configure_cmd, (), (execute, state_output))

// A new effect from the patch: absent members take the effect defaults, the
// rotation's Euler angles are read with the session's options. No distance
// function yet.
sdf_hfx patch_to_sdf_hfx(const sdf_hfx_patch& patch, const serialization::serial_options& options);

// The shape with its vectors "a", "b" and "n" carried between two spaces of
// the arm view, each as a direction or as a scale by kind.
sdf_shape convert_shape_params(sdf_shape shape, const service::sessions::torvik3& view, space from,
                               space to);

// One entry per effect per arm of the sessions the selector matches, in the
// application space where the session still has the arm's view. Arms are
// narrowed by the device selector's id only; `filter` empty, "*" or "all"
// keeps every effect.
void to_serializable(std::span<const held_session> held,
                     const service::sessions::session_selector& session_selector,
                     const devices::device_selector& device_selector, std::string_view filter,
                     sdf_list& out);

// Empty text, "*" or "all".
bool is_wildcard(std::string_view id) noexcept;

}  // namespace korva::modules::sdf_hfx

template <>
struct korva::core::json::meta<korva::modules::sdf_hfx::sdf_hfx_patch> {
    using T = korva::modules::sdf_hfx::sdf_hfx_patch;
    static constexpr auto fields =
        json::fields("id", &T::id, "shape", &T::shape, "transform", &T::transform, "force_scale",
                     &T::force_scale, "range", &T::range, "ease", &T::ease, "reverse_easing",
                     &T::reverse_easing, "symmetry", &T::symmetry);
};

template <>
struct korva::core::json::meta<korva::modules::sdf_hfx::sdf_data_patch> {
    using T = korva::modules::sdf_hfx::sdf_data_patch;
    static constexpr auto fields =
        json::fields(json::base<korva::modules::sdf_hfx::sdf_hfx_patch>, "session_id",
                     &T::session_id, "devices", &T::devices);
};

template <>
struct korva::core::json::meta<korva::modules::sdf_hfx::sdf_cmd_head> {
    using T = korva::modules::sdf_hfx::sdf_cmd_head;
    static void read_mode(json::reader& r, T& v) {
        r.read(v.mode);
        v.mode_read = r.ok();
    }
    static void read_objects(json::reader& r, T& v) {
        // A second list is read over the first: the reader of the whole
        // entry then reads them both.
        v.repeated = v.repeated || !v.objects.empty();
        const bool hand_over = v.on_update && v.mode_read &&
                               v.mode == korva::modules::sdf_hfx::sdf_mode::update &&
                               !v.repeated;
        v.handed_over = false;
        if (!hand_over) {
            v.objects = r.capture_value();
            return;
        }
        r.skip_ws();
        const char* begin = r.remaining().data();
        r.read_array(
            [&](std::size_t) {
                // Made afresh, not assigned `{}`: that zeroes it whole first.
                korva::modules::sdf_hfx::sdf_hfx_patch patch;
                r.read(patch);
                if (r.ok()) v.on_update(patch);
            },
            r.options().element_separator);
        if (!r.ok()) return;
        v.objects = {begin, static_cast<std::size_t>(r.remaining().data() - begin)};
        v.handed_over = true;
    }
    static constexpr auto fields =
        json::fields("execute", &T::execute, "mode", json::custom(&read_mode, nullptr),
                     "from_space", &T::from_space, "objects", json::custom(&read_objects, nullptr));
};
