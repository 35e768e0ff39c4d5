#pragma once

// A small D-Bus client on libdbus for the runtime: one private connection per
// user, its descriptors and timeouts driven by Asio on the strand the
// connection was opened on, method calls awaited as tasks, a match rule's
// signals delivered as a stream. Every call on a connection and its streams
// comes from that strand; GLib is not involved, so nothing waits for the UI
// thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/expected.hpp"
#include "framework/runtime.hpp"

struct DBusMessage;

namespace device_manager::framework::dbus {

// One message, shared (libdbus counts references).
class Message {
public:
    Message() = default;
    explicit Message(DBusMessage* adopted) noexcept : _m(adopted) {}
    Message(const Message&);
    Message& operator=(const Message&);
    Message(Message&& o) noexcept;
    Message& operator=(Message&& o) noexcept;
    ~Message();

    static Message method_call(const std::string& destination, const std::string& path, const std::string& interface,
                               const std::string& member);
    // Appends string arguments; false when out of memory or not valid UTF-8.
    bool append_strings(const std::vector<std::string>& args);

    explicit operator bool() const noexcept { return _m != nullptr; }
    DBusMessage* get() const noexcept { return _m; }
    // The unique name of the connection that sent it; empty when none.
    std::string sender() const;
    std::string interface() const;
    std::string member() const;
    // The body when it is exactly one string.
    std::optional<std::string> single_string() const;
    // The body when it is exactly one variant holding a string.
    std::optional<std::string> variant_string() const;

private:
    DBusMessage* _m = nullptr;
};

class Connection;

// The signals of one match rule, in arrival order; ends when the connection does.
class SignalStream {
public:
    // The next signal, or none once the connection has ended or `cancel` ran.
    Task<std::optional<Message>> next();
    // Ends a pending `next` (and every later one) with none.
    void cancel();

    struct State;
    explicit SignalStream(std::shared_ptr<State> state) : _state(std::move(state)) {}

private:
    std::shared_ptr<State> _state;
};

class Connection {
public:
    // A private connection to the bus at `address`, not yet registered: its
    // owner can cancel the "Hello" with `cancel_calls` (a bus that accepts and
    // never answers holds it for libdbus's 25 s otherwise).
    // Driven on the calling coroutine's executor.
    static Task<Expected<std::shared_ptr<Connection>>> connect(std::string address);
    // The user's session bus (DBUS_SESSION_BUS_ADDRESS, else the runtime
    // directory's "bus").
    static Expected<std::string> session_address();
    // Registers with the bus ("Hello"); closes the connection when that fails.
    Task<Expected<std::monostate>> hello();

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The reply, or the error reply (or the failure) as text. `cancel`
    // completes a pending call at once with an error.
    Task<Expected<Message>> call(Message method_call);
    void cancel_calls();
    // Adds the rule with the bus ("AddMatch") and delivers the signals that
    // match its type, interface and member.
    Task<Expected<SignalStream>> subscribe(std::string type, std::string interface, std::string member);
    // Closes the connection; pending calls fail and streams end.
    void close();
    bool connected() const;

    struct Impl;
    explicit Connection(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}

private:
    std::shared_ptr<Impl> _impl;
};

}  // namespace device_manager::framework::dbus
