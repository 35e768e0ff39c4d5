#include "triggers/grip_stream.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "framework/log.hpp"
#include "service/service_management.hpp"
#include "service/service_manager.hpp"

namespace device_manager::triggers {

namespace {

namespace ss = service::session_socket;
using framework::LogLevel;
using framework::Task;

constexpr std::string_view target = "device_manager::triggers::grip_stream";
constexpr std::chrono::nanoseconds first_backoff = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);

void log(LogLevel level, const std::string& message) {
    if (framework::log_enabled(level, target)) framework::log_write(level, target, message);
}

Task<std::optional<std::string>> plain_send(ss::SessionSocket& socket, std::string_view text) {
    auto sending = socket.send(text);
    co_return co_await std::move(sending);
}

// Fired when the task's frame goes, whether it ran to its end or its
// runtime dropped it unstarted.
struct EndedSignal {
    explicit EndedSignal(std::shared_ptr<framework::OneShot> s) : signal(std::move(s)) {}
    EndedSignal(EndedSignal&& o) noexcept : signal(std::move(o.signal)) {}
    EndedSignal(const EndedSignal&) = delete;
    EndedSignal& operator=(const EndedSignal&) = delete;
    EndedSignal& operator=(EndedSignal&&) = delete;
    ~EndedSignal() {
        if (signal) signal->fire();
    }
    std::shared_ptr<framework::OneShot> signal;
};

// The stream started last in the process. A stream that replaces a stopped
// one connects only once that one's task has ended, and with it its
// session: the service never holds two of them. A task that does not end
// within the limit holds the new one back no longer.
struct Lineage {
    std::shared_ptr<framework::OneShot> stop;
    std::shared_ptr<framework::OneShot> ended;
};
constexpr std::chrono::seconds handoff_limit{10};
std::mutex lineage_mutex;
Lineage last_started;

Task<void> wait_for_predecessor(const Lineage& previous, const std::shared_ptr<framework::OneShot>& stop) {
    if (!previous.ended || !previous.stop->fired() || previous.ended->fired()) co_return;
    const auto ex = co_await boost::asio::this_coro::executor;
    auto either = std::make_shared<framework::OneShot>();
    framework::when_fired(ex, previous.ended, [either] { either->fire(); });
    framework::when_fired(ex, stop, [either] { either->fire(); });
    auto watching = ss::StopWatch::watch(either);
    const auto watch = co_await std::move(watching);
    auto waiting = ss::Clock::steady()->sleep(handoff_limit, *watch);
    if (!co_await std::move(waiting))
        log(LogLevel::Warn, "[PIE] grip stream: the replaced stream has not ended; connecting beside it");
    either->fire();
}

Task<void> run(GripStreamServices s, GripChannel::Sender tx, std::shared_ptr<framework::OneShot> stop,
               Lineage previous, [[maybe_unused]] EndedSignal ended) {
    auto handing = wait_for_predecessor(previous, stop);
    co_await std::move(handing);
    previous = {};
    auto watching = ss::StopWatch::watch(stop);
    const auto watch = co_await std::move(watching);
    auto& clock = *s.clock;
    std::chrono::nanoseconds backoff = first_backoff;
    std::uint32_t failures = 0;
    for (;;) {
        auto asking = s.ws_url();
        auto url = s.preview_params(co_await std::move(asking));
        auto versioning = s.service_version();
        const auto version = co_await std::move(versioning);
        url = service::service_management::with_profile_param(std::move(url), grip_stream_role, version);
        const bool has_profile = url.find("profile=") != std::string::npos;

        auto connecting = ss::connect(url, *watch, s.handshake_timeout);
        auto connected = co_await std::move(connecting);
        if (std::holds_alternative<ss::Stopped>(connected)) co_return;
        if (const auto* error = std::get_if<std::string>(&connected)) {
            ++failures;
            if (failures == 1)
                log(LogLevel::Warn,
                    "[PIE] grip stream connect failed (" + url + "): " + *error + " \u2014 retrying with backoff");
            else
                log(LogLevel::Debug,
                    "[PIE] grip stream connect failed (attempt " + std::to_string(failures) + "): " + *error);
        } else {
            auto socket = std::move(std::get<std::unique_ptr<ss::SessionSocket>>(connected));
            if (failures > 0)
                log(LogLevel::Info, "[PIE] grip stream connected to " + url + " after " + std::to_string(failures) +
                                        " failed attempt(s)");
            else
                log(LogLevel::Info, "[PIE] grip stream connected to " + url);
            failures = 0;
            backoff = first_backoff;
            if (!has_profile) {
                const auto profile = service::service_management::profile_configure_message(grip_stream_role);
                auto sending = s.send(*socket, profile);
                co_await std::move(sending);
            }
            auto configuring = s.send(*socket, serialization_message);
            co_await std::move(configuring);
            auto requesting = s.send(*socket, full_state_message);
            // A session that cannot take the request counts as a dropped one
            // (the wait below), never as a reason to reconnect at once.
            if (!co_await std::move(requesting)) {
                for (;;) {
                    auto reading = socket->read(*watch);
                    const auto m = co_await std::move(reading);
                    using Kind = ss::SessionSocket::Message::Kind;
                    if (m.kind == Kind::Stopped) {
                        log(LogLevel::Info, "[PIE] grip stream shutting down");
                        co_return;  // the socket goes without a closing handshake
                    }
                    if (m.kind == Kind::Binary) continue;
                    if (m.kind == Kind::Error) log(LogLevel::Warn, "[PIE] grip stream error: " + m.error);
                    if (m.kind != Kind::Text) break;
                    if (auto readings = parse_frame(m.text))
                        tx.send(std::make_shared<const std::vector<GripReading>>(std::move(*readings)));
                    // Cut short only by a stop, which the next read reports.
                    auto pacing = clock.sleep(snapshot_pacing, *watch);
                    if (co_await std::move(pacing)) continue;
                    auto next = s.send(*socket, next_snapshot_message);
                    if (co_await std::move(next)) break;
                }
            }
        }
        auto waiting = clock.sleep(backoff, *watch);
        if (co_await std::move(waiting)) co_return;
        backoff = failures == 0 ? first_backoff : std::min(backoff * 2, max_backoff);
    }
}

}  // namespace

