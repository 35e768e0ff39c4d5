#pragma once

#include "core/patterns/observable.hpp"
#include "protocol/firmware/wireless_sarn_grip/protocol.hpp"

namespace korva::protocol {

// One event per frame the transceiver sends. Records refer to the client's
// receive storage: valid during the call only.
class wireless_sarn_grip_protocol_listener {
public:
    virtual void on_status_update_received(const wireless_sarn_grip_status_update_payload&) {}
    virtual void on_status_update_received(
        const wireless_sarn_grip_extended_status_update_payload&) {}
    virtual void on_status_update_received(const wireless_sarn_grip_v2_status_update_payload&) {}
    virtual void on_status_update_received(const wireless_sarn_grip_v3_status_update_payload&) {}
    virtual void on_handle_device_info_received(
        const wireless_sarn_grip_device_handle_info_payload&) {}
    virtual void on_transceiver_device_info_received(
        const wireless_sarn_grip_device_transceiver_info_payload&) {}
    virtual void on_handle_parameter_set_response(const wireless_sarn_grip_error_payload&) {}

protected:
    ~wireless_sarn_grip_protocol_listener() = default;
};

class wireless_sarn_grip_protocol_observable
    : public core::patterns::observable<wireless_sarn_grip_protocol_listener> {};

}  // namespace korva::protocol
