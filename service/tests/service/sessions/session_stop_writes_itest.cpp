// Every route that writes for a session into state kept outside it, held
// between its look-up of the session and its write while the session stops:
// the write is refused as for a session gone, and nothing of the session is
// left where the stop's cleanup had already been.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "devices/torvik3.hpp"
#include "service/main_loop.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "service/modules/navigation/navigation_module.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"
#include "service/modules/synth/synth_module.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Holds the first write asked for in the armed session until released.
class held_write {
public:
    static void arm(std::uint32_t session_id) {
        std::lock_guard lock(s_mutex);
        s_session = session_id;
        s_reached = s_released = false;
    }
    static bool wait_reached() {
        std::unique_lock lock(s_mutex);
        return s_cv.wait_for(lock, 30s, [] { return s_reached; });
    }
    static void release() {
        std::lock_guard lock(s_mutex);
        s_released = true;
        s_cv.notify_all();
    }
    static void seam(const session& s) {
        std::unique_lock lock(s_mutex);
        if (s.id() != s_session || s_reached) return;
        s_reached = true;
        s_cv.notify_all();
        // Bounded: a test that fails before its release lets the write go.
        s_cv.wait_for(lock, 30s, [] { return s_released; });
    }

private:
    inline static std::mutex s_mutex;
    inline static std::condition_variable s_cv;
    inline static std::uint32_t s_session = 0;
    inline static bool s_reached = false;
    inline static bool s_released = false;
};

class SessionStopWrites : public test::http_config_rig {
protected:
    void SetUp() override {
        http_config_rig::SetUp();
        if (HasFatalFailure()) return;
        const auto arm = engine::get_instance()->devices().torvik3s(false).at(0);
        arm_id = arm->device_id();
        // A safety override needs it.
        arms[0]->set_calibrated(true);
        ASSERT_TRUE(eventually([&] { return arm->get_state(false).calibrated; }))
            << "the arm never read as calibrated";
        _tick = main_loop::get_instance()->register_on_tick([this] { ++ticks; });
        session::set_write_seam_for_test(&held_write::seam);
    }
    void TearDown() override {
        session::set_write_seam_for_test(nullptr);
        held_write::release();
        main_loop::get_instance()->unregister_on_tick(_tick);
        http_config_rig::TearDown();
    }

    // Ticks run after the managers' in each tick: two of them after the stop
    // have handed it to every module.
    bool ticked_twice() {
        const auto from = ticks.load();
        return eventually([&] {
            main_loop::get_instance()->schedule_tick();
            return ticks.load() >= from + 2;
        });
    }

    std::string arm_id;
    std::atomic<std::uint64_t> ticks{0};

private:
    std::uint32_t _tick = 0;
};

struct write_case {
    const char* name;
    const char* method;
    // "{arm}" and "{id}" stand for the arm's and the session's ids.
    std::string target;
    std::string body;
    // A request the session makes first, when the write needs it.
    std::string setup_target;
    std::string setup_body;
    // Whether the module still holds something of the session on the arm.
    std::function<bool(const std::string& arm, std::uint32_t id)> holds;
};

std::string filled(std::string text, const std::string& arm, std::uint32_t id) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{arm}", arm}, {"{id}", std::to_string(id)}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), value);
    return text;
}

template <class Module>
Module& module() {
    return *core::modules::get_by_type<Module>();
}

bool holds_effects(const std::string&, std::uint32_t id) {
    auto& store = module<modules::sdf_hfx::sdf_hfx_module>().store();
    return store.listed(id).has_value() || store.try_get_effects(id).has_value();
}

bool holds_navigation(const std::string& arm, std::uint32_t id) {
    return module<modules::navigation::navigation_module>().with_behaviour(
        id, arm, [](const auto* behaviour) { return behaviour != nullptr; });
}

bool holds_channel(const std::string&, std::uint32_t id) {
    auto& synth = module<modules::synth::synth_module>();
    for (auto& channel : synth.vibration().subsystems)
        if (const auto view = channel.arm(); view && view->session_id() == id) return true;
    return synth.has_session_entry(id);
}

