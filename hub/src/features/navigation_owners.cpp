#include "features/navigation_owners.hpp"

#include <mutex>
#include <cstdint>
#include <optional>

namespace device_manager::features::navigation_owners {

namespace {

std::string upper(std::string_view id) {
    std::string out(id);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

struct Table {
    std::mutex mutex;
    Owners owners;
};

Table& table() {
    static Table t;
    return t;
}

// A text as it is, a non-negative integer in decimal; anything else is none.
std::optional<std::string> session_of(const device_manager::ordered_json& data) {
    const auto it = data.find("session_id");
    if (it == data.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

void Owners::insert(std::string_view session_id, std::string_view device_id) {
    auto it = _sessions.find(session_id);
    if (it == _sessions.end()) it = _sessions.emplace(std::string(session_id), std::set<std::string>{}).first;
    it->second.insert(upper(device_id));
}

void Owners::clear_session(std::string_view session_id) {
    if (const auto it = _sessions.find(session_id); it != _sessions.end()) _sessions.erase(it);
}

bool Owners::known(std::string_view session_id) const { return _sessions.find(session_id) != _sessions.end(); }

bool Owners::owns(std::string_view session_id, std::string_view device_id) const {
    const auto it = _sessions.find(session_id);
    return it != _sessions.end() && it->second.contains(upper(device_id));
}

void observe_event(const device_manager::ordered_json& frame) {
    if (!frame.is_object()) return;
    const auto name = frame.find("name");
    if (name == frame.end() || !name->is_string()) return;
    const auto data = frame.find("data");
    if (data == frame.end() || !data->is_object()) return;
    const auto session = session_of(*data);
    if (!session) return;
    const auto& n = name->get_ref<const std::string&>();
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (n == "session-stopped") {
        t.owners.clear_session(*session);
    } else if (n == "navigation-started" || n == "navigation-updated") {
        const auto device = data->find("device_id");
        if (device != data->end() && device->is_string()) t.owners.insert(*session, device->get_ref<const std::string&>());
    }
}

bool known(std::string_view session_id) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.owners.known(session_id);
}

bool owns(std::string_view session_id, std::string_view device_id) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.owners.owns(session_id, device_id);
}

void reset_for_test() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.owners = Owners{};
}

}  // namespace device_manager::features::navigation_owners
