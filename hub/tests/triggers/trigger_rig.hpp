#pragma once
// The trigger manager over real "pie.json" and "shortcuts.json" files, with
// recording sources in place of the real three (every registration, its
// sink and its end) and recording feature tasks behind the real dispatch.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions/dispatch.hpp"
#include "features/clutch_arm.hpp"
#include "features/position_hold.hpp"
#include "features/shortcuts.hpp"
#include "features/slow_motion.hpp"
#include "pie/config.hpp"
#include "pie/product_config.hpp"
#include "support/fake_app.hpp"
#include "triggers/manager.hpp"
#include "triggers/reload.hpp"
#include "triggers/startup.hpp"

namespace trigger_rig {

namespace dm = device_manager;
namespace tr = device_manager::triggers;
namespace src = device_manager::triggers::sources;
namespace sc = device_manager::features::shortcuts;
namespace act = device_manager::actions;
using Json = device_manager::ordered_json;
using Texts = std::vector<std::string>;

inline tr::TriggerKind kbd(std::string a) { return tr::Keyboard{std::move(a)}; }
inline tr::TriggerKind btn(std::string b) { return tr::VaveRodeButton{std::move(b)}; }
inline tr::TriggerKind tap(std::string b, std::uint32_t count = 2) {
    return tr::Gesture{tr::MultiTap{std::move(b), count, 350}};
}
inline const tr::Conditions needs_session{tr::RequiresFreeformSession{}};

inline dm::pie::TriggerBinding pie(std::string id, tr::TriggerKind t, std::string root = "quick-actions",
                                   tr::Conditions c = {}, bool enabled = true) {
    return {std::move(id), enabled, std::move(t), std::move(root), std::move(c)};
}

struct Gates {
    bool freeform_only = false;
    bool requires_experiments = false;
    bool enabled = true;
};
inline sc::ShortcutBinding shortcut(std::string id, std::optional<tr::TriggerKind> t, act::ActionSpec a,
                                    std::string accelerator = "", Gates g = {}) {
    return {std::move(id), g.enabled, std::move(accelerator), std::move(t), g.freeform_only, g.requires_experiments,
            std::move(a)};
}

// "id source state" and ": detail" when there is one.
inline Texts texts(const std::vector<tr::BindingStatus>& statuses) {
    Texts out;
    for (const auto& s : statuses)
        out.push_back(s.binding_id + " " + s.source + " " + s.state + (s.detail ? ": " + *s.detail : ""));
    return out;
}

// What the sources and the features were asked, in order.
class Recorder {
public:
    // A refused key fails its registration with this text.
    static constexpr const char* refusal = "register shortcut 'Alt+R': refused by the desktop";

    void refuse(std::string key) {
        std::lock_guard l(_mutex);
        _refused.insert(std::move(key));
    }
    Texts registered() {
        std::lock_guard l(_mutex);
        return _registered;
    }
    int ended() {
        std::lock_guard l(_mutex);
        return _ended;
    }
    Texts features() {
        std::lock_guard l(_mutex);
        return _features;
    }
    void clear() {
        std::lock_guard l(_mutex);
        _registered.clear();
        _features.clear();
    }
    // The sink of the last registration of a trigger key.
    src::EdgeSink sink(const std::string& key) {
        std::lock_guard l(_mutex);
        const auto it = _sinks.find(key);
        return it == _sinks.end() ? nullptr : it->second;
    }

    tr::TriggerSources sources() {
        tr::TriggerSources s;
        s.register_binding = [this](const src::TriggerCtx& ctx) -> src::Registered {
            const auto key = tr::trigger_key(ctx.kind);
            std::lock_guard l(_mutex);
            if (_refused.count(key)) return src::Registered::failure(refusal);
            _registered.push_back(key);
            _sinks[key] = ctx.sink;
            return handle();
        };
        s.register_pair = [this](dm::framework::AppHandle&, const tr::GripStream&, const std::string& button,
                                 const tr::MultiTap& gesture, src::EdgeSink press, src::EdgeSink multi_tap) {
            const auto press_key = tr::trigger_key(btn(button));
            const auto tap_key = tr::trigger_key(tr::Gesture{gesture});
            std::lock_guard l(_mutex);
            _registered.push_back("pair " + press_key + " " + tap_key);
            _sinks[press_key] = std::move(press);
            _sinks[tap_key] = std::move(multi_tap);
            return handle();
        };
        return s;
    }

