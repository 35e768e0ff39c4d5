// The release card on the real overlay window, raised from the built
// service's answer about a simulated arm whose motor driver is held.
#include "service/service_gui.hpp"

#include "service/service_device_config.hpp"
#include "support/json_content.hpp"

namespace {

namespace dev = device_manager::service::service_device;
namespace cr = device_manager::service::config_replies;

using Json = device_manager::ordered_json;

constexpr const char* overlay_page = "windows/overlay/index.html";

// The arm with the motor-driver requests, its second port held from its first answer on.
struct HeldArm : hub_test::Arm04A1 {
    HeldArm() { set_motor_driver({.status = 7, .hold_mask = 0b010, .errors = {0, 2, 0}}); }
};

// One surfacing, as a task with a value for the window loop's runner.
dev::Task<bool> surfaced(device_manager::framework::AppHandle& app, std::string id) {
    auto surfacing = dev::surface_latched_motor_driver(app, std::move(id));
    co_await std::move(surfacing);
    co_return true;
}

using LatchGui = hub_test::ServiceGui<HeldArm>;

TEST_F(LatchGui, AHeldMotorDriverShowsTheReleaseCardAndTheReleaseAnswersTheArmsPorts) {
    ASSERT_TRUE(arm_ready()) << host.log();
    run(surfaced(*app, "04A1"));
    run(surfaced(*app, "04A1"));

    EXPECT_TRUE(wait_until([&] {
        const auto g = x_geometry(overlay_page);
        return g && g->mapped;
    })) << "the overlay window is shown";
    const auto snapshots = heard("overlay", "overlay-payload");
    ASSERT_FALSE(snapshots.empty());
    const auto& items = snapshots.back()["items"];
    ASSERT_EQ(items.size(), 1u) << snapshots.dump();
    EXPECT_EQ(items[0]["key"], "04A1\u001fmotor_driver");
    const auto cards = heard("main", "device-safety");
    ASSERT_EQ(cards.size(), 1u) << "the second read finds the card queued";
    EXPECT_EQ(hub_test::content(cards[0]), hub_test::content(Json::parse(
        R"({"category":"device","level":"critical","data":{"device_family":"torvik","device_id":"04A1",)"
        R"("channel":"motor_driver","current_stage":"critical","previous_stage":"normal","current_tier":null,)"
        R"("previous_tier":null,"b0":null,"b1":null,"reason":null}})")));
    EXPECT_EQ(log->count("Motor driver latched on device 04A1: raising the release card"), 2u);

    const auto released = run(dev::release_motor_driver("04A1"));
    ASSERT_TRUE(std::holds_alternative<cr::MotorDriverReleaseData>(released))
        << cr::to_text(std::get<cr::MotorDriverReleaseError>(released));
    const auto& data = std::get<cr::MotorDriverReleaseData>(released);
    // The simulator's three ports, released, the held one keeping its fault.
    EXPECT_EQ(cr::to_text(data),
              R"({"status":7,"ports":[{"port":1,"held":false,"error_code":0,"error":"none"},)"
              R"({"port":2,"held":false,"error_code":2,"error":"MOTOR_OVERTEMP"},)"
              R"({"port":3,"held":false,"error_code":0,"error":"none"}]})");
}

}  // namespace
