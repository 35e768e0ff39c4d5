#pragma once

// The pie window: a radial quick-action menu over whatever has the screen.
// It keeps the context of the menu last shown, places the window at the
// cursor or in the middle of the monitor, and holds the arm (force duck,
// and a position freeze for quick actions) while the menu is open.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "pie/context_record.hpp"

namespace device_manager::pie {

namespace force_duck {
extern std::atomic<bool> PIE_OPEN;
}
namespace position_freeze {
extern std::atomic<bool> OPEN;
}

// The arm's side of an open menu; each call starts its task detached and
// returns at once. Registered as managed state by the pie menus; while none
// is, the window holds nothing.
class PieTasks {
public:
    virtual ~PieTasks() = default;
    virtual void duck() = 0;
    virtual void restore() = 0;
    virtual void freeze() = 0;
    virtual void release() = 0;
};

}  // namespace device_manager::pie

namespace device_manager::views::views_pie {

inline constexpr const char* label = "pie";

// Managed state: the context of the menu last shown.
struct PieState {
    std::mutex mutex;
    std::optional<pie::PieContext> context;
};

namespace install_safety_net {
extern std::atomic<bool> INSTALLED;
}

// Where the window goes (physical px): centred on the cursor when asked and
// known, else on the monitor; kept on the monitor, rounded and saturated.
framework::Point pie_position(framework::Size window, std::optional<framework::Point> cursor,
                              const framework::MonitorInfo& monitor, bool at_cursor);

framework::Task<framework::Done> show_pie(framework::AppHandle& app, pie::PieContext context);
void close_pie(framework::AppHandle& app);
bool quick_actions_showing(framework::AppHandle& app);
void place_window(framework::AppHandle& app, bool at_cursor);
void release_held(framework::AppHandle& app);

// Command bodies.
framework::Task<framework::Answer> show_pie_command(framework::AppHandle& app, framework::Args args);
framework::Answer pie_lock_cursor(const framework::Args& args);
framework::Answer get_pie_data(framework::AppHandle& app);
framework::Answer close_pie_command(framework::AppHandle& app);

}  // namespace device_manager::views::views_pie
