#include "views/views_pie.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/log.hpp"

namespace device_manager::pie {

namespace force_duck {
std::atomic<bool> PIE_OPEN{false};
}
namespace position_freeze {
std::atomic<bool> OPEN{false};
}

}  // namespace device_manager::pie

namespace device_manager::views::views_pie {

namespace install_safety_net {
std::atomic<bool> INSTALLED{false};
}

using framework::AppHandle;
using Json = device_manager::ordered_json;

namespace {

constexpr std::string_view target = "device_manager::views::views_pie";
constexpr std::string_view quick_actions = "quick-actions";
constexpr framework::Size fallback_size{600, 600};

void log(framework::LogLevel level, std::string_view message) { framework::log_write(level, target, message); }

bool is_quick_actions(const pie::PieContext& c) {
    return std::find(c.menu_root_ids.begin(), c.menu_root_ids.end(), quick_actions) != c.menu_root_ids.end();
}

// The arm's tasks, when the pie menus have registered them.
std::shared_ptr<pie::PieTasks> tasks_of(AppHandle& app) { return app.state().get<pie::PieTasks>(); }

void start_release(AppHandle& app) {
    pie::position_freeze::OPEN = false;
    if (auto t = tasks_of(app)) t->release();
}

int saturate(double v) {
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(std::round(v), lo, hi));
}

}  // namespace

framework::Point pie_position(framework::Size window, std::optional<framework::Point> cursor,
                              const framework::MonitorInfo& m, bool at_cursor) {
    const double w = window.first, h = window.second;
    double x, y;
    if (at_cursor && cursor) {
        x = cursor->first - w / 2;
        y = cursor->second - h / 2;
    } else {
        x = m.x + (m.width - w) / 2;
        y = m.y + (m.height - h) / 2;
    }
    x = std::clamp(x, double(m.x), std::max(double(m.x) + m.width - w, double(m.x)));
    y = std::clamp(y, double(m.y), std::max(double(m.y) + m.height - h, double(m.y)));
    return {saturate(x), saturate(y)};
}

void place_window(AppHandle& app, bool at_cursor) {
    const auto size = app.outer_size(label).value_or(fallback_size);
    const auto cursor = app.cursor_position();
    std::optional<framework::MonitorInfo> monitor;
    if (cursor) monitor = app.monitor_at(cursor->first, cursor->second);
    if (!monitor)
        if (auto current = app.current_monitor(label)) monitor = *current;
    if (!monitor) monitor = app.primary_monitor();
    if (!monitor) monitor = framework::MonitorInfo{std::nullopt, 0, 0, 1920, 1080, 1, false};
    const auto [x, y] = pie_position(size, cursor, *monitor, at_cursor);
    if (const auto placed = app.set_position(label, x, y); !placed) {
        log(framework::LogLevel::Warn, "[PIE] set_position failed: " + placed.error() + "; falling back to positioner centre");
        (void)app.move_to(label, framework::Place::Center);
    }
}

// The window can go without its close step: nothing else would lift the duck.
void release_held(AppHandle& app) {
    pie::force_duck::PIE_OPEN = false;
    if (auto t = tasks_of(app)) t->restore();
    start_release(app);
}

bool quick_actions_showing(AppHandle& app) {
    if (!app.has_window(label) || !app.is_visible(label).value_or(false)) return false;
    const auto state = app.state().get<PieState>();
    std::lock_guard lock(state->mutex);
    return state->context && is_quick_actions(*state->context);
}

void close_pie(AppHandle& app) {
    pie::force_duck::PIE_OPEN = false;
    const auto tasks = tasks_of(app);
    if (tasks) tasks->restore();
    start_release(app);
    {
        const auto state = app.state().get<PieState>();
        std::lock_guard lock(state->mutex);
        state->context.reset();
    }
    if (app.has_window(label)) {
        app.emit("pie-hidden", nullptr);
        (void)app.hide(label);
    }
}

framework::Task<framework::Done> show_pie(AppHandle& app, pie::PieContext context) {
    const bool quick = is_quick_actions(context);
    if (quick && quick_actions_showing(app)) {
        log(framework::LogLevel::Info, "[PIE] quick actions summoned while open; closing");
        close_pie(app);
        co_return std::monostate{};
    }
    {
        const auto state = app.state().get<PieState>();
        std::lock_guard lock(state->mutex);
        state->context = context;
    }
    const auto row = app.window_row(label);
    if (!row) co_return framework::Done::failure("pie window config missing");
    if (app.has_window(label)) {
        log(framework::LogLevel::Debug, "[PIE] reusing warm pie window");
    } else if (const auto built = app.create_window(*row); !built) {
        co_return framework::Done::failure("pie window build failed: " + built.error());
    }
    if (!install_safety_net::INSTALLED.exchange(true)) {
        const auto listening = app.on_window_destroyed(label, [&app] {
            log(framework::LogLevel::Warn, "[PIE] pie window destroyed; releasing cursor lock and app freeze");
            release_held(app);
            install_safety_net::INSTALLED = false;
        });
        if (!listening) install_safety_net::INSTALLED = false;
    }
    place_window(app, context.placement == pie::PiePlacement::Cursor);
    app.emit("pie-context", pie::to_json(context));
    if (const auto shown = app.show(label); !shown) co_return shown;
    const auto tasks = tasks_of(app);
    pie::force_duck::PIE_OPEN = true;
    if (tasks) tasks->duck();
    if (quick) {
        pie::position_freeze::OPEN = true;
        if (tasks) tasks->freeze();
    } else {
        start_release(app);
    }
    co_return std::monostate{};
}

framework::Task<framework::Answer> show_pie_command(AppHandle& app, framework::Args args) {
    auto context = args.get<pie::PieContext>("context");
    if (!context) co_return framework::Answer::failure(context.error());
    auto shown = show_pie(app, std::move(*context));
    const auto done = co_await std::move(shown);
    if (!done) co_return framework::Answer::failure(done.error());
    co_return Json();
}

framework::Answer pie_lock_cursor(const framework::Args& args) {
    const auto lock = args.get<bool>("lock");
    if (!lock) return framework::Answer::failure(lock.error());
    return Json();
}

framework::Answer get_pie_data(AppHandle& app) {
    const auto state = app.state().get<PieState>();
    std::lock_guard lock(state->mutex);
    return state->context ? pie::to_json(*state->context) : Json();
}

framework::Answer close_pie_command(AppHandle& app) {
    close_pie(app);
    return Json();
}

}  // namespace device_manager::views::views_pie
