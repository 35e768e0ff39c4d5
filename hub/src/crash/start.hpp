#pragma once

// Crash reporting at start-up: consent from "settings.json", the switch, the
// client and, with consent and a destination, the reporter copy.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crash/client.hpp"
#include "crash/reporter.hpp"

namespace device_manager::crash {

// The build's destination (the cache setting KORVA_CRASH_DESTINATION).
std::string_view built_destination() noexcept;
// "device-manager@" and the version; formed once.
const std::string& release_name();

struct StartOptions {
    explicit StartOptions(std::string id) : identifier(std::move(id)) {}
    std::string identifier;
    std::string destination = std::string(built_destination());
    std::string ca_file;  // trust roots of the destination; empty: the system's
    std::string executable = "/proc/self/exe";
    std::chrono::milliseconds shutdown_timeout{2000};  // for pending reports at close
};

// Kept for the life of the process; closes the client (its session ends
// "exited") and lets the copy go.
class CrashGuard {
public:
    CrashGuard(std::unique_ptr<Client> client, std::unique_ptr<CrashHandler> handler);
    ~CrashGuard();
    CrashGuard(const CrashGuard&) = delete;
    CrashGuard& operator=(const CrashGuard&) = delete;
    Client& client() noexcept { return *_client; }
    const CrashHandler* handler() const noexcept { return _handler.get(); }

private:
    std::unique_ptr<Client> _client;
    std::unique_ptr<CrashHandler> _handler;
};

// Reads consent, sets CRASH_REPORTING_ENABLED, starts the client with the
// gate and, with consent, the reporter copy; uncaught exceptions are
// reported and end the process with 101. A malformed destination ends it
// with 101. Given "--crash-reporter-server=NAME" this never returns: the
// process serves NAME when it has a client to send with, and exits 0.
std::unique_ptr<CrashGuard> start(std::span<char* const> args, StartOptions options);

// The client of this run while its guard lives, else none.
Client* current_client() noexcept;

}  // namespace device_manager::crash
