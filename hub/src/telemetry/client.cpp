#include "telemetry/client.hpp"

#include <charconv>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include "framework/ordered_json.hpp"

#include "framework/log.hpp"
#include "telemetry/mod.hpp"
#include "util/http.hpp"

namespace device_manager::telemetry::client {

namespace asio = boost::asio;
using framework::LogLevel;

namespace {

void log(LogLevel level, const std::string& message) { framework::log_write(level, log_target, message); }

std::optional<std::string> endpoint_fault(const Endpoint& e, HttpClient& out) {
    if (e.host.empty() || e.api_key.empty()) return "no endpoint configured";
    if (e.api_key.size() != key_length) return "the project key must be 48 characters";
    out.api_key = e.api_key;
    out.ca_file = e.ca_file;
    out.host = e.host;
    if (const auto colon = e.host.rfind(':'); colon != std::string::npos) {
        out.host = e.host.substr(0, colon);
        const auto digits = std::string_view(e.host).substr(colon + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
        if (ec != std::errc{} || end != digits.data() + digits.size() || out.port == 0)
            return "invalid port in host " + e.host;
    }
    if (out.host.empty()) return "no endpoint configured";
    return std::nullopt;
}

}  // namespace

std::optional<HttpClient> build_client(const Endpoint& endpoint) {
    HttpClient c;
    if (auto fault = endpoint_fault(endpoint, c)) {
        log(LogLevel::Warn, "[telemetry] failed to build http client: " + *fault);
        return std::nullopt;
    }
    return c;
}

std::string batch_body(std::string_view api_key, const std::vector<queue::Row>& rows) {
    // Stored payloads are already compact: they go as stored.
    std::string body = "{\"api_key\":" + device_manager::ordered_json(api_key).dump() + ",\"batch\":[";
    bool first = true;
    for (const auto& row : rows) {
        if (!device_manager::ordered_json::accept(row.payload)) continue;
        if (!first) body += ',';
        body += row.payload;
        first = false;
    }
    return body + "]}";
}

framework::Task<Outcome> send_once(std::shared_ptr<queue::Queue> queue, HttpClient client) {
    auto rows = queue->peek(batch_limit);
    if (!rows) {
        log(LogLevel::Warn, "[telemetry] queue peek failed: " + rows.error());
        co_return Outcome::Failed;
    }
    if (rows->empty()) co_return Outcome::Idle;
    std::vector<std::int64_t> ids;
    ids.reserve(rows->size());
    for (const auto& r : *rows) ids.push_back(r.id);
    util::http::Request request;
    request.method = "POST";
    request.host = client.host;
    request.port = client.port;
    request.target = std::string(batch_path);
    request.body = batch_body(client.api_key, *rows);
    request.user_agent = false;
    auto fetch = util::http::fetch_tls(std::move(request), client.ca_file, request_timeout);
    const auto response = co_await std::move(fetch);
    if (!response) {
        log(LogLevel::Debug, "[telemetry] upload error (likely offline): " + response.error());
        co_return Outcome::Failed;
    }
    if (response->status >= 200 && response->status <= 299) {
        if (auto d = queue->remove(ids); !d) log(LogLevel::Warn, "[telemetry] queue delete failed after ok: " + d.error());
        co_return Outcome::Sent;
    }
    if (response->status >= 400 && response->status <= 499) {
        log(LogLevel::Warn, "[telemetry] backend rejected batch with " + response->status_line() + "; dropping " +
                                std::to_string(ids.size()) + " rows");
        if (auto d = queue->remove(ids); !d)
            log(LogLevel::Warn, "[telemetry] queue delete failed after drop: " + d.error());
        co_return Outcome::Dropped;
    }
    log(LogLevel::Info, "[telemetry] backend returned " + response->status_line() + "; backing off");
    co_return Outcome::Failed;
}

framework::Task<void> drain_all(std::shared_ptr<queue::Queue> queue, HttpClient client,
                                std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
        auto pass = send_once(queue, client);
        const auto outcome = co_await std::move(pass);
        if (outcome != Outcome::Sent && outcome != Outcome::Dropped) co_return;
    }
}

// ---- the upload loop ---------------------------------------------------------

// Everything the loop touches lives on its strand.
struct Uploader::Loop {
    explicit Loop(asio::io_context& io) : strand(asio::make_strand(io)), timer(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer timer;
    bool pending = false;
    bool waiting = false;
    bool stopped = false;
    std::atomic<std::int64_t> period{base_period.count()};
    std::atomic<std::uint64_t> wakeups{0};
};

namespace {

using Loop = Uploader::Loop;

framework::Task<void> wait_for_wake(std::shared_ptr<Loop> loop, std::chrono::seconds period) {
    if (loop->pending || loop->stopped) {
        loop->pending = false;
        co_return;
    }
    loop->timer.expires_after(period);
    loop->waiting = true;
    auto wait = loop->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    loop->waiting = false;
    loop->pending = false;
}

framework::Task<void> upload_loop(std::shared_ptr<Loop> loop, std::shared_ptr<queue::Queue> queue, Endpoint endpoint) {
    const auto client = build_client(endpoint);
    if (!client) co_return;
    std::chrono::seconds period = base_period;
    for (;;) {
        loop->period = period.count();
        auto wait = wait_for_wake(loop, period);
        co_await std::move(wait);
        if (loop->stopped) co_return;
        if (!enabled()) {
            period = base_period;
            loop->period = period.count();
            loop->wakeups.fetch_add(1);
            continue;
        }
        auto pass = send_once(queue, *client);
        const auto outcome = co_await std::move(pass);
        period = outcome == Outcome::Failed ? std::min(period * 2, std::chrono::seconds(max_period)) : base_period;
        loop->period = period.count();
        loop->wakeups.fetch_add(1);
    }
}

}  // namespace

std::shared_ptr<Uploader> Uploader::start(framework::Runtime& runtime, std::shared_ptr<queue::Queue> queue,
                                          Endpoint endpoint) {
    std::shared_ptr<Uploader> u(new Uploader);
    u->_runtime = &runtime;
    u->_queue = queue;
    u->_endpoint = endpoint;
    u->_loop = std::make_shared<Loop>(runtime.io());
    asio::co_spawn(u->_loop->strand, upload_loop(u->_loop, std::move(queue), std::move(endpoint)), asio::detached);
    return u;
}

Uploader::~Uploader() {
    asio::post(_loop->strand, [loop = _loop] {
        loop->stopped = true;
        loop->timer.cancel();
    });
}

void Uploader::wake() {
    asio::post(_loop->strand, [loop = _loop] {
        if (loop->waiting) loop->timer.cancel();
        else loop->pending = true;
    });
}

void Uploader::clear_queue() {
    if (auto r = _queue->clear(); !r) log(LogLevel::Warn, "[telemetry] failed to clear queue: " + r.error());
}

void Uploader::flush_blocking(std::chrono::milliseconds timeout) {
    if (!enabled()) return;
    const auto client = build_client(_endpoint);
    if (!client) return;
    auto done = std::make_shared<std::promise<void>>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = done->get_future();
    asio::co_spawn(_runtime->io(), drain_all(_queue, *client, stop), [done](std::exception_ptr) { done->set_value(); });
    // An abandoned pass keeps its rows; no further pass starts after it.
    if (finished.wait_for(timeout) != std::future_status::ready) stop->store(true);
}

std::chrono::seconds Uploader::period() const noexcept { return std::chrono::seconds(_loop->period.load()); }
std::uint64_t Uploader::wakeups() const noexcept { return _loop->wakeups.load(); }

}  // namespace device_manager::telemetry::client
