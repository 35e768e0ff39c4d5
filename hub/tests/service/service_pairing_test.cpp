// The pairing store, its two commands and the reconciliation against a
// stand-in service: what is stored, told to the pages and sent.
#include "service/service_pairing.hpp"

#include "service/activity.hpp"
#include "service/service_events.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "service/json_text.hpp"

#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/stub_service.hpp"

namespace {

namespace sp = device_manager::service::service_pairing;
using hub_test::StubService;
using Json = device_manager::ordered_json;

Json device_list(const Json& arms, const Json& wireless, const Json& custom) {
    Json list{{"torvik3", Json::array()}, {"wireless_sarn_grip", Json::array()}, {"custom_sarn_grip", Json::array()}};
    for (const auto& a : arms) list["torvik3"].push_back({{"device_id", a}});
    for (const auto& g : wireless)
        list["wireless_sarn_grip"].push_back({{"device_id", g}, {"state", Json::object()}, {"config", Json::object()}});
    for (const auto& g : custom)
        list["custom_sarn_grip"].push_back({{"device_id", g}, {"state", Json::object()}, {"config", Json::object()}});
    return list;
}

class Pairing : public ::testing::Test {
protected:
    Pairing() { sp::register_pairing_commands(stub.commands, stub.rig.app); }
    std::filesystem::path file() { return stub.rig.app.data() / "pairings.json"; }
    void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
    std::string text() {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    Json stored() { return Json::parse(text())["devicePairings"]; }
    void devices(const Json& arms, const Json& wireless) {
        stub.route("/3.1/devices", 200, device_list(arms, wireless, Json::array()).dump());
    }
    std::vector<StubService::Request> sent(const std::string& method) {
        std::vector<StubService::Request> out;
        for (auto& r : stub.requests())
            if (r.method == method && r.target.find("paired_with") != std::string::npos) out.push_back(r);
        return out;
    }

    hub_test::LogFile log;
    StubService stub;
};

TEST_F(Pairing, AGripMovesToTheArmItIsSetFor) {
    write(R"({"devicePairings":{"B1":"G","B3":"H"}})");
    stub.route("/*torvik/B2/config/paired_with", 200, R"({"ok":true})");
    ASSERT_TRUE(stub.invoke("set_device_pairing", {{"baseId", "B2"}, {"gripId", "G"}}));
    EXPECT_EQ(stored(), (Json{{"B2", "G"}, {"B3", "H"}}));
    const auto updates = stub.rig.app.events("pairings-updated");
    ASSERT_EQ(updates.size(), 1u);
    // The pairings have no order of their own.
    EXPECT_EQ(device_manager::json::key_ordered(updates[0].payload), (Json{{"B2", "G"}, {"B3", "H"}}));
    const auto posts = sent("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/*torvik/B2/config/paired_with");
    EXPECT_EQ(Json::parse(posts[0].body), (Json{{"sarn_grip_id", "G"}}));
    EXPECT_TRUE(log.has("Pairing asserted: torvik B2 <-> grip G"));
    EXPECT_EQ(device_manager::json::key_ordered(stub.invoke("get_device_pairings").value()), (Json{{"B2", "G"}, {"B3", "H"}}));
}

TEST_F(Pairing, ANullGripClearsEvenWithoutAnEntry) {
    ASSERT_TRUE(stub.invoke("set_device_pairing", {{"baseId", "B1"}, {"gripId", nullptr}}));
    EXPECT_EQ(stored(), Json::object());
    EXPECT_EQ(stub.rig.app.events("pairings-updated").size(), 1u);
    ASSERT_EQ(sent("DELETE").size(), 1u);
    EXPECT_EQ(sent("DELETE")[0].body, "");
    EXPECT_TRUE(log.has("Pairing clear rejected (torvik B1): HTTP 404 Not Found"));
}

TEST_F(Pairing, TheServiceRefusingKeepsTheChoice) {
    ASSERT_TRUE(stub.invoke("set_device_pairing", {{"baseId", "A"}, {"gripId", "G"}}));
    EXPECT_TRUE(log.has("Pairing rejected (torvik A grip G): HTTP 404 Not Found"));
    EXPECT_EQ(stored(), (Json{{"A", "G"}}));
}

TEST_F(Pairing, IdsCannotChangeThePathOrTheBody) {
    const std::string grip = "G\"}, \"x\": {\"";
    ASSERT_TRUE(stub.invoke("set_device_pairing", {{"baseId", "A/../x?y=1#z w"}, {"gripId", grip}}));
    const auto posts = sent("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/*torvik/A%2F..%2Fx%3Fy%3D1%23z%20w/config/paired_with");
    EXPECT_EQ(Json::parse(posts[0].body), (Json{{"sarn_grip_id", grip}}));
}

TEST_F(Pairing, BadArgumentsAreRefusedBeforeAnyChange) {
    for (const Json& args : {Json{{"gripId", "G"}}, Json{{"baseId", 3}, {"gripId", "G"}}, Json{{"baseId", "A"}, {"gripId", 4}}}) {
        EXPECT_FALSE(stub.invoke("set_device_pairing", args)) << args;
    }
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(stub.rig.app.events("pairings-updated").empty());
}

TEST_F(Pairing, UnreadableStoresReadEmpty) {
    const std::string files[] = {"not json", "[1,2]", R"({"devicePairings":{"A":"G","B":7}})",
                                 R"({"devicePairings":["A","G"]})", R"({"other":1})"};
    for (const auto& f : files) {
        hub_test::FakeApp app;
        std::ofstream(app.data() / "pairings.json", std::ios::binary) << f;
        EXPECT_TRUE(sp::load_pairings(app).empty()) << f;
        std::ifstream in(app.data() / "pairings.json", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), f) << "read only";
    }
}

TEST_F(Pairing, ALoneGripFollowsTheLoneArm) {
    write(R"({"devicePairings":{"A1":"G"}})");
    devices({"A2"}, {"G"});
    stub.route("/*torvik/A2/config/paired_with", 200, R"({"ok":true})");
    const auto repair = stub.rig.run(sp::reconcile_pairings(stub.rig.app));
    ASSERT_TRUE(repair) << log.text();
    EXPECT_EQ(repair->arm, "A2");
    EXPECT_EQ(repair->grip, "G");
    EXPECT_EQ(stored(), (Json{{"A2", "G"}}));
    EXPECT_TRUE(log.has("Pairing migrated after base swap: grip G -> torvik A2 (was A1)"));
    EXPECT_EQ(stub.rig.app.events("pairings-updated").size(), 1u);
    ASSERT_EQ(sent("POST").size(), 1u);
    EXPECT_EQ(sent("POST")[0].target, "/*torvik/A2/config/paired_with");
}

TEST_F(Pairing, ASwapIsLoggedAsTheHubsOwnEventAndNotified) {
    namespace aq = device_manager::service::activity_queue;
    auto queue = std::make_shared<aq::ActivityQueue>();
    stub.rig.app.state().manage(queue);
    write(R"({"devicePairings":{"A1":"G"}})");
    devices({"A2"}, {"G"});
    for (const bool notifications : {true, false}) {
        sp::save_pairings(stub.rig.app, {{"A1", "G"}});
        std::vector<std::pair<std::string, std::string>> shown;
        stub.rig.run(device_manager::service::service_events::reconcile_pairings_and_notify(
            stub.rig.app, notifications, "Repaired", "{{grip}} now on {{base}}",
            [&shown](std::string t, std::string b) { shown.emplace_back(std::move(t), std::move(b)); }));
        EXPECT_EQ(shown.size(), notifications ? 1u : 0u);
        if (notifications) {
            EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"Repaired", "G now on A2"}));
        }
        const auto front = queue->snapshot().front();
        EXPECT_EQ(front.name, "hub-grip-repaired");
        EXPECT_EQ(front.data, (Json{{"device_id", "A2"}}));
        EXPECT_EQ(stub.rig.app.events("service-event").back().payload["name"], "hub-grip-repaired");
    }
    EXPECT_EQ(queue->snapshot().size(), 2u);
}