bool holds_safety_override(const std::string& id, std::uint32_t) {
    std::shared_ptr<devices::torvik3> arm;
    if (!engine::get_instance()->devices().get_by_id(id, arm)) return false;
    return arm->get_safety_config() != arm->get_safety_baseline();
}

const write_case k_cases[] = {
    {"an effect", "POST", "/torvik3/{arm}/sdf/e1?session=%23{id}", "{}", "", "", holds_effects},
    {"a set of effects", "POST", "/torvik3/{arm}/sdf?session=%23{id}",
     R"({"objects":[{"id":"e1"},{"id":"e2"}]})", "", "", holds_effects},
    {"an effect's update", "PATCH", "/torvik3/{arm}/sdf/e1?session=%23{id}", R"({"range":0.5})",
     "/torvik3/{arm}/sdf/e1?session=%23{id}", "{}", holds_effects},
    {"a list of updates", "PATCH", "/torvik3/{arm}/sdf?session=%23{id}",
     R"({"objects":[{"id":"e1","range":0.5}]})", "/torvik3/{arm}/sdf/e1?session=%23{id}", "{}",
     holds_effects},
    {"the flat set", "POST", "/sdf?session=%23{id}",
     R"({"objects":[{"id":"e1","devices":["{arm}"]}]})", "", "", holds_effects},
    {"the flat update", "PATCH", "/sdf?session=%23{id}",
     R"({"objects":[{"id":"e1","devices":["{arm}"],"range":0.5}]})",
     "/torvik3/{arm}/sdf/e1?session=%23{id}", "{}", holds_effects},
    {"a navigation", "POST", "/torvik3/{arm}/config/navigation?session=%23{id}",
     R"({"mode":"bubble"})", "", "", holds_navigation},
    {"the oscillators", "POST", "/torvik3/{arm}/oscillator?session=%23{id}",
     R"([{"frequency":30}])", "", "", holds_channel},
    {"one oscillator", "POST", "/torvik3/{arm}/oscillator/0?session=%23{id}", R"({"amplitude":1})",
     "", "", holds_channel},
    {"a safety override", "POST", "/torvik3/{arm}/config/safety?experimental=true&session=%23{id}",
     R"({"workspace_auto_scaling_enabled":false})", "", "", holds_safety_override},
};

TEST_F(SessionStopWrites, AWriteHeldPastItsSessionsStopIsRefusedAndLeavesNothing) {
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.name);
        const auto id = open_session();
        const auto s = engine::get_instance()->sessions_v3_1()->get_session(id);
        ASSERT_TRUE(s);
        ASSERT_TRUE(
            eventually([&] { return s->has_device(devices::device_family::torvik, arm_id); }))
            << "the session never held the arm";
        if (!std::string(c.setup_target).empty()) {
            const auto set = client->request("POST", filled(c.setup_target, arm_id, id),
                                             filled(c.setup_body, arm_id, id));
            ASSERT_EQ(set.status, 200) << set.body;
        }
        held_write::arm(id);
        test::http_client writer(ports.http);
        writer.send(c.method, filled(c.target, arm_id, id), filled(c.body, arm_id, id));
        ASSERT_TRUE(held_write::wait_reached())
            << "the write never reached its hold: " << writer.receive().body;

        sessions.back()->close();
        ASSERT_TRUE(eventually([&] { return s->get_state() == session::state::stopped; }))
            << "the session never stopped while its write was held";
        ASSERT_TRUE(ticked_twice()) << "the main loop never ticked after the stop";
        held_write::release();

        const auto reply = writer.receive();
        EXPECT_EQ(reply.status, 404) << reply.body;
        EXPECT_EQ(reply.body,
                  error_body("no session matches selector '#" + std::to_string(id) + "'"));
        ASSERT_TRUE(ticked_twice());
        EXPECT_FALSE(c.holds(arm_id, id)) << "the module kept what was written after the stop";
    }
    // Nothing the sessions wrote is listed.
    EXPECT_EQ(client->get("/sdf?session=*").body, ok_body(R"({"objects":[]})"));
}

}  // namespace
}  // namespace korva::service::sessions
