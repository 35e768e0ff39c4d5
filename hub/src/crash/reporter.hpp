#pragma once

// The out-of-process crash handler: a copy of the program started with
// "--crash-reporter-server=NAME" serves the abstract Unix socket NAME; the
// program streams its module list and breadcrumbs there and, on a fatal
// signal, its dump. The copy sends the dump with a report through its own
// client and exits 0 once the program is gone.

#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "crash/client.hpp"
#include "framework/expected.hpp"

namespace device_manager::crash {

inline constexpr std::string_view reporter_argument = "--crash-reporter-server";

// "temp-socket-" and a random version-4 UUID as 32 lowercase hex digits.
std::string reporter_socket_name();

class CrashHandler {
public:
    CrashHandler(pid_t child, int session_fd, int dump_fd) : _child(child), _session_fd(session_fd), _dump_fd(dump_fd) {}
    ~CrashHandler();  // disarms the signal handlers; the copy then exits
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;
    pid_t child() const noexcept { return _child; }

private:
    pid_t _child;
    int _session_fd, _dump_fd;
};

// Starts `executable` as the reporter copy, connects, sends the session and
// module list, and arms the fatal-signal handlers (on an alternate stack).
Expected<std::unique_ptr<CrashHandler>> start_crash_handler(const Client& client, const std::string& executable);

// The copy's side: serves `socket_name` until its program is gone, then
// closes `client` and ends the process with status 0.
[[noreturn]] void serve_crash_dumps(std::string_view socket_name, Client& client, std::string_view identifier);

// Where the copy keeps dumps: XDG_CACHE_HOME when absolute, else
// HOME/.cache; then the identifier and "crash-dumps".
std::optional<std::string> dump_directory(std::string_view identifier);

}  // namespace device_manager::crash
