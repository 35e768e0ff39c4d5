// The synth module through the loaded library: vibration on a simulated arm
// set by a 3.1 session's commands, and the oscillator routes over HTTP.

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

std::string arm_command(std::string_view name, std::string_view body) {
    return R"({"torvik3":[{"device_id":"0A3F","commands":{")" + std::string(name) +
           R"(":)" + std::string(body) + "}}]}";
}

class Synth : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host.log();
    }

    // A 3.1 session that holds the arm; its id.
    std::string open_session(std::unique_ptr<ws_client>& ws, const std::string& profile = "e2e") {
        ws = std::make_unique<ws_client>(host.ports.ws, "/?preview=true&profile=" + profile);
        const auto hello = receive_session_hello(*ws);
        EXPECT_FALSE(hello.id.empty()) << hello.text;
        const std::string q = "/torvik3/0/oscillator?session=" + hello.id;
        EXPECT_TRUE(eventually([&] { return client.get(q).status == 200; })) << host.log();
        return hello.id;
    }

    // The x, y, z of the cursor force messages from `from` on.
    std::vector<std::array<float, 3>> forces_since(std::size_t from) {
        std::vector<std::array<float, 3>> out;
        const auto all = arm.device().received();
        for (std::size_t i = from; i < all.size(); ++i) {
            const auto& m = all[i];
            if (m.size() < 13 || m[0] != k_cursor_force) continue;
            std::array<float, 3> f{};
            for (int k = 0; k < 3; ++k) {
                std::uint32_t v;
                std::memcpy(&v, m.data() + 1 + 4 * k, 4);
                f[static_cast<std::size_t>(k)] = std::bit_cast<float>(v);
            }
            out.push_back(f);
        }
        return out;
    }

    http_reply post(const std::string& target, const std::string& body) {
        return client.request("POST", target, body);
    }

    torvik3_with_firmware arm{7, 12};
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    http_client client{host.ports.http};
};

TEST_F(Synth, ASessionShakesTheArmAlongXUntilItStopsAndItsClosingFreesTheChannel) {
    EXPECT_TRUE(host.wait_for("[modules] constructing : Synth")) << host.log();
    EXPECT_TRUE(host.wait_for("Initializing Synth module http routes"));
    EXPECT_TRUE(host.wait_for(
        "Adding http route: /{device_type}/{id_or_index}/oscillator [GET, POST, DELETE]"));
    EXPECT_TRUE(host.wait_for(
        "[synth][audio] vibration clock started (period 160 frames, rate 16000)"));

    std::unique_ptr<ws_client> a;
    const auto id = open_session(a);
    const std::size_t before = arm.device().received_count();
    ASSERT_TRUE(a->send(arm_command(
        "set_oscillator",
        R"({"settings":{"amplitude":1,"frequency":5,"direction":{"x":1,"y":0,"z":0}}})")));
    ASSERT_TRUE(eventually([&] {
        bool positive = false, negative = false;
        for (const auto& f : forces_since(before)) {
            if (f[1] != 0.f || f[2] != 0.f) continue;
            positive |= f[0] > 0.05f;
            negative |= f[0] < -0.05f;
        }
        return positive && negative;
    }, 30s)) << host.log();

    ASSERT_TRUE(a->send(arm_command("stop_oscillators", "{}")));
    ASSERT_TRUE(host.wait_for("[session #" + id + "][torvik3 #0A3F] stopped oscillator"));
    const std::size_t stopped = arm.device().received_count();
    ASSERT_TRUE(eventually([&] {
        const auto f = forces_since(stopped);
        return f.size() >= 20 && std::all_of(f.end() - 10, f.end(), [](const auto& v) {
                   return v[0] == 0.f && v[1] == 0.f && v[2] == 0.f;
               });
    }, 30s));

    // Two more sessions take both channels; a third waits until one closes.
    std::unique_ptr<ws_client> b, c, d;
    const auto ib = open_session(b), ic = open_session(c), idd = open_session(d);
    const std::string body = R"({"amplitude":0.2,"frequency":100})";
    EXPECT_EQ(post("/torvik3/0/oscillator/0?session=" + ib, body).body.substr(0, 28),
              R"({"status":200,"message":"OK")");
    EXPECT_EQ(post("/torvik3/0/oscillator/0?session=" + ic, body).body.substr(0, 28),
              R"({"status":200,"message":"OK")");
    const auto full = post("/torvik3/0/oscillator/0?session=" + idd, body);
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(
        full.body,
        R"({"status":409,"message":"Could not retrieve an available oscillator. All active."})");
    const auto none = client.get("/torvik3/0/oscillator?session=" + idd);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"ok":false,"error":"Device not found"})");
    b->close();
    ASSERT_TRUE(
        host.wait_for("[session #" + ib + "] disabling oscillators for all devices in session"))
        << host.log();
    // The channel is free once the closed session's stop has run to its end.
    std::string last;
    EXPECT_TRUE(eventually([&] {
        last = post("/torvik3/0/oscillator/0?session=" + idd, body).body;
        return last.starts_with(R"({"status":200,"message":"OK")");
    })) << last;
}

