// The HTTP route table on a real socket: the loaded library in the service
// host, simulated arms on ptys, a loopback client.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"

namespace korva::test {
namespace {

// The arm the host makes ready, and its id on the wire.
constexpr const char* k_ready_arm = "#0A3F] ready edge detected";

class HttpRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for(k_ready_arm, 1, std::chrono::seconds(60))) << host.log();
    }

    http_reply get(const std::string& target, const header_list& headers = {}) {
        return client.get(target, headers);
    }

    sim::torvik3 arm;
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    http_client client{host.ports.http};
};

// The members of the top-level object, in order (their values skipped).
std::vector<std::string> top_keys(const std::string& json) {
    std::vector<std::string> keys;
    int depth = 0;
    bool in_string = false;
    std::string current;
    bool reading_key = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
                continue;
            }
            if (c == '"') {
                in_string = false;
                if (reading_key) keys.push_back(current);
                reading_key = false;
            } else if (reading_key) {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            const auto prev = json.find_last_not_of(" \n\t", i - 1);
            reading_key = depth == 1 && (json[prev] == '{' || json[prev] == ',');
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return keys;
}

const std::vector<std::string> k_keys_3_1{"session_id", "session", "torvik3", "sarn_grip",
                                          "wireless_sarn_grip"};
const std::vector<std::string> k_keys_3_0{"session_id", "session", "torvik3", "sarn_grip",
                                          "wireless_sarn_grip"};

// 3.1 lists arms in an array, 3.0 in an object keyed by id.
bool is_3_1_listing(const std::string& body) {
    return body.find(R"("torvik3":[)") != std::string::npos;
}
bool is_3_0_listing(const std::string& body) {
    return body.find(R"("torvik3":{")") != std::string::npos;
}

TEST_F(HttpRoutes, DevicesListTheReadyArmInTheRoutesWireVersion) {
    const auto plain = get("/devices");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.header("Content-Type"), "application/json");
    EXPECT_TRUE(is_3_1_listing(plain.body)) << plain.body;
    auto keys = top_keys(plain.body);
    ASSERT_GE(keys.size(), 5u) << plain.body;
    keys.resize(5);
    EXPECT_EQ(keys, k_keys_3_1) << plain.body;
    EXPECT_NE(plain.body.find("0A3F"), std::string::npos) << plain.body;

    for (const char* endpoint : {"3.1", "v3", "3", "2.0"}) {
        const auto r = get(std::string("/") + endpoint + "/devices");
        EXPECT_EQ(r.status, 200) << endpoint;
        EXPECT_TRUE(is_3_1_listing(r.body)) << endpoint << ": " << r.body;
    }
    const auto old = get("/3.0/devices");
    ASSERT_EQ(old.status, 200);
    EXPECT_TRUE(is_3_0_listing(old.body)) << old.body;
    EXPECT_EQ(top_keys(old.body), k_keys_3_0) << old.body;

    const auto wrapped = get("/devices?format=json");
    EXPECT_EQ(wrapped.status, 200);
    EXPECT_EQ(wrapped.body.rfind(R"({"ok":true,"error":"","data":{"session_id":0,)", 0), 0u)
        << wrapped.body;
    const auto bad = get("/devices?format=JSON");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"ok":false,"error":"Invalid format"})");
}

// How often the report repeats is the unit test's, on a clock it moves.
TEST_F(HttpRoutes, AKnobShapesTheListingAndAnInertOneIsReported) {
    const auto euler = get("/devices?preview=1&euler.output=true");
    ASSERT_EQ(euler.status, 200);
    EXPECT_NE(euler.body.find("euler"), std::string::npos) << euler.body;
    EXPECT_EQ(get("/devices").body.find("euler"), std::string::npos);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/devices?euler.output=true").status, 200);
    const std::string warning =
        "[http] query knob 'euler.output' set but the 'preview' master switch is off: knob has no "
        "effect";
    EXPECT_TRUE(host.wait_for(warning)) << host.log();
    EXPECT_TRUE(host.wait_for("[event:serialization-option-inert] {")) << host.log();
    EXPECT_TRUE(host.wait_for(R"("data":{"session_id":"","knob":"euler.output","stage":"preview"})"))
        << host.log();
}

TEST_F(HttpRoutes, TheStatusHoldsFourPartsAndAKnobChangesOnlyTheDevices) {
    const auto r = get("/expert/status");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(top_keys(r.body),
              (std::vector<std::string>{"detection", "devices", "sessions", "global"}));
    const std::string tail = R"("global":{"force_scale":1,"serial_enable":true}})";
    ASSERT_GE(r.body.size(), tail.size());
    EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail) << r.body;
    EXPECT_NE(r.body.find(R"("detection":{"max_number_retry":)"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(arm.path()), std::string::npos) << r.body;
    EXPECT_TRUE(is_3_1_listing(r.body));
    EXPECT_NE(r.body.find(R"("sessions":{"session_count":0,"sessions":[]})"), std::string::npos);

    const auto knob = get("/expert/status?preview=true&euler.output=true");
    EXPECT_NE(knob.body.find("euler"), std::string::npos);
    const auto sessions_of = [](const std::string& body) {
        const auto at = body.find(R"("sessions":{)");
        return body.substr(at, body.find(R"(,"global")") - at);
    };
    EXPECT_EQ(sessions_of(knob.body), sessions_of(r.body));

    EXPECT_TRUE(is_3_0_listing(get("/3.0/expert/status").body));
    EXPECT_TRUE(is_3_1_listing(get("/2.0/expert/status").body));
    const auto wrapped = get("/expert/status?format=json");
    EXPECT_EQ(wrapped.body.rfind(R"({"ok":true,"error":"","data":{"detection":)", 0), 0u);
}

