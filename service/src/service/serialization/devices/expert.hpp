#pragma once
// The reply of the expert serial I/O route: the recent traffic of one arm.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "protocol/serial_io_log.hpp"

namespace korva::serialization::expert::v3_1 {

struct serial_io_frame {
    std::uint64_t seq = 0;
    std::string_view dir = "tx";  // "tx" sent by the service, "rx" received
    std::uint64_t t_us = 0;       // steady clock
    std::uint8_t code = 0;
    std::string hex;  // the stored bytes, two lower-case digits each
};
BOOST_DESCRIBE_STRUCT(serial_io_frame, (), (seq, dir, t_us, code, hex))

struct serial_io_response {
    std::uint64_t next_seq = 0;
    std::uint64_t oldest_seq = 0;
    bool dropped = false;  // frames asked for are no longer held
    bool armed = false;
    std::vector<serial_io_frame> frames;
};
BOOST_DESCRIBE_STRUCT(serial_io_response, (), (next_seq, oldest_seq, dropped, armed, frames))

// A read from `since` over a copy the log took with copy_since(since).
serial_io_response to_serial_io_response(const protocol::serial_io_snapshot& copy,
                                         std::uint64_t since, bool armed);

// The answer to an arming or disarming request.
serial_io_response to_serial_io_arm_response(std::uint64_t next_seq, bool armed);

}  // namespace korva::serialization::expert::v3_1
