#pragma once

#include <cstdint>
#include <vector>

#include "sim/torvik3.hpp"

namespace korva::test {

// The payloads of the configuration writes (header 14, set flag 1) of
// `subcode` that the simulated arm received, in order.
inline std::vector<sim::bytes> config_writes(sim::torvik3& arm, std::uint8_t subcode) {
    std::vector<sim::bytes> out;
    for (const auto& m : arm.device().received())
        if (m.size() > 3 && m[0] == 14 && m[1] == subcode && m[2] == 1)
            out.emplace_back(m.begin() + 3, m.end());
    return out;
}

}  // namespace korva::test
