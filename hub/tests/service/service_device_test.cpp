#include "service/service_device.hpp"

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "framework/commands.hpp"
#include "support/log_file.hpp"
#include "support/service_rig.hpp"
#include "support/stub_server.hpp"

namespace service_device_test {

namespace sd = device_manager::service::service_device;
namespace mg = device_manager::service::service_management;
namespace fw = device_manager::framework;
using hub_test::ServiceRig;
using hub_test::StubServer;
using Json = device_manager::ordered_json;

// Four early units: one written with a lower-case table id, the last just below the threshold.
const std::string table =
    "Early Bird,1028,0x0404\nNo Serial,1030,0x0406\nQuiet One,1185,0x04a1\nLast Early,1373,0x055D\n";
const std::string nil = "00000000-0000-0000-0000-000000000000";
const std::string other = "123e4567-e89b-12d3-a456-426614174000";
const std::string nil_arm = "Libby-K.-Amplitude", nil_small = "Martha-K.-Ørsted", other_arm = "Thomson-N.-Matrix";

TEST(HubFixedNames, TheTableIsReadRowByRowAndMatchedOnItsThirdField) {
    struct Case {
        std::string id, table, want;
    };
    const Case cases[] = {
        {"0404", table, "Early Bird"},
        {"04A1", table, "Quiet One"},
        {"04a1", table, "Quiet One"},
        {"055d", table, "Last Early"},
        {"0x0404", table, "Name not found"},  // the id keeps its prefix
        {"0405", table, "Name not found"},
        {"404", table, "Name not found"},
        {"0404", "", "Name not found"},
        {"0404", "Spaced, 1028, 0x0404\n", "Name not found"},  // fields as written
        {"0404", "Twice,1028,0x0x0404\nFirst wins,1028,0x0404\n", "Twice"},
        {"0404", "No End,1028,0x0404", "No End"},
        {"0404", "A,1,0x0401\nB,2\nC,1028,0x0404\n", "CSV parse error: row 2 has 2 fields, expected 3"},
        {"0401", "A,1,0x0401\nB,2\n", "A"},  // read no further than the match
        {"0404", "A,1\n", "CSV parse error: row 1 has 2 fields, expected 3"},
    };
    for (const auto& c : cases) {
        const auto r = sd::get_fixed_name(c.id, c.table);
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.id << " in " << c.table;
    }
    // Shipped empty.
    EXPECT_EQ(sd::get_fixed_name("0404").error(), "Name not found");
}

TEST(HubStaticNames, EarlyUnitsFromTheTableOrTheirIdOthersFromTheSerial) {
    struct Case {
        std::string id;
        std::optional<std::string> serial, type;
        std::string want;
    };
    const Case cases[] = {
        {"0404", std::nullopt, std::nullopt, "Early Bird"},
        {"0x055d", nil, std::nullopt, "0x055d"},  // early, looked up as written, not found
        {"055D", nil, std::nullopt, "Last Early"},
        {"0x0001", nil, std::nullopt, "0x0001"},
        {"0405", "not-a-uuid", "pellan", "0405"},  // the serial is not used
        {"055E", nil, std::nullopt, nil_arm},
        {"055f", nil, "torvik3", nil_arm},
        {"0600", nil, "pellan", nil_small},
        {"0600", nil, "Pellan", nil_arm},
        {"04g0", other, std::nullopt, other_arm},  // not hexadecimal: generated
        {"055E", std::nullopt, std::nullopt, "Invalid UUID format"},
        {"055E", "not-a-uuid", "pellan", "Invalid UUID format"},
    };
    for (const auto& c : cases) {
        const auto r = sd::device_name_static(c.id, c.serial, c.type, table);
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.id;
    }
}

// ---- against a loopback stand-in of the service ---------------------------------

std::string info(const std::string& uuid) {
    return R"({"minor_version":3,"major_version":1,"id":"x","device_type":1,"uuid":")" + uuid + "\"}";
}

// Arms of every kind the names tell apart, grips of every type, one wired grip.
const std::string list_body =
    R"({"torvik3":[)"
    R"({"device_id":"0404","config":{"device_info":)" + info(nil) + R"(,"type":"torvik3"}},)"
    R"({"device_id":"0406","config":{"type":"torvik3"}},)"
    R"({"device_id":"0407","config":{"device_info":)" + info(other) + R"(,"type":"torvik3"}},)"
    R"({"device_id":"055E","config":{"device_info":)" + info(nil) + R"(}},)"
    R"({"device_id":"0600","config":{"device_info":)" + info(nil) + R"(,"type":"pellan"}},)"
    R"({"device_id":"0600","config":{"device_info":)" + info(other) + R"(,"type":"torvik3x"}},)"
    R"({"device_id":"0700"},)"
    R"({"device_id":"0800","config":{"device_info":)" + info("nope") + R"(}},)"
    R"({"device_id":"0900","config":{"type":"torvik3x"}}],)"
    R"("sarn_grip":[{"device_id":"9999"}],)"
    R"("wireless_sarn_grip":[)"
    R"({"device_id":"4660","state":{},"config":{"type":"wireless_sarn_grip"}},)"
    R"({"device_id":"4661","state":{},"config":{}},)"
    R"({"device_id":"4662","state":{},"config":{"type":"tamo"}},)"
    R"({"device_id":"4663","state":{},"config":{"type":"ossery"}},)"
    R"({"device_id":"4664","state":{},"config":{"type":"prototype"}}],)"
    R"("custom_sarn_grip":[)"
    R"({"device_id":"514","state":{},"config":{"type":"tamo"}},)"
    R"({"device_id":"515","state":{},"config":{}}]})";

