#pragma once

#include <string>

#include "core/patterns/observable.hpp"
#include "devices/types.hpp"
#include "protocol/firmware/torvik3/protocol.hpp"

namespace korva::devices {

// A device's life cycle and notifications; raised on the thread where the
// device learns of them. Arguments are valid only during the call.
class device_update_listener {
public:
    virtual ~device_update_listener() = default;

    virtual void on_device_update(device_type, const std::string& /*id*/) {}
    virtual void on_device_ready(device_type, const std::string& /*id*/) {}
    // May be raised more than once per stop.
    virtual void on_device_stop(device_type, const std::string& /*id*/,
                                const std::string& /*port*/) {}
    virtual void on_safety_notification(device_type, const std::string& /*id*/,
                                        const protocol::torvik3_safety_notification_payload&) {}
    virtual void on_state_notification(device_type, const std::string& /*id*/,
                                       const protocol::torvik3_state_notification_payload&) {}
    virtual void on_data_notification(device_type, const std::string& /*id*/,
                                      const protocol::torvik3_data_notification_payload&) {}
};

class device_update_observable : public core::patterns::observable<device_update_listener> {
public:
    ~device_update_observable() override = default;
};

}  // namespace korva::devices
