#pragma once

// The always-on-top overlay: one card per device and safety channel, queued
// in the order they came, the focused one shown. Cards of the channel
// "motor_driver" are actionable: they keep the focus and get more room.
// Queue work happens under the state's lock; window work on the main thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "views/overlay_queue.hpp"

namespace device_manager::views::views_overlay {

inline constexpr const char* label = "overlay";
// What the overlay page emits with the box its card fills, in the window's
// logical px: {"x", "y", "width", "height", "radius"}.
inline constexpr const char* card_drawn_event = "overlay-card-drawn";

// Managed state: the queue and the window's bookkeeping.
struct OverlayPayload {
    std::mutex mutex;
    OverlayQueue queue;
    bool destroy_listener_attached = false;
    bool card_listener_attached = false;
    bool stopping = false;
    // Placed in the corner: it stays there whatever size its cards give it.
    bool in_corner = false;
};

// Managed state: the main page should open on the events view.
struct SafetyNavigationPending {
    std::mutex mutex;
    bool pending = false;
};


// What other hub code calls; any thread.
void display_overlay(framework::AppHandle& app, const SafetyPayload& payload);
bool display_overlay_unless_queued(framework::AppHandle& app, const SafetyPayload& payload);
void recover_overlay(framework::AppHandle& app, std::string_view device_id, std::string_view channel);
void forget_device_overlay(framework::AppHandle& app, std::string_view device_id);
void forget_cards_awaiting_recovery(framework::AppHandle& app);
void stop_overlay(framework::AppHandle& app);

// Command bodies.
bool check_and_clear_safety_nav_pending(framework::AppHandle& app);
void remove_overlay_card(framework::AppHandle& app, std::string_view key, std::optional<std::uint64_t> rev);
framework::Answer dismiss_overlay_entry(framework::AppHandle& app, const framework::Args& args);
framework::Answer dismiss_empty_overlay(framework::AppHandle& app);
framework::Answer focus_overlay_entry(framework::AppHandle& app, const framework::Args& args);
OverlaySnapshot get_overlay_data(framework::AppHandle& app);

}  // namespace device_manager::views::views_overlay