class HubDeviceNames : public ::testing::Test {
protected:
    HubDeviceNames() {
        rig.manager().config.http_port = server.port();
        mg::replace_service_manager_for_test(rig.managed);
    }
    ~HubDeviceNames() override { mg::replace_service_manager_for_test(nullptr); }
    std::string name(const std::string& id) {
        const auto r = rig.run(sd::get_device_name(id, table));
        return r ? *r : r.error();
    }
    std::string extras() {
        const auto r = rig.run(sd::get_device_extras(table));
        return r ? *r : r.error();
    }

    hub_test::LogFile log;
    std::string body = list_body;
    int status = 200;
    StubServer server{[this](const std::string& head, const std::string&) {
        if (head.rfind("GET /3.1/devices?preview=true ", 0) != 0) return StubServer::json(404, "{}", "Not Found");
        return StubServer::json(status, body);
    }};
    ServiceRig rig;
};

TEST_F(HubDeviceNames, OneArmIsNamedFromTheServicesList) {
    const std::pair<std::string, std::string> cases[] = {
        {"0404", "Early Bird"},              // generated first, then replaced
        {"0406", "Missing serial number"},   // an early unit with a row needs a serial too
        {"0407", other_arm},                 // early, no row: the generated name
        {"055E", nil_arm},
        {"0600", nil_small},                 // the first of two with that id
        {"0700", "Missing serial number"},
        {"0800", "Invalid UUID format"},
        {"055e", "Device ID not found"},     // ids are compared as written
        {"4660", "Device ID not found"},     // grips are not searched
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(name(id), want) << id;
    EXPECT_TRUE(log.has("Fetching device name for ID: 0407")) << log.text();
    EXPECT_TRUE(log.has("Name not found for device 0407"));
    EXPECT_TRUE(log.has("Fixed name found for device 0404, matching 0404 and name is Early Bird"));
}

TEST_F(HubDeviceNames, TheUiListHasNamedArmsThenWirelessThenCustomGrips) {
    const std::string want =
        R"({"devices":[)"
        R"({"id":"0404","name":"Early Bird","device_type":"torvik3"},)"
        R"({"id":"0406","name":"No Serial","device_type":"torvik3"},)"
        R"({"id":"0407","name":"0407","device_type":"torvik3"},)"
        R"({"id":"055E","name":")" + nil_arm + R"(","device_type":"Unknown"},)"
        R"({"id":"0600","name":")" + nil_small + R"(","device_type":"pellan"},)"
        R"({"id":"0600","name":")" + other_arm + R"(","device_type":"torvik3x"},)"
        R"({"id":"0800","name":"Unknown","device_type":"Unknown"},)"
        R"({"id":"0900","name":"torvik3x","device_type":"torvik3x"}],)"
        R"("grips":[)"
        R"({"id":"4660","name":"VaveRode Stylus","device_type":"wireless_sarn_grip"},)"
        R"({"id":"4661","name":"Custom VaveRode","device_type":"Unknown"},)"
        R"({"id":"4662","name":"Tamo","device_type":"tamo"},)"
        R"({"id":"4663","name":"Ossery","device_type":"ossery"},)"
        R"({"id":"4664","name":"Custom VaveRode","device_type":"prototype"},)"
        R"({"id":"514","name":"Custom VaveRode","device_type":"tamo"},)"
        R"({"id":"515","name":"Custom VaveRode","device_type":"Unknown"}]})";
    EXPECT_EQ(extras(), want);
    EXPECT_TRUE(log.has("Failed to get device name for 0800: Invalid UUID format")) << log.text();
    EXPECT_TRUE(log.has("Failed to get device name for 0900: Invalid UUID format"));
    EXPECT_FALSE(log.has("Failed to get device name for 0406"));

    body = R"({"torvik3":[],"wireless_sarn_grip":[]})";
    EXPECT_EQ(extras(), R"({"devices":[],"grips":[]})");
}

TEST_F(HubDeviceNames, BodiesThatAreNoDeviceListGiveTheReadersTextWhateverTheStatus) {
    const auto reader = [](const std::string& text) { return device_manager::service_json::read_device_list(text).error(); };
    // Far past any real list, yet within what the client reads.
    const std::string padded = R"({"torvik3":[{"device_id":"055E","config":{"device_info":)" + info(nil) +
                               R"(}}],"wireless_sarn_grip":[],"padding":")" + std::string(8u << 20, 'x') + "\"}";
    struct Case {
        int status;
        std::string body;
        bool lists;
    };
    const Case cases[] = {
        {200, "<html>", false},
        {200, "", false},
        {200, R"({"torvik3":[]})", false},
        {200, R"({"torvik3":[],"torvik3":[],"wireless_sarn_grip":[]})", false},
        {200, R"([{"torvik3":[],"wireless_sarn_grip":[]}])", false},
        {500, R"({"ok":false,"error":"boom"})", false},
        {500, R"({"torvik3":[],"wireless_sarn_grip":[]})", true},
    };
    for (const auto& c : cases) {
        body = c.body;
        status = c.status;
        const auto list = rig.run(sd::get_device_list());
        ASSERT_EQ(list.has_value(), c.lists) << c.body.substr(0, 80);
        if (c.lists) continue;
        const auto want = reader(c.body);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(list.error(), want);
        EXPECT_EQ(extras(), want);
        EXPECT_EQ(name("055E"), want);
        EXPECT_TRUE(log.has("Failed to get device list: " + want)) << log.text();
    }
    body = padded;
    EXPECT_EQ(name("055E"), nil_arm);
}

