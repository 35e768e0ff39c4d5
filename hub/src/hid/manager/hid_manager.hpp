#pragma once

// The pointing-device engine of one registered arm and grip: each snapshot
// in, pointer motion, wheel ticks, clicks, keys and gestures out, and the
// cursor force the arm must render back. Driven by one frame loop, one call
// at a time; it reaches the desktop and the pages only through the
// collaborators it is given.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>
#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/store.hpp"
#include "hid/api/handle.hpp"
#include "hid/api/settings.hpp"
#include "hid/dsl/condition_eval.hpp"
#include "hid/dsl/loader.hpp"
#include "hid/dsl/runtime.hpp"
#include "hid/dsl/types.hpp"
#include "hid/gestures/built_in.hpp"
#include "hid/gestures/tap_to_click.hpp"
#include "hid/io/key_state.hpp"
#include "hid/io/mouse_controller.hpp"
#include "hid/manager/clock.hpp"
#include "hid/manager/controller_frame.hpp"
#include "hid/manager/debug_state.hpp"
#include "hid/manager/force_manager.hpp"
#include "hid/manager/state_machine.hpp"
#include "service/cursor_force.hpp"

namespace device_manager::hid::manager {

struct SessionServices;  // session_loop.hpp

// ---- collaborators ------------------------------------------------------------
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const device_manager::ordered_json& payload) = 0;
};

// The focused application's name; the update may block for a moment and
// is asked at most every 500 ms.
class ActiveApplication {
public:
    virtual ~ActiveApplication() = default;
    virtual void update_active_app() = 0;
    virtual void current_app_name(std::string& out) const = 0;
};

// What the browser extension last reported.
struct HapticElement {
    std::string haptic_type;  // "bump" pulses
    float intensity = 1;      // 0..1
    float duration_ms = 80;
    bool operator==(const HapticElement&) const = default;
};
class BrowserCells {
public:
    virtual ~BrowserCells() = default;
    virtual void current_url(std::string& out) const = 0;
    virtual std::optional<HapticElement> current_haptic_element() const = 0;
};

// The desktop's held keys.
class HeldKeys {
public:
    virtual ~HeldKeys() = default;
    virtual io::KeycodeSet resolve(std::string_view name) = 0;
    virtual bool held(const io::KeycodeSet& codes) const = 0;
};

// The gesture language's runtime, one step per frame.
class GestureLanguage {
public:
    virtual ~GestureLanguage() = default;
    virtual void step(dsl::DslConditionContext& context, const dsl::DslDeltas& deltas, const dsl::Anchor& anchor,
                      std::vector<dsl::DslOutputCommand>& commands) = 0;
    virtual void reload(std::vector<dsl::CompiledGesture> gestures, std::vector<dsl::DslOutputCommand>& commands) = 0;
    virtual bool any_active() const = 0;
    virtual void append_active_gesture_names(std::vector<std::string_view>& out) const = 0;
    virtual const dsl::KeyNameSet& watched_keys() const = 0;
};

struct Collaborators {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<io::OutputDriver> driver;  // none: nothing is injected
    std::shared_ptr<ActiveApplication> application;
    std::shared_ptr<BrowserCells> browser;
    std::shared_ptr<HeldKeys> keys;
    std::shared_ptr<const SteadyClock> clock;
    std::vector<framework::MonitorInfo> monitors;
};

// Timestamps of the last half second, kept without allocating once warm.
class TimestampWindow {
public:
    TimestampWindow() { _t.reserve(4096); }
    void push(Micros t);
    void drop_older_than(Micros now, Micros span);
    std::size_t size() const noexcept { return _t.size() - _head; }
    Micros oldest() const noexcept { return _t[_head]; }

private:
    std::vector<Micros> _t;
    std::size_t _head = 0;
};

// How a run ended: by its cancel (no reason), or on its own and why, in
// words the page shows. `error` is what a failed run writes to standard error.
struct RunOutcome {
    std::optional<std::string> reason;
    std::optional<std::string> error;
};

class HIDManager {
public:
    HIDManager(Collaborators collaborators, std::unique_ptr<GestureLanguage> gestures, const api::HIDSettings& settings);

    void apply_settings(const api::HIDSettings& settings);
    // Reads the snapshot; on an error nothing changes.
    std::optional<ControllerFrameError> process_data_from_controller(std::string_view snapshot);
    void process_frame();
    std::string get_force_feedback_message(std::string_view device_id);
    // The same message written over `out`, whose storage is kept.
    void write_force_feedback_message(std::string& out, std::string_view device_id);

    void start_gesture(HIDGesture state);
    void end_gesture(HIDGesture state, HIDGesture next);
    void execute_commands(const gestures::Commands& commands);
    void execute_dsl_commands(const std::vector<dsl::DslOutputCommand>& commands);

    // A new gesture set: the active gestures end first.
    void install_gestures(std::vector<dsl::CompiledGesture> gestures);
    void set_monitors(const std::vector<framework::MonitorInfo>& monitors);
    void set_output_driver(std::shared_ptr<io::OutputDriver> driver);
    void set_wire_format(service::commands::WireFormat format) { _wire_format = format; }
    // The held keys once the display is open; the watched names resolve again.
    void set_held_keys(std::shared_ptr<HeldKeys> keys);

