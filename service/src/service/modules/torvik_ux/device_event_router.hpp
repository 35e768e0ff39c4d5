#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/device_update_listener.hpp"

namespace korva::devices {
class torvik3;
}

namespace korva::service {

class devices_manager;

// Turns every firmware notification of the arms into at most one event. The
// arms call it on the I/O thread, which only queues; the main loop's tick
// registers it on new arm objects and publishes what waits, states first,
// then safety, then data notifications. Owned by a shared_ptr: the arms hold
// it weakly.
class device_event_router : public devices::device_update_listener,
                            public std::enable_shared_from_this<device_event_router> {
public:
    template <class Payload>
    struct pending {
        devices::device_family family = devices::device_family::torvik;
        std::string device_id;
        Payload payload{};
    };
    using pending_state = pending<protocol::torvik3_state_notification_payload>;
    using pending_safety = pending<protocol::torvik3_safety_notification_payload>;
    using pending_data = pending<protocol::torvik3_data_notification_payload>;

    // The running engine's devices manager.
    device_event_router();
    explicit device_event_router(const devices_manager& devices);
    ~device_event_router() override;
    device_event_router(const device_event_router&) = delete;
    device_event_router& operator=(const device_event_router&) = delete;

    void on_state_notification(devices::device_type type, const std::string& id,
                               const protocol::torvik3_state_notification_payload& p) override;
    void on_safety_notification(devices::device_type type, const std::string& id,
                                const protocol::torvik3_safety_notification_payload& p) override;
    void on_data_notification(devices::device_type type, const std::string& id,
                              const protocol::torvik3_data_notification_payload& p) override;

    // Main-loop thread, once per tick.
    void update();

    // The catalogue's rules for one notification: zero or one event, after
    // at most one deprecation event. Main-loop thread.
    static void publish_state(const std::string& device_id, std::uint8_t code, std::uint8_t b0,
                              std::uint8_t b1);
    static void publish_safety(const std::string& device_id, std::uint8_t code, std::uint8_t b0,
                               std::uint8_t b1);
    static void publish_data(const std::string& device_id, std::uint8_t code, std::uint8_t b0,
                             std::uint8_t b1);
    // Forgets the deprecation warnings' gates (a fixture's fresh start).
    static void reset_deprecation_gates();

private:
    struct queues;

    const devices_manager& _devices;
    std::unique_ptr<queues> _queues;
    std::unordered_map<std::string, std::uint64_t> _registrations;
    std::vector<std::shared_ptr<devices::torvik3>> _arms;  // refilled every tick
};

}  // namespace korva::service
