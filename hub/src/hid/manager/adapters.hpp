#pragma once

// The HID manager's collaborators over the application and the desktop.

#include <memory>

#include "framework/app_handle.hpp"
#include "hid/api/browser_url_receiver.hpp"
#include "hid/io/active_app_detector.hpp"
#include "hid/io/key_state.hpp"
#include "hid/manager/hid_manager.hpp"

namespace device_manager::hid::manager {

class AppEventSink final : public EventSink {
public:
    explicit AppEventSink(framework::AppHandle& app) : _app(app) {}
    void emit(std::string_view event, const device_manager::ordered_json& payload) override { _app.emit(std::string(event), payload); }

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

class DetectorApplication final : public ActiveApplication {
public:
    void update_active_app() override { _detector.update_active_app(); }
    void current_app_name(std::string& out) const override { out.assign(_detector.current_name()); }

private:
    io::HIDActiveApplicationDetector _detector;
};

// The browser bridge's process-wide cells.
class BridgeCells final : public BrowserCells {
public:
    void current_url(std::string& out) const override { out.assign(_url->get()); }
    std::optional<HapticElement> current_haptic_element() const override {
        const auto e = _haptic->get();
        if (!e) return std::nullopt;
        return HapticElement{e->haptic_type, e->intensity, e->duration_ms};
    }

private:
    std::shared_ptr<api::browser_url_receiver::UrlCell> _url = api::browser_url_receiver::shared_url();
    std::shared_ptr<api::browser_url_receiver::HapticCell> _haptic = api::browser_url_receiver::shared_haptic_element();
};

}  // namespace device_manager::hid::manager
