#include "service/radio_pairing/radio_pairing_manager.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "protocol/detail/timers.hpp"
#include "service/events/event_system.hpp"
#include "service/events/radio_pairing_events.hpp"
#include "service/manager/port_claims.hpp"

namespace korva::service::radio_pairing {

namespace ev = events;
using time_point = std::chrono::steady_clock::time_point;

struct radio_pairing_manager::impl : std::enable_shared_from_this<impl> {
    impl(boost::asio::io_context& io, port_claims& claims,
         std::unique_ptr<radio_pairing_backend> backend, radio_pairing_timing timing,
         clock_fn clock)
        : io(io), claims(claims), backend(std::move(backend)), timing(timing),
          clock(clock ? std::move(clock) : clock_fn([] { return std::chrono::steady_clock::now(); })) {}

    boost::asio::io_context& io;
    port_claims& claims;
    std::unique_ptr<radio_pairing_backend> backend;
    radio_pairing_timing timing;
    clock_fn clock;

    mutable std::mutex mutex;  // before the port-claims mutex
    job_view job;
    std::set<std::string> claimed_ports;
    bool stopping = false;
    std::atomic<bool> io_running{false};

    // I/O thread only.
    std::shared_ptr<rp::pairing_sequencer> sequencer;
    std::unique_ptr<protocol::repeat> ticker;
    bool releasing = false;
    bool verifying = false;
    time_point verify_deadline{};
    time_point next_verify{};
    // A started job waits here until the device manager has let go of its ports.
    bool claim_waiting = false;
    bool claim_failed = false;
    time_point claim_deadline{};
    pairing_options pending_options;

