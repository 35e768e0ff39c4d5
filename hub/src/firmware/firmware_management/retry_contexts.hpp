#pragma once

// What a failed flash leaves for the next attempt on the same arm: an arm
// stuck in its boot loader is no longer listed by the service, so its port
// and USB location are kept here, in memory only.

#include <map>
#include <optional>
#include <string>

#include "firmware/firmware_management/poison_mutex.hpp"
#include "serial_port/listing.hpp"

namespace device_manager::firmware::firmware_management {

struct RetryContext {
    std::string port;
    bool write_attempted = false;  // the failed attempt had begun writing
    bool upgrade_6_to_7 = false;   // it was on the two-stage path
    // Where the arm sits on USB: the only boot loader a resumed attempt writes.
    std::optional<serial_port::UsbLocation> usb_location;
    bool operator==(const RetryContext&) const = default;
};

// One context per arm, by device id. A table poisoned by a failure inside
// its lock is treated as empty, silently: lookups find nothing, insertions
// and removals are skipped.
class RetryContexts {
public:
    std::optional<RetryContext> lookup(const std::string& device_id);
    void insert(const std::string& device_id, RetryContext context);
    void remove(const std::string& device_id);

    PoisonMutex& lock_for_test() noexcept { return _mutex; }
    void reset_for_test();

private:
    PoisonMutex _mutex;
    std::map<std::string, RetryContext> _contexts;
};

// The process's table.
RetryContexts& retry_contexts();

}  // namespace device_manager::firmware::firmware_management
