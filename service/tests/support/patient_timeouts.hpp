#pragma once

#include <cstdint>

namespace korva::test {

// The reply time-out of a simulated device that answers: long enough that no
// stall of a loaded machine turns a slow answer into a stop. Tests of the
// time-out itself use the device's own.
inline constexpr std::int64_t k_patient_reply_timeout_ms = 600'000;
// The same for a detection probe's handshake, in seconds.
inline constexpr std::int64_t k_patient_probe_s = 600;

}  // namespace korva::test
