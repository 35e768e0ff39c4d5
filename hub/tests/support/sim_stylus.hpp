#pragma once
// A simulated wireless stylus on its transceiver, handle id 514 (0x0202),
// streaming its status every 10 ms.

#include <chrono>

#include "sim/wireless_sarn_grip.hpp"

namespace hub_test {

struct Stylus : korva::sim::wireless_transceiver {
    Stylus() {
        answer_wakeup(true);
        add_handle({0x0202, 0x01, 3, 3, 1});
        status s;
        s.handle_id = 0x0202;
        start_status_stream(s, variant::base, std::chrono::milliseconds(10));
    }
};

}  // namespace hub_test
