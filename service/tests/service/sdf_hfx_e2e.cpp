// SDF effects through the loaded library in the service host: a session puts
// a sphere beside the simulated arm's cursor, the arm is sent forces along
// the line from the sphere's centre to the cursor, and an events client sees
// the cursor enter the effect's range once.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/events_subscriber.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {


std::array<float, 3> force_of(const sim::bytes& m) {
    std::array<float, 3> f{};
    for (std::size_t i = 0; i < 3 && m.size() >= 13; ++i) {
        std::uint32_t v;
        std::memcpy(&v, m.data() + 1 + 4 * i, 4);
        f[i] = std::bit_cast<float>(v);
    }
    return f;
}

class SdfThroughTheHost : public ::testing::Test {
protected:
    void SetUp() override {
        arm.set_motion(at({0.f, 0.f, 0.f}));
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host.log();
        events = std::make_unique<events_subscriber>(host.ports.events);
        ASSERT_TRUE(events->upgraded);
        session = std::make_unique<ws_client>(host.ports.ws, "/?profile=e2e");
        const auto hello = receive_session_hello(*session);
        ASSERT_FALSE(hello.id.empty()) << hello.text;
        session_id = hello.id;
    }
    static sim::torvik3::motion at(sim::torvik3::float3 position) {
        sim::torvik3::motion m;
        m.position = position;
        return m;
    }
    // Whether a force came after message `from` whose direction is `dir`.
    bool force_along(std::size_t from, std::array<float, 3> dir) {
        return eventually(
            [&] {
                const auto all = arm.device().received();
                for (std::size_t i = from; i < all.size(); ++i) {
                    if (all[i].empty() || all[i][0] != k_cursor_force) continue;
                    const auto f = force_of(all[i]);
                    const float n = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
                    if (n < 1e-4f) continue;
                    if (std::fabs(f[0] / n - dir[0]) < 1e-3f && std::fabs(f[1] / n - dir[1]) < 1e-3f &&
                        std::fabs(f[2] / n - dir[2]) < 1e-3f)
                        return true;
                }
                return false;
            },
            std::chrono::seconds(30));
    }

    torvik3_with_firmware arm{7, 12};
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    std::unique_ptr<events_subscriber> events;
    http_client client{host.ports.http};
    std::unique_ptr<ws_client> session;
    std::string session_id;
};

TEST_F(SdfThroughTheHost, ASphereBesideTheCursorPushesItAwayAndReportsTheEntry) {
    // A 1 cm sphere at x = 10 cm in the arm's own frame, its reversed ramp over
    // 2 cm: the cursor at the origin is out of range.
    const std::string command =
        R"({"torvik3":[{"device_id":"0A3F","commands":{"sdf":{"from_space":"device","objects":[)"
        R"({"id":"ball","shape":{"primitive":"sphere","parameters":{"r":0.01}},"range":0.02,)"
        R"("reverse_easing":true,"transform":{"position":{"x":0.1,"y":0,"z":0}}}]}}}]})";
    ASSERT_TRUE(eventually([&] {
        session->send(command);
        session->receive();
        const auto listed = client.get("/torvik3/0/sdf?session=%23" + session_id);
        return listed.status == 200 && listed.body.find(R"("id":"ball")") != std::string::npos;
    }));
    const auto listed = client.get("/torvik3/0/sdf?session=%23" + session_id);
    EXPECT_NE(listed.body.find(R"("session_id":)" + session_id), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find(R"("devices":["0A3F"])"), std::string::npos) << listed.body;

    // Into range: halfway up the reversed ramp, pushed away from the centre.
    const auto from = arm.device().received_count();
    arm.set_motion(at({0.08f, 0.f, 0.f}));
    EXPECT_TRUE(force_along(from, {-1.f, 0.f, 0.f})) << host.log();
    arm.set_motion(at({0.1f, 0.02f, 0.f}));
    EXPECT_TRUE(force_along(from, {0.f, 1.f, 0.f})) << host.log();

    // One entry, then the removal's event behind it.
    session->send(
        R"({"torvik3":[{"device_id":"0A3F","commands":{"sdf":{"mode":"remove","objects":[{"id":"ball"}]}}}]})");
    std::size_t entered = 0;
    for (;;) {
        const auto frame = events->next_with("sdf-sdf_hfx-");
        ASSERT_TRUE(frame) << host.log();
        if (frame->find("sdf-sdf_hfx-range-entered") != std::string::npos) {
            EXPECT_NE(frame->find(R"("data":{"session_id":)" + session_id +
                                  R"(,"device_id":"0A3F","hfx_id":"ball"})"),
                      std::string::npos)
                << *frame;
            ++entered;
        }
        if (frame->find("sdf-sdf_hfx-deleted") != std::string::npos) break;
    }
    EXPECT_EQ(entered, 1u);
}

