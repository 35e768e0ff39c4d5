// SDF effects written and listed from two server threads while the main loop
// ticks them: session commands on one thread, HTTP-style reads and writes and
// snapshot contributions on another, the store's lock before the session's.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"
#include "support/arm_view_rig.hpp"

namespace korva::modules::sdf_hfx {
namespace {

class SdfConcurrency : public test::arm_view_fixture {};

TEST_F(SdfConcurrency, CommandsListingsAndSnapshotsRaceTheTick) {
    auto owned = core::modules::creator_func<sdf_hfx_module>();
    auto& module = *static_cast<sdf_hfx_module*>(owned.get());
    auto v = registered_view(1);
    auto s = sessions.back();
    const auto sphere = [&](int i) {
        return fmt::format(
            R"({{"id":"e{}","shape":{{"primitive":"sphere","parameters":{{"r":0.01}}}},"range":0.05,"transform":{{"position":{{"x":{}}}}}}})",
            i % 4, 0.001 * i);
    };
    constexpr int k_rounds = 300;
    std::atomic<int> done{0};
    std::thread commands([&] {
        for (int i = 0; i < k_rounds; ++i) {
            module.handle_command(s, devices::device_family::torvik, id, 0,
                                  R"({"objects":[)" + sphere(i) + "," + sphere(i + 1) + "]}");
            module.handle_command(s, devices::device_family::torvik, id, 0,
                                  R"({"mode":"update","objects":[{"id":"e1","force_scale":0.5}]})");
            module.handle_configure(s, devices::device_family::torvik, id, 1,
                                    i % 2 ? R"({"state_output":true})" : "{}");
        }
        ++done;
    });
    std::thread http([&] {
        for (int i = 0; i < k_rounds; ++i) {
            sdf_hfx_patch patch;
            patch.id = "h";
            module.store().set(s, v, patch_to_sdf_hfx(patch, s->get_serial_options()),
                               space::application);
            service::serialization_plugin::extra_map state, status, config;
            module.contribute_session_full_payload(*s, state, status, config);
            module.contribute_session_streaming_payload(*s, state, status);
            sdf_list listing;
            to_serializable(module.store().get_sessions(), module.store().get_effects(),
                            service::sessions::parse_selector("*"), devices::device_selector{},
                            "", listing);
            module.store().clear(1, id, "h");
        }
        ++done;
    });
    while (done.load() < 2) module.tick();
    commands.join();
    http.join();
    module.tick();
    EXPECT_LE(module.store().last_contexts().size(), 1u);
    owned.reset();
}

}  // namespace
}  // namespace korva::modules::sdf_hfx
