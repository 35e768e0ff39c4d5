#pragma once

// The bodies of the deprecated serial and feature switches, and how the
// serial I/O route reads its "since".

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/describe/class.hpp>

namespace korva::service {

namespace post {

struct serial_enable_request {
    bool enable = false;
};
BOOST_DESCRIBE_STRUCT(serial_enable_request, (), (enable))

struct sarn_grip_stopper_enable_request {
    bool enable = false;
    std::int32_t hall = 0;  // hall sensor threshold; the setting keeps 1 to 32
};
BOOST_DESCRIBE_STRUCT(sarn_grip_stopper_enable_request, (), (enable, hall))

struct screensaver_enable_request {
    bool enable = false;
};
BOOST_DESCRIBE_STRUCT(screensaver_enable_request, (), (enable))

}  // namespace post

// A "since" query value as the C library's unsigned conversion reads it:
// leading white space, an optional sign ("-" negates modulo 2^64), digits up
// to the first other character. Nothing without a digit or beyond 64 bits.
std::optional<std::uint64_t> parse_since(std::string_view text);

}  // namespace korva::service
