#include "service/service_device_config.hpp"

#include <array>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/log.hpp"
#include "service/activity.hpp"
#include "views/views_overlay.hpp"

namespace device_manager::service::service_device {

using framework::LogLevel;
using service_management::ServicePath;
namespace cr = config_replies;

namespace {

ServicePath arm(std::string_view device_id) { return std::move(ServicePath("*torvik").value(device_id)); }

// The status and whole body of one exchange, judged by the envelope.
Task<Expected<Json>> judged(std::string method, std::string path, std::optional<Json> body) {
    auto call = service_management::service_call_raw(std::move(method), std::move(path), std::move(body));
    auto reply = co_await std::move(call);
    if (!reply) co_return Expected<Json>::failure(reply.error());
    co_return cr::parse_config_envelope(static_cast<std::uint16_t>(reply->status), reply->body);
}

Task<Expected<cr::SafetyConfigData>> safety_exchange(std::string method, std::string device_id, std::optional<Json> body,
                                                     std::optional<std::string> session) {
    auto call = service_management::service_call_raw(std::move(method), safety_path(device_id, session), std::move(body));
    auto reply = co_await std::move(call);
    if (!reply) co_return Expected<cr::SafetyConfigData>::failure(reply.error());
    co_return cr::parse_safety_config_response(static_cast<std::uint16_t>(reply->status), reply->body);
}

struct RetrySleep {
    std::mutex mutex;
    std::function<Task<void>(std::chrono::milliseconds)> sleep;
};
RetrySleep& retry_sleep() {
    static RetrySleep s;
    return s;
}

Task<void> wait(std::chrono::milliseconds d) {
    std::function<Task<void>(std::chrono::milliseconds)> sleep;
    {
        auto& s = retry_sleep();
        std::lock_guard lock(s.mutex);
        sleep = s.sleep;
    }
    if (sleep) {
        auto waiting = sleep(d);
        co_await std::move(waiting);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// ---- paths and builders -------------------------------------------------------------

std::string arm_config_path(std::string_view device_id, std::string_view name) {
    return arm(device_id).literal("config").literal(name).str();
}
std::string device_mount_path(std::string_view device_id) {
    return arm(device_id).literal("config/mount").query("scope", "device").str();
}
std::string body_orientation_path(std::string_view device_id) { return arm_config_path(device_id, "body_orientation"); }
// The safety route is an experimental one: the hub's own safety reads and
// writes opt in whatever the pages' experimental switch says.
std::string safety_path(std::string_view device_id, const std::optional<std::string>& session) {
    auto p = arm(device_id).literal("config/safety").query("format", "json");
    if (session) p.query("session", "#" + *session);
    p.query("experimental", "true");
    return p.str();
}
std::string motor_driver_status_path(std::string_view device_id) {
    return arm(device_id).literal("status/safety/motor_driver").query("experimental", "true").str();
}
std::string motor_driver_release_path(std::string_view device_id) {
    return arm(device_id).literal("commands/safety/motor_driver:release").query("experimental", "true").str();
}

ConfigRequest handedness_request(std::string_view device_id, std::string_view handedness) {
    return {arm_config_path(device_id, "handedness"), Json(std::string(handedness))};
}
ConfigRequest home_return_request(std::string_view device_id, bool enabled) {
    return {arm_config_path(device_id, "home_return"), Json{{"enabled", enabled}}};
}
ConfigRequest gravity_compensation_request(std::string_view device_id, bool enabled, float scaling_factor) {
    Json factor = std::isfinite(scaling_factor) ? Json(static_cast<double>(scaling_factor)) : Json(nullptr);
    return {arm_config_path(device_id, "gravity_compensation"),
            Json{{"enabled", enabled}, {"scaling_factor", std::move(factor)}}};
}

Task<Done> post_config(std::string path, Json body) {
    auto call = service_management::service_call_raw("POST", std::move(path), std::move(body));
    auto reply = co_await std::move(call);
    if (!reply) co_return Done::failure("Error sending request: " + reply.error());
    auto judged_reply = cr::parse_config_envelope(static_cast<std::uint16_t>(reply->status), reply->body);
    if (!judged_reply) co_return Done::failure(judged_reply.error());
    co_return std::monostate{};
}

Task<Expected<Json>> get_device_mount(std::string device_id) {
    auto call = judged("GET", device_mount_path(device_id), std::nullopt);
    co_return co_await std::move(call);
}

Task<Done> apply_home_return(std::string device_id, bool enabled) {
    auto request = home_return_request(device_id, enabled);
    auto call = post_config(std::move(request.path), std::move(request.body));
    co_return co_await std::move(call);
}

// ---- body orientation ------------------------------------------------------------

bool is_trigger_mode(std::string_view mode) noexcept {
    static constexpr std::array<std::string_view, 5> modes{"freeze", "manual", "sensor", "inkwell", "continuous"};
    for (const auto m : modes)
        if (m == mode) return true;
    return false;
}

Task<Expected<Json>> get_body_orientation_trigger(std::string device_id) {
    auto call = judged("GET", body_orientation_path(device_id), std::nullopt);
    co_return co_await std::move(call);
}

Task<Expected<Json>> set_body_orientation_trigger(std::string device_id, std::string mode) {
    if (!is_trigger_mode(mode)) co_return Expected<Json>::failure("Unsupported trigger mode: " + mode);
    log(LogLevel::Info, "Setting body orientation trigger '" + mode + "' for device " + device_id);
    auto call = judged("POST", body_orientation_path(device_id), Json{{"trigger_mode", mode}});
    co_return co_await std::move(call);
}

// ---- live safety configuration ----------------------------------------------------

Task<Expected<cr::SafetyConfigData>> get_safety_config(std::string device_id, std::optional<std::string> session) {
    auto call = safety_exchange("GET", std::move(device_id), std::nullopt, std::move(session));
    co_return co_await std::move(call);
}

Task<Expected<cr::SafetyConfigData>> set_safety_config(std::string device_id, Json patch,
                                                       std::optional<std::string> session) {
    auto call = safety_exchange("POST", std::move(device_id), std::move(patch), std::move(session));
    co_return co_await std::move(call);
}

// ---- motor-driver latch -------------------------------------------------------------

std::uint64_t MotorDriverGenerations::get(std::string_view device_id) const {
    std::lock_guard lock(_mutex);
    const auto it = _generations.find(device_id);
    return it == _generations.end() ? 0 : it->second;
}

void MotorDriverGenerations::bump(std::string_view device_id) {
    std::lock_guard lock(_mutex);
    auto it = _generations.find(device_id);
    if (it == _generations.end()) it = _generations.emplace(std::string(device_id), 0).first;
    ++it->second;
}

MotorDriverGenerations& motor_driver_generations() {
    static MotorDriverGenerations generations;
    return generations;
}

void note_motor_driver_event(std::string_view device_id) { motor_driver_generations().bump(device_id); }

Task<Expected<std::optional<cr::MotorDriverStatus>>> fetch_motor_driver_status(std::string device_id) {
    using R = Expected<std::optional<cr::MotorDriverStatus>>;
    // The proxy builds the request under the manager's lock and sends it without.
    auto call = service_management::service_call_raw("GET", motor_driver_status_path(device_id), std::nullopt,
                                                      latch_timeout);
    auto reply = co_await std::move(call);
    if (!reply) co_return R::failure(reply.error());
    co_return cr::parse_motor_driver_status_response(static_cast<std::uint16_t>(reply->status), reply->body);
}

Task<Done> read_latch_once(framework::AppHandle& app, std::string device_id) {
    const auto before = motor_driver_generations().get(device_id);
    auto fetch = fetch_motor_driver_status(device_id);
    auto status = co_await std::move(fetch);
    if (!status) co_return Done::failure(status.error());
    if (!*status) co_return std::monostate{};
    if (motor_driver_generations().get(device_id) != before) {
        log(LogLevel::Debug, "Motor driver latch read for " + device_id + " superseded by an event; dropped");
        co_return std::monostate{};
    }
    const auto card = cr::latched_motor_driver_payload(device_id, **status);
    if (!card) co_return std::monostate{};
    log(LogLevel::Info, "Motor driver latched on device " + device_id + ": raising the release card");
    if (views::views_overlay::display_overlay_unless_queued(app, *card))
        app.emit("device-safety", Json::parse(cr::to_text(*card)));
    co_return std::monostate{};
}

Task<void> surface_latched_motor_driver(framework::AppHandle& app, std::string device_id) {
    auto first_read = read_latch_once(app, device_id);
    auto first = co_await std::move(first_read);
    if (first) co_return;
    log(LogLevel::Debug, "Motor driver latch read failed (device " + device_id + "): " + first.error() + "; retrying");
    auto pause = wait(latch_retry_wait);
    co_await std::move(pause);
    auto second_read = read_latch_once(app, device_id);
    auto second = co_await std::move(second_read);
    if (!second) log(LogLevel::Warn, "Motor driver latch read failed (device " + device_id + "): " + second.error());
}

void set_latch_retry_sleep_for_test(std::function<Task<void>(std::chrono::milliseconds)> sleep) {
    auto& s = retry_sleep();
    std::lock_guard lock(s.mutex);
    s.sleep = std::move(sleep);
}

Task<ReleaseOutcome> release_motor_driver(std::string device_id) {
    log(LogLevel::Info, "Releasing motor driver for device " + device_id);
    auto call = service_management::service_call_raw("POST", motor_driver_release_path(device_id), Json::object());
    auto reply = co_await std::move(call);
    if (!reply) co_return cr::MotorDriverReleaseError{cr::MotorDriverReleaseError::Kind::Http, std::nullopt, reply.error()};
    co_return cr::parse_motor_driver_release_response(static_cast<std::uint16_t>(reply->status), reply->body);
}

// ---- commands -------------------------------------------------------------------------

namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;

Answer answer(Expected<Json> r) { return r ? Answer(std::move(*r)) : Answer::failure(r.error()); }

Answer answer(Expected<cr::SafetyConfigData> r) {
    return r ? Answer(cr::to_json(*r)) : Answer::failure(r.error());
}

// A release the arm answered is told in the activity list, whichever window
// asked for it, with whether a port still holds.
void tell_release(framework::AppHandle& app, const std::string& device_id, const cr::MotorDriverReleaseData& data) {
    activity_queue::record_hub_event(app, activity_queue::RawEvent::synthetic(
                                              "hub-motor-driver-released", "device",
                                              Json{{"device_id", device_id}, {"held", cr::any_port_held(data.ports)}}));
}

}  // namespace

void register_device_config_commands(framework::Commands& c, framework::AppHandle& app) {
    c.add_async("get_body_orientation_trigger", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto call = get_body_orientation_trigger(std::move(*id));
        auto r = co_await std::move(call);
        co_return answer(std::move(r));
    });
    c.add_async("set_body_orientation_trigger", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto mode = a.get<std::string>("triggerMode");
        if (!mode) co_return Answer::failure(mode.error());
        auto call = set_body_orientation_trigger(std::move(*id), std::move(*mode));
        auto r = co_await std::move(call);
        co_return answer(std::move(r));
    });
    c.add_async("get_safety_config", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto session = a.optional<std::string>("session");
        if (!session) co_return Answer::failure(session.error());
        auto call = get_safety_config(std::move(*id), std::move(*session));
        auto r = co_await std::move(call);
        co_return answer(std::move(r));
    });
    c.add_async("set_safety_config", [](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto patch = a.get<Json>("patch");
        if (!patch) co_return Answer::failure(patch.error());
        auto session = a.optional<std::string>("session");
        if (!session) co_return Answer::failure(session.error());
        auto call = set_safety_config(std::move(*id), std::move(*patch), std::move(*session));
        auto r = co_await std::move(call);
        co_return answer(std::move(r));
    });
    c.add_async("release_motor_driver", [&app](Args a, Invocation) -> Task<Answer> {
        auto id = a.get<std::string>("deviceId");
        if (!id) co_return Answer::failure(id.error());
        auto call = release_motor_driver(*id);
        auto r = co_await std::move(call);
        if (const auto* data = std::get_if<cr::MotorDriverReleaseData>(&r)) {
            tell_release(app, *id, *data);
            co_return Json::parse(cr::to_text(*data));
        }
        // The page reads the failure as a record: the only command whose error is not a text.
        co_return framework::json_rejection(Json::parse(cr::to_text(std::get<cr::MotorDriverReleaseError>(r))));
    });
}

}  // namespace device_manager::service::service_device
