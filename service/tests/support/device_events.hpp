#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "devices/device_update_listener.hpp"
#include "devices/grip_clocks.hpp"
#include "support/event_log.hpp"

namespace korva::test {

// Records a device's life cycle as "ready <type> <id>", "update <type> <id>"
// and "stop <type> <id> <port>", and an arm's notifications by kind.
class device_events : public event_log, public devices::device_update_listener {
public:
    void on_device_update(devices::device_type type, const std::string& id) override {
        add("update " + devices::to_string(type) + " " + id);
    }
    void on_device_ready(devices::device_type type, const std::string& id) override {
        add("ready " + devices::to_string(type) + " " + id);
    }
    void on_device_stop(devices::device_type type, const std::string& id,
                        const std::string& port) override {
        add("stop " + devices::to_string(type) + " " + id + " " + port);
    }
    // Notifications by kind: "safety_notification 24", "data_notification 68 226".
    void on_safety_notification(devices::device_type, const std::string&,
                                const protocol::torvik3_safety_notification_payload& p) override {
        add(fmt::format("safety_notification {}", p.id));
    }
    void on_state_notification(devices::device_type, const std::string&,
                               const protocol::torvik3_state_notification_payload& p) override {
        add(fmt::format("state_notification {}", p.id));
    }
    void on_data_notification(devices::device_type, const std::string&,
                              const protocol::torvik3_data_notification_payload& p) override {
        add(fmt::format("data_notification {} {}", p.id, p.subcode));
    }
};

// A steady clock the test moves by hand, starting an hour after its epoch;
// the wall clock reads a fixed time.
class manual_grip_clock {
public:
    devices::grip_clocks clocks() {
        devices::grip_clocks c;
        c.steady = [this] { return std::chrono::steady_clock::time_point(_now.load()); };
        c.wall_ms = [] { return std::int64_t{0x12345678}; };
        return c;
    }
    void advance(std::chrono::steady_clock::duration d) { _now.store(_now.load() + d); }

private:
    std::atomic<std::chrono::steady_clock::duration> _now{std::chrono::hours(1)};
};

}  // namespace korva::test
