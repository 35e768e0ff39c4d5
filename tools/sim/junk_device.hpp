#pragma once

#include <string>

#include "sim/scripted_device.hpp"

namespace korva::sim {

// A device no probe may classify: it answers the wakeup with a code nobody
// uses, then sends frames with bad checksums or foreign headers and a long
// run without any END byte.
class junk_device {
public:
    static constexpr std::uint8_t k_wrong_code = 0x55;

    junk_device();

    const std::string& path() const noexcept { return _device.path(); }
    scripted_device& device() noexcept { return _device; }

    // What follows the wrong code.
    static bytes junk_stream();

private:
    scripted_device _device;
};

}  // namespace korva::sim
