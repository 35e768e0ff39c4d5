#pragma once

// Moves queued telemetry to the analytics service: a background loop sends
// the oldest events in batches of 100 over HTTPS and backs off while the
// service fails; a bounded flush at exit sends what is left.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime.hpp"
#include "telemetry/queue.hpp"

namespace device_manager::telemetry::client {

inline constexpr std::string_view log_target = "device_manager::telemetry::client";
inline constexpr std::chrono::seconds request_timeout{15};
inline constexpr std::chrono::seconds base_period{60};
inline constexpr std::chrono::seconds max_period{900};
inline constexpr std::int64_t batch_limit = 100;
inline constexpr std::size_t key_length = 48;
inline constexpr std::string_view batch_path = "/batch/";

// Where batches go: "host" or "host:port" (443), the project key, and the
// trust roots (the system's when empty).
struct Endpoint {
    std::string host;
    std::string api_key;
    std::string ca_file;
};

// A checked endpoint, ready to send with.
struct HttpClient {
    std::string host;
    std::uint16_t port = 443;
    std::string api_key;
    std::string ca_file;
};

// None, after the warning, when the endpoint is missing or malformed.
std::optional<HttpClient> build_client(const Endpoint& endpoint);

enum class Outcome { Sent, Dropped, Idle, Failed };

// {"api_key":K,"batch":[...]}: rows whose payload is not JSON are left out.
std::string batch_body(std::string_view api_key, const std::vector<queue::Row>& rows);

framework::Task<Outcome> send_once(std::shared_ptr<queue::Queue> queue, HttpClient client);
// Passes while each sends or drops; stops at idle, failure or `stop`.
framework::Task<void> drain_all(std::shared_ptr<queue::Queue> queue, HttpClient client,
                                std::shared_ptr<std::atomic<bool>> stop);

class Uploader {
public:
    // Spawns the upload loop on `runtime`.
    static std::shared_ptr<Uploader> start(framework::Runtime& runtime, std::shared_ptr<queue::Queue> queue,
                                           Endpoint endpoint);
    ~Uploader();

    // Any thread; wake-ups before the loop takes one merge into it.
    void wake();
    void clear_queue();
    // Blocks until the queue is drained or `timeout` has passed.
    void flush_blocking(std::chrono::milliseconds timeout);

    // The loop's retry period, and the wake-ups (timer or signal) it has handled.
    std::chrono::seconds period() const noexcept;
    std::uint64_t wakeups() const noexcept;

    struct Loop;

private:
    Uploader() = default;
    framework::Runtime* _runtime = nullptr;
    std::shared_ptr<queue::Queue> _queue;
    Endpoint _endpoint;
    std::shared_ptr<Loop> _loop;
};

}  // namespace device_manager::telemetry::client
