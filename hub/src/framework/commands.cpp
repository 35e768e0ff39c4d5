#include "framework/commands.hpp"

#include <limits>

#include "framework/json_kind.hpp"

namespace device_manager::framework {

void Reply::operator()(Answer a) const {
    {
        std::lock_guard lock(_state->mutex);
        if (_state->sent) return;
        _state->sent = true;
    }
    _state->send(std::move(a));
}

namespace {

template <class T>
Expected<T> wrong(const Json& v, const char* expected) {
    return Expected<T>::failure(std::string("invalid type: ") + json_kind(v) + ", expected " + expected);
}

}  // namespace

Expected<std::string> json_arg(const Json& v, std::type_identity<std::string>) {
    if (!v.is_string()) return wrong<std::string>(v, "a string");
    return v.get<std::string>();
}
Expected<bool> json_arg(const Json& v, std::type_identity<bool>) {
    if (!v.is_boolean()) return wrong<bool>(v, "a boolean");
    return v.get<bool>();
}
Expected<double> json_arg(const Json& v, std::type_identity<double>) {
    if (!v.is_number()) return wrong<double>(v, "a number");
    return v.get<double>();
}
Expected<std::int64_t> json_arg(const Json& v, std::type_identity<std::int64_t>) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
        return v.get<std::int64_t>();
    return wrong<std::int64_t>(v, "a signed 64-bit integer");
}
Expected<std::uint32_t> json_arg(const Json& v, std::type_identity<std::uint32_t>) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return wrong<std::uint32_t>(v, "an unsigned 32-bit integer");
}
Expected<std::uint64_t> json_arg(const Json& v, std::type_identity<std::uint64_t>) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return wrong<std::uint64_t>(v, "an unsigned 64-bit integer");
}
Expected<Json> json_arg(const Json& v, std::type_identity<Json>) { return v; }
Expected<std::vector<std::string>> json_arg(const Json& v, std::type_identity<std::vector<std::string>>) {
    using List = std::vector<std::string>;
    if (!v.is_array()) return wrong<List>(v, "a sequence of strings");
    List out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return wrong<List>(item, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string Args::error(std::string_view key, std::string_view why) const {
    return "invalid args `" + std::string(key) + "` for command `" + _command + "`: " + std::string(why);
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Answer json_rejection(const Json& value) { return Answer::failure(std::string(json_rejection_marker) + value.dump()); }

std::optional<Json> rejection_value(std::string_view error) {
    if (!error.starts_with(json_rejection_marker)) return std::nullopt;
    auto value = Json::parse(error.substr(json_rejection_marker.size()), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void Commands::add_sync(std::string name, Sync handler) {
    _registrations.push_back({name, false});
    _sync.emplace(std::move(name), std::move(handler));
}
void Commands::add_async(std::string name, Async handler) {
    _registrations.push_back({name, true});
    _async.emplace(std::move(name), std::move(handler));
}
bool Commands::has(std::string_view name) const { return _sync.contains(name) || _async.contains(name); }

bool Commands::dispatch(Invocation inv, Reply reply) {
    if (const auto s = _sync.find(inv.name); s != _sync.end()) {
        try {
            if (auto bound = _binder ? _binder(inv) : Expected<std::monostate>(std::monostate{}); !bound) {
                reply(Answer::failure(bound.error()));
                return true;
            }
            const Args args(inv.name, inv.args);
            reply(s->second(args, inv));
        } catch (const std::exception& e) {
            reply(Answer::failure(e.what()));
        } catch (...) {
            reply(Answer::failure("command failed"));
        }
        return true;
    }
    const auto a = _async.find(inv.name);
    if (a == _async.end()) return false;
    auto handler = a->second;
    _runtime.spawn([](Async handler, Binder binder, Invocation inv, Reply reply) -> Task<void> {
        try {
            if (binder)
                if (auto bound = binder(inv); !bound) {
                    reply(Answer::failure(bound.error()));
                    co_return;
                }
            Args args(inv.name, inv.args);
            reply(co_await handler(std::move(args), std::move(inv)));
        } catch (const std::exception& e) {
            reply(Answer::failure(e.what()));
        } catch (...) {
            reply(Answer::failure("command failed"));
        }
    }(std::move(handler), _binder, std::move(inv), reply));
    return true;
}

}  // namespace device_manager::framework
