#pragma once

#include "core/patterns/observable.hpp"

namespace korva::protocol {

// The life of a serial link, as every client reports it. A listener is a
// sub-object of its device and never destroyed through this interface.
class device_client_listener {
public:
    virtual void on_start() {}
    // After the port was closed.
    virtual void on_stop() = 0;
    // The reply deadline expired; always raised after on_stop.
    virtual void on_timeout() = 0;
    virtual void on_message_received() = 0;
    virtual void on_message_sent() {}

protected:
    ~device_client_listener() = default;
};

class device_client_observable : public core::patterns::observable<device_client_listener> {};

}  // namespace korva::protocol
