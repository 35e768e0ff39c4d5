// The serial I/O log of a simulated arm and the deprecated serial and feature
// switches, on a started engine over a real socket.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/settings.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "service/manager/http_fixture.hpp"
#include "support/serial_io_hex.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"
#include "support/test_settings.hpp"
#include "support/wait.hpp"

// ctest: one process per test

namespace korva::test {

// The reply as a client reads it.
struct io_frame {
    std::uint64_t seq = 0;
    std::string dir;
    std::uint64_t t_us = 0;
    int code = -1;
    std::string hex;
};
BOOST_DESCRIBE_STRUCT(io_frame, (), (seq, dir, t_us, code, hex))

struct io_reply {
    std::uint64_t next_seq = 0;
    std::uint64_t oldest_seq = 0;
    bool dropped = false;
    bool armed = false;
    std::vector<io_frame> frames;
};
BOOST_DESCRIBE_STRUCT(io_reply, (), (next_seq, oldest_seq, dropped, armed, frames))

struct io_envelope {
    bool ok = false;
    std::string error;
    io_reply data;
};
BOOST_DESCRIBE_STRUCT(io_envelope, (), (ok, error, data))

namespace {

using core::settings;

constexpr const char* k_deprecation =
    R"("deprecation_warning":"This route is deprecated. Please use the `settings` api section.")";

std::string deprecated_body(bool ok, const std::string& error = "") {
    return std::string(R"({"ok":)") + (ok ? "true" : "false") + "," + k_deprecation +
           R"(,"error":")" + error + R"("})";
}

class SerialIoRoutes : public http_config_rig {
protected:
    static constexpr const char* k_route = "/torvik3/0A3F/expert/serial_io";

    // A 200 reply in the envelope, read back.
    io_reply read(const std::string& method, const std::string& query = "") {
        const auto reply = client->request(method, k_route + query);
        EXPECT_EQ(reply.status, 200) << method << query << ": " << reply.body;
        io_envelope envelope;
        EXPECT_TRUE(core::json::read(reply.body, envelope).ok()) << reply.body;
        EXPECT_TRUE(envelope.ok) << reply.body;
        return envelope.data;
    }

    static bool has_direction(const io_reply& r, const char* dir) {
        return std::any_of(r.frames.begin(), r.frames.end(),
                           [dir](const io_frame& f) { return f.dir == dir; });
    }

