#pragma once

// A real HIDManager fed snapshot texts on a clock the test holds, with its
// collaborators written down or set by the test.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>
#include <gtest/gtest.h>
#include "framework/ordered_json.hpp"

#include "hid/io/recording_driver.hpp"
#include "hid/manager/hid_manager.hpp"
#include "hid/manager/manual_clock.hpp"

namespace hub_test {

namespace hm = device_manager::hid::manager;
namespace hdsl = device_manager::hid::dsl;

struct RecordedEvents final : hm::EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, device_manager::ordered_json>> events;
    void emit(std::string_view event, const device_manager::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    std::vector<device_manager::ordered_json> of(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<device_manager::ordered_json> out;
        for (const auto& [e, p] : events)
            if (e == name) out.push_back(p);
        return out;
    }
};

struct SetApplication final : hm::ActiveApplication {
    std::string name;
    int updates = 0;
    void update_active_app() override { ++updates; }
    void current_app_name(std::string& out) const override { out.assign(name); }
};

struct SetBrowser final : hm::BrowserCells {
    std::string url;
    std::optional<hm::HapticElement> element;
    void current_url(std::string& out) const override { out.assign(url); }
    std::optional<hm::HapticElement> current_haptic_element() const override { return element; }
};

struct SetKeys final : hm::HeldKeys {
    std::vector<std::string> held_names;
    std::vector<std::string> resolved;
    device_manager::hid::io::KeycodeSet resolve(std::string_view name) override {
        resolved.emplace_back(name);
        device_manager::hid::io::KeycodeSet s;
        s.set(resolved.size());
        return s;
    }
    bool held(const device_manager::hid::io::KeycodeSet& codes) const override {
        for (std::size_t i = 0; i < resolved.size(); ++i)
            if (codes.test(i + 1))
                for (const auto& h : held_names)
                    if (h == resolved[i]) return true;
        return false;
    }
};

// A gesture language the test steers: its active names and what a step does.
struct ScriptedGestures final : hm::GestureLanguage {
    std::vector<std::string> active;
    hdsl::KeyNameSet keys;
    std::function<void(hdsl::DslConditionContext&, const hdsl::DslDeltas&, const hdsl::Anchor&,
                       std::vector<hdsl::DslOutputCommand>&)>
        on_step;
    int steps = 0;
    void step(hdsl::DslConditionContext& context, const hdsl::DslDeltas& deltas, const hdsl::Anchor& anchor,
              std::vector<hdsl::DslOutputCommand>& commands) override {
        ++steps;
        if (on_step) on_step(context, deltas, anchor, commands);
    }
    void reload(std::vector<hdsl::CompiledGesture>, std::vector<hdsl::DslOutputCommand>&) override {}
    bool any_active() const override { return !active.empty(); }
    void append_active_gesture_names(std::vector<std::string_view>& out) const override {
        for (const auto& a : active) out.push_back(a);
    }
    const hdsl::KeyNameSet& watched_keys() const override { return keys; }
};

inline device_manager::framework::MonitorInfo screen(int x, int y, int w, int h, double scale = 1) {
    return {std::nullopt, x, y, w, h, scale, false};
}

struct Pen {
    glm::vec3 position{0.0f, 0.0f, 0.05f};
    glm::vec3 velocity{0.0f};
    float qw = 1, qx = 0, qy = 0, qz = 0;
    bool a = false, b = false, c = false;
};


struct ManagerRig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<DriverLog> log = std::make_shared<DriverLog>();
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    std::shared_ptr<SetApplication> application = std::make_shared<SetApplication>();
    std::shared_ptr<SetBrowser> browser = std::make_shared<SetBrowser>();
    std::shared_ptr<SetKeys> keys = std::make_shared<SetKeys>();
    ScriptedGestures* gestures = nullptr;  // owned by the manager
    std::unique_ptr<hm::HIDManager> manager;
    Pen pen;

