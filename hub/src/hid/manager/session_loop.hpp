#pragma once

// One run of a registered pair: the desktop's input opened, the hub's own
// session on the service's session socket (five attempts a second apart),
// then one cursor force for every snapshot until a cancel, the socket's end,
// a missing device or an error. It never reconnects by itself: a run that
// ends on its own says why, and the actor keeps the pair for a resume.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "hid/api/actor.hpp"
#include "hid/io/output_driver.hpp"
#include "hid/manager/hid_manager.hpp"
#include "service/session_socket.hpp"

namespace device_manager::hid::manager {

struct InputParts {
    std::unique_ptr<io::OutputDriver> driver;
    std::shared_ptr<HeldKeys> keys;  // none: no key is ever held
};

// What a run asks of the rest of the hub and of the desktop; the running
// hub's by default.
struct SessionServices {
    std::function<framework::Task<std::string>()> ws_url;
    std::function<framework::Task<std::string>()> service_version;
    std::function<std::string(framework::AppHandle&, std::string)> with_preview;
    std::function<std::vector<framework::MonitorInfo>(framework::AppHandle&)> monitors;
    // Blocking, run off the runtime's workers: the input library and what
    // the run needs of the display; the error is the library's text.
    std::function<Expected<InputParts>()> open_input;
    std::shared_ptr<service::session_socket::Clock> clock;
    std::chrono::milliseconds handshake_timeout = service::session_socket::handshake_limit;

    static SessionServices platform();
    // The platform's, unless a test has set its own.
    static SessionServices current();
    static void set_for_test(std::function<SessionServices()> services);
};

inline constexpr int connect_attempts = 5;
inline constexpr std::chrono::seconds retry_delay{1};
inline constexpr std::string_view log_target = "device_manager::hid::manager";

// The session-loop task of one registration: builds the manager, runs it,
// and writes "[HID] run error: ..." to standard error when the run fails.
// Answers why the run ended on its own; none when its cancel ended it.
framework::Task<api::RunEnd> run_session_task(api::SessionStart start);
framework::Task<api::RunEnd> run_session_task(api::SessionStart start, SessionServices services,
                                              Collaborators collaborators);

// The collaborators of a run over the application and the desktop.
Collaborators platform_collaborators(framework::AppHandle& app);

}  // namespace device_manager::hid::manager
