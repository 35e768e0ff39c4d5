#pragma once
// The real accessibility bus of at-spi2-core for this test process: its bus
// launcher on the test's private session bus, its socket in a runtime
// directory of the test's own. Beside it, as a desktop has them: the
// registry daemon, and a screen reader's stand-in registering the events it
// listens to.

#include <csignal>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/dbus_peer.hpp"
#include "support/temp_dir.hpp"

namespace hub_test {

class AccessibilityBus {
public:
    // Needs DBUS_SESSION_BUS_ADDRESS set (a SessionBus); sets XDG_RUNTIME_DIR.
    explicit AccessibilityBus(const std::string& session_address) {
        ::setenv("XDG_RUNTIME_DIR", _runtime.path().c_str(), 1);
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", "--launch-immediately",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        BusWatch session(session_address);
        if (!eventually([&] { return session.has_owner("org.a11y.Bus"); }, "the accessibility bus launcher")) return;
        GVariant* r = g_dbus_connection_call_sync(session.bus(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
        if (!r) return;
        const gchar* address = nullptr;
        g_variant_get(r, "(&s)", &address);
        _address = address;
        g_variant_unref(r);
    }
    ~AccessibilityBus() { stop(); }
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    const std::string& address() const noexcept { return _address; }
    // The launcher takes its bus with it.
    void stop() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    TempDir _runtime;
    pid_t _pid = -1;
    std::string _address;
};

// The registry daemon of at-spi2-core on the accessibility bus. Started
// here, not by the bus on the first call to its name, so that it ends with
// the test.
class AccessibilityRegistry {
public:
    // Needs the session bus and the accessibility bus of `AccessibilityBus`.
    explicit AccessibilityRegistry(const std::string& accessibility_address) {
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execl("/usr/libexec/at-spi2-registryd", "at-spi2-registryd", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        BusWatch bus(accessibility_address);
        _ok = bus.ok() && eventually([&] { return bus.has_owner("org.a11y.atspi.Registry"); }, "the registry daemon");
    }
    ~AccessibilityRegistry() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
    }
    AccessibilityRegistry(const AccessibilityRegistry&) = delete;
    AccessibilityRegistry& operator=(const AccessibilityRegistry&) = delete;
    bool ok() const noexcept { return _ok; }

private:
    pid_t _pid = -1;
    bool _ok = false;
};

// An assistive technology's registration of one event with the registry
// ("window:activate"), which tells the applications' bridges to send it. It
// lasts as long as this connection.
class RegisteredListener {
public:
    RegisteredListener(const std::string& accessibility_address, const char* event)
        : _bus(connect_bus(accessibility_address)) {
        if (!_bus) return;
        GVariant* r = g_dbus_connection_call_sync(_bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                  "org.a11y.atspi.Registry", "RegisterEvent",
                                                  g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
        _ok = r != nullptr;
        if (r) g_variant_unref(r);
    }
    ~RegisteredListener() {
        if (!_bus) return;
        g_dbus_connection_close_sync(_bus, nullptr, nullptr);
        g_object_unref(_bus);
    }
    RegisteredListener(const RegisteredListener&) = delete;
    RegisteredListener& operator=(const RegisteredListener&) = delete;
    bool ok() const noexcept { return _ok; }
    std::string unique_name() const { return _bus ? g_dbus_connection_get_unique_name(_bus) : ""; }

private:
    GDBusConnection* _bus;
    bool _ok = false;
};

// The events registered with the registry, as "bus event" lines in its order.
inline std::vector<std::string> registered_events(GDBusConnection* bus) {
    std::vector<std::string> events;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                              "org.a11y.atspi.Registry", "GetRegisteredEvents", nullptr,
                                              G_VARIANT_TYPE("(a(ss))"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
                                              nullptr);
    if (!r) return {"no answer from the registry"};
    GVariantIter* it = nullptr;
    const gchar* owner = nullptr;
    const gchar* event = nullptr;
    g_variant_get(r, "(a(ss))", &it);
    while (g_variant_iter_next(it, "(&s&s)", &owner, &event)) events.push_back(std::string(owner) + " " + event);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return events;
}

}  // namespace hub_test
