#pragma once
// A private D-Bus session bus for this test process (dbus-daemon), the
// tests' desktop notification service on it, and their status-notifier
// host: it owns org.kde.StatusNotifierWatcher, takes the items that
// register, reads an item's menu through com.canonical.dbusmenu GetLayout and
// clicks an entry with Event.

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hub_test {

class SessionBus {
public:
    // Exports its address as DBUS_SESSION_BUS_ADDRESS when it starts.
    SessionBus() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
            ::close(fds[0]);
            const std::string fd = "--print-address=" + std::to_string(fds[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", fd.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            _address.push_back(c);
        }
        ::close(fds[0]);
        if (!_address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", _address.c_str(), 1);
    }
    ~SessionBus() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const noexcept { return _address; }

private:
    pid_t _pid = -1;
    std::string _address;
};

// A connection of its own to the bus at `address` serving the one interface
// of `xml` at `path` and owning `name`; `vtable` gets `self` on a thread and
// main context of its own. Declared after what its callbacks touch.
class BusObject {
public:
    BusObject(const std::string& address, const char* xml, const char* path, const char* name,
              const GDBusInterfaceVTable* vtable, gpointer self) {
        _context = g_main_context_new();
        _loop = g_main_loop_new(_context, FALSE);
        g_main_context_push_thread_default(_context);
        _bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (_bus) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
            g_dbus_connection_register_object(_bus, path, node->interfaces[0], vtable, self, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* r = g_dbus_connection_call_sync(_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        g_main_context_pop_thread_default(_context);
        _thread = std::thread([this] {
            g_main_context_push_thread_default(_context);
            g_main_loop_run(_loop);
            g_main_context_pop_thread_default(_context);
        });
    }
    ~BusObject() {
        stop();
        if (_bus) {
            g_dbus_connection_close_sync(_bus, nullptr, nullptr);
            g_object_unref(_bus);
        }
        g_main_loop_unref(_loop);
        g_main_context_unref(_context);
    }
    BusObject(const BusObject&) = delete;
    BusObject& operator=(const BusObject&) = delete;

    // No callback runs once this returns.
    void stop() {
        if (!_thread.joinable()) return;
        g_main_loop_quit(_loop);
        _thread.join();
    }
    bool ok() const noexcept { return _bus != nullptr; }
    GDBusConnection* bus() const noexcept { return _bus; }

private:
    GMainContext* _context = nullptr;
    GMainLoop* _loop = nullptr;
    GDBusConnection* _bus = nullptr;
    std::thread _thread;
};

inline constexpr const char* notifications_xml = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)";

// The notification service: records each Notify and answers, fails or stays silent.
class NotificationServer {
public:
    enum class Mode { Answer, Error, Silent };
    struct Call {
        std::string app_name, icon, summary, body;
        guint32 replaces = 0;
        std::size_t actions = 0, hints = 0;
        gint32 timeout = 0;
    };

    explicit NotificationServer(const std::string& address)
        : _peer(address, notifications_xml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", &vtable,
                this) {}
    ~NotificationServer() {
        _peer.stop();
        for (auto* i : _held) g_dbus_method_invocation_return_dbus_error(i, "org.example.Gone", "gone");
    }
    bool ok() const noexcept { return _peer.ok(); }
    std::atomic<Mode> mode{Mode::Answer};
    std::vector<Call> calls() {
        std::lock_guard lock(_mutex);
        return _calls;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<NotificationServer*>(self_ptr);
        const gchar *app, *icon, *summary, *body;
        guint32 replaces;
        GVariant *actions, *hints;
        gint32 timeout;
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
        {
            std::lock_guard lock(self->_mutex);
            self->_calls.push_back({app, icon, summary, body, replaces, g_variant_n_children(actions),
                                    g_variant_n_children(hints), timeout});
        }
        g_variant_unref(actions);
        g_variant_unref(hints);
        switch (self->mode.load()) {
        case Mode::Answer: g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u)); break;
        case Mode::Error:
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Busy", "too many");
            break;
        case Mode::Silent: self->_held.push_back(invocation); break;
        }
    }
    static constexpr GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};

    std::mutex _mutex;
    std::vector<Call> _calls;
    std::vector<GDBusMethodInvocation*> _held;
    BusObject _peer;
};

struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
};

// Runs on a thread and main context of its own; its queries block the caller.
class StatusNotifierHost {
public:
    explicit StatusNotifierHost(const std::string& address)
        : _peer(address, watcher_xml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", &vtable, this) {}
    StatusNotifierHost(const StatusNotifierHost&) = delete;
    StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

    bool ok() const noexcept { return _peer.ok(); }

    // The items registered so far: bus name and object path.
    std::vector<std::pair<std::string, std::string>> items() {
        std::lock_guard lock(_mutex);
        return _items;
    }

    // A string property of the first item's StatusNotifierItem ("Title", "Id").
    std::optional<std::string> item_property(const std::string& name) {
        const auto item = first();
        if (!item) return std::nullopt;
        GVariant* v = get_property(item->first, item->second, "org.kde.StatusNotifierItem", name);
        if (!v) return std::nullopt;
        std::optional<std::string> out;
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
            out = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
        return out;
    }

    // The top level of the first item's menu, in order.
    std::vector<MenuEntry> menu() {
        std::vector<MenuEntry> out;
        const auto item = first();
        const auto path = item_property("Menu");
        if (!item || !path) return out;
        GVariant* r = g_dbus_connection_call_sync(
            _peer.bus(), item->first.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr, nullptr);
        if (!r) return out;
        GVariant* layout = g_variant_get_child_value(r, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            MenuEntry e;
            GVariant* props = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
            const gchar* label = nullptr;
            if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
            gboolean enabled = TRUE;
            if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
            const gchar* type = nullptr;
            if (!(g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator")) out.push_back(e);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(r);
        return out;
    }

    // As the desktop does when the user picks the entry.
    bool click(int id) {
        const auto item = first();
        const auto path = item_property("Menu");
        if (!item || !path) return false;
        GVariant* r = g_dbus_connection_call_sync(
            _peer.bus(), item->first.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr, nullptr);
        if (!r) return false;
        g_variant_unref(r);
        return true;
    }
    bool click(const std::string& label) {
        for (const auto& e : menu())
            if (e.label == label) return click(e.id);
        return false;
    }

private:
    static constexpr const char* watcher_xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

    std::optional<std::pair<std::string, std::string>> first() {
        std::lock_guard lock(_mutex);
        if (_items.empty()) return std::nullopt;
        return _items.front();
    }

    GVariant* get_property(const std::string& name, const std::string& path, const char* iface, const std::string& prop) {
        GVariant* r = g_dbus_connection_call_sync(
            _peer.bus(), name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", iface, prop.c_str()), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!r) return nullptr;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        g_variant_unref(r);
        return v;
    }

    static void on_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<StatusNotifierHost*>(self_ptr);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // An item names its path (on the sender's connection) or its bus name.
            std::string name = sender, path = service;
            if (service[0] != '/') {
                name = service;
                path = "/StatusNotifierItem";
            }
            {
                std::lock_guard lock(self->_mutex);
                self->_items.emplace_back(name, path);
            }
            g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()),
                                          nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                            gpointer self_ptr) {
        auto* self = static_cast<StatusNotifierHost*>(self_ptr);
        const std::string p = prop;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->_mutex);
        for (const auto& [name, path] : self->_items) g_variant_builder_add(&b, "s", (name + path).c_str());
        return g_variant_builder_end(&b);
    }

    static constexpr GDBusInterfaceVTable vtable{&StatusNotifierHost::on_call, &StatusNotifierHost::on_get, nullptr, {}};

    std::mutex _mutex;
    std::vector<std::pair<std::string, std::string>> _items;
    BusObject _peer;
};

}  // namespace hub_test
