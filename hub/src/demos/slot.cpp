#include "demos/slot.hpp"

#include "service/integrations.hpp"

namespace device_manager::demos {

PointingDevice PointingDevice::platform() {
    PointingDevice p;
    p.stop = []() -> Task<void> {
        auto stopping = service::integrations::stop_hid_for_session();
        co_await std::move(stopping);
    };
    p.resume = []() -> Task<void> {
        auto resuming = service::integrations::try_resume_hid();
        co_await std::move(resuming);
    };
    return p;
}

}  // namespace device_manager::demos
