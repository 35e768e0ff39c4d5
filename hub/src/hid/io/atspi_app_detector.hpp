#pragma once

// The name of the application whose window was last activated, from the
// accessibility bus: a task of the detector's own follows the windows'
// "Activate" signals and asks each sender for its root accessible's name.
// The task ends with the detector.

#include <memory>
#include <string>

#include "hid/io/detector_stop.hpp"

namespace device_manager::hid::io {

class AtSpiAppDetector {
public:
    // Starts the listener when built on a worker of a runtime
    // (`framework::Runtime::current`), otherwise nothing.
    AtSpiAppDetector();

    // Empty until a name was stored, then the last one.
    std::string current_app_name() const;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
    DetectorStop _stop;
};

}  // namespace device_manager::hid::io
