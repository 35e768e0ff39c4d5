#pragma once

// The HID manager's collaborators over the application and the desktop.

#include <memory>

#include "framework/app_handle.hpp"
#include "hid/io/key_state.hpp"
#include "hid/manager/hid_manager.hpp"

namespace device_manager::hid::manager {

class AppEventSink final : public EventSink {
public:
    explicit AppEventSink(framework::AppHandle& app) : _app(app) {}
    void emit(std::string_view event, const nlohmann::json& payload) override { _app.emit(std::string(event), payload); }

private:
    framework::AppHandle& _app;
};

class KeyStateKeys final : public HeldKeys {
public:
    explicit KeyStateKeys(std::shared_ptr<io::KeyState> keys) : _keys(std::move(keys)) {}
    io::KeycodeSet resolve(std::string_view name) override { return _keys->resolve(name); }
    bool held(const io::KeycodeSet& codes) const override { return _keys->held(codes); }

private:
    std::shared_ptr<io::KeyState> _keys;
};

}  // namespace device_manager::hid::manager