    // A 1920 x 1080 monitor; the settings applied as the frame loop does
    // before its first frame.
    explicit ManagerRig(device_manager::hid::api::HIDSettings settings = {},
                        std::shared_ptr<device_manager::hid::io::OutputDriver> driver = nullptr,
                        std::unique_ptr<hm::GestureLanguage> language = nullptr);

    // One snapshot of the pen, then the frame; `ms` later than the last one.
    void frame(int ms = 1);
    // The same with a snapshot text as it came.
    void feed(const std::string& snapshot, int ms = 1);
    std::string force();
    glm::vec3 force_vector();
    // From the start through the idle animation to None, the pen left at `p`.
    void reach_none(glm::vec3 p = {0.0f, 0.0f, 0.005f});
    // Down through the floor into Move, the pen 2 mm below it.
    void reach_move();
    std::vector<std::string> calls() { return log->snapshot(); }
};


inline std::string snapshot_text(const Pen& p) {
    device_manager::ordered_json j = {
        {"torvik3",
         {{{"device_id", "7"},
           {"state",
            {{"cursor_position", {{"x", p.position.x}, {"y", p.position.y}, {"z", p.position.z}}},
             {"cursor_velocity", {{"x", p.velocity.x}, {"y", p.velocity.y}, {"z", p.velocity.z}}}}}}}},
        {"wireless_sarn_grip",
         {{{"device_id", "9"},
           {"state",
            {{"orientation", {{"x", p.qx}, {"y", p.qy}, {"z", p.qz}, {"w", p.qw}}},
             {"buttons", {{"a", p.a}, {"b", p.b}, {"c", p.c}}}}}}}}};
    return j.dump();
}

inline ManagerRig::ManagerRig(device_manager::hid::api::HIDSettings settings,
                       std::shared_ptr<device_manager::hid::io::OutputDriver> driver,
                       std::unique_ptr<hm::GestureLanguage> language) {
    if (!driver) driver = std::make_shared<RecordingDriver>(log);
    if (!language) {
        auto scripted = std::make_unique<ScriptedGestures>();
        gestures = scripted.get();
        language = std::move(scripted);
    }
    hm::Collaborators c;
    c.events = events;
    c.driver = std::move(driver);
    c.application = application;
    c.browser = browser;
    c.keys = keys;
    c.clock = clock;
    c.monitors = {screen(0, 0, 1920, 1080)};
    manager = std::make_unique<hm::HIDManager>(std::move(c), std::move(language), settings);
    manager->apply_settings(settings);
}

inline void ManagerRig::frame(int ms) { feed(snapshot_text(pen), ms); }

inline void ManagerRig::feed(const std::string& snapshot, int ms) {
    clock->advance(std::chrono::milliseconds(ms));
    const auto error = manager->process_data_from_controller(snapshot);
    ASSERT_FALSE(error) << error->message();
    manager->process_frame();
}

inline std::string ManagerRig::force() { return manager->get_force_feedback_message("7"); }

inline glm::vec3 ManagerRig::force_vector() {
    const auto j = device_manager::ordered_json::parse(force());
    const auto& v = j["torvik3"][0]["commands"]["set_cursor_force"]["vector"];
    return {v["x"].get<float>(), v["y"].get<float>(), v["z"].get<float>()};
}

inline void ManagerRig::reach_none(glm::vec3 p) {
    pen.position = p;
    pen.velocity = glm::vec3(0.0f);
    frame();
    clock->advance(std::chrono::milliseconds(2001));
    frame();
    ASSERT_EQ(manager->state(), hm::HIDGesture::MovingToIdle);
    // Pulled off the idle path.
    pen.position = p + glm::vec3(0.1f, 0, 0);
    frame();
    pen.position = p;
    frame();
    ASSERT_EQ(manager->state(), hm::HIDGesture::None);
}

inline void ManagerRig::reach_move() {
    pen.position.z = 0.001f;
    frame();
    pen.position.z = -0.002f;
    frame();
    ASSERT_EQ(manager->state(), hm::HIDGesture::Move);
}

}  // namespace hub_test
