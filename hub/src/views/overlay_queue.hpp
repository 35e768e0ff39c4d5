#pragma once

// The overlay's cards and their queue: one card per device and safety
// channel, in arrival order, with the focus rules. Pure: no window, no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/window_config.hpp"
#include "service/service_json.hpp"

namespace device_manager::views::views_overlay {

struct SafetyPayload {
    service_json::Category category{};
    service_json::Level level{};
    service_json::DeviceSafetyData data;
};

struct OverlayCard {
    std::string key;
    bool actionable = false;
    service_json::Category category{};
    service_json::Level level{};
    service_json::DeviceSafetyData data;
    std::uint64_t rev = 0;
};

struct OverlaySnapshot {
    std::vector<OverlayCard> items;
    std::optional<std::string> focused;
};
// Keys in declared order; "data" as the service model writes it.
device_manager::ordered_json to_json(const OverlayCard& card);
device_manager::ordered_json to_json(const OverlaySnapshot& snapshot);

// Device id, U+001F, channel.
std::string card_key(std::string_view device_id, std::string_view channel);
bool is_actionable(std::string_view channel) noexcept;

struct OverlayQueue {
    std::vector<OverlayCard> items;
    std::optional<std::string> focused;
    std::uint64_t last_rev = 0;

    // True when the card took the focus.
    bool upsert(const SafetyPayload& payload);
    // True when a card was removed; the focus moves to its follower, else the last.
    bool remove_card(std::string_view key);
    bool remove_device(std::string_view device_id);
    bool remove_cards_awaiting_recovery();

    const OverlayCard* find(std::string_view key) const;
    const OverlayCard* focused_card() const;
    bool focused_actionable() const;
    OverlaySnapshot snapshot() const;
};

// Logical size of the overlay for its focused card and card count.
std::pair<int, int> overlay_size(const framework::WindowConfig& row, bool focused_actionable, std::size_t cards);

}  // namespace device_manager::views::views_overlay