    test::setting_reset restore{{"communication/serial/enabled"}};
};

TEST_F(SerialIoRoutes, ArmReadAndDisarmTheLogOfTheSimulatedArm) {
    // Never armed: nothing held, numbering from 1.
    const std::string empty =
        R"({"next_seq":1,"oldest_seq":1,"dropped":false,"armed":false,"frames":[]})";
    const struct {
        const char* method;
        std::string target;
        int status;
        std::string body;
    } never_armed[] = {
        {"GET", k_route, 200, ok_body(empty)},
        {"GET", std::string(k_route) + "?format=plain&since=", 200, empty},
        {"GET", "/torvik3/0/expert/serial_io?since=0", 200, ok_body(empty)},
        {"GET", "/sarn_grip/ab12/expert/serial_io", 400, error_body("Device must be an torvik")},
        {"POST", "/sarn_grip/0/expert/serial_io", 400, error_body("Device must be an torvik")},
        {"GET", "/torvik3/*/expert/serial_io", 400,
         error_body("ambiguous device selector, multiple could match")},
        {"DELETE", "/*/*/expert/serial_io", 400,
         error_body("wildcard device selector '*' is not allowed here")},
        {"GET", std::string(k_route) + "?since=abc", 400,
         error_body("invalid 'since' query (uint64 expected)")},
        {"GET", std::string(k_route) + "?since=99999999999999999999", 400,
         error_body("invalid 'since' query (uint64 expected)")},
        {"GET", std::string(k_route) + "?format=text", 400, error_body("Invalid format")},
    };
    for (const auto& c : never_armed) {
        const auto reply = client->request(c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
    }
    const auto unknown = client->get("/torvik3/FFFF/expert/serial_io");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.body.find("matches 'torvik3#FFFF'"), std::string::npos) << unknown.body;

    const auto armed = read("POST");
    EXPECT_TRUE(armed.armed);
    EXPECT_GE(armed.next_seq, 1u);
    EXPECT_EQ(armed.oldest_seq, 0u);
    EXPECT_TRUE(armed.frames.empty());

    // The arm's traffic, both ways.
    io_reply first;
    ASSERT_TRUE(eventually([&] {
        first = read("GET");
        return has_direction(first, "tx") && has_direction(first, "rx") && first.next_seq > 12;
    })) << first.frames.size();
    EXPECT_TRUE(first.armed);
    EXPECT_FALSE(first.dropped);
    EXPECT_EQ(first.oldest_seq, first.frames.front().seq);
    std::set<std::string> sent;
    for (std::size_t i = 0; i < first.frames.size(); ++i) {
        const auto& f = first.frames[i];
        SCOPED_TRACE(testing::Message() << "frame " << f.seq << " " << f.dir << " " << f.hex);
        if (i > 0) {
            EXPECT_EQ(f.seq, first.frames[i - 1].seq + 1);
            EXPECT_GE(f.t_us, first.frames[i - 1].t_us);
        }
        ASSERT_GE(f.hex.size(), 2u);
        ASSERT_LE(f.hex.size(), 128u);
        EXPECT_EQ(f.hex.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(f.dir == "tx" || f.dir == "rx");
        if (f.dir != "tx") continue;
        EXPECT_EQ(f.code, std::stoi(f.hex.substr(0, 2), nullptr, 16));
        sent.insert(f.hex);
    }
    // The arm may still be reading the last of them.
    std::set<std::string> received;
    EXPECT_TRUE(eventually([&] {
        received = received_hex(arms[0]->device());
        return std::includes(received.begin(), received.end(), sent.begin(), sent.end());
    }));

    // A poller asking from the last "next_seq" gets only what came after.
    io_reply later;
    ASSERT_TRUE(eventually([&] {
        later = read("GET", "?since=" + std::to_string(first.next_seq));
        return !later.frames.empty();
    }));
    EXPECT_EQ(later.frames.front().seq, first.next_seq);
    EXPECT_FALSE(later.dropped);
    const auto tail = read("GET", "?since=12abc");
    ASSERT_FALSE(tail.frames.empty());
    EXPECT_EQ(tail.frames.front().seq, std::max<std::uint64_t>(12, tail.oldest_seq));

    // Arming again keeps what is held.
    const auto again = read("POST");
    EXPECT_TRUE(again.armed);
    EXPECT_GE(again.next_seq, later.next_seq);
    EXPECT_FALSE(read("GET", "?since=" + std::to_string(later.frames.front().seq)).frames.empty());

    const auto disarmed = read("DELETE");
    EXPECT_FALSE(disarmed.armed);
    EXPECT_TRUE(disarmed.frames.empty());
    EXPECT_GE(disarmed.next_seq, later.next_seq);
    const auto cleared = read("GET");
    EXPECT_FALSE(cleared.armed);
    EXPECT_TRUE(cleared.frames.empty());
    EXPECT_EQ(cleared.oldest_seq, cleared.next_seq);
    EXPECT_EQ(cleared.next_seq, disarmed.next_seq);  // nothing recorded once disarmed
    EXPECT_FALSE(cleared.dropped);
    const auto lost = read("GET", "?since=1");
    EXPECT_TRUE(lost.dropped);
    EXPECT_TRUE(lost.frames.empty());
}

TEST_F(SerialIoRoutes, SerialEnableSwitchesSerialAccessThroughItsSetting) {
    const event_capture events(service::events::event_bus::instance());
    const auto post = [&](const std::string& path, const std::string& body) {
        const auto reply = client->request("POST", path, body);
        EXPECT_EQ(reply.status, 200) << path << " " << body;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        return reply.body;
    };
    const auto changing = [&](bool on) {
        return log.count(std::string("---> serial networking status changing to enable(") +
                         (on ? "true" : "false") + ").");
    };
    const auto changed = [&](bool on) {
        return log.count(std::string("---> serial networking changed to enable(") +
                         (on ? "true" : "false") + ")");
    };

    // Bodies that do not read change nothing.
    const struct {
        const char* body;
        const char* error;
    } unread[] = {
        {"", "no_read_input"},
        {"[]", "expected_brace"},
        {R"({"enable":"yes"})", "expected_true_or_false"},
        {R"({"enable":true)", "expected_comma"},
    };
    for (const auto& c : unread)
        EXPECT_EQ(post("/serial_enable", c.body), deprecated_body(false, c.error)) << c.body;
    EXPECT_EQ(changing(true) + changing(false), 0u);
    EXPECT_TRUE(settings::get<bool>("communication/serial/enabled"));

    // Already on: the callback runs all the same.
    EXPECT_EQ(post("/serial_enable", R"({"enable":true,"comment":[1,2]})"), deprecated_body(true));
    EXPECT_EQ(changing(true), 1u);
    EXPECT_EQ(changed(true), 1u);
    EXPECT_EQ(client->get("/torvik3/0A3F/expert/serial_io").status, 200);

    // An empty object is "enable" false; any endpoint prefix is the same route.
    EXPECT_EQ(post("/3.0/serial_enable", "{}"), deprecated_body(true));
    EXPECT_FALSE(settings::get<bool>("communication/serial/enabled"));
    EXPECT_EQ(changing(false), 1u);
    EXPECT_EQ(changed(false), 1u);
    EXPECT_EQ(log.count("[devices] serial disabled: stopping 1 torvik3"), 1u);
    EXPECT_EQ(client->get("/torvik3/0A3F/expert/serial_io").status, 404);

    const std::size_t calls = std::size(unread) + 2;
    ASSERT_TRUE(eventually([&] { return events.count("http-route-deprecated") == calls; }))
        << events.count("http-route-deprecated");
    for (const auto& e : events.seen()) {
        if (e.name != "http-route-deprecated") continue;
        EXPECT_EQ(e.message, "This route is deprecated. Please use the `settings` api section.");
        EXPECT_NE(e.envelope.find(
                      R"("data":{"route":"/serial_enable","substitute":"/settings/communication/serial/enabled"})"),
                  std::string::npos)
            << e.envelope;
    }
}

// The grip hook and screensaver settings belong to the arm UX module.
constexpr const char* k_grip_enabled = "features/grip_hook/enabled";
constexpr const char* k_grip_hall = "features/grip_hook/hall";
constexpr const char* k_screensaver = "features/screensaver/enabled";
constexpr const char* k_grip_route = "/experimental/features/grip_dropped_simulation_stopper";
constexpr const char* k_screensaver_route = "/experimental/features/screensaver_enable";

class FeatureSwitchRoutes : public engine_http {
protected:
    std::string post(const char* path, const std::string& body) {
        const auto reply = client->request("POST", path, body);
        EXPECT_EQ(reply.status, 200) << path << " " << body;
        return reply.body;
    }
    event_capture events{service::events::event_bus::instance()};
};

TEST_F(FeatureSwitchRoutes, RefusedWhileTheirSettingsAreUnknown) {
    if (settings::has_setting(k_grip_enabled))
        GTEST_SKIP() << "the feature settings are registered in this process";
    EXPECT_EQ(post(k_grip_route, R"({"enable":true,"hall":3})"), deprecated_body(false));
    EXPECT_EQ(post(k_screensaver_route, R"({"enable":true})"), deprecated_body(false));
    EXPECT_EQ(post(k_screensaver_route, ""), deprecated_body(false, "no_read_input"));
    ASSERT_TRUE(eventually([&] { return events.count("http-route-deprecated") == 3; }));
}

class RegisteredFeatureSwitchRoutes : public FeatureSwitchRoutes {
protected:
    // Registered before the engine starts, as the module's own rows would be.
    void SetUp() override {
        if (!settings::has_setting(k_grip_enabled)) {
            register_test_setting<bool>(
                core::setting_def{k_grip_enabled,
                                  "Enable grip-hook auto-lock when grip is held upright"},
                false);
            register_test_setting<std::uint32_t>(
                core::setting_def{k_grip_hall,
                                  "Hall sensor value threshold to trigger grip lock (1-32)", 0,
                                  1, 32},
                16);
            register_test_setting<bool>(
                core::setting_def{k_screensaver,
                                  "Enable idle screensaver animation on Torvik3 devices"},
                false);
        }
        FeatureSwitchRoutes::SetUp();
    }
    test::setting_reset restore{{k_grip_enabled, k_grip_hall, k_screensaver}};
};

TEST_F(RegisteredFeatureSwitchRoutes, WriteTheirSettingsWithTheThresholdInRange) {
    // Each row acts on what the rows before it left.
    const struct {
        const char* body;
        const char* error;  // nullptr: read and written
        const char* enabled;
        const char* hall;
    } grip[] = {
        {R"({"enable":true})", nullptr, "true", "1"},
        {R"({"enable":true,"hall":7,"comment":[1,2]})", nullptr, "true", "7"},
        {R"({"hall":-5})", nullptr, "false", "1"},
        {R"({"enable":true,"hall":40})", nullptr, "true", "32"},
        {R"({"hall":-2147483648})", nullptr, "false", "1"},
        {R"({"enable":true,"hall":12})", nullptr, "true", "12"},
        {R"({"enable":"yes","hall":9})", "expected_true_or_false", "true", "12"},
        {R"({"hall":9.5})", "parse_number_failure", "true", "12"},
        {R"({"hall":"9"})", "parse_number_failure", "true", "12"},
        {R"({"hall":2147483648})", "parse_number_failure", "true", "12"},
        {"", "no_read_input", "true", "12"},
        {"[true]", "expected_brace", "true", "12"},
    };
    for (const auto& c : grip) {
        EXPECT_EQ(post(k_grip_route, c.body), deprecated_body(!c.error, c.error ? c.error : ""))
            << c.body;
        EXPECT_EQ(settings::get_json(k_grip_enabled), c.enabled) << c.body;
        EXPECT_EQ(settings::get_json(k_grip_hall), c.hall) << c.body;
    }

    const struct {
        const char* body;
        const char* error;
        const char* enabled;
    } screensaver[] = {
        {R"({"enable":true})", nullptr, "true"},
        {R"({"enable":1})", "expected_true_or_false", "true"},
        {"{}", nullptr, "false"},
    };
    for (const auto& c : screensaver) {
        EXPECT_EQ(post(k_screensaver_route, c.body),
                  deprecated_body(!c.error, c.error ? c.error : ""))
            << c.body;
        EXPECT_EQ(settings::get_json(k_screensaver), c.enabled) << c.body;
    }

    const std::size_t calls = std::size(grip) + std::size(screensaver);
    ASSERT_TRUE(eventually([&] { return events.count("http-route-deprecated") == calls; }));
    std::size_t grip_events = 0, screensaver_events = 0;
    for (const auto& e : events.seen()) {
        grip_events += e.envelope.find(
                           R"("route":"/experimental/features/grip_dropped_simulation_stopper","substitute":"/settings/features/grip_hook/enabled")") !=
                       std::string::npos;
        screensaver_events += e.envelope.find(
                                  R"("route":"/experimental/features/screensaver_enable","substitute":"/settings/features/screensaver/enabled")") !=
                              std::string::npos;
    }
    EXPECT_EQ(grip_events, std::size(grip));
    EXPECT_EQ(screensaver_events, std::size(screensaver));
}

}  // namespace
}  // namespace korva::test
