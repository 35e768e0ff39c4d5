// SDF effects written and listed from two server threads while the main loop
// ticks them: session commands on one thread, HTTP-style reads and writes and
// snapshot contributions on another, the store's lock before the session's.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/modules.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"
#include "core/settings.hpp"
#include "support/arm_view_rig.hpp"
#include "support/setting_reset.hpp"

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
            to_serializable(module.store().listed(), service::sessions::parse_selector("*"),
                            devices::device_selector{}, "", listing);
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

// Sessions that set effects on the arm one after another and stop, while one
// session keeps driving it, the main loop ticks and another thread lists
// every session a few at a time: the arm's holders come and go under the
// tick, and a listing finds each session's effects whole ("b" alone only
// once "a" was cleared).
TEST_F(SdfConcurrency, SessionsComingAndGoingOnAnArmRaceTheTickAndTheListings) {
    auto owned = core::modules::creator_func<sdf_hfx_module>();
    auto& module = *static_cast<sdf_hfx_module*>(owned.get());
    const auto entry = R"({"objects":[{"id":"a","shape":{"primitive":"sphere",)"
                       R"("parameters":{"r":0.01}},"range":0.05},{"id":"b"}]})";
    auto v = registered_view(1);
    module.handle_command(sessions.back(), devices::device_family::torvik, id, 0, entry);
    constexpr std::uint32_t k_sessions = 300;
    std::atomic<bool> done{false};
    std::thread coming([&] {
        for (std::uint32_t n = 2; n < 2 + k_sessions; ++n) {
            registered_view(n);
            const auto s = sessions.back();
            module.handle_command(s, devices::device_family::torvik, id, 0, entry);
            if (n % 3 == 0) module.store().clear(n, id, "a");
            s->start();
            s->stop();
        }
        done = true;
    });
    std::size_t torn = 0;
    std::thread listing([&] {
        while (!done.load())
            for (const auto& held : module.store().listed()) {
                const auto arm = held.effects->find(id);
                if (arm == held.effects->end()) continue;
                torn += arm->second.size() == 1 && held.id % 3 != 0;
            }
    });
    while (!done.load()) module.tick();
    coming.join();
    listing.join();
    EXPECT_EQ(torn, 0u) << "listings that found one of a session's two effects";
    module.tick();
    EXPECT_EQ(module.store().get_effects().size(), 1u);
    ASSERT_EQ(module.store().last_contexts().size(), 1u);
    EXPECT_EQ(module.store().last_contexts()[0].session_id, 1u);
    owned.reset();
}

// Two requests of more effects than the cap on one arm at once: whichever
// lands second finds the arm full and keeps none of its new ids.
TEST_F(SdfConcurrency, TwoLargeSetsOnOneArmNeverPassTheCapTogether) {
    test::setting_reset reset{{"features/sdf/max_count"}};
    ASSERT_TRUE(core::settings::apply_json("features/sdf/max_count", "20"));
    auto owned = core::modules::creator_func<sdf_hfx_module>();
    auto& module = *static_cast<sdf_hfx_module*>(owned.get());
    auto v = registered_view(1);
    auto s = sessions.back();
    const auto request = [&](const std::string& prefix) {
        std::vector<sdf_hfx_manager::placed_effect> placed;
        for (int i = 0; i < 30; ++i) {
            sdf_hfx_patch patch;
            patch.id = prefix + std::to_string(i);
            placed.emplace_back(v, patch_to_sdf_hfx(patch, s->get_serial_options()));
        }
        return placed;
    };
    constexpr int k_rounds = 100;
    for (int round = 0; round < k_rounds; ++round) {
        module.store().clear(1, "all", "all");
        std::atomic<int> done{0};
        std::thread first([&] {
            module.store().set(s, request("a"), space::application);
            ++done;
        });
        std::thread second([&] {
            module.store().set(s, request("b"), space::application);
            ++done;
        });
        while (done.load() < 2) module.tick();
        first.join();
        second.join();
        ASSERT_EQ(module.store().get_effects(1, id).size(), 20u) << "round " << round;
    }
    owned.reset();
}

}  // namespace
}  // namespace korva::modules::sdf_hfx
