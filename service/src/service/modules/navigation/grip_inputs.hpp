#pragma once

// The grip buttons a navigation behaviour is bound to: the binding records,
// the paired grip's held binding, and the button mask that hides bound buttons
// from the behaviour's own session while they are bound with prevent_default.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <fmt/format.h>

#include "core/json/meta.hpp"
#include "core/json/raw_json.hpp"
#include "core/json_serializer.hpp"
#include "service/events/input_events.hpp"

namespace korva::service {
class devices_manager;
namespace sessions {
class session;
class sarn_grip;
}  // namespace sessions
}  // namespace korva::service

namespace korva::modules::navigation {

enum class grip_button : std::uint32_t { none = 0, a = 1, b = 2, c = 3, primary = 4 };
BOOST_DESCRIBE_ENUM(grip_button, none, a, b, c, primary)

struct navigation_input {
    grip_button path = grip_button::none;
    bool prevent_default = false;
    // A settings patch laid over the mode settings while this binding is held.
    std::optional<core::json::raw_json> settings;

    friend bool operator==(const navigation_input&, const navigation_input&) = default;
};
BOOST_DESCRIBE_STRUCT(navigation_input, (), (path, prevent_default, settings))

// Session button-mask bits (the grip views' input_mask).
inline constexpr std::uint8_t k_mask_a = 0x01, k_mask_b = 0x02, k_mask_c = 0x04,
                              k_mask_wired = 0x08;

class grip_inputs {
public:
    grip_inputs(std::shared_ptr<service::sessions::session> session, std::string device_id,
                service::devices_manager* devices);
    ~grip_inputs();
    grip_inputs(const grip_inputs&) = delete;
    grip_inputs& operator=(const grip_inputs&) = delete;

    void configure(const std::vector<navigation_input>& list);
    void sync();
    // Synchronises first; the first binding, in list order, whose button is down.
    std::optional<std::size_t> held_index();
    // Lifts the mask and forgets the paired grip; the bindings stay.
    void clear();
    std::string resolve_paired_grip() const;
    void apply_mask(const std::string& grip_id);

    static bool held_wireless(grip_button path, bool a, bool b, bool c) noexcept;
    static bool held_wired(grip_button path, bool button) noexcept;
    static std::uint8_t mask_bits_wireless(const std::vector<navigation_input>& list) noexcept;
    static std::uint8_t mask_bits_wired(const std::vector<navigation_input>& list) noexcept;

    std::vector<navigation_input> inputs;
    std::string paired_grip_id;

private:
    void lift_mask() noexcept;

    std::shared_ptr<service::sessions::session> _session;
    std::string _device_id;
    service::devices_manager* _devices;
    std::shared_ptr<service::sessions::sarn_grip> _mask_target;
};

// The grip paired with the arm by the arm UX module's pairing table; empty when
// none (or no arm UX module runs).
std::string paired_grip_of(const std::string& arm_id);

// `out` = `base` without its bindings, with `patch` read over it.
template <class Settings>
bool apply_input_settings(const Settings& base, std::string_view patch, Settings& out) {
    out = base;
    out.inputs.reset();
    return serialization::serializer<serialization::format::json>::deserialize(patch, out);
}

// Bindings must name a button, each once. Field and reason only: the caller's
// validation owns the context.
inline bool validate_input_paths(const std::vector<navigation_input>& list,
                                 service::events::invalid_value_event_data& out) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        out.field = "inputs.path";
        if (list[i].path == grip_button::none) {
            out.reason = "every mapping entry must bind a button (a | b | c | primary).";
            return false;
        }
        for (std::size_t j = i + 1; j < list.size(); ++j)
            if (list[j].path == list[i].path) {
                out.reason = "duplicate button binding.";
                return false;
            }
    }
    out.field.clear();
    return true;
}

template <class Settings>
bool validate_input_settings(const Settings& settings, const std::vector<navigation_input>& list,
                             const std::vector<std::string_view>& non_patchable,
                             service::events::invalid_value_event_data& out) {
    using serializer = serialization::serializer<serialization::format::json>;
    for (const auto& input : list) {
        if (!input.settings) continue;
        const auto& patch = input.settings->str;
        std::map<std::string, core::json::raw_json> keys;
        if (!serializer::deserialize(patch, keys)) {
            out.field = "inputs.settings";
            out.reason = "must be a JSON object.";
            return false;
        }
        for (const auto key : non_patchable)
            if (keys.contains(std::string(key))) {
                out.field = "inputs.settings";
                out.reason = fmt::format("'{}' is not patchable per input.", key);
                return false;
            }
        Settings effective;
        if (!apply_input_settings(settings, patch, effective)) {
            out.field = "inputs.settings";
            out.reason = "failed to apply over the mode settings.";
            return false;
        }
        if (!effective.is_valid(out)) return false;
    }
    return true;
}

}  // namespace korva::modules::navigation
