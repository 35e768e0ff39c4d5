#include "demos/virtual_pad.hpp"

#include <string>

namespace device_manager::demos::virtual_pad {

PadFactory platform_factory() {
    return [](std::shared_ptr<RumbleShared>) {
        return Expected<std::unique_ptr<VirtualPad>>::failure(std::string(unavailable_text));
    };
}

}  // namespace device_manager::demos::virtual_pad
