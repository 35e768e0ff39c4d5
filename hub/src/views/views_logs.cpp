#include "views/views_logs.hpp"

#include "views/views_hid_debug.hpp"

namespace device_manager::views::views_logs {

framework::Task<framework::Answer> open_logs_window(framework::AppHandle& app) {
    if (!app.has_window(label) && !app.window_row(label)) co_return framework::Json();
    co_return views_hid_debug::open_or_raise(app, label, [&]() -> Expected<framework::WindowConfig> {
        auto row = app.window_row(label);
        if (!row) return Expected<framework::WindowConfig>::failure("no logs window in the window table");
        return std::move(*row);
    });
}

}  // namespace device_manager::views::views_logs
