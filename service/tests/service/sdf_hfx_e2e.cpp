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

}  // namespace
}  // namespace korva::test