TEST_F(HttpRoutes, VersionAndSettingsRowsReachTheirHandlers) {
    const auto version = get("/version");
    ASSERT_EQ(version.status, 200) << version.body;
    EXPECT_EQ(get("/").body, version.body);
    EXPECT_EQ(get("/3.0/version").body, version.body);
    EXPECT_EQ(client.request("POST", "/version", "{}").status, 200);
    EXPECT_EQ(client.request("POST", "/3.1/version", "{}").status, 200);

    for (const char* path : {"/settings", "/settings/"}) {
        const auto r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_NE(r.body.find("communication/serial/enabled"), std::string::npos) << path;
        EXPECT_EQ(client.request("POST", path, "[]").body,
                  R"({"ok":false,"error":"Failed to read body content as JSON object."})")
            << path;
    }
    const auto one = get("/settings/communication/serial/enabled?format=plain");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, R"("true")");
    const auto deep = get("/settings/no/such/key");
    EXPECT_EQ(deep.status, 404);
    EXPECT_EQ(deep.body, R"({"ok":false,"error":"setting no/such/key not found"})");
    EXPECT_EQ(client.request("DELETE", "/settings/no/such/key").status, 404);
}

TEST_F(HttpRoutes, APortResetAnswersOkForAnyPort) {
    for (const char* port : {"/ports/%2Fdev%2Fnothing/reset", "/ports/x/reset"}) {
        const auto r = client.request("POST", port);
        EXPECT_EQ(r.status, 200) << port;
        EXPECT_EQ(r.body, R"({"ok":true,"error":""})") << port;
    }
}

struct edge_case {
    const char* method;
    const char* target;
    int status;
};

TEST_F(HttpRoutes, UnroutedRequestsGetTheServersAnswers) {
    const std::vector<edge_case> cases{
        {"PUT", "/devices", 501},
        {"PUT", "/expert/status", 501},
        {"PUT", "/ports/x/reset", 501},
        {"DELETE", "/version", 501},
        {"DELETE", "/devices", 501},
        {"GET", "/serial_enable", 404},
        {"GET", "/ports/x/reset", 404},
        {"GET", "/..%2f..%2fetc%2fpasswd", 400},
        {"GET", "/assets/..%2f..%2f..%2fetc%2fpasswd", 400},
    };
    for (const auto& c : cases) {
        const auto r = client.request(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.target;
    }
}

TEST_F(HttpRoutes, PreflightsAreAnsweredAndForeignPagesMayNotChangeState) {
    const auto pre = client.request("OPTIONS", "/devices", {},
                                    {{"Origin", "http://example.com"},
                                     {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://example.com");
    EXPECT_NE(pre.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);

    const auto foreign = client.request("POST", "/settings", R"({"communication/serial/enabled":false})",
                                        {{"Origin", "http://example.com"}});
    EXPECT_EQ(foreign.status, 403);
    const auto reset = client.request("POST", "/ports/x/reset", {}, {{"Origin", "http://example.com"}});
    EXPECT_EQ(reset.status, 403);
    EXPECT_EQ(get("/settings/communication/serial/enabled?format=plain").body, R"("true")");
    const auto status = get("/expert/status");
    EXPECT_NE(status.body.find(R"("serial_enable":true)"), std::string::npos);
    const auto read = get("/devices", {{"Origin", "http://example.com"}});
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.header("Access-Control-Allow-Origin"), "http://example.com");
}

// An arm that is detected but never answers its body orientation does not
// become ready, and no listing shows it.
TEST(HttpDevices, AnArmThatIsNotReadyIsAbsent) {
    sim::torvik3 ready;
    sim::torvik3 stuck;
    sim::torvik3::info info;
    info.id = 0x0B01;
    stuck.set_info(info);
    stuck.silence({12, 0});
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {ready.path(), stuck.path()});
    ASSERT_TRUE(host.wait_for("[devices][port " + stuck.path() + "] creating torvik3 controller",
                              1, std::chrono::seconds(60)))
        << host.log();
    ASSERT_TRUE(host.wait_for(k_ready_arm, 1, std::chrono::seconds(60))) << host.log();
    http_client client(host.ports.http);
    for (const char* target : {"/devices", "/3.0/devices", "/expert/status"}) {
        const auto r = client.get(target);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("0A3F"), std::string::npos) << target << ": " << r.body;
        EXPECT_EQ(r.body.find("0B01"), std::string::npos) << target << ": " << r.body;
    }
}

}  // namespace
}  // namespace korva::test
