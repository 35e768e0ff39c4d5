// The device list and names through the hub's service manager with the built
// library loaded and started by it, simulated arms and a wireless grip on
// pseudo-terminals.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "name_words/name_words.hpp"
#include "service/service_device.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/http_client.hpp"
#include "support/log_file.hpp"
#include "support/built_service.hpp"

namespace service_device_e2e {

namespace sd = device_manager::service::service_device;
namespace mg = device_manager::service::service_management;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class HubDevicesE2e : public ::testing::Test {
protected:
    HubDevicesE2e() : rig(false) { hub_test::use_built_library(rig); }
    ~HubDevicesE2e() override {
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
    }
    // The embedded service on free ports, scanning only `devices`.
    void start(const std::vector<std::string>& devices) {
        rig.write_embedded_config(hub_test::embedded_service_config(ports, devices));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
    }
    std::string extras() {
        const auto r = rig.run(sd::get_device_extras());
        return r ? *r : r.error();
    }

    hub_test::LogFile log{device_manager::framework::LogLevel::Info};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
};

TEST_F(HubDevicesE2e, TwoArmsAndAStylusAreListedByNameThenTheStoppedServiceGivesOneText) {
    korva::sim::torvik3 first;
    korva::sim::torvik3 second;
    korva::sim::torvik3::info small;
    small.id = 0x0B40;
    small.model = 6;
    small.uuid = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    second.set_info(small);
    korva::sim::wireless_transceiver radio;
    radio.answer_wakeup(true);
    radio.add_handle({0x0202, 0x01, 3, 3, 1});  // a stylus
    korva::sim::wireless_transceiver::status status;
    status.handle_id = 0x0202;
    radio.start_status_stream(status, korva::sim::wireless_transceiver::variant::base, 10ms);
    start({first.path(), second.path(), radio.path()});

    Json listed;
    std::string text;
    ASSERT_TRUE(hub_test::eventually(
        [&] {
            text = extras();
            listed = Json::parse(text, nullptr, false);
            return listed.is_object() && listed["devices"].size() == 2 && listed["grips"].size() == 1;
        },
        120s))
        << listed << log.text();

    // Each arm is named from the serial and type the service itself reports.
    korva::test::http_client http(ports.http);
    const auto direct = Json::parse(http.get("/3.1/devices").body);
    for (const auto& arm : direct["torvik3"]) {
        const std::string id = arm["device_id"], type = arm["config"]["type"], serial = arm["config"]["device_info"]["uuid"];
        const auto want = type == "pellan" ? name_words::PellanName::from_text(serial)->to_string()
                                           : name_words::AnimalName::from_text(serial)->to_string();
        const Json entry = {{"id", id}, {"name", want}, {"device_type", type}};
        EXPECT_NE(std::find(listed["devices"].begin(), listed["devices"].end(), entry), listed["devices"].end())
            << entry << " in " << listed;
        const auto one = rig.run(sd::get_device_name(id));
        ASSERT_TRUE(one) << one.error();
        EXPECT_EQ(*one, want);
    }
    EXPECT_EQ(listed["devices"][0]["id"], direct["torvik3"][0]["device_id"]) << "the service's order";
    // The small arm's serial 123e4567-e89b-12d3-a456-426614174000, sent as bare digits.
    EXPECT_NE(text.find(R"({"id":"0B40","name":"Oskar-N.-Unger","device_type":"pellan"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("grips":[{"id":"514","name":"VaveRode Stylus","device_type":"wireless_sarn_grip"}]})"),
              std::string::npos)
        << text;

    ASSERT_TRUE(rig.run(mg::shutdown_embedded_service()));
    const auto list = rig.run(sd::get_device_list());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Error while fetching response");
    EXPECT_EQ(extras(), "Error while fetching response");
    radio.stop_status_stream();
}

TEST_F(HubDevicesE2e, NoDevicesGiveTwoEmptyLists) {
    start({});
    EXPECT_EQ(extras(), R"({"devices":[],"grips":[]})");
    const auto name = rig.run(sd::get_device_name("0A3F"));
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error(), "Device ID not found");
}

}  // namespace service_device_e2e
