// The sessions routes of the loaded library on a real socket, with sessions
// opened by WebSocket clients on both session ports.

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

class HttpSessionRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host.log();
    }
    // A session with this profile on the 3.1 port, or the 3.0 one; its id.
    std::string open(const std::string& profile, bool legacy = false) {
        auto c = std::make_unique<ws_client>(legacy ? host.ports.http : host.ports.ws,
                                             "/?preview=true&profile=" + profile);
        const auto first = c->receive().value_or("");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(first, m, std::regex(R"re("session_id":(\d+))re"))) << first;
        clients.push_back(std::move(c));
        return m.size() > 1 ? m[1].str() : std::string{};
    }

    sim::torvik3 arm;
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    http_client client{host.ports.http};
    std::vector<std::unique_ptr<ws_client>> clients;
};

TEST_F(HttpSessionRoutes, ListsSelectionsAndOneSessionsSnapshot) {
    const auto first = open("studio");
    open("hid");
    open("studio");
    open("old", true);

    const auto all = client.get("/sessions");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.header("Content-Type"), "application/json");
    EXPECT_EQ(all.body.rfind(R"({"ok":true,"error":"","data":{"session_count":3,)", 0), 0u) << all.body;
    const auto two = client.get("/sessions/studio?format=plain");
    ASSERT_EQ(two.status, 200) << two.body;
    EXPECT_EQ(two.body.rfind(R"({"session_count":3,)", 0), 0u) << two.body;
    EXPECT_EQ(client.get("/sessions/nobody").body, R"({"ok":false,"error":"session not found"})");
    EXPECT_EQ(client.get("/sessions/0").body, R"({"ok":false,"error":"wrong session id"})");
    EXPECT_EQ(client.get("/3.0/sessions").body.rfind(R"({"session_count":1,)", 0), 0u);
    EXPECT_EQ(client.get("/sessions?endpoint=3.0").body, client.get("/3.0/sessions").body);

    // One session's own full snapshot, raw even when an envelope is asked for.
    const auto snapshot = client.get("/devices?format=json&session=%23" + first);
    ASSERT_EQ(snapshot.status, 200) << snapshot.body;
    EXPECT_EQ(snapshot.body.rfind("{\"session_id\":" + first + ",", 0), 0u) << snapshot.body;
    EXPECT_NE(snapshot.body.find("0A3F"), std::string::npos);
    EXPECT_EQ(client.get("/devices?session=studio:9").body,
              R"({"ok":false,"error":"no session matches selector 'studio:9'"})");
}

}  // namespace
}  // namespace korva::test
