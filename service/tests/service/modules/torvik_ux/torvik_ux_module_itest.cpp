// The arm UX module in engines: its registration, routes, command handler
// across a restart, and the order of its tick's steps.

#include "service/modules/torvik_ux/torvik_ux_module.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "service/engine/service_bootstrapper.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/session.hpp"
#include "support/service_host.hpp"
#include "ux_rig.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

TEST(TorvikUxModule, CreatedAtStartWithItsRouteAndOnlyTheNewOneAnswersAfterARestart) {
    test::log_capture log;
    main_loop::get_instance();
    std::int32_t registered = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        test::host_ports ports;
        service_bootstrapper boot;
        log.clear();
        ASSERT_TRUE(boot.start(test::port_settings(ports.http, ports.http, ports.ws, ports.events)));
        EXPECT_EQ(log.count("[modules] constructing : Torvik_UX"), 1u);
        EXPECT_EQ(log.count("Initializing Torvik_UX module http routes"), 1u);
        EXPECT_EQ(log.count("Adding http route: /{device_type}/{id_or_index}/config/paired_with "
                            "[GET, POST, DELETE]"),
                  1u);
        // A second start registers nothing more.
        if (run == 0) registered = core::modules::count();
        EXPECT_EQ(core::modules::count(), registered);
        auto* module = core::modules::get_by_type<torvik_ux_module>();
        ASSERT_NE(module, nullptr);
        EXPECT_FALSE(module->pairing_table.any());
        // A batch reaches this start's module only: one warning.
        auto& e = *engine::get_instance();
        command_processor proc{e.context()};
        auto s = std::make_shared<sessions::session>(7, e.devices());
        auto options = s->get_serial_options();
        options.experimental.enabled = true;
        s->set_serial_options(options);
        commands::system_commands batch;
        batch.session_id = batch.origin_session_id = 7;
        batch.torvik_extra_commands["FFFF"] = {{"safety", R"({"motor_driver":{"release":{}}})"}};
        proc.process_commands(s, batch);
        EXPECT_EQ(log.count("[session #7][torvik3 #FFFF] motor_driver release ignored: unknown device"),
                  1u);
        boot.stop();
        EXPECT_EQ(log.count("[modules] deleting : Torvik_UX"), 1u);
    }
}

class TorvikUxModuleTick : public test::ux::ux_fixture {};

TEST_F(TorvikUxModuleTick, AttachTrackingSeesThePairMadeEarlierInTheSameTick) {
    test::ux::stepped_clock stepped{1000};
    auto& arm = add_arm(0x01);
    auto& grip = add_wired(0x0101);
    ASSERT_TRUE(grip.set_hall(31));
    const auto registered = core::modules::count();
    torvik_ux_module module;
    EXPECT_EQ(core::modules::count(), registered);  // constructed by the test, not registered again
    const auto told = [&] {
        return log.count("[" + std::string(devices::to_string(arm.device->get_type())) + " #" +
                         arm.device->device_id() + "] notifying sarn_grip attached to true...");
    };
    log.clear();
    module.tick();
    const auto pair = module.pairing_table.get_for_torvik(arm.device->device_id());
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->grip_id, grip.id());
    EXPECT_TRUE(pair->automatic);
    EXPECT_EQ(told(), 1u);
    // Had tracking run first, this tick would find the table changed and tell again.
    module.tick();
    EXPECT_EQ(told(), 1u);
    EXPECT_TRUE(module.attach_tracking().is_attached(arm.device->device_id()));
}

}  // namespace
}  // namespace korva::service
