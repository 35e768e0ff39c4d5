#include "views/views_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "framework/log.hpp"

namespace device_manager::views::views_overlay {

using framework::AppHandle;
using Json = device_manager::ordered_json;

namespace {

constexpr std::string_view target = "device_manager::views::views_overlay";
constexpr double corner_right = 24, corner_bottom = 80;

void debug(std::string_view message) { framework::log_write(framework::LogLevel::Debug, target, message); }
void error(std::string_view message) { framework::log_write(framework::LogLevel::Error, target, message); }

std::shared_ptr<OverlayPayload> state_of(AppHandle& app) { return app.state().get<OverlayPayload>(); }

int saturate(double v) {
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(std::round(v), lo, hi));
}

void present_overlay(AppHandle& app);

// Its outer bottom-right corner the margins short of its monitor's, for a
// window of `w` x `h` logical pixels, and never off that monitor. Worked out
// from the monitor and the size it is given, not read back from the window:
// until the window manager has placed a window just shown, that reads where
// it was before, and the corner less the margins lands off the screen.
std::optional<framework::MonitorInfo> monitor_of_overlay(AppHandle& app) {
    if (auto on = app.current_monitor(label)) return *on;
    return app.primary_monitor();
}

void place_in_corner(AppHandle& app, int w, int h) {
    const auto m = monitor_of_overlay(app);
    if (!m) return;
    const double s = app.scale_factor(label).value_or(1.0);
    const int x = saturate(double(m->x) + m->width - saturate(w * s) - std::round(corner_right * s));
    const int y = saturate(double(m->y) + m->height - saturate(h * s) - std::round(corner_bottom * s));
    (void)app.set_position(label, std::max(x, m->x), std::max(y, m->y));
    const auto state = state_of(app);
    std::lock_guard lock(state->mutex);
    state->in_corner = true;
}

// A window in the corner keeps its corner there as its cards make it taller
// or shorter: its new size and place go to the window manager together.
void resize_overlay(AppHandle& app, const framework::WindowConfig& row, bool focused_actionable, std::size_t cards) {
    if (!app.has_window(label)) return;
    const auto [w, h] = overlay_size(row, focused_actionable, cards);
    (void)app.set_size(label, w, h);
    const auto state = state_of(app);
    bool corner = false;
    {
        std::lock_guard lock(state->mutex);
        corner = state->in_corner;
    }
    if (corner) place_in_corner(app, w, h);
}

void attach_destroy_listener(AppHandle& app) {
    const auto state = state_of(app);
    {
        std::lock_guard lock(state->mutex);
        if (state->destroy_listener_attached) return;
        state->destroy_listener_attached = true;
    }
    const auto attached = app.on_window_destroyed(label, [&app, state] {
        {
            std::lock_guard lock(state->mutex);
            state->destroy_listener_attached = false;
            if (state->queue.items.empty() || state->stopping) return;
        }
        // Closed by the window manager while cards remain: back it comes.
        present_overlay(app);
    });
    if (!attached) {
        std::lock_guard lock(state->mutex);
        state->destroy_listener_attached = false;
    }
}

// The box the page says its card fills; none for a box no window has.
std::optional<framework::RoundedBox> card_box(const Json& told) {
    if (!told.is_object()) return std::nullopt;
    constexpr const char* keys[] = {"x", "y", "width", "height", "radius"};
    double v[std::size(keys)];
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        const auto it = told.find(keys[i]);
        if (it == told.end() || !it->is_number()) return std::nullopt;
        v[i] = it->get<double>();
        if (!std::isfinite(v[i]) || v[i] < 0) return std::nullopt;
    }
    if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
    return framework::RoundedBox{v[0], v[1], v[2], v[3], v[4]};
}

// Where no compositor shows through the window's clear ground, the window
// shows the card alone, so that what lies under it stays readable around it.
void follow_card(AppHandle& app) {
    const auto state = state_of(app);
    {
        std::lock_guard lock(state->mutex);
        if (std::exchange(state->card_listener_attached, true)) return;
    }
    app.listen(card_drawn_event, [&app](const Json& told, const std::string& from) {
        if (from != label) return;
        const auto box = card_box(told);
        if (!box) {
            debug("overlay page told a card box the hub cannot read; its window keeps its shape");
            return;
        }
        (void)app.set_shape(label, *box);
    });
}

// Main thread.
void present_job(AppHandle& app, const framework::WindowConfig& row) {
    const auto state = state_of(app);
    bool corner = false, actionable = false;
    OverlaySnapshot snap;
    {
        std::lock_guard lock(state->mutex);
        const auto& q = state->queue;
        if (q.items.empty()) {
            debug("overlay recovered before its window was ready; not showing it");
            return;
        }
        const auto* focused = q.focused_card();
        corner = !focused || focused->level >= service_json::Level::Error;
        actionable = q.focused_actionable();
        snap = q.snapshot();
    }
    const bool was_visible = app.has_window(label) && app.is_visible(label).value_or(false);
    if (!app.create_window(row) && !app.has_window(label)) {
        error("overlay window missing and could not be built");
        return;
    }
    attach_destroy_listener(app);
    follow_card(app);
    if (!was_visible) {
        std::lock_guard lock(state->mutex);
        state->in_corner = false;
    }
    resize_overlay(app, row, actionable, snap.items.size());
    if (was_visible) {
        app.emit("overlay-payload", to_json(snap));
        return;
    }
    const auto [w, h] = overlay_size(row, actionable, snap.items.size());
    // Placed before it is shown too, so that it maps where it belongs
    // rather than being moved there with what it showed before.
    if (corner) place_in_corner(app, w, h);
    if (const auto shown = app.show(label); !shown) {
        error("Failed to show safety overlay: " + shown.error());
        return;
    }
    if (corner) place_in_corner(app, w, h);
    app.emit("overlay-payload", to_json(snap));
}

