#include "framework/app_handle.hpp"

#include <system_error>

namespace device_manager::framework {

namespace {
const std::string no_windows = "this application has no windows";
template <class T>
Expected<T> none() {
    return Expected<T>::failure(no_windows);
}
}  // namespace

std::optional<WindowConfig> AppHandle::window_row(std::string_view) const { return std::nullopt; }
bool AppHandle::has_window(std::string_view) const { return false; }
Done AppHandle::create_window(const WindowConfig&) { return none<std::monostate>(); }
Done AppHandle::show(std::string_view) { return none<std::monostate>(); }
Done AppHandle::hide(std::string_view) { return none<std::monostate>(); }
Done AppHandle::focus(std::string_view) { return none<std::monostate>(); }
Done AppHandle::create_window(const WindowConfig& c, LoadHook) { return create_window(c); }
Done AppHandle::close(std::string_view) { return none<std::monostate>(); }
Done AppHandle::unminimize(std::string_view) { return none<std::monostate>(); }
Expected<std::string> AppHandle::url(std::string_view) const { return none<std::string>(); }
Done AppHandle::navigate(std::string_view, const std::string&) { return none<std::monostate>(); }
Expected<bool> AppHandle::is_visible(std::string_view) const { return none<bool>(); }
Done AppHandle::set_size(std::string_view, double, double) { return none<std::monostate>(); }
Expected<Size> AppHandle::outer_size(std::string_view) const { return none<Size>(); }
Expected<Point> AppHandle::outer_position(std::string_view) const { return none<Point>(); }
Done AppHandle::set_position(std::string_view, int, int) { return none<std::monostate>(); }
Expected<double> AppHandle::scale_factor(std::string_view) const { return none<double>(); }
Expected<MonitorInfo> AppHandle::current_monitor(std::string_view) const { return none<MonitorInfo>(); }
std::optional<MonitorInfo> AppHandle::monitor_at(int, int) const { return std::nullopt; }
std::vector<MonitorInfo> AppHandle::monitors() const { return {}; }
std::optional<MonitorInfo> AppHandle::primary_monitor() const { return std::nullopt; }
std::optional<Point> AppHandle::cursor_position() const { return std::nullopt; }
Done AppHandle::move_to(std::string_view, Place) { return none<std::monostate>(); }
Done AppHandle::set_shape(std::string_view, const RoundedBox&) { return none<std::monostate>(); }
Done AppHandle::on_window_destroyed(std::string_view, std::function<void()>) { return none<std::monostate>(); }
void AppHandle::post_main(std::function<void()> job) { job(); }
void AppHandle::ask_yes_no(const std::string&, const std::string&, std::function<void(bool)> answer) { answer(false); }

Done AppHandle::create_tray(TrayConfig) { return Done::failure("this application has no tray"); }
bool AppHandle::has_tray(std::string_view) const { return false; }
Done AppHandle::set_tray_menu(std::vector<TrayItem>) { return Done::failure("Tray not initialized"); }
Done AppHandle::set_tray_tooltip(const std::string&) { return Done::failure("Tray not initialized"); }
void AppHandle::request_exit(int) {}

Expected<std::filesystem::path> executable_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Expected<std::filesystem::path>::failure("cannot resolve the program's path: " + ec.message());
    return exe.parent_path();
}

}  // namespace device_manager::framework
