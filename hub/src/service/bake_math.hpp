#pragma once

// The planning pieces of a mount bake, which folds a session's workspace
// transform into its mount: which sessions and devices to bake, the bake
// itself, which plan to save per device, and the records the run answers
// with. Pure: no I/O, any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"
#include "service/sessions.hpp"
#include "service/transform_record.hpp"

namespace device_manager::service::mount_bake {

enum class BakeRefusal : std::uint8_t { NonUniformScale = 0, ScaleOutOfRange = 1, NavigationActive = 2 };
std::string_view refusal_name(BakeRefusal r) noexcept;  // "NonUniformScale"
std::string_view refusal_wire(BakeRefusal r) noexcept;  // "non_uniform_scale"

// The new mount places every point where the workspace over the old mount
// did; the new workspace is the identity.
struct Folded {
    Trs mount;
    Trs workspace;
};
// Refuses a workspace scale that is not uniform (relative 1e-6) and a mount
// scale that would leave [0.1, 10] by more than its tolerance.
std::variant<Folded, BakeRefusal> bake(const Trs& workspace, const Trs& mount);

struct Target {
    std::string session_id;
    std::string profile;
    std::string device_path;  // "type#id"
};
struct Plan {
    Target target;
    Trs previous_mount;
    Trs mount;
    Trs workspace;
};

// A profile's own sessions (none for "default" and the hub's own), else the
// sessions navigation addresses without the "default" fallback.
sessions::SessionList select_sessions(const sessions::SessionList& list, const std::optional<std::string>& profile);

// The text after the last "#" or "/" of a device path; the whole without either.
std::string_view device_id_of(std::string_view device_path) noexcept;

// The navigation-owner table as the bake asks it.
struct OwnerLookup {
    std::function<bool(std::string_view session)> known;
    std::function<bool(std::string_view session, std::string_view device_id)> owns;
};
struct FilteredTargets {
    std::vector<Target> kept;
    std::vector<Target> dropped;  // their session navigates another device
};
// Targets of another device than `device_path` vanish; the rest are kept
// unless the table knows their session as navigating other devices only.
FilteredTargets filter_targets(std::vector<Target> targets, const std::optional<std::string>& device_path,
                               const OwnerLookup& owners);

// Per distinct key, in order of first appearance: the first index whose flag
// is set, else the key's first index.
std::vector<std::size_t> first_per_device(const std::vector<std::string>& keys, const std::vector<bool>& flags);

// ---- what the UI receives ---------------------------------------------------------

struct BakedMount {
    std::array<double, 3> position{};
    std::array<double, 4> rotation{0, 0, 0, 1};  // x, y, z, w
    std::array<double, 3> scale{1, 1, 1};
};
BakedMount baked_mount(const Trs& t) noexcept;

struct BakedSession {
    std::string session_id;
    std::string profile;
    std::string device_path;
    BakedMount mount;
};

struct Baked {
    std::vector<BakedSession> sessions;
    bool saved = false;
    std::optional<std::string> save_error;
};
struct Refused {
    BakeRefusal reason;
};
struct NothingToBake {};
struct Failed {
    std::string detail;
    bool rolled_back = false;
    std::vector<std::string> baked_profiles;
};
using BakeResult = std::variant<Baked, Refused, NothingToBake, Failed>;

// {"status": ..., fields}: "status" first, members in declared order.
device_manager::ordered_json to_wire(const BakeResult& result);
// The variant's name with its fields, for the log.
std::string debug_text(const BakeResult& result);

struct SessionMountRead {
    BakedMount mount;
    BakedMount workspace;
    BakedMount origin;  // the mount a bake would give now
};
device_manager::ordered_json to_wire(const SessionMountRead& read);
// Fails with "no effective origin: {refusal}" when the bake refuses.
Expected<SessionMountRead> session_mount_dto(const Trs& workspace, const Trs& mount);

// The translation key and English text that tell the user a result.
struct BakeNotice {
    std::string_view key;
    std::string_view english;
};
BakeNotice bake_notice(const BakeResult& result) noexcept;
inline constexpr BakeNotice bake_notice_title{"saveWorkspaceToMountTitle", "Save as defaults"};

}  // namespace device_manager::service::mount_bake