    act::DispatchTargets targets() {
        // Noted when dispatch starts the task, so the order is the dispatch's.
        return {
            [this] { return note("slowMotion on"); },
            [this] { return note("slowMotion off"); },
            [this](bool nav, std::uint8_t owner) {
                return note(std::string(nav ? "clutchNavigation" : "workspaceClutch") + " on " + std::to_string(owner));
            },
            [this](bool nav) { return note(std::string(nav ? "clutchNavigation" : "workspaceClutch") + " off"); },
            [this](dm::framework::AppHandle&) { return note("recenter"); },
            [this](dm::framework::AppHandle&) { return note("saveWorkspaceToMount"); },
            [this](dm::framework::AppHandle&, std::string accelerator, bool) { return note("sendKeystroke " + accelerator); },
        };
    }

private:
    struct Ending final : src::RegistrationHandle::Ending {
        explicit Ending(Recorder& r) : recorder(r) {}
        ~Ending() override {
            std::lock_guard l(recorder._mutex);
            ++recorder._ended;
        }
        Recorder& recorder;
    };
    src::RegistrationHandle handle() { return {src::RegistrationHandle::Kind::Task, std::make_unique<Ending>(*this)}; }
    static dm::framework::Task<void> nothing() { co_return; }
    dm::framework::Task<void> note(std::string what) {
        std::lock_guard l(_mutex);
        _features.push_back(std::move(what));
        return nothing();
    }

    std::mutex _mutex;
    std::set<std::string> _refused;
    Texts _registered;
    std::map<std::string, src::EdgeSink> _sinks;
    int _ended = 0;
    Texts _features;
};

struct Flags {
    bool experiments = false;
    bool unlocked = false;
    bool live = false;
};

// A stream whose session never connects: the grip sources subscribe to it.
inline tr::GripStream idle_stream(dm::framework::AppHandle& a) {
    auto s = tr::GripStreamServices::platform(a);
    s.ws_url = []() -> dm::framework::Task<std::string> { co_return "not a session address"; };
    s.service_version = []() -> dm::framework::Task<std::string> { co_return ""; };
    return tr::GripStream::start(a, std::move(s));
}

class Rig {
public:
    Rig() {
        reset();
        act::set_dispatch_targets_for_test(recorder.targets());
        auto services = tr::default_trigger_services();
        services.sources = recorder.sources();
        services.start_grip_stream = [this](dm::framework::AppHandle& a) {
            std::lock_guard l(_mutex);
            ++_streams;
            return idle_stream(a);
        };
        tr::set_trigger_services_for_test(std::move(services));
    }
    ~Rig() {
        tr::reset_trigger_manager_for_test();
        app.runtime().stop();
        reset();
    }

    void write_pie(std::vector<dm::pie::TriggerBinding> bindings) {
        auto c = dm::pie::default_pie_config();
        c.bindings = std::move(bindings);
        store_value("pie.json", "pie", dm::pie::to_value(c));
    }
    void write_shortcuts(std::vector<sc::ShortcutBinding> bindings, std::int32_t schema = 1) {
        sc::ShortcutsConfig c;
        c.schema_version = schema;
        c.shortcuts = std::move(bindings);
        store_value("shortcuts.json", "shortcuts", sc::to_value(c));
    }
    void store_value(const char* file, const char* key, Json value) {
        auto store = app.stores().load(file);
        (*store)->set(key, std::move(value));
        (void)(*store)->save();
    }
    void set_setting(const char* key, Json value) { store_value("settings.json", key, std::move(value)); }

    // A manager of our own, not installed.
    std::shared_ptr<tr::TriggerManagerCell> cell(Flags f) {
        auto c = std::make_shared<tr::TriggerManagerCell>(app);
        auto& m = c->manager;
        m.experiments = f.experiments;
        m.freeform_unlocked = f.unlocked;
        m.freeform_live = f.live;
        m.sources = recorder.sources();
        m.start_grip_stream = [this](dm::framework::AppHandle& a) {
            std::lock_guard l(_mutex);
            ++_streams;
            return idle_stream(a);
        };
        return c;
    }
    static void reload(tr::TriggerManagerCell& c) {
        std::lock_guard l(c.mutex);
        tr::reload_manager(c.manager);
    }
    int streams() {
        std::lock_guard l(_mutex);
        return _streams;
    }

    std::mutex _mutex;
    int _streams = 0;
    Recorder recorder;
    hub_test::FakeApp app;

private:
    static void reset() {
        tr::reset_trigger_manager_for_test();
        tr::reset_trigger_services_for_test();
        tr::reset_session_changes_for_test();
        act::reset_dispatch_targets_for_test();
        dm::features::slow_motion::reset_for_test();
        dm::features::position_hold::reset_for_test();
        dm::features::clutch_arm::reset_for_test();
    }
};

}  // namespace trigger_rig
