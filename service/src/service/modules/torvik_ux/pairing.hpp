#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/setting_value.hpp"

namespace korva::service {

class devices_manager;

// Grip pairing and attach tracking, read straight from here by their users.
struct pairing_settings {
    core::setting_value<bool> enabled{true};
    core::setting_value<bool> force_attached{false};
    core::setting_value<std::uint32_t> hall_threshold_sg{17};
    core::setting_value<std::uint32_t> hall_threshold_wsg{17};
    core::setting_value<std::uint32_t> heartbeat_ms{500};
    core::setting_value<std::uint32_t> detach_debounce_ms{100};
};
inline pairing_settings pairing_settings_defaults;

// Which grip belongs to which arm, both ways. In memory only: empty at every
// start. Its mutex is a leaf: nothing is called while it is held.
class pairing {
public:
    struct entry {
        std::string torvik_id;
        std::string grip_id;
        bool force_attached = false;  // attached whatever the grip's sensors say
        bool automatic = false;       // made by automatic pairing, not by a client
        friend bool operator==(const entry&, const entry&) = default;
    };

    struct id_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const noexcept {
            return std::hash<std::string_view>{}(id);
        }
    };
    using id_set = std::unordered_set<std::string, id_hash, std::equal_to<>>;

    explicit pairing(const devices_manager& devices);
    pairing(const pairing&) = delete;
    pairing& operator=(const pairing&) = delete;

    std::optional<entry> get_for_torvik(std::string_view torvik_id) const;
    std::optional<entry> get_for_grip(std::string_view grip_id) const;
    // The same into `out`, whose strings keep their storage: no allocation
    // once they have grown. False, `out` untouched, when there is no pair.
    bool get_for_torvik(std::string_view torvik_id, entry& out) const;
    bool get_for_grip(std::string_view grip_id, entry& out) const;
    bool any() const;
    std::vector<entry> snapshot() const;
    // The same into `out`, reusing its storage.
    void snapshot(std::vector<entry>& out) const;

    // A client's pair, replacing any pair of either device; both must be held
    // by the devices manager.
    bool set(const std::string& torvik_id, const std::string& grip_id, bool force_attached);
    // An automatic pair, refused when either device has a pair.
    bool set_if_unpaired(const std::string& torvik_id, const std::string& grip_id,
                         bool force_attached);
    bool clear_for_torvik(std::string_view torvik_id);
    bool clear_for_grip(std::string_view grip_id);
    std::size_t clear_auto_pairs();
    void on_device_stop(std::string_view device_id);
    void clear_all();

    // The automatic entries whose arm or grip is not present.
    static std::vector<entry> stale_auto_entries(const std::vector<entry>& entries,
                                                 const id_set& present_torviks,
                                                 const id_set& present_grips);

    // Goes up by one on every change; readable from any thread without a call
    // into the table.
    std::uint64_t revision() const noexcept { return _revision.load(std::memory_order_acquire); }

private:
    bool erase_by_torvik_locked(std::string_view torvik_id);
    bool erase_by_grip_locked(std::string_view grip_id);
    void store_locked(entry e);
    void bump() noexcept { _revision.fetch_add(1, std::memory_order_acq_rel); }

    const devices_manager& _devices;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, entry, id_hash, std::equal_to<>> _by_torvik;
    std::unordered_map<std::string, std::string, id_hash, std::equal_to<>> _by_grip;
    std::atomic<std::uint64_t> _revision{0};
};

}  // namespace korva::service
