#include "hid/api/management.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"
#include "hid/api/gesture_files.hpp"
#include "hid/api/settings_commands.hpp"
#include "hid/dsl/watcher.hpp"
#include "service/integrations.hpp"
#include "hid/report.hpp"

namespace device_manager::hid::api::management {

namespace {

void error_line(const std::string& line) { report(framework::LogLevel::Warn, line); }

}  // namespace

std::optional<std::string_view> store_key(DeviceKind kind) noexcept {
    switch (kind) {
    case DeviceKind::Pellan: return "hid_settings_pellan";
    case DeviceKind::Torvik: return "hid_settings_torvik";
    case DeviceKind::None: break;
    }
    return std::nullopt;
}

std::optional<HIDSettings> load_saved_settings(framework::AppHandle& app, DeviceKind kind) {
    const auto key = store_key(kind);
    if (!key) return std::nullopt;
    auto store = app.stores().load(store_name);
    if (!store) return std::nullopt;
    const auto stored = (*store)->get(*key);
    if (!stored) return std::nullopt;
    collect_extra_keys(*stored, to_tree(DEFAULT_HID_SETTINGS), "");
    auto read = read_hid_settings(*stored);
    if (!read) {
        error_line("[Settings] Failed to deserialize saved settings for " + std::string(*key) + ": " + read.error());
        return std::nullopt;
    }
    return *read;
}

HIDSettings family_settings(framework::AppHandle& app, DeviceKind family) {
    return load_saved_settings(app, family).value_or(default_hid_settings(family));
}

framework::Done save_hid_settings(framework::AppHandle& app, const HIDSettings& settings) {
    const auto key = store_key(settings.device_kind);
    if (!key) return framework::Done::failure("Cannot save HID settings with deviceKind=None");
    auto store = app.stores().load(store_name);
    if (!store) return framework::Done::failure(store.error());
    (*store)->set(std::string(*key), to_tree(settings));
    return (*store)->save();
}

void collect_extra_keys(const device_manager::ordered_json& stored, const device_manager::ordered_json& reference, const std::string& prefix) {
    if (!stored.is_object() || !reference.is_object() || stored.empty()) return;
    std::vector<std::string> keys;
    keys.reserve(stored.size());
    for (const auto& [k, v] : stored.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
        const auto path = prefix.empty() ? k : prefix + "." + k;
        const auto it = reference.find(k);
        if (it != reference.end())
            collect_extra_keys(stored.at(k), *it, path);
        else
            error_line("[Settings] Warning: unknown key \"" + path + "\" in saved settings (will be ignored)");
    }
}

HandleCell HID_HANDLE;

void HandleCell::set(HIDHandle handle) {
    auto* fresh = new HIDHandle(std::move(handle));
    const HIDHandle* expected = nullptr;
    if (!_handle.compare_exchange_strong(expected, fresh, std::memory_order_release, std::memory_order_relaxed)) {
        delete fresh;
        throw std::logic_error("HID Handle already initialized");
    }
}

void on_hid_settings_update(const device_manager::ordered_json& payload) {
    Expected<HIDSettings> read = payload.is_string()                        ? read_hid_settings_text(payload.get<std::string>())
                                 : payload.is_object() || payload.is_array() ? read_hid_settings(payload)
                                                                              : Expected<HIDSettings>::failure(
                                                                                    "expected the settings text or record, got " +
                                                                                    std::string(payload.type_name()));
    if (!read) {
        error_line("Failed to deserialize HIDSettings: " + read.error());
        return;
    }
    if (const auto* handle = HID_HANDLE.get()) handle->settings_tx->publish(std::move(*read));
}

void init_hid_manager(framework::AppHandle& app) { init_hid_manager(app, ActorParts::platform()); }

void init_hid_manager(framework::AppHandle& app, ActorParts parts) {
    const auto data_dir = app.app_data_dir();
    if (!data_dir) {
        error_line("failed to resolve app_data_dir");
        return;
    }
    auto dir = prepare_gestures_directory(app);
    const auto gestures_dir = dir ? *dir : *data_dir / "gestures";
    auto settings = load_saved_settings(app, DeviceKind::Pellan).value_or(DEFAULT_HID_SETTINGS);
    auto channels = make_hid_channels(app.runtime().io().get_executor(), std::move(settings));
    auto watcher = dsl::spawn_gesture_watcher(gestures_dir, [queue = channels.gesture_queue](GestureSet set) {
        return queue->send(std::move(set));
    });
    if (watcher) watcher->detach();
    else error_line("[DSL] Failed to start the gesture watcher: " + watcher.error());
    spawn_hid_actor(app, std::move(channels.cmd_rx), std::move(channels.settings_rx), channels.gesture_queue,
                    gestures_dir.string(), std::move(parts));
    HID_HANDLE.set(std::move(channels.handle));
    set_haptic_kind_query([] { return registered_haptic_kind(); });
    app.listen("hid_settings_update", [](const device_manager::ordered_json& payload, const std::string&) { on_hid_settings_update(payload); });
}

framework::Task<std::optional<RegisteredHIDPair>> stop_hid_for_session() {
    const auto* handle = HID_HANDLE.get();
    if (!handle) co_return std::nullopt;
    auto asking = handle->get_registered_hid_pair();
    auto pair = co_await std::move(asking);
    if (!pair) co_return std::nullopt;
    service::integrations::suspended_hid_pair().keep(*pair, service::integrations::HidWait::SessionEnd);
    auto unregistering = handle->unregister();
    co_await std::move(unregistering);
    co_return pair;
}

framework::Task<bool> try_resume_hid() {
    auto& cell = service::integrations::suspended_hid_pair();
    std::optional<RegisteredHIDPair> suspended;
    {
        std::shared_lock lock(cell.mutex);
        suspended = cell.pair;
    }
    if (!suspended) co_return false;
    const auto* handle = HID_HANDLE.get();
    if (!handle) co_return false;
    auto asking = handle->get_registered_hid_pair();
    if (co_await std::move(asking)) co_return false;
    auto registering = handle->register_pair_and_run(suspended->haptic_device, suspended->pointer_device);
    const auto registered = co_await std::move(registering);
    if (!registered) {
        error_line("[HID] Failed to resume after session: " + registered.error());
        co_return false;
    }
    {
        std::unique_lock lock(cell.mutex);
        cell.pair.reset();
    }
    co_return true;
}

namespace {

constexpr std::string_view not_initialised = "HID manager not initialised yet";

framework::Answer null_answer() { return framework::Answer(framework::Json(nullptr)); }

// A regular file of at most 16 MiB; a FIFO or a device is never waited on.
Expected<std::string> read_gesture_path(const std::string& path) {
    using R = Expected<std::string>;
    auto fail = [](const std::string& why) { return R::failure("Failed to read gesture file: " + why); };
    if (path.empty()) return fail("empty path");
    const int fd = descriptors::open_file(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return fail(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (std::uintmax_t(st.st_size) > max_gesture_file_bytes) return fail("larger than 16 MiB");
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (n == 0) break;
        text.append(buffer, std::size_t(n));
        if (text.size() > max_gesture_file_bytes) return fail("larger than 16 MiB");
    }
    return text;
}

}  // namespace

framework::Task<framework::Answer> register_hid_pair_and_run_command(framework::Args args) {
    auto haptic = args.get<DeviceConfig>("hapticDevice");
    if (!haptic) co_return framework::Answer::failure(haptic.error());
    auto pointer = args.get<DeviceConfig>("pointerDevice");
    if (!pointer) co_return framework::Answer::failure(pointer.error());
    const auto* handle = HID_HANDLE.get();
    if (!handle) {
        error_line("HID run error: " + std::string(not_initialised));
        co_return framework::Answer::failure(std::string(not_initialised));
    }
    // A failure answers it: the page must not show a pointing device that does not run.
    auto registering = handle->register_pair_and_run(std::move(*haptic), std::move(*pointer));
    const auto registered = co_await std::move(registering);
    if (!registered) {
        error_line("HID run error: " + registered.error());
        co_return framework::Answer::failure(registered.error());
    }
    co_return null_answer();
}

framework::Task<framework::Answer> unregister_hid_pair_command() {
    if (const auto* handle = HID_HANDLE.get()) {
        auto unregistering = handle->unregister();
        co_await std::move(unregistering);
    }
    auto& cell = service::integrations::suspended_hid_pair();
    std::unique_lock lock(cell.mutex);
    cell.pair.reset();
    co_return null_answer();
}

framework::Task<framework::Answer> get_registered_hid_pair_command() {
    const auto* handle = HID_HANDLE.get();
    if (!handle) co_return null_answer();
    auto asking = handle->get_registered_hid_pair();
    const auto pair = co_await std::move(asking);
    if (!pair) co_return null_answer();
    co_return framework::Answer(to_json(*pair));
}

framework::Task<framework::Answer> load_dsl_gestures_command(framework::Args args) {
    auto path = args.get<std::string>("path");
    if (!path) co_return framework::Answer::failure(path.error());
    auto text = read_gesture_path(*path);
    if (!text) co_return framework::Answer::failure(text.error());
    const auto* handle = HID_HANDLE.get();
    if (!handle) co_return framework::Answer::failure(std::string(not_initialised));
    auto loading = handle->load_dsl_gestures(std::move(*text));
    const auto messages = co_await std::move(loading);
    if (messages.empty()) co_return null_answer();
    std::string joined;
    for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
    co_return framework::Answer::failure(joined);
}

void register_hid_pair_commands(framework::Commands& commands) {
    commands.add_async("register_hid_pair_and_run", [](framework::Args args, framework::Invocation) {
        return register_hid_pair_and_run_command(std::move(args));
    });
    commands.add_async("unregister_hid_pair",
                       [](framework::Args, framework::Invocation) { return unregister_hid_pair_command(); });
    commands.add_async("get_registered_hid_pair",
                       [](framework::Args, framework::Invocation) { return get_registered_hid_pair_command(); });
    commands.add_async("load_dsl_gestures", [](framework::Args args, framework::Invocation) {
        return load_dsl_gestures_command(std::move(args));
    });
}

framework::Task<std::optional<std::string>> registered_haptic_kind() {
    const auto* handle = HID_HANDLE.get();
    if (!handle) co_return std::nullopt;
    auto asking = handle->get_registered_hid_pair();
    const auto pair = co_await std::move(asking);
    if (!pair) co_return std::nullopt;
    co_return pair->haptic_device.kind;
}

}  // namespace device_manager::hid::api::management
