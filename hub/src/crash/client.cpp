#include "crash/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "framework/log.hpp"
#include "util/http.hpp"

namespace device_manager::crash {

namespace asio = boost::asio;

namespace {
constexpr const char* target = "device_manager::crash::client";
constexpr std::chrono::milliseconds request_timeout{10'000};
}  // namespace

struct Client::Sender {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::mutex mutex;
    std::condition_variable idle;
    unsigned pending = 0;
    bool accepting = true;
    std::thread thread;

    Sender() : thread([this] { io.run(); }) {}
    void stop() {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
};

Client::Client(ClientOptions options) : _options(std::move(options)) {
    if (!_options.destination) return;
    _sender = std::make_unique<Sender>();
    _enabled = true;
    if (!_options.session_tracking) return;
    _session.session = random_hex32();
    _session.release = _options.release;
    _session.started = utc_text(std::chrono::system_clock::now());
    _session.init = true;
    post_session(_session);
    _session.init = false;
}

Client::~Client() { close(); }

bool Client::capture(Report report) {
    if (!enabled()) return false;
    report.release = _options.release;
    if (report.session.empty()) report.session = _session.session;
    if (_options.before_send) {
        auto kept = _options.before_send(std::move(report));
        if (!kept) return false;
        report = std::move(*kept);
    }
    if (!post(envelope_text(report))) return false;
    ++_errors;
    return true;
}

void Client::send_session(SessionItem item) {
    if (enabled()) post_session(std::move(item));
}

void Client::post_session(SessionItem item) {
    if (_options.session_gate && !_options.session_gate()) return;
    item.timestamp = utc_text(std::chrono::system_clock::now());
    post(envelope_text(item));
}

bool Client::post(std::string body) {
    const auto& d = *_options.destination;
    util::http::Request request{"POST", d.host, d.port, d.envelope_target(), std::move(body),
                                {{std::string(key_header), d.key}}};
    {
        // What is accepted here, close waits for.
        std::lock_guard lock(_sender->mutex);
        if (!_sender->accepting) return false;
        ++_sender->pending;
    }
    auto send = [](Sender* s, util::http::Request r, std::string ca) -> asio::awaitable<void> {
        auto fetch = util::http::fetch_tls(std::move(r), std::move(ca), request_timeout);
        const auto answer = co_await std::move(fetch);
        if (!answer)
            framework::log_write(framework::LogLevel::Warn, target, "crash report not sent: " + answer.error());
        else if (!answer->success())
            framework::log_write(framework::LogLevel::Warn, target,
                                 "crash report refused with " + answer->status_line());
        std::lock_guard lock(s->mutex);
        --s->pending;
        s->idle.notify_all();
    };
    auto task = send(_sender.get(), std::move(request), _options.ca_file);
    asio::co_spawn(_sender->io, std::move(task), asio::detached);
    return true;
}

void Client::close(SessionStatus status) {
    if (!_enabled.exchange(false)) return;
    if (_options.session_tracking) {
        _session.status = status;
        _session.errors = _errors.load();
        post_session(_session);
    }
    {
        std::unique_lock lock(_sender->mutex);
        _sender->accepting = false;
        _sender->idle.wait_for(lock, _options.shutdown_timeout, [&] { return _sender->pending == 0; });
    }
    _sender->stop();
}

}  // namespace device_manager::crash