TEST_F(HubDeviceNames, AServiceThatCannotBeReachedGivesOneText) {
    rig.manager().config.http_port = hub_test::closed_port();
    const auto list = rig.run(sd::get_device_list());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Error while fetching response");
    EXPECT_EQ(extras(), "Error while fetching response");
    EXPECT_EQ(name("055E"), "Error while fetching response");
    EXPECT_EQ(log.count("Failed to get device list: Error while fetching response"), 2u);
    mg::replace_service_manager_for_test(nullptr);
    EXPECT_EQ(extras(), "Error while fetching response");
}

// ---- the UI's commands --------------------------------------------------------------

class HubDeviceCommands : public HubDeviceNames {
protected:
    HubDeviceCommands() { sd::register_device_commands(commands); }
    // The command's answer: its value, or its error text.
    Json call(const std::string& name, Json args = Json::object()) {
        auto answer = std::make_shared<std::promise<fw::Answer>>();
        auto got = answer->get_future();
        EXPECT_TRUE(commands.dispatch({name, std::move(args), "main", "main"},
                                      fw::Reply([answer](fw::Answer a) { answer->set_value(std::move(a)); })));
        EXPECT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto a = got.get();
        return a ? *a : Json(a.error());
    }
    fw::Commands commands{rig.app.runtime()};
};

TEST_F(HubDeviceCommands, ArgumentsAreReadByTheirKeysAndAnswersAreTexts) {
    struct Case {
        std::string name;
        Json args, want;
    };
    const Case cases[] = {
        {"get_device_name_static", {{"deviceId", "055E"}, {"serialNumber", nil}}, nil_arm},
        {"get_device_name_static", {{"deviceId", "055E"}, {"serialNumber", nil}, {"deviceType", nullptr}}, nil_arm},
        {"get_device_name_static", {{"deviceId", "055E"}, {"serialNumber", nil}, {"deviceType", "pellan"}}, nil_small},
        {"get_device_name_static", {{"deviceId", "0x0001"}, {"serialNumber", ""}}, "0x0001"},
        {"get_device_name_static", {{"deviceId", "055E"}, {"serialNumber", ""}}, "Invalid UUID format"},
        {"get_device_name", {{"deviceId", "0407"}}, other_arm},
        {"get_device_name", {{"deviceId", "0404"}}, nil_arm},  // the built-in table is empty
        {"get_device_name", {{"deviceId", "4660"}}, "Device ID not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.want) << c.name << " " << c.args.dump();

    const auto listed = call("get_device_extras");
    ASSERT_TRUE(listed.is_string());
    EXPECT_EQ(Json::parse(listed.get<std::string>())["devices"][0],
              (Json{{"id", "0404"}, {"name", "0404"}, {"device_type", "torvik3"}}));

    // Refused before the body runs: the framework's texts name the key.
    const Json refused[] = {
        call("get_device_name_static", {{"serialNumber", nil}}),
        call("get_device_name_static", {{"deviceId", 55}, {"serialNumber", nil}}),
        call("get_device_name_static", {{"deviceId", "055E"}}),
        call("get_device_name_static", {{"deviceId", "055E"}, {"serialNumber", nil}, {"deviceType", 1}}),
        call("get_device_name", Json::object()),
    };
    for (const auto& r : refused) {
        ASSERT_TRUE(r.is_string());
        EXPECT_EQ(r.get<std::string>().rfind("invalid args `", 0), 0u) << r;
    }
    EXPECT_EQ(server.heads().size(), 4u) << "one list fetch per get_device_name and get_device_extras";
}

}  // namespace service_device_test
