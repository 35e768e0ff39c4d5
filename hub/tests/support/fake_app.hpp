#pragma once
// An application handle for tests: a real runtime and stores in a private
// directory, a record of every event emitted, and windows kept as records
// (a window table, monitors and a cursor the test sets; a log of calls).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "framework/store.hpp"
#include "support/temp_dir.hpp"

namespace hub_test {

// Polls until the condition holds or the generous deadline passes.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class FakeApp final : public device_manager::framework::AppHandle {
public:
    using Json = device_manager::ordered_json;
    explicit FakeApp(unsigned threads = 2)
        : _runtime(threads), _stores(_dir.path() / "data"), _data(_dir.path() / "data") {
        std::filesystem::create_directories(_data);
    }
    ~FakeApp() override {
        {
            std::lock_guard lock(_main_mutex);
            _main_stop = true;
        }
        _main_cv.notify_all();
        if (_main.joinable()) _main.join();
        _runtime.stop();
    }

    void emit(const std::string& event, const Json& payload) override { record("", event, payload); }
    void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
        record(label, event, payload);
    }
    // Listeners of page events are kept; `deliver` plays a page's emit.
    void listen(std::string event, std::function<void(const Json&, const std::string&)> fn) override {
        std::lock_guard lock(_listen_mutex);
        _listeners[std::move(event)].push_back(std::move(fn));
    }
    std::size_t deliver(const std::string& event, const Json& payload, const std::string& from = "main") {
        std::vector<std::function<void(const Json&, const std::string&)>> fns;
        {
            std::lock_guard lock(_listen_mutex);
            if (auto it = _listeners.find(event); it != _listeners.end()) fns = it->second;
        }
        for (auto& fn : fns) fn(payload, from);
        return fns.size();
    }
    device_manager::framework::Stores& stores() noexcept override { return _stores; }
    device_manager::framework::Runtime& runtime() noexcept override { return _runtime; }
    device_manager::framework::ManagedState& state() noexcept override { return _state; }
    device_manager::Expected<std::filesystem::path> app_data_dir() const override { return _data; }
    device_manager::Expected<std::filesystem::path> resource_dir() const override { return _dir.path() / "res"; }

    // ---- windows ----------------------------------------------------------
    using MonitorInfo = device_manager::framework::MonitorInfo;
    using WindowConfig = device_manager::framework::WindowConfig;
    using Done = device_manager::framework::Done;
    using Size = device_manager::framework::Size;
    using Point = device_manager::framework::Point;
    struct Window {
        WindowConfig config;
        bool visible = false;
        double width = 0, height = 0;  // logical
        Point position{0, 0};
        std::optional<MonitorInfo> monitor;
        std::vector<std::function<void()>> on_destroyed;
        std::string url;  // the page's address
        device_manager::framework::LoadHook on_loaded;
    };

    std::optional<WindowConfig> window_row(std::string_view label) const override {
        std::lock_guard lock(_win_mutex);
        for (const auto& r : table)
            if (r.label == label) return r;
        return std::nullopt;
    }
    bool has_window(std::string_view label) const override {
        std::lock_guard lock(_win_mutex);
        return _windows.contains(std::string(label));
    }
    Done create_window(const WindowConfig& c) override { return create_window(c, {}); }
    // The hook is in place before the window can be seen, as it is in the real one.
    Done create_window(const WindowConfig& c, device_manager::framework::LoadHook on_loaded) override {
        std::lock_guard lock(_win_mutex);
        note("create " + c.label);
        if (fail.contains("create")) return Done::failure("build refused");
        if (_windows.contains(c.label)) return Done::failure("a window labelled " + c.label + " already exists");
        Window w;
        w.config = c;
        w.url = "korva://localhost/" + c.url;
        w.visible = c.visible;
        w.width = c.width;
        w.height = c.height;
        w.on_loaded = std::move(on_loaded);
        _windows.emplace(c.label, std::move(w));
        return std::monostate{};
    }
    Done unminimize(std::string_view label) override { return act("unminimize", label, [](Window&) {}); }
    device_manager::Expected<std::string> url(std::string_view label) const override {
        std::lock_guard lock(_win_mutex);
        const auto it = _windows.find(std::string(label));
        if (it == _windows.end()) return device_manager::Expected<std::string>::failure("window not found");
        return it->second.url;
    }
    Done navigate(std::string_view label, const std::string& to) override {
        return act("navigate " + to, label, [&](Window& w) { w.url = to; });
    }
    // As the page's finished load: the address changes and the window's hook runs.
    void finish_load(const std::string& label, const std::string& at) {
        device_manager::framework::LoadHook hook;
        {
            std::lock_guard lock(_win_mutex);
            auto& w = _windows.at(label);
            w.url = at;
            hook = w.on_loaded;
        }
        if (hook) hook(at);
    }

    // ---- tray, exit, autostart ---------------------------------------------
    using TrayConfig = device_manager::framework::TrayConfig;
    Done create_tray(TrayConfig config) override {
        std::lock_guard lock(_win_mutex);
        note("tray " + config.id);
        if (fail.contains("tray")) return Done::failure("no status-notifier host on the session bus");
        if (_tray) return Done::failure("the tray exists already");
        _tray = std::move(config);
        return std::monostate{};
    }
    bool has_tray(std::string_view id) const override {
        std::lock_guard lock(_win_mutex);
        return _tray && _tray->id == id;
    }
    Done set_tray_menu(std::vector<device_manager::framework::TrayItem> menu) override {
        std::lock_guard lock(_win_mutex);
        if (!_tray) return Done::failure("Tray not initialized");
        _tray->menu = std::move(menu);
        return std::monostate{};
    }
    Done set_tray_tooltip(const std::string& tooltip) override {
        std::lock_guard lock(_win_mutex);
        if (!_tray) return Done::failure("Tray not initialized");
        _tray->tooltip = tooltip;
        return std::monostate{};
    }
    std::optional<TrayConfig> tray() const {
        std::lock_guard lock(_win_mutex);
        return _tray;
    }
    void click_tray(const std::string& id) {
        std::function<void(const std::string&)> fn;
        {
            std::lock_guard lock(_win_mutex);
            if (_tray) fn = _tray->on_menu;
        }
        if (fn) fn(id);
    }
    void request_exit(int code) override {
        std::lock_guard lock(_win_mutex);
        _exit_codes.push_back(code);
    }
    std::vector<int> exit_codes() const {
        std::lock_guard lock(_win_mutex);
        return _exit_codes;
    }
    std::optional<device_manager::framework::Autostart> autostart_entry;
    const device_manager::framework::Autostart* autostart() const override {
        return autostart_entry ? &*autostart_entry : nullptr;
    }
    // None by default, as without a display.
    device_manager::framework::GlobalShortcuts* shortcuts = nullptr;
    device_manager::framework::GlobalShortcuts* global_shortcuts() override { return shortcuts; }

    Done show(std::string_view label) override { return act("show", label, [](Window& w) { w.visible = true; }); }
    Done hide(std::string_view label) override { return act("hide", label, [](Window& w) { w.visible = false; }); }
    Done focus(std::string_view label) override { return act("focus", label, [](Window&) {}); }
    Done close(std::string_view label) override {
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(_win_mutex);
            note("close " + std::string(label));
            const auto it = _windows.find(std::string(label));
            if (it == _windows.end()) return Done::failure("window " + std::string(label) + " not found");
            listeners = std::move(it->second.on_destroyed);
            _windows.erase(it);
        }
        for (auto& fn : listeners) post_main(std::move(fn));
        return std::monostate{};
    }
    device_manager::Expected<bool> is_visible(std::string_view label) const override {
        std::lock_guard lock(_win_mutex);
        const auto it = _windows.find(std::string(label));
        if (it == _windows.end()) return device_manager::Expected<bool>::failure("window not found");
        return it->second.visible;
    }
    Done set_size(std::string_view label, double width, double height) override {
        return act("size " + std::to_string(int(width)) + "x" + std::to_string(int(height)), label,
                   [&](Window& w) {
                       w.width = width;
                       w.height = height;
                   });
    }
    device_manager::Expected<Size> outer_size(std::string_view label) const override {
        std::lock_guard lock(_win_mutex);
        const auto it = _windows.find(std::string(label));
        if (it == _windows.end() || fail.contains("outer_size")) return device_manager::Expected<Size>::failure("no size");
        return Size{int(it->second.width * scale), int(it->second.height * scale)};
    }
    device_manager::Expected<Point> outer_position(std::string_view label) const override {
        std::lock_guard lock(_win_mutex);
        const auto it = _windows.find(std::string(label));
        if (it == _windows.end()) return device_manager::Expected<Point>::failure("window not found");
        return it->second.position;
    }
    Done set_position(std::string_view label, int x, int y) override {
        if (fail.contains("set_position")) return Done::failure("position refused");
        return act("position " + std::to_string(x) + "," + std::to_string(y), label,
                   [&](Window& w) { w.position = {x, y}; });
    }
    device_manager::Expected<double> scale_factor(std::string_view label) const override {
        if (!has_window(label)) return device_manager::Expected<double>::failure("window not found");
        return scale;
    }
    device_manager::Expected<MonitorInfo> current_monitor(std::string_view label) const override {
        std::lock_guard lock(_win_mutex);
        const auto it = _windows.find(std::string(label));
        if (it == _windows.end() || !it->second.monitor)
            return device_manager::Expected<MonitorInfo>::failure("no monitor");
        return *it->second.monitor;
    }
    std::optional<MonitorInfo> monitor_at(int x, int y) const override {
        std::lock_guard lock(_win_mutex);
        for (const auto& m : screens)
            if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
        return std::nullopt;
    }
    std::vector<MonitorInfo> monitors() const override {
        std::lock_guard lock(_win_mutex);
        return screens;
    }
    std::optional<MonitorInfo> primary_monitor() const override {
        std::lock_guard lock(_win_mutex);
        for (const auto& m : screens)
            if (m.is_primary) return m;
        if (screens.empty() || no_primary_fallback) return std::nullopt;
        return screens.front();
    }
    std::optional<Point> cursor_position() const override {
        std::lock_guard lock(_win_mutex);
        return cursor;
    }
    Done move_to(std::string_view label, device_manager::framework::Place place) override {
        return act(place == device_manager::framework::Place::Center ? "move center" : "move bottom-right", label,
                   [](Window&) {});
    }
    Done set_shape(std::string_view label, const device_manager::framework::RoundedBox& b) override {
        const auto n = [](double v) { return std::to_string(int(v)); };
        return act("shape " + n(b.x) + "," + n(b.y) + " " + n(b.width) + "x" + n(b.height) + " r" + n(b.radius), label,
                   [](Window&) {});
    }
    Done on_window_destroyed(std::string_view label, std::function<void()> fn) override {
        return act("listen", label, [&](Window& w) { w.on_destroyed.push_back(std::move(fn)); });
    }
    // One "main thread" of its own, running posted jobs in order.
    void post_main(std::function<void()> job) override {
        {
            std::lock_guard lock(_main_mutex);
            if (!_main.joinable()) _main = std::thread([this] { main_loop(); });
            _main_jobs.push_back(std::move(job));
        }
        _main_cv.notify_all();
    }
    bool on_main_thread() const { return std::this_thread::get_id() == _main.get_id(); }

    // ---- questions ----------------------------------------------------------
    // Each Yes/No question is recorded and handed to the script, which
    // answers now or keeps `answer` for later; without a script: No.
    using Question = std::function<void(const std::string& title, const std::string& text, std::function<void(bool)> answer)>;
    void script_questions(Question script) {
        std::lock_guard lock(_questions_mutex);
        _question_script = std::move(script);
    }
    void ask_yes_no(const std::string& title, const std::string& text, std::function<void(bool)> answer) override {
        Question script;
        {
            std::lock_guard lock(_questions_mutex);
            _questions.emplace_back(title, text);
            script = _question_script;
        }
        if (script) script(title, text, std::move(answer));
        else answer(false);
    }
    std::vector<std::pair<std::string, std::string>> questions() const {
        std::lock_guard lock(_questions_mutex);
        return _questions;
    }
    // Waits until every job posted so far has run.
    void drain_main() {
        // Shared: a job that runs after the wait gave up still has its promise.
        auto done = std::make_shared<std::promise<void>>();
        post_main([done] { done->set_value(); });
        if (done->get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("the jobs posted to the main thread did not run within 60 s");
    }
    // As the window manager's close: the window goes and its listeners run.
    void destroy_window(const std::string& label) { (void)close(label); }
    std::optional<Window> window(const std::string& label) const {
        std::lock_guard lock(_win_mutex);
        const auto it = _windows.find(label);
        if (it == _windows.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(_win_mutex);
        return _calls;
    }
    void clear_calls() {
        std::lock_guard lock(_win_mutex);
        _calls.clear();
    }
    void set_window_monitor(const std::string& label, MonitorInfo m) {
        std::lock_guard lock(_win_mutex);
        _windows.at(label).monitor = m;
    }

    // Set by the test before use.
    std::vector<WindowConfig> table;
    std::vector<MonitorInfo> screens;
    std::optional<Point> cursor;
    double scale = 1;
    bool no_primary_fallback = false;
    std::set<std::string> fail;  // "create", "show", "focus", "outer_size", "set_position"

    const std::filesystem::path& root() const noexcept { return _dir.path(); }
    const std::filesystem::path& data() const noexcept { return _data; }
    void write_settings(const Json& settings) {
        std::ofstream(_data / "settings.json") << settings.dump();
    }

    struct Emitted {
        std::string label, event;
        Json payload;
    };
    std::vector<Emitted> events(const std::string& name) {
        std::lock_guard lock(_mutex);
        std::vector<Emitted> out;
        for (const auto& e : _events)
            if (e.event == name) out.push_back(e);
        return out;
    }

    // Without copying the history: a demo emits its state every frame, and
    // a poll that copied every payload each time grew slower as it waited.
    std::size_t event_count(const std::string& name) {
        std::lock_guard lock(_mutex);
        return static_cast<std::size_t>(
            std::count_if(_events.begin(), _events.end(), [&](const Emitted& e) { return e.event == name; }));
    }
    std::optional<Emitted> last_event(const std::string& name) {
        std::lock_guard lock(_mutex);
        const auto it = std::find_if(_events.rbegin(), _events.rend(), [&](const Emitted& e) { return e.event == name; });
        if (it == _events.rend()) return std::nullopt;
        return *it;
    }

    std::vector<Emitted> all_events() {
        std::lock_guard lock(_mutex);
        return _events;
    }

    // Runs a task on the runtime and waits for it (generous deadline).
    template <class T>
    T run(device_manager::framework::Task<T> task, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        auto done = std::make_shared<std::promise<T>>();
        auto f = done->get_future();
        auto body = [](device_manager::framework::Task<T> t, std::shared_ptr<std::promise<T>> done)
            -> device_manager::framework::Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(t);
                    done->set_value();
                } else {
                    done->set_value(co_await std::move(t));
                }
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        };
        boost::asio::co_spawn(_runtime.io(), body(std::move(task), done), boost::asio::detached);
        if (f.wait_for(deadline) != std::future_status::ready) {
            // Thrown from a test's own thread it ends the process: name the test.
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            throw std::runtime_error("task did not finish within " + std::to_string(deadline.count()) + " s" +
                                     (test ? std::string(" in ") + test->test_suite_name() + "." + test->name() : ""));
        }
        return f.get();
    }

