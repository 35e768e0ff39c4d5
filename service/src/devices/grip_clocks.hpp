#pragma once

#include "protocol/firmware/wireless_sarn_grip/client.hpp"

namespace korva::devices {

// The grips' time sources: every time rule of a grip runs on the steady one;
// the wall one only stamps the extension data the wireless client sends.
using grip_clocks = protocol::wireless_sarn_grip_clocks;

}  // namespace korva::devices