void present_overlay(AppHandle& app) {
    auto row = app.window_row(label);
    if (!row) return;
    app.post_main([&app, row = std::move(*row)] { present_job(app, row); });
}

void settle_overlay(AppHandle& app, OverlaySnapshot snap, bool focused_actionable) {
    auto row = app.window_row(label);
    if (!row) return;
    app.post_main([&app, row = std::move(*row), snap = std::move(snap), focused_actionable] {
        if (!app.has_window(label)) return;
        if (!snap.items.empty()) {
            resize_overlay(app, row, focused_actionable, snap.items.size());
            app.emit("overlay-payload", to_json(snap));
        } else if (app.is_visible(label).value_or(false)) {
            (void)app.close(label);
        }
    });
}

// Removes what `remove` takes under the lock; settles when anything went.
template <class Remove>
bool remove_and_settle(AppHandle& app, Remove&& remove) {
    const auto state = state_of(app);
    OverlaySnapshot snap;
    bool actionable = false;
    {
        std::lock_guard lock(state->mutex);
        if (!remove(state->queue)) return false;
        snap = state->queue.snapshot();
        actionable = state->queue.focused_actionable();
    }
    settle_overlay(app, std::move(snap), actionable);
    return true;
}

}  // namespace

// ---- operations ------------------------------------------------------------

void display_overlay(AppHandle& app, const SafetyPayload& payload) {
    const auto state = state_of(app);
    bool took;
    {
        std::lock_guard lock(state->mutex);
        took = state->queue.upsert(payload);
    }
    if (!took) debug("overlay card queued behind an actionable card; not pulling focus");
    present_overlay(app);
}

bool display_overlay_unless_queued(AppHandle& app, const SafetyPayload& payload) {
    const auto state = state_of(app);
    {
        std::lock_guard lock(state->mutex);
        if (state->queue.find(card_key(payload.data.device_id, payload.data.channel))) return false;
        state->queue.upsert(payload);
    }
    present_overlay(app);
    return true;
}

void recover_overlay(AppHandle& app, std::string_view device_id, std::string_view channel) {
    remove_overlay_card(app, card_key(device_id, channel), std::nullopt);
}

void forget_device_overlay(AppHandle& app, std::string_view device_id) {
    if (remove_and_settle(app, [&](OverlayQueue& q) { return q.remove_device(device_id); }))
        debug("dropped the overlay cards of a device that disconnected");
}

void forget_cards_awaiting_recovery(AppHandle& app) {
    if (remove_and_settle(app, [](OverlayQueue& q) { return q.remove_cards_awaiting_recovery(); }))
        debug("event stream died; dropped the cards only a recovery could retire");
}

void stop_overlay(AppHandle& app) {
    const auto state = state_of(app);
    std::lock_guard lock(state->mutex);
    state->stopping = true;
    state->queue.items.clear();
    state->queue.focused.reset();
}

void remove_overlay_card(AppHandle& app, std::string_view key, std::optional<std::uint64_t> rev) {
    remove_and_settle(app, [&](OverlayQueue& q) {
        if (rev) {
            const auto* card = q.find(key);
            if (!card || card->rev != *rev) {
                debug("overlay card to dismiss had already been replaced or dropped");
                return false;
            }
        }
        return q.remove_card(key);
    });
}

// ---- commands --------------------------------------------------------------

bool check_and_clear_safety_nav_pending(AppHandle& app) {
    const auto flag = app.state().get<SafetyNavigationPending>();
    std::lock_guard lock(flag->mutex);
    return std::exchange(flag->pending, false);
}

framework::Answer dismiss_overlay_entry(AppHandle& app, const framework::Args& args) {
    const auto key = args.get<std::string>("key");
    if (!key) return framework::Answer::failure(key.error());
    const auto rev = args.get<std::uint64_t>("rev");
    if (!rev) return framework::Answer::failure(rev.error());
    remove_overlay_card(app, *key, *rev);
    return Json();
}

framework::Answer dismiss_empty_overlay(AppHandle& app) {
    const auto state = state_of(app);
    OverlaySnapshot snap;
    bool actionable = false;
    {
        std::lock_guard lock(state->mutex);
        snap = state->queue.snapshot();
        actionable = state->queue.focused_actionable();
    }
    auto row = app.window_row(label);
    if (!row) return Json();
    app.post_main([&app, row = std::move(*row), snap = std::move(snap), actionable] {
        if (!app.has_window(label)) return;
        if (snap.items.empty()) {
            (void)app.close(label);
            return;
        }
        debug("overlay drew its empty state over " + std::to_string(snap.items.size()) +
              " queued card(s); re-sending them");
        resize_overlay(app, row, actionable, snap.items.size());
        app.emit("overlay-payload", to_json(snap));
    });
    return Json();
}

framework::Answer focus_overlay_entry(AppHandle& app, const framework::Args& args) {
    const auto key = args.get<std::string>("key");
    if (!key) return framework::Answer::failure(key.error());
    const auto state = state_of(app);
    OverlaySnapshot snap;
    bool actionable = false;
    {
        std::lock_guard lock(state->mutex);
        if (!state->queue.find(*key)) return Json();
        state->queue.focused = *key;
        snap = state->queue.snapshot();
        actionable = state->queue.focused_actionable();
    }
    settle_overlay(app, std::move(snap), actionable);
    return Json();
}

OverlaySnapshot get_overlay_data(AppHandle& app) {
    const auto state = state_of(app);
    std::lock_guard lock(state->mutex);
    return state->queue.snapshot();
}

}  // namespace device_manager::views::views_overlay
