#include "main/shell_state.hpp"

#include <mutex>

namespace device_manager {

std::atomic<bool> SETUP_COMPLETE{false};

namespace tray_id {
namespace {
std::mutex mutex;
std::optional<std::string> value;
}  // namespace

std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return value;
}
void set(std::string id) {
    std::lock_guard lock(mutex);
    if (!value) value = std::move(id);
}
void reset_for_test() {
    std::lock_guard lock(mutex);
    value.reset();
}
}  // namespace tray_id

}  // namespace device_manager