TEST_F(Pairing, NoSwapWithoutExactlyOneOfEach) {
    struct Case {
        Json arms, wireless, custom;
        std::size_t asserted;
    };
    const Case cases[] = {
        {{"A2", "A3"}, {"G"}, Json::array(), 0},  // two arms: the stored arm is gone, yet no swap
        {{"A1"}, {"G"}, Json::array(), 1},        // the stored arm is here: asserted only
        {{"A2"}, Json::array(), {"G"}, 0},       // a custom grip counts as a grip
        {{"A2"}, {"G", "H"}, Json::array(), 0},
    };
    for (const auto& c : cases) {
        StubService s;
        std::ofstream(s.rig.app.data() / "pairings.json") << R"({"devicePairings":{"A1":"G"}})";
        s.route("/3.1/devices", 200, device_list(c.arms, c.wireless, c.custom).dump());
        const auto repair = s.rig.run(sp::reconcile_pairings(s.rig.app));
        if (c.custom.empty()) EXPECT_FALSE(repair) << c.arms;
        else EXPECT_TRUE(repair) << c.arms;
        std::size_t posts = 0;
        for (const auto& r : s.requests()) posts += r.method == "POST";
        EXPECT_EQ(posts, c.custom.empty() ? c.asserted : 1u) << c.arms;
    }
}

TEST_F(Pairing, AnUnreadableDeviceListReconcilesNothing) {
    write(R"({"devicePairings":{"A1":"G"}})");
    stub.route("/3.1/devices", 200, "[]");
    EXPECT_FALSE(stub.rig.run(sp::reconcile_pairings(stub.rig.app)));
    EXPECT_TRUE(log.has("Pairing: failed to parse device list: "));
    EXPECT_TRUE(sent("POST").empty());
    EXPECT_EQ(stored(), (Json{{"A1", "G"}}));
}

}  // namespace
