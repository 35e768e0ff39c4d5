#pragma once

// How every demo runner talks to the service: the connect procedure (five
// attempts a second apart, raced against the stop signal), the force key by
// service version, the configure and preset messages, and the frame loop
// that answers each snapshot carrying the arm's cursor with one message,
// ending with a zero force.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demos/device_frame.hpp"
#include "demos/slot.hpp"
#include "framework/app_handle.hpp"
#include "service/cursor_force.hpp"
#include "service/session_socket.hpp"

namespace device_manager::demos::demo_link {

using service::session_socket::Clock;

// What the link asks of the rest of the hub; the running hub's by default.
struct Services {
    std::function<Task<std::string>()> ws_url;
    std::function<Task<std::string>()> service_version;
    // The sessions that may still render force.
    std::function<Task<std::vector<std::string>>()> force_sessions;
    std::function<Task<void>()> resume_pointing_device;
    std::shared_ptr<Clock> clock;
    std::chrono::milliseconds handshake_timeout = service::session_socket::handshake_limit;

    static Services platform(framework::AppHandle& app);
    // What the demo commands start their runners with: the platform's,
    // unless a test has set its own.
    static Services for_app(framework::AppHandle& app);
    static void set_for_test(std::function<Services(framework::AppHandle&)> services);
};

// "[TAG] Detected torvik3 (right-handed), workspaceScale=4.67".
std::string detected_text(std::string_view tag, bool pellan, bool left, double scale);

struct Spec {
    std::string_view tag;   // "gel", "cube", "gamepad"
    std::string configure;  // the session's configure message
    bool cursor_preset = true;
    bool log_retry_cancel = true;
    std::string_view configure_error = "Failed to configure basis: ";
};

// What a runner adds to the link.
class Handler {
public:
    virtual ~Handler() = default;
    // The session is configured; the frame loop begins.
    virtual void on_open() {}
    // The first frame with the arm's cursor, before its preset is sent.
    virtual void on_first_frame(bool pellan, bool left) {
        (void)pellan;
        (void)left;
    }
    // The top of every pass of the frame loop.
    virtual void on_pass() {}
    struct Frame {
        std::string_view text;
        device_frame::Cursor cursor;
        const service::commands::WireFormat& wire;
        std::string_view device_id;
        std::string& answer;  // emptied; the handler writes the cursor force into it
    };
    // A frame with the arm's cursor; the answer is sent when not empty.
    virtual void on_frame(Frame& frame) = 0;
    // The answer to the last frame went out without error.
    virtual void on_sent() {}
    // Five attempts failed.
    virtual void on_connect_failed() {}
    // The session is configured, before its frame loop; false ends the
    // runner there, the connection dropped without a zero force or a close.
    virtual Task<bool> prepare() { co_return true; }
    // Asked after each frame: end the frame loop now, its answer unsent.
    virtual bool wants_stop() const { return false; }
    // The frame loop is over; the zero force and the close follow.
    virtual void on_loop_end() {}
};

// Whether a session was opened (and then ended through the stop procedure).
enum class Ended { NeverOpened, Stopped };

// Runs on a strand of its own; returns when the runner should end.
Task<Ended> run(Spec spec, std::string device_id, std::optional<std::string> preset_override, StopReceiver stop,
                Handler& handler, Services services);

// The answer to a frame without the arm's cursor comes after this pause.
constexpr std::chrono::milliseconds absent_arm_pause{10};
constexpr std::chrono::seconds retry_wait{1};
constexpr int connect_attempts = 5;

}  // namespace device_manager::demos::demo_link
