#pragma once

#include "protocol/device_client_listener.hpp"
#include "support/event_log.hpp"

namespace korva::test {

// Records the life of a serial link by event name; family recorders add
// their own events on top.
class client_events : public event_log, public protocol::device_client_listener {
public:
    // Family recorders are owned through this class.
    virtual ~client_events() = default;
    void on_start() override { add("start"); }
    void on_stop() override { add("stop"); }
    void on_timeout() override { add("timeout"); }
    void on_message_received() override { add("received"); }
    void on_message_sent() override { add("sent"); }
};

}  // namespace korva::test
