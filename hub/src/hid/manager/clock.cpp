#include "hid/manager/clock.hpp"

namespace device_manager::hid::manager {

namespace {
class SystemSteadyClock final : public SteadyClock {
public:
    Micros now() const override {
        return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - _start);
    }

private:
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};
}  // namespace

std::shared_ptr<SteadyClock> system_steady_clock() { return std::make_shared<SystemSteadyClock>(); }

}  // namespace device_manager::hid::manager