// A steady tone reaches the arm in every force frame, whatever the main
// loop's tick rate against the vibration clock's 16 kHz: none of 4000 frames
// after its first is exactly 0 N.
TEST_F(Synth, ASteadyToneLeavesNoForceFrameAtZero) {
    std::unique_ptr<ws_client> a;
    open_session(a);
    const std::size_t before = arm.device().received_count();
    ASSERT_TRUE(a->send(arm_command(
        "set_oscillator",
        R"({"settings":{"amplitude":1,"frequency":20,"direction":{"x":1,"y":0,"z":0}}})")));
    std::size_t first = 0;
    ASSERT_TRUE(eventually([&] {
        const auto f = forces_since(before);
        const auto moved = std::find_if(f.begin(), f.end(), [](const auto& v) { return v[0] != 0.f; });
        first = static_cast<std::size_t>(moved - f.begin());
        return moved != f.end();
    }, 30s)) << host.log();
    constexpr std::size_t k_frames = 4000;
    std::vector<std::array<float, 3>> f;
    ASSERT_TRUE(eventually([&] {
        f = forces_since(before);
        return f.size() >= first + k_frames;
    }, 120s)) << "4000 force frames after the tone's first";
    const auto zeros = std::count_if(f.begin() + static_cast<std::ptrdiff_t>(first),
                                     f.begin() + static_cast<std::ptrdiff_t>(first + k_frames),
                                     [](const auto& v) { return v[0] == 0.f; });
    EXPECT_EQ(zeros, 0);
}

