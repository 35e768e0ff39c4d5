#include "service/activity.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "framework/app_handle.hpp"
#include "service/json_text.hpp"

namespace device_manager::service::activity_queue {

namespace {

std::atomic<std::uint64_t> id_counter{1};

RawEvent stamped(std::string name) {
    RawEvent e;
    e.id = std::to_string(id_counter.fetch_add(1, std::memory_order_relaxed));
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    e.time = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    e.name = std::move(name);
    return e;
}

std::optional<std::string> text_member(const device_manager::ordered_json& frame, std::string_view key) {
    if (!frame.is_object()) return std::nullopt;
    const auto it = frame.find(key);
    if (it == frame.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

RawEvent RawEvent::from_frame(const device_manager::ordered_json& frame) { return from_frame(device_manager::ordered_json(frame)); }

RawEvent RawEvent::from_frame(device_manager::ordered_json&& frame) {
    auto e = stamped(text_member(frame, "name").value_or("unknown"));
    e.category = text_member(frame, "category");
    e.level = text_member(frame, "level");
    e.message = text_member(frame, "message");
    if (frame.is_object())
        if (const auto it = frame.find("data"); it != frame.end()) e.data = *it;
    e.raw = std::move(frame);
    return e;
}

RawEvent RawEvent::unparseable(std::string_view text) {
    auto e = stamped("unparseable");
    // Pages and the log read the entry as text: bytes that are not UTF-8 go.
    auto valid = json::valid_utf8(text);
    e.raw = valid;
    e.message = std::move(valid);
    return e;
}

RawEvent RawEvent::synthetic(std::string name, std::string category, device_manager::ordered_json data) {
    auto e = stamped(std::move(name));
    e.raw = device_manager::ordered_json{{"category", category}, {"data", data}, {"name", e.name}};
    e.category = std::move(category);
    e.data = std::move(data);
    return e;
}

device_manager::ordered_json RawEvent::to_json() const& { return RawEvent(*this).to_json(); }

device_manager::ordered_json RawEvent::to_json() && {
    device_manager::ordered_json j;
    j["id"] = std::move(id);
    j["time"] = time;
    j["name"] = std::move(name);
    if (category) j["category"] = std::move(*category);
    if (level) j["level"] = std::move(*level);
    if (message) j["message"] = std::move(*message);
    j["data"] = std::move(data);
    j["raw"] = std::move(raw);
    return j;
}

std::string RawEvent::to_text() const {
    std::string out;
    const auto member = [&out](std::string_view key, bool first = false) {
        if (!first) out += ',';
        json::write_string(out, key);
        out += ':';
    };
    out += '{';
    member("id", true);
    json::write_string(out, id);
    member("time");
    out += std::to_string(time);
    member("name");
    json::write_string(out, name);
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"category", &category}, {"level", &level}, {"message", &message}};
    for (const auto& [key, value] : texts) {
        if (!*value) continue;
        member(key);
        json::write_string(out, **value);
    }
    member("data");
    json::write_value(out, data);
    member("raw");
    json::write_value(out, raw);
    out += '}';
    return out;
}

void ActivityQueue::push(RawEvent entry) {
    std::lock_guard lock(_mutex);
    _entries.push_front(std::move(entry));
    if (_entries.size() > capacity) _entries.pop_back();
}

std::vector<RawEvent> ActivityQueue::snapshot() const {
    std::lock_guard lock(_mutex);
    return {_entries.begin(), _entries.end()};
}

void ActivityQueue::clear() {
    std::lock_guard lock(_mutex);
    _entries.clear();
}

void record_hub_event(framework::AppHandle& app, const RawEvent& entry) {
    if (const auto queue = app.state().get<ActivityQueue>()) queue->push(entry);
    app.emit("service-event", entry.to_json());
}

device_manager::ordered_json get_activity_events(const ActivityQueue& queue) {
    auto out = device_manager::ordered_json::array();
    for (const auto& e : queue.snapshot()) out.push_back(e.to_json());
    return out;
}

void clear_activity_events(ActivityQueue& queue) { queue.clear(); }

void reset_ids_for_test() { id_counter.store(1); }

}  // namespace device_manager::service::activity_queue
