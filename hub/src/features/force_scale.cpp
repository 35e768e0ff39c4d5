#include "features/force_scale.hpp"

#include <fmt/format.h>

#include "features/navigation_replies.hpp"
#include "features/scale_replies.hpp"
#include "features/undo.hpp"
#include "framework/async.hpp"
#include "framework/log.hpp"
#include "service/service_management.hpp"

namespace device_manager::features::force_scale {

namespace {

using framework::LogLevel;
using framework::Task;
namespace sm = service::service_management;

constexpr std::string_view log_target = "device_manager::features::force_scale";

void log(LogLevel level, const std::string& message) { framework::log_write(level, log_target, message); }

}  // namespace

Task<void> pause(std::chrono::milliseconds d) {
    // Never stopped, so nothing watches the signal: a pause left waiting when
    // its runtime goes holds nothing that holds it back.
    service::session_socket::StopWatch never(std::make_shared<framework::OneShot>());
    auto clock = undo::clock();
    auto sleeping = clock->sleep(d, never);
    co_await std::move(sleeping);
}

Task<framework::Done> write_force_scale(double gain, std::optional<std::chrono::milliseconds> timeout) {
    auto posting = sm::service_call_raw("POST", std::string(gain_route), device_manager::ordered_json(gain), timeout);
    const auto reply = co_await std::move(posting);
    if (!reply) {
        log(LogLevel::Error, "[force-scale] transport error: " + reply.error());
        co_return framework::Done::failure(reply.error());
    }
    if (!reply->success()) {
        log(LogLevel::Error,
            "[force-scale] rejected (HTTP " + reply->status_line() + "): " + navigation_replies::body_excerpt(reply->body));
        co_return framework::Done::failure("HTTP " + reply->status_line());
    }
    log(LogLevel::Trace, fmt::format("[force-scale] → {:.3f}", gain));
    co_return std::monostate{};
}

Task<bool> set_force_scale(double gain) {
    auto writing = write_force_scale(gain, std::nullopt);
    co_return (co_await std::move(writing)).has_value();
}

Task<double> read_force_scale() {
    auto getting = sm::service_call_raw("GET", std::string(gain_route));
    const auto reply = co_await std::move(getting);
    if (!reply) co_return 1.0;
    co_return gain_of_reply(reply->body).value_or(1.0);
}

Task<bool> ramp_force_scale(double from, double to) {
    bool landed = false;
    for (const double fraction : {0.25, 0.5, 0.75, 1.0}) {
        // The last step is `to` itself, not a sum that may round beside it.
        const double gain = fraction == 1.0 ? to : from + (to - from) * fraction;
        auto writing = set_force_scale(gain);
        landed = co_await std::move(writing);
        auto waiting = pause(ramp_step_pause);
        co_await std::move(waiting);
    }
    co_return landed;
}

}  // namespace device_manager::features::force_scale
