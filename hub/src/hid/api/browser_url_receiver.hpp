#pragma once

// The browser bridge: a minimal HTTP endpoint on 127.0.0.1:10002 through
// which the browser extension reports the page address and the haptic page
// element under the pointer. One read, one reply, then close. The frame reads
// the two cells every frame; only the HID actor starts and stops the server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

#include "framework/expected.hpp"
#include "hid/api/bridge_request.hpp"

namespace device_manager::framework {
class Runtime;
}
namespace device_manager::service::session_socket {
class Clock;
}

namespace device_manager::hid::api::browser_url_receiver {

// A value behind a readers-writer lock; readers copy it out.
template <class T>
class SharedCell {
public:
    T get() const {
        std::shared_lock lock(_mutex);
        return _value;
    }
    void set(T value) {
        std::unique_lock lock(_mutex);
        _value = std::move(value);
    }

private:
    mutable std::shared_mutex _mutex;
    T _value{};
};
using UrlCell = SharedCell<std::string>;
using HapticCell = SharedCell<std::optional<HapticElementState>>;

// The last page address reported (empty until the first report) and the
// haptic element under the pointer; both created on first use, kept across
// stop and start, for the whole process.
std::shared_ptr<UrlCell> shared_url();
std::shared_ptr<HapticCell> shared_haptic_element();
std::string current_url();
std::optional<HapticElementState> current_haptic_element();

// Set by the HID actor right after its `start`, cleared by `stop`.
extern std::atomic<bool> HID_ACTIVE;

inline constexpr std::uint16_t default_port = 10002;
inline constexpr std::chrono::milliseconds accept_retry_pause{100};
inline constexpr std::chrono::seconds accept_warning_interval{1};
inline constexpr std::chrono::seconds silent_connection_limit{5};

struct ServerOptions {
    // The steady clock unless a test gives its own.
    std::shared_ptr<service::session_socket::Clock> clock;
};

using Started = Expected<std::monostate>;

// The server's tasks run on `runtime`. Success also when a server already runs; the error is the bind failure,
// also written to standard error.
Started start(framework::Runtime& runtime);
Started start_on_port(framework::Runtime& runtime, std::uint16_t port, ServerOptions options = {});
// Closes the listener (accepted connections finish their one request) and
// clears `HID_ACTIVE`.
void stop();
// The port listened on, none when stopped (tests bind port 0).
std::optional<std::uint16_t> listening_port();
// Connection tasks not yet ended: a task outlives `stop` until its peer or
// its silence limit ends it.
int open_connections() noexcept;

}  // namespace device_manager::hid::api::browser_url_receiver
