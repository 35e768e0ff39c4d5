#pragma once

#include "core/patterns/observable.hpp"
#include "protocol/firmware/sarn_grip/protocol.hpp"

namespace korva::protocol {

// One event per message the wired grip sends and per request written to it.
// Payloads refer to the client's receive storage: valid during the call only.
class sarn_grip_protocol_listener {
public:
    virtual void on_device_info_received(const sarn_grip_device_info_payload&) {}
    virtual void on_error_update_received(const sarn_grip_error_update_payload&) {}
    virtual void on_status_update_received(const sarn_grip_status_update_payload& payload) = 0;
    virtual void on_wakeup_sent() {}
    virtual void on_error_query_sent() {}
    virtual void on_state_update_sent() {}

protected:
    ~sarn_grip_protocol_listener() = default;
};

class sarn_grip_protocol_observable
    : public core::patterns::observable<sarn_grip_protocol_listener> {};

}  // namespace korva::protocol
