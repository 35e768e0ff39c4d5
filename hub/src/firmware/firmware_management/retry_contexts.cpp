#include "firmware/firmware_management/retry_contexts.hpp"

namespace device_manager::firmware::firmware_management {

std::optional<RetryContext> RetryContexts::lookup(const std::string& device_id) {
    std::optional<RetryContext> found;
    _mutex.run([&] {
        if (auto it = _contexts.find(device_id); it != _contexts.end()) found = it->second;
    });
    return found;
}

void RetryContexts::insert(const std::string& device_id, RetryContext context) {
    _mutex.run([&] { _contexts.insert_or_assign(device_id, std::move(context)); });
}

void RetryContexts::remove(const std::string& device_id) {
    _mutex.run([&] { _contexts.erase(device_id); });
}

void RetryContexts::reset_for_test() {
    _mutex.reset_for_test();
    _mutex.run([&] { _contexts.clear(); });
}

RetryContexts& retry_contexts() {
    static RetryContexts table;
    return table;
}

}  // namespace device_manager::firmware::firmware_management