TEST_F(Synth, TheOscillatorRoutes) {
    std::unique_ptr<ws_client> ws;
    const auto id = open_session(ws, "studio");
    const std::string q = "?session=" + id;
    const std::string rest =
        R"({"oscillator":0,"shape":"sine_wave","amplitude":0,"frequency":220,"duration":0,)"
        R"("direction":{"x":0,"y":0,"z":1}})";

    EXPECT_EQ(client.get("/torvik3/0/oscillator" + q).body,
              R"({"ok":true,"error":"","data":[)" + rest + "," + rest + "]}");
    EXPECT_EQ(client.get("/torvik3/0/oscillator" + q + "&format=plain").body,
              "[" + rest + "," + rest + "]");

    // One oscillator by selector: absent keys from a bare record.
    const auto posted = post("/torvik3/0A3F/oscillator/1" + q, R"({"amplitude":1,"extra":[1]})");
    EXPECT_EQ(posted.status, 200);
    const std::string one =
        R"({"oscillator":1,"shape":"sine_wave","amplitude":1,"frequency":220,"duration":0,)"
        R"("direction":{"x":0,"y":0,"z":1}})";
    EXPECT_EQ(posted.body, R"({"status":200,"message":"OK","data":)" + one + "}");
    // Applied at the next tick.
    const auto reads = [&](const std::string& target, const std::string& body) {
        return eventually([&] { return client.get(target).body == body; });
    };
    EXPECT_TRUE(
        reads("/torvik3/0/oscillator/1" + q, R"({"ok":true,"error":"","data":)" + one + "}"));
    for (const std::string all : {"/torvik3/0/oscillator/*", "/torvik3/0/oscillator/all"})
        EXPECT_EQ(client.get(all + q + "&format=plain").body, "[" + rest + "," + one + "]") << all;
    EXPECT_EQ(client.get("/torvik3/0/oscillator" + q + "&oscillator_selector=1&format=plain").body,
              one);

    // A body naming the other oscillator is overruled by the selector.
    EXPECT_EQ(post("/torvik3/0/oscillator/0" + q, R"({"oscillator":1,"amplitude":2})").status, 200);
    EXPECT_TRUE(host.wait_for("[session #" + id +
                              "][0A3F torvik3] oscillator selector does not match. Ignoring body"));
    const std::string two =
        R"({"oscillator":0,"shape":"sine_wave","amplitude":2,"frequency":220,"duration":0,)"
        R"("direction":{"x":0,"y":0,"z":1}})";
    EXPECT_TRUE(reads("/torvik3/0/oscillator/0" + q + "&format=plain", two));
    EXPECT_EQ(client.get("/torvik3/0/oscillator/1" + q + "&format=plain").body, one);

    // The base route: an array starts from the setting defaults, an object from a bare record.
    const auto listed = post("/torvik3/0/oscillator" + q, R"([{"frequency":30}])");
    EXPECT_EQ(listed.body,
              R"({"status":200,"message":"OK","data":[{"oscillator":0,"shape":"sine_wave",)"
              R"("amplitude":0.5,"frequency":30,"duration":0,"direction":{"x":0,"y":0,"z":1}}]})");
    EXPECT_EQ(post("/torvik3/0/oscillator" + q, "[]").body,
              R"({"status":200,"message":"OK","data":[]})");
    // Out of range, however far: clamped.
    EXPECT_EQ(post("/torvik3/0/oscillator/1" + q,
                   R"({"oscillator":1,"amplitude":1e400,"frequency":1,"duration":-5,)"
                   R"("direction":{"x":1e39,"y":0,"z":0}})")
                  .body,
              R"({"status":200,"message":"OK","data":{"oscillator":1,"shape":"sine_wave",)"
              R"("amplitude":10,"frequency":5,"duration":0,"direction":{"x":0,"y":0,"z":1}}})");

    const struct {
        std::string method, target, body, reply;
        int status;
    } errors[] = {
        {"POST", "/torvik3/0/oscillator/0" + q, R"({"shape":"SINE_WAVE"})", "unexpected_enum", 400},
        {"POST", "/torvik3/0/oscillator/0" + q, "", "no_read_input", 400},
        {"POST", "/torvik3/0/oscillator/0" + q, "[]", "expected_brace", 400},
        {"POST", "/torvik3/0/oscillator/0" + q, R"({"oscillator":1.5})", "parse_number_failure",
         400},
        {"POST", "/torvik3/0/oscillator" + q, "5", "no_matching_variant_type", 400},
        {"POST", "/torvik3/0/oscillator/-1" + q, "{}", "Invalid oscillator selector", 400},
        {"POST", "/torvik3/0/oscillator/x1" + q, "{}", "Invalid oscillator selector", 400},
        {"GET", "/torvik3/0/oscillator/2" + q, "", "Invalid oscillator selector", 400},
        {"GET", "/torvik3/0/oscillator/4294967297" + q, "", "Invalid oscillator selector", 400},
        {"GET", "/sarn_grip/0/oscillator" + q, "", "Device must be an torvik", 400},
        {"GET", "/torvik3/0/oscillator", "", "missing session selector", 400},
        {"GET", "/torvik3/*/oscillator" + q, "", "ambiguous device selector, multiple could match",
         400},
    };
    for (const auto& e : errors) {
        const auto r = client.request(e.method, e.target, e.body);
        EXPECT_EQ(r.status, e.status) << e.target << " " << e.body;
        EXPECT_EQ(r.body, R"({"ok":false,"error":")" + e.reply + R"("})")
            << e.target << " " << e.body;
    }
    // Stopping: by session id, by profile name, by index; failures keep HTTP 200.
    const std::string zero = R"({"status":404,"message":"Stopped 0 oscillators"})";
    const std::string stopped_one = R"({"status":200,"message":"Stopped 1 oscillators"})";
    const auto del = [&](const std::string& target) { return client.request("DELETE", target); };
    EXPECT_EQ(del("/torvik3/FFFF/oscillator" + q).body, zero);
    EXPECT_EQ(del("/torvik3/FFFF/oscillator").body, zero);
    EXPECT_EQ(del("/torvik3/0/oscillator?session=studio").body, stopped_one);
    const auto sounding = [&] {
        ASSERT_EQ(post("/torvik3/0/oscillator/0" + q, R"({"amplitude":1})").status, 200);
    };
    sounding();
    EXPECT_EQ(del("/torvik3/0/oscillator?session=%23" + id).body, stopped_one);
    sounding();
    EXPECT_EQ(del("/torvik3/all/oscillator?session=%23" + id).body, stopped_one);
    EXPECT_EQ(del("/torvik3/*/oscillator?session=%23" + id).body, zero);
    sounding();
    EXPECT_EQ(del("/torvik3/*/oscillator").body, stopped_one);
    sounding();
    EXPECT_EQ(del("/torvik3/0A3F/oscillator?session=*").body, stopped_one);

    // Disabled: every request is refused before anything is read.
    ASSERT_EQ(post("/settings/features/synth/enabled", "false").status, 200);
    const auto off = client.get("/torvik3/0/oscillator" + q);
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, R"({"ok":false,"error":"Module Synth not enabled"})");
}

}  // namespace
}  // namespace korva::test
