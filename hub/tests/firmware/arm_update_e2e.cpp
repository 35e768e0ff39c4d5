// The arm update through the hub's service manager with the built library
// loaded and started by it, a simulated arm, and a relay between the two
// that fails the serial switch: the update ends with the arm untouched, still
// listed, and the service's serial access as it was.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/firmware_management/retry_contexts.hpp"
#include "firmware/firmware_management/update.hpp"
#include "framework/commands.hpp"
#include "service/service_management.hpp"
#include "sim/torvik3_board.hpp"
#include "support/built_service.hpp"
#include "support/firmware_server.hpp"
#include "support/hex_image.hpp"
#include "support/invoke.hpp"
#include "support/listed_arms.hpp"
#include "support/log_file.hpp"
#include "support/relay.hpp"
#include "support/sim_arm.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace arm_update_e2e {

namespace fm = device_manager::firmware::firmware_management;
namespace mg = device_manager::service::service_management;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class ArmUpdateE2e : public ::testing::Test {
protected:
    ArmUpdateE2e() : rig(false), commands(rig.app.runtime()) {
        hub_test::use_built_library(rig);
        fm::register_update_command(commands, rig.app);
        fm::retry_contexts().reset_for_test();
        env.set("TMPDIR", tmp.path().string());
    }
    ~ArmUpdateE2e() override {
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
        fm::retry_contexts().reset_for_test();
    }
    void start() {
        rig.write_embedded_config(hub_test::embedded_service_config(ports, {board.path()}));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
        ASSERT_TRUE(hub_test::eventually([&] { return hub_test::listed_arms(ports.http).size() == 1; }, 120s))
            << log.text();
        ASSERT_TRUE(hub_test::eventually([&] { return serial_on(); }, 60s));
    }
    // Read from the service itself, past the relay.
    bool serial_on() const {
        const auto status = hub_test::service_reply(ports.http, "/3.1/expert/status");
        return status.is_object() && status.value("/global/serial_enable"_json_pointer, false);
    }

    hub_test::LogFile log;
    hub_test::TempDir tmp;
    hub_test::Env env;
    hub_test::ServiceRig rig;
    device_manager::framework::Commands commands;
    korva::test::host_ports ports;
    korva::sim::torvik3_board board{korva::test::torvik3_info(7, 3), {}};
    hub_test::Image image = hub_test::image(200, 0x21);
    hub_test::FirmwareServer files{[this](const std::string&) {
        return hub_test::FirmwareServer::reply(200, hub_test::zip_archive({{"torvik3.hex", image.text}}));
    }};
};

TEST_F(ArmUpdateE2e, ASerialSwitchTheServiceNeverTakesLeavesTheArmUntouched) {
    start();
    const std::string id = hub_test::listed_arms(ports.http)[0]["device_id"];
    hub_test::Relay relay(rig.manager().config.http_port);
    rig.manager().config.http_port = relay.port();

    const struct {
        bool cut;
        const char* detail;  // how it begins
    } cases[] = {
        {false, "Failed to set serial communication"},
        {true, "Error sending request: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut ? "cut" : "refused");
        relay.fail("POST", "/settings", c.cut);
        const auto before = relay.requests().size();
        const auto answer =
            hub_test::invoke(commands, "update_device_firmware", {{"deviceId", id}, {"firmwareVersion", files.url("/fw.zip")}});
        ASSERT_FALSE(answer);
        const auto failure = device_manager::framework::rejection_value(answer.error());
        ASSERT_TRUE(failure) << answer.error();
        EXPECT_EQ((*failure)["stage"], "stop_service") << *failure;
        EXPECT_EQ((*failure)["error"]["code"], "service_control") << *failure;
        EXPECT_EQ((*failure)["recovery"], "not_needed") << *failure;
        EXPECT_TRUE((*failure)["error"].value("detail", "").starts_with(c.detail)) << *failure;

        // Asked once to let go of the ports, and not asked to take them up again.
        const auto requests = relay.requests();
        std::vector<std::string> asked;
        for (auto i = before; i < requests.size(); ++i) asked.push_back(requests[i].substr(0, requests[i].find('?')));
        EXPECT_EQ(asked, (std::vector<std::string>{"GET /3.1/devices", "GET /3.1/devices", "GET /3.1/expert/status",
                                                   "POST /settings"}));
        EXPECT_EQ(board.exits(), 0u);
        EXPECT_TRUE(serial_on());
        EXPECT_EQ(hub_test::listed_arms(ports.http).size(), 1u);
    }
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("korva-firmware-")) << e.path();
}

}  // namespace arm_update_e2e
