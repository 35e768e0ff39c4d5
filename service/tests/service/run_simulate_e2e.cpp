// scripts/run --simulate over the programs already built: the service lists
// the simulated arm, and a session client's force moves its cursor, which
// comes to rest inside the arm's box once the force stops.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/arm_body.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/started_program.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;
using vec3 = std::array<double, 3>;
using clock_type = std::chrono::steady_clock;

// The arm's vector member `name` in a reply, when the reply holds one.
std::optional<vec3> vector_of(const std::string& reply, const std::string& name) {
    const std::regex member("\"" + name + R"(":\{"x":([^,]+),"y":([^,]+),"z":([^}]+)\})");
    std::smatch m;
    if (!std::regex_search(reply, m, member)) return std::nullopt;
    return vec3{std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
}

double length(const vec3& v) { return std::hypot(v[0], v[1], v[2]); }

vec3 minus(const vec3& a, const vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

class RunSimulate : public ::testing::Test {
protected:
    RunSimulate() {
        std::ofstream(settings) << "{\"communication/http/port\":" << ports.http
                                << ",\"communication/websocket/legacy_port\":" << ports.http
                                << ",\"communication/websocket/port\":" << ports.ws
                                << ",\"communication/events/port\":" << ports.events << "}";
    }
    ~RunSimulate() override {
        std::error_code ec;
        std::filesystem::remove(settings, ec);
    }

    host_ports ports;
    std::filesystem::path settings = std::filesystem::temp_directory_path() /
                                     ("korva-run-e2e-" + std::to_string(::getpid()) + ".json");
};

TEST_F(RunSimulate, TheArmIsListedAndItsCursorMovesAlongAForceThenComesToRestInItsBox) {
    service_host run({KORVA_RUN_SCRIPT, "--simulate", "arm", "--settings", settings.string()},
                     {std::string("KORVA_RUN_BUILD_DIR=") + KORVA_BUILD_DIR}, ports);
    ASSERT_TRUE(run.wait_for("simulated: arm 0A3F /dev/pts/")) << run.log();
    ASSERT_TRUE(run.wait_for("Korva Service started gracefully")) << run.log();

    // Listed once the ready sequence after its wake-up has run.
    http_client http(ports.http);
    bool listed = false;
    for (const auto deadline = clock_type::now() + 60s; !listed && clock_type::now() < deadline;) {
        const auto devices = http.get("/devices").body;
        listed = devices.find("\"device_id\":\"0A3F\"") != std::string::npos &&
                 devices.find("\"ready\":true") != std::string::npos;
        if (!listed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(listed) << run.log();

    ws_client session(ports.ws);
    ASSERT_TRUE(session.upgraded());
    ASSERT_TRUE(session.receive()) << run.log();
    const auto force = [&](double x, double y, double z) {
        return R"({"torvik3":[{"device_id":"0A3F","commands":{"set_cursor_force":{"vector":{"x":)" +
               std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"z":)" + std::to_string(z) +
               "}}}}]}";
    };
    // A cursor state in each reply; nothing when the connection ends.
    struct cursor {
        vec3 position;
        vec3 velocity;
    };
    const auto exchange = [&](const std::string& text) -> std::optional<cursor> {
        if (!session.send(text)) return std::nullopt;
        const auto reply = session.receive();
        if (!reply) return std::nullopt;
        const auto p = vector_of(*reply, "cursor_position");
        const auto v = vector_of(*reply, "cursor_velocity");
        if (!p || !v) return std::nullopt;
        return cursor{*p, *v};
    };

    // 1 N along the application's y for 200 ms: the arm's first answer gives
    // the start, before the body has moved a step that shows.
    const vec3 along{0, 1, 0};
    std::optional<vec3> start;
    cursor last{};
    const auto pushed_until = clock_type::now() + 200ms;
    while (clock_type::now() < pushed_until || !start) {
        const auto c = exchange(force(along[0], along[1], along[2]));
        ASSERT_TRUE(c) << run.log();
        if (!start && length(c->position) > 0) start = c->position;
        last = *c;
        ASSERT_LT(clock_type::now(), pushed_until + 30s) << "the arm never reported its cursor";
    }
    EXPECT_GT(length(last.velocity), 0.01) << "moving while pushed";

    // Force off: the damping brings it to rest.
    ASSERT_TRUE(exchange(force(0, 0, 0)));
    bool resting = false;
    for (const auto deadline = clock_type::now() + 30s; !resting && clock_type::now() < deadline;) {
        const auto c = exchange("{}");
        ASSERT_TRUE(c) << run.log();
        resting = length(c->velocity) < 1e-4 && length(minus(c->position, last.position)) < 1e-6;
        last = *c;
        if (!resting) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(resting) << "velocity (" << last.velocity[0] << ", " << last.velocity[1] << ", "
                         << last.velocity[2] << ")";
    const auto moved = minus(last.position, *start);
    const double forward = moved[0] * along[0] + moved[1] * along[1] + moved[2] * along[2];
    EXPECT_GT(forward, 0.01) << "moved " << moved[0] << ", " << moved[1] << ", " << moved[2];
    EXPECT_LT(length(minus(moved, {forward * along[0], forward * along[1], forward * along[2]})),
              0.1 * forward)
        << "along the force";

    // In the device's own space, as the service lists it: inside the box.
    const auto device = vector_of(http.get("/devices").body, "cursor_position");
    ASSERT_TRUE(device);
    const auto& box = sim::arm_body::k_torvik3_reach;
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE((*device)[i], box.min[i] - 1e-6) << i;
        EXPECT_LE((*device)[i], box.max[i] + 1e-6) << i;
    }

    // The simulators stop with the service: the arm's port hangs up. Held
    // open here, since another test may soon get a pty of the same number.
    std::smatch line;
    const auto log = run.log();
    ASSERT_TRUE(std::regex_search(log, line, std::regex("simulated: arm 0A3F (/dev/pts/[0-9]+)")));
    const std::string port = line[1];
    const int fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << port;
    run.terminate();
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
    EXPECT_TRUE(run.wait_for("Korva Service has stopped")) << run.log();
    bool hung_up = false;
    for (const auto deadline = clock_type::now() + 20s; !hung_up && clock_type::now() < deadline;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char drain[256];
        const auto n = ::read(fd, drain, sizeof drain);
        hung_up = n == 0 || (n < 0 && errno == EIO);
    }
    ::close(fd);
    EXPECT_TRUE(hung_up) << port;
}

// An arm's hand after a colon and the grip buttons' FIFO that the run
// names, seen through the service: the floor hand strokes the cursor below
// the Torvik floor (2 cm under the arm's zero), and lines written to the
// FIFO hold and let go of the grip's c.
TEST_F(RunSimulate, AnArmTakesItsHandAndTheRunsFifoPressesTheWirelessGripsButtons) {
    service_host run({KORVA_RUN_SCRIPT, "--simulate", "arm:floor,wireless", "--settings", settings.string()},
                     {std::string("KORVA_RUN_BUILD_DIR=") + KORVA_BUILD_DIR, "DISPLAY=", "WAYLAND_DISPLAY="}, ports);
    ASSERT_TRUE(run.wait_for("simulated: the wireless grip's buttons: echo c > ")) << run.log();
    std::smatch m;
    const auto said = run.log();
    ASSERT_TRUE(std::regex_search(said, m, std::regex("echo c > (\\S+) taps c"))) << said;
    const std::string fifo = m[1];
    http_client http(ports.http);
    const auto devices = [&] {
        try {
            return http.get("/devices").body;
        } catch (const std::exception&) {
            return std::string();  // not listening yet
        }
    };
    const auto within = [](std::chrono::seconds bound, auto done) {
        for (const auto end = clock_type::now() + bound; clock_type::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    };
    EXPECT_TRUE(within(60s, [&] {
        const auto p = vector_of(devices(), "cursor_position");
        return p && (*p)[2] < sim::arm_body::k_torvik_floor.height - 0.005;
    })) << devices();
    const auto c_is = [&](bool down) {
        return devices().find(std::string("\"buttons\":{\"a\":false,\"b\":false,\"c\":") + (down ? "true" : "false")) !=
               std::string::npos;
    };
    ASSERT_TRUE(within(60s, [&] { return c_is(false); })) << devices();
    // Nothing of the run's own, the simulators' FIFO among it, is left for
    // what the service host starts to inherit.
    const auto host = child_named(run.pid(), "korva-service-host");
    ASSERT_NE(host, 0) << "no service host among the run's children";
    EXPECT_EQ(inherited_files_in(host, std::filesystem::path(fifo).parent_path()), std::vector<std::string>{});
    std::ofstream(fifo) << "c down\n";
    EXPECT_TRUE(within(30s, [&] { return c_is(true); })) << devices();
    std::ofstream(fifo) << "c up\n";
    EXPECT_TRUE(within(30s, [&] { return c_is(false); })) << devices();
    run.terminate();
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

// Arguments scripts/run refuses before it starts or builds anything, with
// status 2 and what is wrong.
TEST(RunArguments, AHandOnlyForAnArmAndHubSettingsOnlyForASimulatedHub) {
    const auto file = std::filesystem::temp_directory_path() / ("korva-run-args-" + std::to_string(::getpid()));
    std::ofstream(file) << "{}";
    struct row {
        std::vector<std::string> args;
        std::string display;
        std::string says;
    };
    const std::vector<row> rows = {
        {{"--simulate", "arm:wave"}, "", "only an arm takes a hand (arm:floor, arm:circle, arm:still), not 'arm:wave'"},
        {{"--simulate", "wireless:floor"}, "", "only an arm takes a hand"},
        {{"--simulate", "pen:floor"}, "", "--simulate takes arm, grip and wireless, not 'pen:floor'"},
        {{"--simulate", "arm", "--hub-settings", file.string()}, "", "--hub-settings is for the hub"},
        {{"--hub-settings", file.string()}, ":0", "--hub-settings is for the hub"},
        {{"--simulate", "arm", "--hub-settings", "/nonexistent/settings.json"}, ":0",
         "cannot read /nonexistent/settings.json"},
        {{"--simulate", "arm", "--hub-settings"}, ":0", "--hub-settings needs a value"},
    };
    for (const auto& r : rows) {
        std::string joined;
        for (const auto& a : r.args) joined += a + " ";
        SCOPED_TRACE(joined + "with DISPLAY=" + r.display);
        std::vector<std::string> args{KORVA_RUN_SCRIPT};
        args.insert(args.end(), r.args.begin(), r.args.end());
        service_host run(args, {std::string("KORVA_RUN_BUILD_DIR=") + KORVA_BUILD_DIR, "DISPLAY=" + r.display,
                                "WAYLAND_DISPLAY="},
                         {});
        EXPECT_EQ(run.wait_exit(), 2) << run.log();
        // Read to its end, which its exit does not wait for: no line holds a NUL.
        EXPECT_FALSE(run.wait_for(std::string(1, '\0'))) << run.log();
        EXPECT_NE(run.log().find("scripts/run: " + r.says), std::string::npos) << run.log();
        EXPECT_EQ(run.log().find("simulated:"), std::string::npos) << run.log();
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace korva::test
