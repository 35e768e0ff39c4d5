#pragma once
// Test plug-ins joined to the command processor's registries as modules join
// them, taken out again before they are destroyed, and small readers of a
// batch's lists.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/commands/system_commands.hpp"
#include "service/serialization/commands/deserialize.hpp"
#include "service/sessions/commands_processor.hpp"

namespace korva::test {

namespace sc = service::commands;

// Every batch it is shown, copied as it came; `on_call` may then rewrite the
// batch in place.
struct recording_preprocessor : service::command_preprocessor_plugin {
    void preprocess_commands(const std::shared_ptr<service::sessions::session>&,
                             sc::system_commands& batch) override {
        {
            std::lock_guard lock(mutex);
            seen.push_back(batch);
        }
        if (on_call) on_call(batch);
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    sc::system_commands last() const {
        std::lock_guard lock(mutex);
        return seen.empty() ? sc::system_commands{} : seen.back();
    }

    std::function<void(sc::system_commands&)> on_call;
    mutable std::mutex mutex;
    std::vector<sc::system_commands> seen;
};

// Takes the names it lists, writing `code` for each; records what it handled
// as "configure torvik A sdf 7 {...}".
struct recording_handler : service::command_handler_plugin {
    recording_handler(std::vector<std::string> names, int code) : names(std::move(names)), code(code) {}

    bool can_handle_command(devices::device_family, std::string_view name, int& out) override {
        return accept(name, out);
    }
    void handle_command(const std::shared_ptr<service::sessions::session>&,
                        devices::device_family family, std::string_view device_id, int c,
                        std::string_view payload) override {
        record("command", family, device_id, c, payload);
    }
    bool can_handle_configure(devices::device_family, std::string_view name, int& out) override {
        return accept(name, out);
    }
    void handle_configure(const std::shared_ptr<service::sessions::session>&,
                          devices::device_family family, std::string_view device_id, int c,
                          std::string_view payload) override {
        record("configure", family, device_id, c, payload);
    }
    bool default_zoh(devices::device_family, std::string_view name) const override {
        return std::find(held.begin(), held.end(), name) != held.end();
    }

    bool accept(std::string_view name, int& out) {
        if (std::find(names.begin(), names.end(), name) == names.end()) return false;
        out = code;
        return true;
    }
    void record(const char* kind, devices::device_family family, std::string_view device_id,
                int c, std::string_view payload) {
        std::lock_guard lock(mutex);
        handled.push_back(std::string(kind) + " " + devices::to_string(family) + " " +
                          std::string(device_id) + " " + std::to_string(c) + " " +
                          std::string(payload));
    }

    std::vector<std::string> names;
    int code;
    std::vector<std::string> held;  // names answered true by default_zoh
    std::mutex mutex;
    std::vector<std::string> handled;
};

// Joins a plug-in to its registry for the guard's life.
template <class Plugin>
class joined {
public:
    explicit joined(Plugin& p) : _p(&p) { add(_p); }
    ~joined() { remove(_p); }
    joined(const joined&) = delete;
    joined& operator=(const joined&) = delete;

private:
    static void add(service::command_preprocessor_plugin* p) {
        service::command_processor::add_command_preprocessor_plugin(p);
    }
    static void remove(service::command_preprocessor_plugin* p) {
        service::command_processor::remove_command_preprocessor_plugin(p);
    }
    static void add(service::command_handler_plugin* p) {
        service::command_processor::add_command_handler_plugin(p);
    }
    static void remove(service::command_handler_plugin* p) {
        service::command_processor::remove_command_handler_plugin(p);
    }
    Plugin* _p;
};

// The types of a device's commands that would be applied, in order.
template <class T>
auto executable_types(const sc::per_device<T>& map, const std::string& id) {
    std::vector<decltype(T{}.type)> out;
    if (const auto it = map.find(id); it != map.end())
        for (const auto& c : it->second)
            if ((c.flags & sc::no_execute) == 0) out.push_back(c.type);
    return out;
}

// A message read by the wire format, as the session manager hands it on:
// from `sender`, aimed at the session it names or else at the sender's own.
// Preview commands (a force scale) read only with `preview`.
inline sc::system_commands parsed(serialization::version wire, std::string_view text,
                                  std::uint32_t sender, bool preview = false) {
    sc::system_commands batch;
    auto options = serialization::serial_options::from_global_settings();
    options.preview.enabled = preview;
    serialization::commands::deserialize_commands(wire, text, batch, options);
    batch.origin_session_id = sender;
    if (batch.session_id == 0) batch.session_id = sender;
    return batch;
}

}  // namespace korva::test
