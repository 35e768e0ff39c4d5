#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time_gate.hpp"
#include "service/modules/torvik_ux/pairing.hpp"

namespace korva::devices {
class torvik3;
}

namespace korva::service {

class devices_manager;

// Keeps every ready arm told whether its grip is attached as its pen: at
// once on an attach, after the debounce window on a detach, after any change
// of the pairing table and once per heartbeat period. A Pellan is never told.
class sarn_grip_notifier {
public:
    struct device_state {
        bool attached = false;  // debounced
        bool detach_pending = false;
        std::uint64_t detach_window_ms = 0;  // of the pending detach
        std::uint64_t detach_since_ms = 0;
        bool notified = false;  // told `attached` in this heartbeat period
    };

    // The running engine's devices manager.
    explicit sarn_grip_notifier(const pairing& table);
    sarn_grip_notifier(const devices_manager& devices, const pairing& table);

    // Main-loop thread, once per tick.
    void update();
    // The debounced state, else the raw one; never makes an entry. Any thread.
    bool is_attached(std::string_view torvik_id) const;
    bool compute_raw_attached_for(std::string_view torvik_id) const;
    // Whether `state.attached` changed.
    bool apply_debounce_for(device_state& state, bool raw, std::uint64_t now_ms) const;

private:
    // `_mutex` held.
    void prune_stopped_devices();
    void clear_notified_locked();

    const devices_manager* _devices;
    const pairing* _pairing;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, device_state, pairing::id_hash, std::equal_to<>> _states;
    std::uint64_t _heartbeat_ms = 0;
    core::time_gate _heartbeat{};
    std::uint64_t _seen_pairing_revision = 0;
    // Main-loop only, refilled every pass.
    std::vector<std::shared_ptr<devices::torvik3>> _arms;
    std::vector<std::string> _ids;
};

}  // namespace korva::service
