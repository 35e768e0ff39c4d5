#pragma once

// The mount bake run: folds the live workspace of every targeted session
// device into its mount, resets the workspace, rolls back a failed write and
// saves the new mounts for the profile; and the user's notice of its result.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/runtime.hpp"
#include "service/bake_math.hpp"
#include "service/service_json.hpp"

namespace device_manager::service::mount_bake {

using framework::Done;
using service_json::MountTransform;
template <class T>
using Task = framework::Task<T>;

inline constexpr std::string_view log_target = "device_manager::service::mount_bake";

// The session's workspace and its mount of the target's device.
Task<Expected<std::pair<Trs, Trs>>> read_session_state(Target target);

// What a bake does to live sessions, the stores and the navigation features.
class BakeIo {
public:
    virtual ~BakeIo() = default;
    virtual Task<sessions::SessionList> fetch_sessions() = 0;
    virtual Task<std::vector<std::string>> device_paths(std::string session) = 0;
    virtual const OwnerLookup& owners() = 0;
    virtual bool navigation_armed() = 0;
    virtual Task<Expected<std::pair<Trs, Trs>>> read_state(Target target) = 0;
    virtual Task<Done> ramp_begin() = 0;
    virtual Task<Done> post_mount(Target target, MountTransform mount) = 0;
    virtual Task<Done> reset_workspace(Target target, Trs workspace) = 0;
    // Stores the mount as the profile's for the device and tells the pages.
    virtual Task<Done> save_mount(std::string profile, std::string device_path, MountTransform mount) = 0;
    // Returns at once; the ramp eases back in a task of its own.
    virtual void ramp_end() = 0;
};

// The live service, the hub's stores and its navigation features.
class LiveIo : public BakeIo {
public:
    explicit LiveIo(framework::AppHandle& app);
    Task<sessions::SessionList> fetch_sessions() override;
    Task<std::vector<std::string>> device_paths(std::string session) override;
    const OwnerLookup& owners() override;
    bool navigation_armed() override;
    Task<Expected<std::pair<Trs, Trs>>> read_state(Target target) override;
    Task<Done> ramp_begin() override;
    Task<Done> post_mount(Target target, MountTransform mount) override;
    Task<Done> reset_workspace(Target target, Trs workspace) override;
    Task<Done> save_mount(std::string profile, std::string device_path, MountTransform mount) override;
    void ramp_end() override;

protected:
    framework::AppHandle& _app;

private:
    OwnerLookup _owners;
};

// One bake at a time in the process; a second waits for the first.
Task<BakeResult> run_bake(BakeIo& io, std::optional<std::string> profile, std::optional<std::string> device_path,
                          bool save);
Task<BakeResult> run_bake_live_for(framework::AppHandle& app, std::optional<std::string> profile,
                                   std::optional<std::string> device_path, bool save);
// Every navigation target, saving.
Task<BakeResult> run_bake_live(framework::AppHandle& app);

using Notify = std::function<void(std::string title, std::string body)>;
// Logs the result's notice and, unless notifications are off (and not
// `always`), shows it on the desktop.
void notify_bake_result_with(framework::AppHandle& app, const BakeResult& result, bool always, Notify notify = {});

}  // namespace device_manager::service::mount_bake
