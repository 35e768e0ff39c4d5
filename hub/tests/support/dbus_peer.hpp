#pragma once
// A stand-in peer on a private bus (GDBus, on its worker thread): it answers
// one method, as told, with a string, an empty string, an error, a value of
// the wrong type or nothing at all (held until released), counts the calls,
// emits signals and can leave the bus. Also: reading a bus's connections and
// match rules, and standard error captured through a pipe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace hub_test {

// Waits (20 s at most) until `done` holds; says what it waited for otherwise.
inline bool eventually(const std::function<bool()>& done, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "waited 20 s for " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline GDBusConnection* connect_bus(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

class DbusPeer {
public:
    enum class Mode { Answer, Error, WrongType, Silent };

    // `reply_kind` "s" answers a string, "v" a variant holding one.
    DbusPeer(const std::string& address, const char* owned_name, std::string member, std::string reply_kind)
        : _member(std::move(member)), _kind(std::move(reply_kind)) {
        _bus = connect_bus(address);
        if (!_bus) return;
        g_dbus_connection_set_exit_on_close(_bus, FALSE);
        _filter = g_dbus_connection_add_filter(_bus, &DbusPeer::on_message, this, nullptr);
        if (owned_name) {
            GVariant* r = g_dbus_connection_call_sync(_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", owned_name, 4u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
    }
    ~DbusPeer() { leave(); }
    DbusPeer(const DbusPeer&) = delete;
    DbusPeer& operator=(const DbusPeer&) = delete;

    bool ok() const { return _bus != nullptr; }
    std::string unique_name() const { return _bus ? g_dbus_connection_get_unique_name(_bus) : ""; }
    std::atomic<Mode> mode{Mode::Answer};
    void answer_with(const std::string& text) {
        std::lock_guard l(_mutex);
        _answer = text;
    }
    int calls() const { return _calls.load(); }
    // Called (on GDBus's worker) as each call arrives, before it is answered.
    std::function<void()> on_call;

    // Answers the held calls with the current answer.
    void release_held() {
        std::vector<GDBusMessage*> held;
        {
            std::lock_guard l(_mutex);
            held.swap(_held);
        }
        for (auto* m : held) {
            reply(m, Mode::Answer);
            g_object_unref(m);
        }
    }
    void emit(const char* path, const char* interface, const char* member) {
        g_dbus_connection_emit_signal(_bus, nullptr, path, interface, member,
                                      g_variant_new("(siiv)", "", 0, 0, g_variant_new_int32(0)), nullptr);
        g_dbus_connection_flush_sync(_bus, nullptr, nullptr);
    }
    void leave() {
        if (!_bus) return;
        g_dbus_connection_remove_filter(_bus, _filter);
        g_dbus_connection_close_sync(_bus, nullptr, nullptr);
        std::vector<GDBusMessage*> held;
        {
            std::lock_guard l(_mutex);
            held.swap(_held);
        }
        for (auto* m : held) g_object_unref(m);
        g_object_unref(_bus);
        _bus = nullptr;
    }

private:
    void reply(GDBusMessage* call, Mode m) {
        GDBusMessage* r = nullptr;
        std::string answer;
        {
            std::lock_guard l(_mutex);
            answer = _answer;
        }
        switch (m) {
        case Mode::Answer:
            r = g_dbus_message_new_method_reply(call);
            g_dbus_message_set_body(r, _kind == "v" ? g_variant_new("(v)", g_variant_new_string(answer.c_str()))
                                                    : g_variant_new("(s)", answer.c_str()));
            break;
        case Mode::WrongType:
            r = g_dbus_message_new_method_reply(call);
            g_dbus_message_set_body(r, _kind == "v" ? g_variant_new("(v)", g_variant_new_int32(7))
                                                    : g_variant_new("(i)", 7));
            break;
        case Mode::Error: r = g_dbus_message_new_method_error(call, "org.example.Failed", "told to fail"); break;
        case Mode::Silent: return;
        }
        g_dbus_connection_send_message(_bus, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(r);
    }

    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self_ptr) {
        auto* self = static_cast<DbusPeer*>(self_ptr);
        if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            self->_member != g_dbus_message_get_member(m))
            return m;
        ++self->_calls;
        if (self->on_call) self->on_call();
        const auto mode = self->mode.load();
        if (mode == Mode::Silent) {
            std::lock_guard l(self->_mutex);
            self->_held.push_back(m);  // the filter's reference, kept
            return nullptr;
        }
        self->reply(m, mode);
        g_object_unref(m);
        return nullptr;
    }

    std::string _member, _kind;
    GDBusConnection* _bus = nullptr;
    guint _filter = 0;
    std::atomic<int> _calls{0};
    std::mutex _mutex;
    std::string _answer;
    std::vector<GDBusMessage*> _held;
};

// An observer connection on a bus: its connections and match rules.
class BusWatch {
public:
    explicit BusWatch(const std::string& address) : _bus(connect_bus(address)) {}
    ~BusWatch() {
        if (_bus) {
            g_dbus_connection_close_sync(_bus, nullptr, nullptr);
            g_object_unref(_bus);
        }
    }
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;
    bool ok() const { return _bus != nullptr; }

    // Connections on the bus (this one included).
    int connections() {
        GVariant* r = g_dbus_connection_call_sync(_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!r) return -1;
        GVariantIter* it = nullptr;
        const gchar* name = nullptr;
        int n = 0;
        g_variant_get(r, "(as)", &it);
        while (g_variant_iter_next(it, "&s", &name))
            if (name[0] == ':') ++n;
        g_variant_iter_free(it);
        g_variant_unref(r);
        return n;
    }
    int match_rules() {
        GVariant* r = g_dbus_connection_call_sync(_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.Debug.Stats", "GetStats", nullptr,
                                                  G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!r) return -1;
        GVariant* dict = g_variant_get_child_value(r, 0);
        guint32 rules = 0;
        g_variant_lookup(dict, "MatchRules", "u", &rules);
        g_variant_unref(dict);
        g_variant_unref(r);
        return int(rules);
    }
    // The match rules of every connection on the bus that name `text`.
    int match_rules_naming(const char* text) {
        GVariant* r = g_dbus_connection_call_sync(_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr,
                                                  G_VARIANT_TYPE("(a{sas})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                  nullptr);
        if (!r) return -1;
        GVariantIter* connections = nullptr;
        GVariantIter* rules = nullptr;
        const gchar* owner = nullptr;
        const gchar* rule = nullptr;
        int n = 0;
        g_variant_get(r, "(a{sas})", &connections);
        while (g_variant_iter_next(connections, "{&sas}", &owner, &rules)) {
            while (g_variant_iter_next(rules, "&s", &rule))
                if (std::string_view(rule).find(text) != std::string_view::npos) ++n;
            g_variant_iter_free(rules);
        }
        g_variant_iter_free(connections);
        g_variant_unref(r);
        return n;
    }
    bool has_owner(const char* name) {
        GVariant* r = g_dbus_connection_call_sync(_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!r) return false;
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned;
    }
    GDBusConnection* bus() const { return _bus; }

private:
    GDBusConnection* _bus;
};

// Standard error through a pipe for the capture's life, read as it comes.
class StderrPipe {
public:
    StderrPipe() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        _saved = ::dup(2);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        _read = fds[0];
        _reader = std::thread([this] {
            char buf[512];
            // Children started meanwhile may hold the pipe open: stop on request.
            while (!_stop) {
                pollfd p{_read, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const auto n = ::read(_read, buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard l(_mutex);
                _text.append(buf, std::size_t(n));
            }
        });
    }
    ~StderrPipe() {
        ::dup2(_saved, 2);
        ::close(_saved);
        _stop = true;
        if (_reader.joinable()) _reader.join();
        ::close(_read);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    std::string text() {
        std::lock_guard l(_mutex);
        return _text;
    }
    std::size_t count(const std::string& needle) {
        const auto t = text();
        std::size_t n = 0;
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

private:
    int _saved = -1, _read = -1;
    std::atomic<bool> _stop{false};
    std::thread _reader;
    std::mutex _mutex;
    std::string _text;
};

}  // namespace hub_test