GripStreamServices GripStreamServices::platform(framework::AppHandle& app) {
    GripStreamServices s;
    s.ws_url = [] { return service::service_management::get_ws_url(); };
    s.service_version = [] { return service::service_management::get_service_version(); };
    s.preview_params = [&app](std::string url) {
        return service::service_manager::with_preview_params(app, std::move(url));
    };
    s.clock = ss::Clock::steady();
    return s;
}

GripStream GripStream::start(framework::AppHandle& app) { return start(app, GripStreamServices::platform(app)); }

GripStream GripStream::start(framework::AppHandle& app, GripStreamServices services) {
    if (!services.send) services.send = plain_send;
    auto stop = std::make_shared<framework::OneShot>();
    auto sender = std::make_shared<GripChannel::Sender>(GripChannel::channel(grip_channel_capacity));
    auto ended = std::make_shared<framework::OneShot>();
    Lineage previous;
    {
        std::lock_guard l(lineage_mutex);
        previous = std::exchange(last_started, Lineage{stop, ended});
    }
    auto strand = boost::asio::make_strand(app.runtime().io().get_executor());
    boost::asio::co_spawn(strand, run(std::move(services), *sender, stop, std::move(previous), EndedSignal(ended)),
                          boost::asio::detached);
    return GripStream(std::move(stop), std::move(sender));
}

GripStream& GripStream::operator=(GripStream&& o) noexcept {
    if (this != &o) {
        drop();
        _stop = std::move(o._stop);
        _sender = std::move(o._sender);
    }
    return *this;
}

GripStream::~GripStream() { drop(); }

void GripStream::drop() noexcept {
    if (_stop) std::exchange(_stop, nullptr)->fire();
    if (_sender) std::exchange(_sender, nullptr)->close();
}

GripReceiver GripStream::subscribe() const { return _sender->subscribe(); }

}  // namespace device_manager::triggers
