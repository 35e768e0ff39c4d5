// The release card on the real overlay window, raised from the built
// service's answer about a simulated arm whose motor driver is held.
#include "views/windows_gui.hpp"

#include <thread>

#include "service/service_device_config.hpp"
#include "service/service_json.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"

namespace {

namespace mg = device_manager::service::service_management;
namespace dev = device_manager::service::service_device;
namespace cr = device_manager::service::config_replies;

using Json = nlohmann::json;

constexpr const char* overlay_page = "windows/overlay/index.html";

// An arm with the motor-driver requests, id 04A1, its second port held from its first answer on.
struct HeldArm : korva::test::torvik3_with_firmware {
    HeldArm() : torvik3_with_firmware(7, 12) {
        auto i = korva::test::torvik3_info(7, 12);
        i.id = 0x04A1;
        set_info(i);
        set_motor_driver({.status = 7, .hold_mask = 0b010, .errors = {0, 2, 0}});
    }
};

// One surfacing, as a task with a value for the window loop's runner.
dev::Task<bool> surfaced(device_manager::framework::AppHandle& app, std::string id) {
    auto surfacing = dev::surface_latched_motor_driver(app, std::move(id));
    co_await std::move(surfacing);
    co_return true;
}

class LatchGui : public hub_test::WindowsGui {
protected:
    void SetUp() override {
        WindowsGui::SetUp();
        if (IsSkipped()) return;
        managed = std::make_shared<mg::LockedManager>(*app, device_manager::service::service_manager::Options{});
        managed->manager.config.http_port = host.ports.http;
        mg::replace_service_manager_for_test(managed);
    }
    void TearDown() override { mg::replace_service_manager_for_test(nullptr); }

    // The service lists the arm, calibrated: it then answers its latch.
    bool arm_ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto reply = run(mg::service_call("GET", "devices"));
            if (reply) {
                const auto list = device_manager::service_json::read_device_list(reply->body);
                if (list && list->torvik3.size() == 1 && list->torvik3[0].calibrated()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    HeldArm arm;
    korva::test::service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    std::shared_ptr<mg::LockedManager> managed;
};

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
    EXPECT_EQ(cards[0], Json::parse(
        R"({"category":"device","level":"critical","data":{"device_family":"torvik","device_id":"04A1",)"
        R"("channel":"motor_driver","current_stage":"critical","previous_stage":"normal","current_tier":null,)"
        R"("previous_tier":null,"b0":null,"b1":null,"reason":null}})"));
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
