#pragma once

// Pairs a wireless grip handle with its transceiver as one job at a time:
// admission on the HTTP thread claims the ports and queues the job; the I/O
// thread runs the pairing sequencer, reports each step as an event, waits for
// the paired grip to come up and gives the ports back once their devices are
// gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devices/wireless_sarn_grip_radio_pairing.hpp"
#include "service/radio_pairing/radio_pairing_types.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::net {
class http_context;
struct http_service;
}  // namespace korva::net

namespace korva::service {
struct port_claims;
}

namespace korva::service::radio_pairing {

// Durations in ms.
struct radio_pairing_timing {
    std::int64_t tick_period = 50;
    std::int64_t verify_window = 15000;   // after the sequencer's success
    std::int64_t verify_interval = 200;
    std::int64_t teardown_wait = 2000;    // in stop; 0 or less: no wait
};

// How long a started job waits for the device manager to let go of its
// ports before it gives up without touching either device.
inline constexpr std::int64_t k_claim_wait_ms = 5000;

// The hardware the job engine reaches, and nothing else.
class radio_pairing_backend {
public:
    virtual ~radio_pairing_backend() = default;
    virtual radio_pairing_ports candidates() const = 0;
    // Has the device on the port removed; whether there was one.
    virtual bool release_port(const std::string& port) = 0;
    virtual bool removal_pending(const std::string& port) const = 0;
    virtual std::shared_ptr<rp::pairing_sequencer> create_sequencer(
        const std::string& transceiver_port, const std::string& handle_port,
        std::uint64_t seed) = 0;
    // The device id of a ready wireless grip on the port (with that id, when
    // one is expected).
    virtual std::optional<std::string> ready_grip(
        const std::string& port, const std::optional<std::string>& expected_id) const = 0;
};

struct start_result {
    int status = 0;
    std::string error;                // empty on success
    std::optional<status_view> data;  // only with 202
};

class radio_pairing_manager {
public:
    using clock_fn = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` is the steady clock unless a test passes its own.
    radio_pairing_manager(boost::asio::io_context& io, port_claims& claims,
                          std::unique_ptr<radio_pairing_backend> backend,
                          radio_pairing_timing timing, clock_fn clock = {});
    ~radio_pairing_manager();
    radio_pairing_manager(const radio_pairing_manager&) = delete;
    radio_pairing_manager& operator=(const radio_pairing_manager&) = delete;

    // Admission: checks, claims, releases, queues the job. Any thread.
    start_result start(const post_body& body);
    status_view status() const;
    // The id of the running job, if one runs (the POST handler's first test).
    std::optional<std::uint32_t> running_job() const;
    // "/radio/pairing", GET and POST; an experimental route: 404 "not found"
    // unless the request's experimental master is on.
    void register_http_routes(net::http_service& service);
    int handle_get(const std::shared_ptr<net::http_context>& ctx) const;
    int handle_post(const std::shared_ptr<net::http_context>& ctx);

    // Final: unclaims at once, tears the job down on the I/O thread and waits
    // for that at most teardown_wait.
    void stop();

    struct impl;

private:
    std::shared_ptr<impl> _impl;
};

}  // namespace korva::service::radio_pairing
