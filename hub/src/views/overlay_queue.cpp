#include "views/overlay_queue.hpp"

#include <algorithm>

namespace device_manager::views::views_overlay {

using Json = device_manager::ordered_json;

namespace {
constexpr double actionable_height = 360, queue_strip = 36;
}  // namespace

// ---- records ---------------------------------------------------------------

Json to_json(const OverlayCard& card) {
    Json j = Json::object();
    j["key"] = card.key;
    j["actionable"] = card.actionable;
    j["category"] = std::string(service_json::wire_word(card.category));
    j["level"] = std::string(service_json::wire_word(card.level));
    j["data"] = Json::parse(service_json::to_text(card.data));
    j["rev"] = card.rev;
    return j;
}

Json to_json(const OverlaySnapshot& snapshot) {
    Json items = Json::array();
    for (const auto& c : snapshot.items) items.push_back(to_json(c));
    return Json{{"items", std::move(items)}, {"focused", snapshot.focused ? Json(*snapshot.focused) : Json()}};
}

std::string card_key(std::string_view device_id, std::string_view channel) {
    std::string key;
    key.reserve(device_id.size() + 1 + channel.size());
    key.append(device_id).push_back('\x1f');
    key.append(channel);
    return key;
}

bool is_actionable(std::string_view channel) noexcept { return channel == "motor_driver"; }

// ---- queue -----------------------------------------------------------------

const OverlayCard* OverlayQueue::find(std::string_view key) const {
    const auto it = std::find_if(items.begin(), items.end(), [&](const OverlayCard& c) { return c.key == key; });
    return it == items.end() ? nullptr : &*it;
}

const OverlayCard* OverlayQueue::focused_card() const { return focused ? find(*focused) : nullptr; }

bool OverlayQueue::focused_actionable() const {
    const auto* c = focused_card();
    return c && is_actionable(c->data.channel);
}

OverlaySnapshot OverlayQueue::snapshot() const { return {items, focused}; }

bool OverlayQueue::upsert(const SafetyPayload& payload) {
    auto key = card_key(payload.data.device_id, payload.data.channel);
    const bool holding = focused_actionable();
    OverlayCard card{key, is_actionable(payload.data.channel), payload.category, payload.level, payload.data, ++last_rev};
    const auto it = std::find_if(items.begin(), items.end(), [&](const OverlayCard& c) { return c.key == key; });
    if (it != items.end()) *it = std::move(card);
    else items.push_back(std::move(card));
    if (focused && holding && *focused != key) return false;
    focused = std::move(key);
    return true;
}

bool OverlayQueue::remove_card(std::string_view key) {
    const auto it = std::find_if(items.begin(), items.end(), [&](const OverlayCard& c) { return c.key == key; });
    if (it == items.end()) return false;
    const auto index = static_cast<std::size_t>(it - items.begin());
    // `key` may name the card itself: compare before it goes.
    const bool was_focused = focused && *focused == key;
    items.erase(it);
    if (was_focused) {
        if (items.empty()) focused.reset();
        else focused = items[std::min(index, items.size() - 1)].key;
    }
    return true;
}

bool OverlayQueue::remove_device(std::string_view device_id) {
    std::vector<std::string> keys;
    for (const auto& c : items)
        if (c.data.device_id == device_id) keys.push_back(c.key);
    for (const auto& k : keys) remove_card(k);
    return !keys.empty();
}

bool OverlayQueue::remove_cards_awaiting_recovery() {
    std::vector<std::string> keys;
    for (const auto& c : items)
        if (!c.actionable) keys.push_back(c.key);
    for (const auto& k : keys) remove_card(k);
    return !keys.empty();
}

std::pair<int, int> overlay_size(const framework::WindowConfig& row, bool focused_actionable, std::size_t cards) {
    const double height = (focused_actionable ? actionable_height : row.height) + (cards >= 2 ? queue_strip : 0);
    return {static_cast<int>(row.width), static_cast<int>(height)};
}

}  // namespace device_manager::views::views_overlay
