// The synth module shared as the service shares it: commands on a port
// thread, HTTP actions on another, the tick on the loop thread and the clock
// thread refilling the channels, all at once.
// build: own translation unit

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/synth/synth_module.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/torvik3_arm.hpp"

namespace korva::modules::synth {
namespace {

struct main_loop_paused {
    main_loop_paused() { service::main_loop::get_instance()->quiesce(); }
    ~main_loop_paused() { service::main_loop::get_instance()->resume(); }
};

class SynthConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.make_ready(1));
        service_engine.devices().adopt_torvik3_for_test(rig.device);
        id = rig.device->device_id();
    }
    std::shared_ptr<service::sessions::session> open(std::uint32_t session_id) {
        auto s = std::make_shared<service::sessions::session>(session_id, service_engine.devices());
        s->register_device(rig.device, drive);
        return s;
    }

    main_loop_paused paused;
    test::log_capture log;
    test::simulated_arm_rig rig;
    test::io_thread io;
    service::engine service_engine{io.context()};
    std::shared_ptr<service::sessions::device_drive_state> drive =
        std::make_shared<service::sessions::device_drive_state>();
    std::string id;
};

TEST_F(SynthConcurrency, CommandsHttpTheTickAndTheClockRunAtOnce) {
    synth_module module;  // the real clock thread
    ASSERT_TRUE(module.vibration().has_clock());
    auto a = open(1), b = open(2), c = open(3);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the loop
        core::time::delta_time = 0.001;
        for (int i = 0; i < 4000; ++i) {
            module.tick();
            rig.device->send_forces();
        }
        done = true;
    });
    threads.emplace_back([&] {  // a port thread's commands
        for (int i = 0; !done; ++i) {
            const auto family = devices::device_family::torvik;
            module.handle_command(a, family, id, synth_module::set_oscillator,
                                  R"({"settings":[{"amplitude":1,"frequency":)" +
                                      std::to_string(5 + i % 300) +
                                      R"(},{"oscillator":1,"amplitude":0.5,"shape":"saw_wave"}]})");
            if (i % 7 == 0)
                module.handle_command(a, family, id, synth_module::stop_oscillators, "{}");
        }
    });
    threads.emplace_back([&] {  // HTTP handlers
        for (int i = 0; !done; ++i) {
            oscillator_settings o{i % 2, wave_type::square_wave, 2.f, 100.f, 0.01f, {1, 1, 0}};
            const auto& s = i % 2 ? b : c;
            const auto r = module.update_settings(s, id, o);
            if (r.status != 200 && r.status != 409) ++bad;
            const auto view = s->devices.get<service::sessions::torvik3>(id);
            if (const auto settings = module.get_settings(view))
                for (const auto& each : *settings)
                    if (!(each.amplitude >= 0.f && each.amplitude <= 10.f)) ++bad;
            if (i % 5 == 0) (void)module.stop(s->id(), "all");
            if (i % 50 == 0) module.listener()->on_session_stop(s->id());
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(module.stop().status, 200);
}

}  // namespace
}  // namespace korva::modules::synth
