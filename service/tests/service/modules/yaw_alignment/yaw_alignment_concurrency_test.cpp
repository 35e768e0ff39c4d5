// The yaw alignment module where threads meet: the tick feeding and firing
// for a streaming grip while clients configure, reset and calibrate it and
// another re-pairs it; its routes, grip entries and snapshot contributions
// racing the tick (every one takes the module mutex for its whole run, and
// none calls a session or the event bus while it holds it).

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "net/http.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"
#include "service/sessions/session.hpp"
#include "support/setting_reset.hpp"
#include "service/modules/torvik_ux/ux_rig.hpp"

namespace korva::modules::yaw_alignment {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> g_now_ns{1'000'000'000'000};
std::int64_t module_now() noexcept { return g_now_ns.load(); }

class YawAlignmentConcurrency : public test::ux::ux_fixture {};

TEST_F(YawAlignmentConcurrency, ClientsAndPairingsRaceTheTick) {
    test::setting_reset reset({"devices/*sarn_grip/yaw_alignment/enabled",
                               "devices/*sarn_grip/yaw_alignment/persist_seconds"});
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/yaw_alignment/enabled", "true"));
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/yaw_alignment/persist_seconds", "0"));
    auto& first = add_arm(0x01);
    auto& second = add_arm(0x02, {7, 12}, 6);
    auto& grip = add_wireless(0x0301);
    auto status = grip.status;
    status.acceleration = {900, -300, 11141};
    status.angular_rate = 3;
    grip.transceiver.set_stream_status(status, sim::wireless_transceiver::variant::v2);
    service::pairing table(devices());
    ASSERT_TRUE(table.set(first.device->device_id(), grip.id(), true));
    yaw_alignment_module module(devices(), {&module_now, &table});
    module.tick();
    ASSERT_TRUE(module.get_config(grip.id()));

    std::atomic<bool> done{false};
    std::thread client([&] {
        for (int i = 0; !done.load(); ++i) {
            module.apply_config(grip.id(), {i % 2 == 0, static_cast<float>(i % 7), {}});
            if (i % 5 == 0) module.reset_config(grip.id());
            if (i % 3 == 0) module.calibrate(grip.id());
            if (i % 11 == 0) module.disable_all();
            module.read_entry(grip.id(), [](const device_entry& e) { (void)e.ready; });
        }
    });
    std::thread pairer([&] {
        for (int i = 0; !done.load(); ++i) {
            const auto& arm = i % 2 == 0 ? second : first;
            table.set(arm.device->device_id(), grip.id(), i % 3 != 0);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 400; ++i) {
        clock.advance(21ms);
        g_now_ns += 21'000'000;
        module.tick();
        std::this_thread::sleep_for(500us);
    }
    done = true;
    client.join();
    pairer.join();
    const auto c = module.get_config(grip.id());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->calibration.source == "torvik3x" || c->calibration.source == "pellan" ||
                c->calibration.source.empty())
        << c->calibration.source;
}

std::shared_ptr<net::http_context> request(const std::string& method, const std::string& grip,
                                           const std::string& body) {
    auto ctx = std::make_shared<net::http_context>(nullptr);
    ctx->request.method = method;
    ctx->request.body = body;
    ctx->request.params = {{"device_type", "*sarn_grip"},
                           {"id_or_index", grip},
                           {"preview", "true"},
                           {"experimental", "true"}};
    return ctx;
}

TEST_F(YawAlignmentConcurrency, RoutesEntriesAndSnapshotsRaceTheTick) {
    service::pairing table(devices());
    auto& arm = add_arm(1, {7, 12}, 5);
    const auto grip = add_wireless(1231).id();
    ASSERT_TRUE(table.set(arm.device->device_id(), grip, false));
    yaw_alignment_module module(devices(), {&yaw_alignment_module::steady_now_ns, &table});
    module.tick();
    ASSERT_TRUE(module.get_config(grip));

    auto s = std::make_shared<service::sessions::session>(1, devices());
    auto options = s->get_serial_options();
    options.preview.enabled = options.experimental.enabled = true;
    s->set_serial_options(options);

    constexpr int k_rounds = 200;
    std::atomic<int> done{0};
    std::thread entries([&] {
        for (int i = 0; i < k_rounds; ++i) {
            module.handle_configure(s, devices::device_family::sarn_grip, grip,
                                    yaw_alignment_module::k_configure_code,
                                    i % 2 ? R"({"enabled":true,"baseline_deg":1})" : "{}");
            module.handle_command(s, devices::device_family::sarn_grip, grip,
                                  yaw_alignment_module::k_calibrate_code, "{}");
        }
        ++done;
    });
    std::thread snapshots([&] {
        for (int i = 0; i < k_rounds; ++i) {
            service::serialization_plugin::extra_map state, status, config;
            module.contribute_device_full_payload(*s, devices::device_family::sarn_grip, grip,
                                                  state, status, config);
            module.contribute_device_streaming_payload(*s, devices::device_family::sarn_grip,
                                                       grip, state, status);
            EXPECT_TRUE(status.contains("yaw_alignment"));
        }
        ++done;
    });
    std::thread routes([&] {
        for (int i = 0; i < k_rounds; ++i) {
            EXPECT_EQ(module.handle_http_request(request("GET", grip, "")), 200);
            EXPECT_EQ(module.handle_http_request(request("POST", grip, R"({"device_yaw_deg":2})")),
                      200);
            EXPECT_EQ(module.handle_http_request(request("DELETE", "*", "")), 200);
            EXPECT_EQ(module.handle_internal_status(request("GET", grip, "")), 200);
            EXPECT_EQ(module.handle_internal_calibrate(request("POST", grip, "")), 409);
        }
        ++done;
    });
    // The tick, with the loop's marking of the status between ticks.
    while (done.load() < 3) {
        module.tick();
        module.with_entry(grip, [](device_entry* e) {
            if (e) e->status_dirty = true;
        });
    }
    entries.join();
    snapshots.join();
    routes.join();
    EXPECT_TRUE(module.get_status(grip));
}

}  // namespace
}  // namespace korva::modules::yaw_alignment