    // The session loop of one run (session_loop.cpp).
    framework::Task<RunOutcome> run(framework::AppHandle& app, std::string haptic_id,
                                         std::shared_ptr<framework::OneShot> cancel, api::SettingsReceiver settings_rx,
                                         std::shared_ptr<api::GestureQueue> gesture_rx, const SessionServices& services);

    // ---- what the frame keeps -----------------------------------------------
    HIDGesture state() const noexcept { return _state_machine.state(); }
    HIDGesture previous_state() const noexcept { return _state_machine.previous_state(); }
    const ControllerFrame& frame() const noexcept { return _frame; }
    const ControllerFrame& previous_frame() const noexcept { return _previous_frame; }
    const SpeedFilter& speed_filter() const noexcept { return _speed_filter; }
    bool walls_active() const noexcept { return _walls_active; }
    float wall_gain() const noexcept { return _wall_gain; }
    glm::vec3 floor_normal() const noexcept { return _floor_normal; }
    float floor_offset() const noexcept { return _floor_offset; }
    float device_yaw() const noexcept;
    const StoredTransition& transition() const noexcept { return _stored; }
    const io::MouseController& mouse() const noexcept { return _mouse; }
    const HIDForceManager& forces() const noexcept { return _forces; }
    const gestures::TapToClickState& tap() const noexcept { return _tap; }
    const api::HIDSettings& settings() const noexcept { return _settings; }
    const dsl::DslConditionContext& condition_context() const noexcept { return _context; }
    const dsl::DslDeltas& deltas() const noexcept { return _deltas; }

private:
    gestures::GestureFrame gesture_frame() const;
    void resolve_watched_keys();
    void grip_buttons(bool dsl_was_active);
    void haptic_hint(Micros now);
    void frame_rates(Micros now);
    void publish_debug();
    float yaw_of(const api::HIDSettings& s) const noexcept;

    Collaborators _c;
    std::unique_ptr<GestureLanguage> _gestures;
    api::HIDSettings _settings;
    gestures::GestureMap _gesture_objects;
    HIDGestureStateMachine _state_machine;
    StoredTransition _stored;
    io::MouseController _mouse;
    HIDForceManager _forces;
    std::uint32_t _scroll_pulse_count = 0;
    gestures::TapToClickState _tap;
    Micros _app_updated{0};
    glm::vec3 _floor_normal{0, 0, 1};
    float _floor_offset = 0;
    float _wall_gain = 1;
    bool _walls_active = false;
    ControllerFrame _frame, _previous_frame;
    SpeedFilter _speed_filter;
    Micros _last_data_time{0}, _start_time{0};
    std::optional<HapticElement> _haptic_element;
    TimestampWindow _frame_times, _device_times;
    std::optional<glm::vec3> _device_position;
    std::uint64_t _device_frames = 0;
    Micros _last_emission{0};
    std::vector<std::string> _last_dsl_names;
    service::commands::WireFormat _wire_format = service::commands::WireFormat::vector();
    // Grip buttons this manager pressed, so that their releases always go out.
    bool _grip_left_down = false, _grip_right_down = false;

    // Reused from frame to frame.
    FrameReader _reader;
    gestures::Commands _commands;
    std::vector<dsl::DslOutputCommand> _dsl_commands;
    dsl::DslConditionContext _context;
    dsl::DslDeltas _deltas{};
    std::vector<std::string_view> _names;
    std::vector<std::pair<std::string_view, io::KeycodeSet>> _watched;
    HidDebugSnapshot _debug;
};

// The runtime of the gesture language over a compiled set.
class RuntimeGestureLanguage final : public GestureLanguage {
public:
    explicit RuntimeGestureLanguage(std::vector<dsl::CompiledGesture> gestures) : _runtime(std::move(gestures)) {}
    void step(dsl::DslConditionContext& context, const dsl::DslDeltas& deltas, const dsl::Anchor& anchor,
              std::vector<dsl::DslOutputCommand>& commands) override {
        _runtime.step(context, deltas, anchor, commands);
    }
    void reload(std::vector<dsl::CompiledGesture> gestures, std::vector<dsl::DslOutputCommand>& commands) override;
    bool any_active() const override { return _runtime.any_active(); }
    void append_active_gesture_names(std::vector<std::string_view>& out) const override {
        _runtime.append_active_gesture_names(out);
    }
    const dsl::KeyNameSet& watched_keys() const override { return _runtime.watched_keys(); }

private:
    dsl::DslGestureRuntime _runtime;
};

// The gestures of the directory, or the built-in set when it has none or
// does not compile (said on standard output or error, "[DSL] ..."); an
// error only if the built-in text itself would not compile.
Expected<std::vector<dsl::CompiledGesture>> load_gestures(const std::filesystem::path& directory);
// A manager over the directory's gestures; the floor and the idle position
// wait for the first apply_settings, as the frame loop gives it.
Expected<std::unique_ptr<HIDManager>> make_hid_manager(Collaborators collaborators, const api::HIDSettings& settings,
                                                       const std::filesystem::path& gestures_directory);

// The rotation's angles about z, x and y (yaw, pitch, roll) in radians, for
// R = Rx(pitch)·Ry(roll)·Rz(yaw).
struct Angles {
    float yaw = 0, pitch = 0, roll = 0;
};
Angles decompose(const glm::mat3& r) noexcept;

}  // namespace device_manager::hid::manager
