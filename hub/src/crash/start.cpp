#include "crash/start.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>

#include "crash/gate.hpp"
#include "main/context.hpp"
#include "main/entry.hpp"
#include "util/store/consent.hpp"

#ifndef KORVA_CRASH_DESTINATION
#define KORVA_CRASH_DESTINATION ""
#endif

namespace device_manager::crash {

namespace {

std::atomic<Client*> current{nullptr};

std::string exception_text() {
    const auto error = std::current_exception();
    if (!error) return "terminate called without an active exception";
    std::string type = "unknown type";
    if (const auto* info = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* name = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
        type = status == 0 && name ? name : info->name();
        std::free(name);
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return "uncaught exception of type " + type + ": " + e.what();
    } catch (...) {
        return "uncaught exception of type " + type;
    }
}

[[noreturn]] void on_terminate() {
    static std::atomic<bool> once{false};
    if (once.exchange(true)) std::_Exit(entry::start_failure_status);
    const auto message = exception_text();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    if (auto* client = current.load()) {
        auto report = make_report("fatal", "exception", message);
        report.frames = frames_here();
        client->capture(std::move(report));
        client->close(SessionStatus::crashed);
    }
    std::_Exit(entry::start_failure_status);
}

}  // namespace

std::string_view built_destination() noexcept { return KORVA_CRASH_DESTINATION; }

const std::string& release_name() {
    static const std::string name = "device-manager@" + context::app_config().version;
    return name;
}

Client* current_client() noexcept { return current.load(); }

CrashGuard::CrashGuard(std::unique_ptr<Client> client, std::unique_ptr<CrashHandler> handler)
    : _client(std::move(client)), _handler(std::move(handler)) {
    current = _client.get();
}

CrashGuard::~CrashGuard() {
    current = nullptr;
    _handler.reset();
    _client->close(SessionStatus::exited);
}

std::unique_ptr<CrashGuard> start(std::span<char* const> args, StartOptions options) {
    std::optional<std::string> socket_name;
    for (const char* a : args) {
        const std::string_view arg(a ? a : "");
        if (!arg.starts_with(reporter_argument)) continue;
        const auto eq = arg.rfind('=');
        socket_name = std::string(eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1));
    }
    const bool consent = util::store::crash_reporting_consented_early(options.identifier);
    CRASH_REPORTING_ENABLED = consent;
    set_gate_identifier(options.identifier);
    auto destination = parse_destination(options.destination);
    if (!destination) {
        std::fprintf(stderr, "%s\n", destination.error().c_str());
        std::fflush(stderr);
        std::_Exit(entry::start_failure_status);
    }
    std::set_terminate(&on_terminate);

    ClientOptions o;
    if (consent) o.destination = std::move(*destination);
    o.release = release_name();
    o.before_send = &before_send_gate;
    o.session_gate = &consent_holds;
    // The copy serves the session of the program it watches.
    o.session_tracking = consent && !socket_name;
    o.ca_file = options.ca_file;
    o.shutdown_timeout = options.shutdown_timeout;
    auto client = std::make_unique<Client>(std::move(o));

    if (socket_name) {
        // Never a second hub: without a client to send with there is nothing to serve.
        if (!client->enabled()) std::_Exit(0);
        current = client.get();
        serve_crash_dumps(*socket_name, *client, options.identifier);
    }
    std::unique_ptr<CrashHandler> handler;
    if (client->enabled()) {
        auto started = start_crash_handler(*client, options.executable);
        // Without the copy the run goes on without dumps.
        if (started) handler = std::move(*started);
    }
    return std::make_unique<CrashGuard>(std::move(client), std::move(handler));
}

}  // namespace device_manager::crash