    start_result start(const post_body& body);
    void start_on_io(std::uint32_t id, const request_plan& plan);
    void progress(std::uint32_t id, job_step step) const;
    void on_step(rp::step s);
    void on_finished(const rp::pairing_result& result);
    void on_tick();
    // The pairing mutex held.
    std::optional<std::string> first_pending_port() const;
    void end_claim_wait(time_point now);
    void verify(time_point now);
    void finish_succeeded(bool verified, std::optional<std::string> id);
    void give_back(std::set<std::string> ports);
    void stop();
    void queue_sequencer_teardown();
};

namespace {

start_result refuse(int status, std::string text) { return {status, std::move(text), {}}; }

std::string running_text(std::uint32_t id) { return fmt::format("pairing #{} is already running", id); }

handle_view& handle_of(job_view& job) {
    if (!job.handle) job.handle.emplace();
    return *job.handle;
}

}  // namespace

// ---- admission ----

start_result radio_pairing_manager::impl::start(const post_body& body) {
    {
        std::lock_guard lock(mutex);
        if (job.state == job_state::running) return refuse(409, running_text(job.id));
    }
    const auto candidates = backend->candidates();
    const auto checked = check_request(body, candidates);
    if (const auto* r = std::get_if<rejection>(&checked)) return refuse(r->status, r->text);
    const auto& plan = std::get<request_plan>(checked);

    std::set<std::string> ports{plan.transceiver_port};
    if (!plan.handle_port.empty()) ports.insert(plan.handle_port);

    job_view admitted;
    {
        std::lock_guard lock(mutex);
        if (stopping) return refuse(409, "the service is stopping");
        if (job.state == job_state::running) return refuse(409, running_text(job.id));
        if (!claimed_ports.empty()) return refuse(409, "the last pairing is still releasing its ports");
        {
            std::lock_guard claims_lock(claims.mutex);
            for (const auto& p : ports)
                if (claims.ports.contains(p))
                    return refuse(409, "a port is in use by another service operation");
            claims.ports.insert(ports.begin(), ports.end());
        }
        claimed_ports = ports;
        job_view next;
        next.id = job.id + 1;
        next.state = job_state::running;
        next.step = job_step::claiming_ports;
        next.method = plan.options.method;
        next.mode = plan.options.mode;
        next.transceiver = transceiver_view{plan.transceiver_port, std::nullopt};
        if (!plan.handle_port.empty()) next.handle = handle_view{plan.handle_port, {}, {}};
        if (plan.options.channel) next.network = network_view{plan.options.channel};
        job = next;
        admitted = std::move(next);
    }
    for (const auto& p : ports) backend->release_port(p);
    boost::asio::post(io, [weak = weak_from_this(), id = admitted.id, plan] {
        if (const auto self = weak.lock()) self->start_on_io(id, plan);
    });
    return {202, "", status_view{admitted, to_view(candidates)}};
}

// ---- the job on the I/O thread ----

void radio_pairing_manager::impl::start_on_io(std::uint32_t id, const request_plan& plan) {
    job_view copy;
    {
        std::lock_guard lock(mutex);
        if (stopping || id != job.id) return;
        copy = job;
    }
    releasing = false;
    verifying = false;
    claim_waiting = false;
    claim_failed = false;

    ev::radio_pairing_started_event_data data;
    data.job_id = id;
    data.method = plan.options.method;
    data.mode = plan.options.mode;
    data.transceiver.port = copy.transceiver ? copy.transceiver->port : std::string();
    data.handle = copy.handle;
    data.network = copy.network;
    KORVA_PUBLISH_EVENT(ev::event<ev::radio_pairing_started_event_data>(
        fmt::format("Radio pairing #{} started ({}, {}: transceiver '{}', handle '{}')", id,
                    rp::to_string(plan.options.method), rp::to_string(plan.options.mode),
                    plan.transceiver_port,
                    plan.handle_port.empty() ? std::string("not cabled") : plan.handle_port),
        std::move(data)));

    std::random_device random;
    sequencer = backend->create_sequencer(plan.transceiver_port, plan.handle_port, random());
    const std::weak_ptr<impl> weak = weak_from_this();
    sequencer->on_step = [weak](rp::step s) {
        if (const auto self = weak.lock()) self->on_step(s);
    };
    sequencer->on_finished = [weak](const rp::pairing_result& r) {
        if (const auto self = weak.lock()) self->on_finished(r);
    };
    ticker = std::make_unique<protocol::repeat>(
        timing.tick_period, io,
        [weak](void*) {
            if (const auto self = weak.lock()) self->on_tick();
        },
        nullptr);
    KORVA_INFO("[radio_pairing] pairing #{} running on transceiver '{}' and handle '{}'", id,
               plan.transceiver_port, plan.handle_port);

    // Admission only flagged the grip on these ports; until the device manager
    // has removed it, its client would read the replies meant for the job.
    pending_options = plan.options;
    claim_waiting = true;
    claim_deadline = clock() + std::chrono::milliseconds(k_claim_wait_ms);
    end_claim_wait(clock());
    ticker->start();
}

std::optional<std::string> radio_pairing_manager::impl::first_pending_port() const {
    for (const auto& p : claimed_ports)
        if (backend->removal_pending(p)) return p;
    return std::nullopt;
}

void radio_pairing_manager::impl::end_claim_wait(time_point now) {
    std::optional<std::string> port;
    {
        // Stop gives the ports back without waiting: nothing may start then.
        std::lock_guard lock(mutex);
        if (stopping) return;
        port = first_pending_port();
    }
    if (!port) {
        claim_waiting = false;
        if (sequencer) sequencer->start(now, pending_options);
        return;
    }
    if (now < claim_deadline) return;
    claim_waiting = false;
    // Nothing was sent to either device: both keep their networks.
    rp::pairing_result result;
    result.failure = rp::failure::port_unavailable;
    result.message = fmt::format(
        "the port '{}' is still in use: its device was not released within {} ms", *port,
        k_claim_wait_ms);
    KORVA_WARNING("[radio_pairing] {}", result.message);
    claim_failed = true;
    on_finished(result);
}

void radio_pairing_manager::impl::progress(std::uint32_t id, job_step step) const {
    KORVA_PUBLISH_EVENT(ev::event<ev::radio_pairing_progress_event_data>(
        fmt::format("Radio pairing #{}: {}", id, to_text(step)), {id, step}));
}

void radio_pairing_manager::impl::on_step(rp::step s) {
    const auto step = to_job_step(s);
    std::uint32_t id = 0;
    {
        std::lock_guard lock(mutex);
        job.step = step;
        id = job.id;
    }
    progress(id, step);
}

void radio_pairing_manager::impl::queue_sequencer_teardown() {
    boost::asio::post(io, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || !self->sequencer) return;
        self->sequencer->shutdown();
        self->sequencer.reset();
    });
}

void radio_pairing_manager::impl::on_finished(const rp::pairing_result& result) {
    queue_sequencer_teardown();
    releasing = true;
    const bool failed = result.failure != rp::failure::none;
    // A failure while still claiming the ports has no sequencer step.
    const auto final_step = !failed        ? job_step::verifying_link
                            : claim_failed ? job_step::claiming_ports
                                           : to_job_step(result.failed_step);
    job_view copy;
    {
        std::lock_guard lock(mutex);
        job.step = final_step;
        if (result.handle_id) handle_of(job).device_id = std::to_string(*result.handle_id);
        if (result.network) {
            if (!job.network) job.network.emplace();
            job.network->channel = result.network->channel;
        }
        if (failed) {
            job.state = job_state::failed;
            job.error = error_view{result.failure, result.message};
            if (job.transceiver) job.transceiver->network = result.transceiver_network;
            handle_of(job).network = result.handle_network;
        }
        copy = job;
    }
    if (failed) {
        ev::radio_pairing_failed_event_data data;
        data.job_id = copy.id;
        data.step = final_step;
        data.error = *copy.error;
        data.transceiver = copy.transceiver.value_or(transceiver_view{});
        data.handle = copy.handle.value_or(handle_view{});
        KORVA_PUBLISH_EVENT(ev::event<ev::radio_pairing_failed_event_data>(
            fmt::format("Radio pairing #{} failed at '{}': {}", copy.id, to_text(final_step),
                        result.message),
            std::move(data)));
        return;
    }
    verifying = true;
    const auto now = clock();
    verify_deadline = now + std::chrono::milliseconds(timing.verify_window);
    next_verify = now;
    progress(copy.id, job_step::verifying_link);
}

