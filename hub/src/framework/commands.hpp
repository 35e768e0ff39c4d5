#pragma once

// Hub commands invoked by pages: named handlers taking one JSON object of
// arguments, run on the main thread or as runtime tasks, answering exactly
// once with a value or an error text.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"
#include "framework/runtime.hpp"

namespace device_manager::framework {

using Json = device_manager::ordered_json;
using Answer = Expected<Json>;

struct Invocation {
    std::string name;
    Json args = Json::object();
    std::string window;   // label of the calling window
    std::string webview;  // label of the calling web view
};

// Sends the one answer of a call; later calls are ignored.
class Reply {
public:
    explicit Reply(std::function<void(Answer)> send) : _state(std::make_shared<State>(std::move(send))) {}
    void operator()(Answer a) const;
    bool sent() const noexcept { return _state->sent; }

private:
    struct State {
        explicit State(std::function<void(Answer)> s) : send(std::move(s)) {}
        std::function<void(Answer)> send;
        bool sent = false;
        std::mutex mutex;
    };
    std::shared_ptr<State> _state;
};

// Readers of plain argument types; records add their own `json_arg` found by ADL.
Expected<std::string> json_arg(const Json& v, std::type_identity<std::string>);
Expected<bool> json_arg(const Json& v, std::type_identity<bool>);
Expected<double> json_arg(const Json& v, std::type_identity<double>);
Expected<std::int64_t> json_arg(const Json& v, std::type_identity<std::int64_t>);
Expected<std::uint32_t> json_arg(const Json& v, std::type_identity<std::uint32_t>);
Expected<std::uint64_t> json_arg(const Json& v, std::type_identity<std::uint64_t>);
Expected<Json> json_arg(const Json& v, std::type_identity<Json>);
Expected<std::vector<std::string>> json_arg(const Json& v, std::type_identity<std::vector<std::string>>);

class Args {
public:
    Args(std::string command, Json args) : _command(std::move(command)), _args(std::move(args)) {}

    // A required argument; the error names the command and the key and ends
    // with the reader's own error.
    template <class T>
    Expected<T> get(std::string_view key) const {
        const auto it = _args.find(key);
        if (it == _args.end()) return Expected<T>::failure(error(key, "missing required key"));
        auto r = json_arg(*it, std::type_identity<T>{});
        if (!r) return Expected<T>::failure(error(key, r.error()));
        return r;
    }
    // Absent or null: none.
    template <class T>
    Expected<std::optional<T>> optional(std::string_view key) const {
        const auto it = _args.find(key);
        if (it == _args.end() || it->is_null()) return std::optional<T>{};
        auto r = json_arg(*it, std::type_identity<T>{});
        if (!r) return Expected<std::optional<T>>::failure(error(key, r.error()));
        return std::optional<T>(std::move(*r));
    }
    const std::string& command() const noexcept { return _command; }
    const Json& raw() const noexcept { return _args; }

private:
    std::string error(std::string_view key, std::string_view why) const;
    std::string _command;
    Json _args;
};

class Commands {
public:
    using Sync = std::function<Answer(const Args&, const Invocation&)>;
    using Async = std::function<Task<Answer>(Args, Invocation)>;
    // Binds a call's arguments before its handler runs; a failure is the
    // call's rejection and the handler does not run.
    using Binder = std::function<Expected<std::monostate>(const Invocation&)>;

    explicit Commands(Runtime& runtime) : _runtime(runtime) {}

    // A name added again keeps its first handler.
    void add_sync(std::string name, Sync handler);
    void add_async(std::string name, Async handler);
    bool has(std::string_view name) const;
    // Every add, in order, repeats included.
    struct Registration {
        std::string name;
        bool async = false;
    };
    const std::vector<Registration>& registrations() const noexcept { return _registrations; }
    void set_binder(Binder binder) { _binder = std::move(binder); }

    // False only for an unknown name, which the caller rejects with
    // "Command NAME not found". An exception in a handler is its rejection.
    bool dispatch(Invocation inv, Reply reply);

private:
    Runtime& _runtime;
    std::map<std::string, Sync, std::less<>> _sync;
    std::map<std::string, Async, std::less<>> _async;
    std::vector<Registration> _registrations;
    Binder _binder;
};

std::string not_found(std::string_view name);

// A rejection whose value is JSON rather than an error text: carried as an
// error text with a marker the pages' bridge turns back into the value.
inline constexpr std::string_view json_rejection_marker = "\x1ekorva-json\x1e";
Answer json_rejection(const Json& value);
// The value of such a rejection; none for a plain error text.
std::optional<Json> rejection_value(std::string_view error);

}  // namespace device_manager::framework