// One arm, two sessions of one manager: A holds an effect that gives the
// cursor no force and sends no command; B drives the arm with a force of its
// own, which A's effect never gives.
struct sharing_case {
    const char* name;
    bool probe;  // features/sdf/probe_on_zero_force/enabled
    // devices/*torvik/control_timeout_ms. Where A must keep the arm, far
    // longer than any stall of a loaded machine between two ticks: a lock
    // that lapsed in one would hand B the arm beside A's acting effect.
    int control_timeout_ms;
};
void PrintTo(const sharing_case& c, std::ostream* out) { *out << "probe " << c.name; }

class SdfArmSharing : public ::testing::TestWithParam<sharing_case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host.log();
        events = std::make_unique<events_subscriber>(host.ports.events);
        ASSERT_TRUE(events->upgraded);
        a = open_session(a_id);
        b = open_session(b_id);
    }
    std::unique_ptr<ws_client> open_session(std::string& id) {
        auto ws = std::make_unique<ws_client>(host.ports.ws, "/?profile=e2e");
        id = receive_session_hello(*ws).id;
        EXPECT_FALSE(id.empty());
        return ws;
    }
    static std::string settings(const sharing_case& c) {
        // A probe soon after the force falls to zero.
        return std::string(R"(,"features/sdf/probe_on_zero_force/enabled":)") +
               (c.probe ? "true" : "false") +
               R"(,"features/sdf/probe_on_zero_force/delay":0.05)"
               R"(,"devices/*torvik/control_timeout_ms":)" +
               std::to_string(c.control_timeout_ms);
    }
    // Whether B's force has come to the arm.
    static bool b_force_in(cursor_force_log& forces) {
        for (const auto& f : forces.read())
            if (std::fabs(f[0]) < 1e-3f && std::fabs(f[1] - 0.25f) < 1e-3f &&
                std::fabs(f[2]) < 1e-3f)
                return true;
        return false;
    }
    // B's force, sent at about 100 Hz until the arm is given it.
    bool b_drives(cursor_force_log& forces, std::chrono::seconds bound) {
        const auto command =
            R"({"torvik3":[{"device_id":"0A3F","commands":{"set_cursor_force":)"
            R"({"from_space":"device","vector":{"x":0,"y":0.25,"z":0}}}}]})";
        return eventually(
            [&] {
                if (!b->send(command) || !b->receive()) return false;
                return b_force_in(forces);
            },
            bound);
    }

    torvik3_with_firmware arm{7, 12};
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}, {},
                      settings(GetParam())};
    std::unique_ptr<events_subscriber> events;
    std::unique_ptr<ws_client> a, b;
    std::string a_id, b_id;
};

TEST_P(SdfArmSharing, AnIdleSessionGivesTheArmUpOnlyWhenItsZeroForceProbes) {
    // 1 mm at x = 50 cm, its reversed ramp 1 mm long: nothing at the cursor
    // (a ramp that is not reversed pushes with its whole force past its range).
    ASSERT_TRUE(a->send(
        R"({"torvik3":[{"device_id":"0A3F","commands":{"sdf":{"from_space":"device","objects":[)"
        R"({"id":"far","shape":{"primitive":"sphere","parameters":{"r":0.001}},"range":0.001,)"
        R"("reverse_easing":true,)"
        R"("transform":{"position":{"x":0.5,"y":0,"z":0}}}]}}}]})"));
    ASSERT_TRUE(a->receive());
    // Its effect took the arm for it.
    ASSERT_TRUE(host.wait_for("locked by session #" + a_id)) << host.log();
    cursor_force_log forces(arm);
    if (GetParam().probe) {
        EXPECT_TRUE(b_drives(forces, std::chrono::seconds(30)))
            << "B never drove the arm beside A's idle effect\n"
            << host.log();
        return;
    }
    // A's effect holds the arm while A stays: B is told so.
    ASSERT_TRUE(b->send(R"({"torvik3":[{"device_id":"0A3F","commands":{"set_cursor_force":)"
                        R"({"vector":{"x":0,"y":0.25,"z":0}}}}]})"));
    const auto busy = events->next_with(R"("name":"device-busy")");
    ASSERT_TRUE(busy) << host.log();
    EXPECT_NE(busy->find(R"("locked_by":)" + a_id + R"(,"attempted_by":)" + b_id),
              std::string::npos)
        << *busy;
    a->close();
    EXPECT_TRUE(b_drives(forces, std::chrono::seconds(60)))
        << "B never drove the arm after A left\n"
        << host.log();
}

INSTANTIATE_TEST_SUITE_P(Probe, SdfArmSharing,
                         ::testing::Values(sharing_case{"on", true, 50}, sharing_case{"off", false, 10'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korva::test