void radio_pairing_manager::impl::give_back(std::set<std::string> ports) {
    if (ports.empty()) return;
    std::lock_guard lock(claims.mutex);
    for (const auto& p : ports) claims.ports.erase(p);
}

void radio_pairing_manager::impl::on_tick() {
    const auto now = clock();
    if (claim_waiting) end_claim_wait(now);
    if (sequencer) sequencer->tick(now);
    if (releasing) {
        std::set<std::string> ports;
        {
            std::lock_guard lock(mutex);
            if (first_pending_port()) return;
            ports = std::move(claimed_ports);
            claimed_ports.clear();
        }
        give_back(std::move(ports));
        releasing = false;
    }
    if (verifying && now >= next_verify) {
        next_verify = now + std::chrono::milliseconds(timing.verify_interval);
        verify(now);
    }
    if (!sequencer && !releasing && !verifying && ticker) ticker->stop();
}

void radio_pairing_manager::impl::verify(time_point now) {
    std::string port;
    std::optional<std::string> expected;
    bool add = false;
    {
        std::lock_guard lock(mutex);
        if (job.transceiver) port = job.transceiver->port;
        if (job.handle && job.handle->device_id) expected = job.handle->device_id;
        add = job.mode == pairing_mode::add;
    }
    if (add && !expected) return finish_succeeded(false, std::nullopt);
    if (auto id = backend->ready_grip(port, expected)) return finish_succeeded(true, std::move(id));
    if (now >= verify_deadline) finish_succeeded(false, std::nullopt);
}

void radio_pairing_manager::impl::finish_succeeded(bool verified, std::optional<std::string> id) {
    verifying = false;
    job_view copy;
    {
        std::lock_guard lock(mutex);
        if (job.state != job_state::running) return;
        job.link_verified = verified;
        job.state = job_state::succeeded;
        if (id) handle_of(job).device_id = *id;
        copy = job;
    }
    ev::radio_pairing_succeeded_event_data data;
    data.job_id = copy.id;
    if (copy.handle && copy.handle->device_id) data.device_id = *copy.handle->device_id;
    data.transceiver.port = copy.transceiver ? copy.transceiver->port : std::string();
    data.network = copy.network.value_or(network_view{});
    data.link_verified = verified;
    auto message = fmt::format("Radio pairing #{} succeeded: handle {} on transceiver '{}'{}",
                               copy.id, data.device_id.empty() ? "(id unknown)" : data.device_id,
                               data.transceiver.port, verified ? "" : " (link not confirmed yet)");
    KORVA_PUBLISH_EVENT(ev::event<ev::radio_pairing_succeeded_event_data>(std::move(message),
                                                                          std::move(data)));
}

void radio_pairing_manager::impl::stop() {
    std::set<std::string> ports;
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        stopping = true;
        ports = std::move(claimed_ports);
        claimed_ports.clear();
    }
    give_back(std::move(ports));

    auto done = std::make_shared<std::promise<void>>();
    auto fired = done->get_future();
    boost::asio::post(io, [self = shared_from_this(), done] {
        self->ticker.reset();
        if (self->sequencer) {
            self->sequencer->shutdown();
            self->sequencer.reset();
        }
        self->releasing = false;
        self->verifying = false;
        self->claim_waiting = false;
        done->set_value();
    });
    if (timing.teardown_wait <= 0 || !io_running.load() ||
        io.get_executor().running_in_this_thread() ||
        fired.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        return;
    if (fired.wait_for(std::chrono::milliseconds(timing.teardown_wait)) !=
        std::future_status::ready)
        KORVA_WARNING("[radio_pairing] teardown not run within {} ms: left to the io thread",
                      timing.teardown_wait);
}

// ---- the manager ----

radio_pairing_manager::radio_pairing_manager(boost::asio::io_context& io, port_claims& claims,
                                             std::unique_ptr<radio_pairing_backend> backend,
                                             radio_pairing_timing timing, clock_fn clock)
    : _impl(std::make_shared<impl>(io, claims, std::move(backend), timing, std::move(clock))) {
    boost::asio::post(io, [weak = std::weak_ptr<impl>(_impl)] {
        if (const auto self = weak.lock()) self->io_running = true;
    });
}

radio_pairing_manager::~radio_pairing_manager() {
    stop();
    _impl.reset();
}

start_result radio_pairing_manager::start(const post_body& body) { return _impl->start(body); }

status_view radio_pairing_manager::status() const {
    status_view out;
    {
        std::lock_guard lock(_impl->mutex);
        out.job = _impl->job;
    }
    out.candidates = to_view(_impl->backend->candidates());
    return out;
}

std::optional<std::uint32_t> radio_pairing_manager::running_job() const {
    std::lock_guard lock(_impl->mutex);
    if (_impl->job.state != job_state::running) return std::nullopt;
    return _impl->job.id;
}

void radio_pairing_manager::stop() { _impl->stop(); }

}  // namespace korva::service::radio_pairing