private:
    mutable std::mutex _questions_mutex;
    Question _question_script;
    std::vector<std::pair<std::string, std::string>> _questions;
    std::mutex _listen_mutex;
    std::map<std::string, std::vector<std::function<void(const Json&, const std::string&)>>> _listeners;
    template <class F>
    Done act(const std::string& what, std::string_view label, F&& f) {
        std::lock_guard lock(_win_mutex);
        note(what + " " + std::string(label));
        const auto op = what.substr(0, what.find(' '));
        if (fail.contains(op)) return Done::failure(op + " refused");
        const auto it = _windows.find(std::string(label));
        if (it == _windows.end()) return Done::failure("window " + std::string(label) + " not found");
        f(it->second);
        return std::monostate{};
    }
    void note(std::string call) { _calls.push_back(std::move(call)); }
    void main_loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(_main_mutex);
                _main_cv.wait(lock, [&] { return _main_stop || !_main_jobs.empty(); });
                if (_main_jobs.empty()) return;
                job = std::move(_main_jobs.front());
                _main_jobs.pop_front();
            }
            job();
        }
    }
    mutable std::mutex _win_mutex;
    std::map<std::string, Window> _windows;
    std::optional<TrayConfig> _tray;
    std::vector<int> _exit_codes;
    std::vector<std::string> _calls;
    std::mutex _main_mutex;
    std::condition_variable _main_cv;
    std::deque<std::function<void()>> _main_jobs;
    bool _main_stop = false;
    std::thread _main;

    void record(const std::string& label, const std::string& event, const Json& payload) {
        std::lock_guard lock(_mutex);
        _events.push_back({label, event, payload});
    }
    TempDir _dir;
    device_manager::framework::Runtime _runtime;
    device_manager::framework::Stores _stores;
    device_manager::framework::ManagedState _state;
    std::filesystem::path _data;
    std::mutex _mutex;
    std::vector<Emitted> _events;
};

}  // namespace hub_test
