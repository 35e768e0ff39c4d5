// The gel runner's frame handling on an injected clock: the cursor's mapping
// into the sheet, the contact pass and its force, the step length, the rates
// and the "gel-state" event.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "demos/gel_runner.hpp"
#include "demos/demo_rig.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
namespace gr = device_manager::demos::gel_runner;
namespace gs = device_manager::demos::gel_sim;
using device_manager::demos::ParamSender;
using device_manager::demos::device_frame::Cursor;
using device_manager::service::commands::WireFormat;
using Json = device_manager::ordered_json;

std::string six(double v) {
    char t[64];
    std::snprintf(t, sizeof t, "%.6f", v);
    return t;
}

class GelFrames : public ::testing::Test {
protected:
    GelFrames() : handler(app, params.receiver(), clock) { handler.on_open(); }

    // One frame with the cursor; the answer it wrote, sent unless told.
    std::string frame(Cursor c, std::string text = "{}", bool sent = true) {
        answer.clear();
        device_manager::demos::demo_link::Handler::Frame f{text, c, wire, "04A1", answer};
        handler.on_pass();
        handler.on_frame(f);
        if (sent) handler.on_sent();
        return answer;
    }
    std::array<double, 3> force_of(const std::string& a) {
        const auto j = Json::parse(a);
        const auto& v = j["torvik3"][0]["commands"]["set_cursor_force"]["vector"];
        return {v["x"].get<double>(), v["y"].get<double>(), v["z"].get<double>()};
    }

    hub_test::FakeApp app;
    std::shared_ptr<hub_test::FakeClock> clock = std::make_shared<hub_test::FakeClock>();
    ParamSender<gr::GelParams> params{gr::GelParams{}};
    gr::GelHandler handler;
    WireFormat wire = WireFormat::vector();
    std::string answer;
};

TEST_F(GelFrames, TheCursorMapsIntoTheSheetByArmKind) {
    struct Case {
        bool pellan;
        std::array<const char*, 3> target;
    };
    for (const auto& c : {Case{false, {"0.466667", "0.350000", "0.466667"}}, Case{true, {"1.166667", "0.875000", "1.166667"}}}) {
        gr::GelHandler h(app, params.receiver(), clock);
        h.on_open();
        h.on_first_frame(c.pellan, false);
        std::string out;
        device_manager::demos::demo_link::Handler::Frame f{"{}", {0.1, 0.1, 0.1}, wire, "04A1", out};
        h.on_frame(f);
        EXPECT_EQ(six(h.target().x), c.target[0]) << c.pellan;
        EXPECT_EQ(six(h.target().y), c.target[1]) << c.pellan;
        EXPECT_EQ(six(h.target().z), c.target[2]) << c.pellan;
    }
}

TEST_F(GelFrames, TheForceIsTheContactTotalScaledBackToTheArm) {
    for (const bool pellan : {false, true}) {
        gr::GelHandler h(app, params.receiver(), clock);
        h.on_open();
        h.on_first_frame(pellan, false);
        std::string out;
        // Just above the sheet's middle node: pushed up by it and its neighbours.
        const double k = pellan ? 2.5 : 1.0;
        const double s = 14.0 / 3.0;
        device_manager::demos::demo_link::Handler::Frame f{
            "{}", {0.05 / (s * k), 0.04 / (s * 0.75 * k), 0.05 / (s * k)}, wire, "04A1", out};
        h.on_frame(f);
        const auto total = h.contact();
        EXPECT_GT(total.y, 0) << "the cursor is pushed up, out of the sheet";
        const double factor = 3 / s * (pellan ? 0.75 : 1.0);
        const auto force = force_of(out);
        EXPECT_EQ(six(force[0]), six(factor * total.x));
        EXPECT_EQ(six(force[1]), six(factor * total.y));
        EXPECT_EQ(six(force[2]), six(factor * total.z));
    }
    // The factor itself, on a contact total of (0, 10, 0).
    EXPECT_EQ(six(3 / (14.0 / 3.0) * 10), "6.428571");
    EXPECT_EQ(six(3 / (14.0 / 3.0) * 0.75 * 10), "4.821429");
}

TEST_F(GelFrames, ACursorFarFromEveryNodeIsAnsweredWithZero) {
    handler.on_first_frame(false, false);
    const auto a = frame({0, 0.5, 0});
    EXPECT_NE(a.find(R"("vector":{"x":0.000000,"y":0.000000,"z":0.000000})"), std::string::npos) << a;
}

TEST_F(GelFrames, AStepIsTheFrameGapButAtMostAMillisecond) {
    handler.on_first_frame(false, false);
    for (const auto& [gap, dt] : {std::pair<std::chrono::nanoseconds, double>{5ms, 0.001}, {500us, 0.0005}}) {
        gr::GelHandler h(app, params.receiver(), clock);
        h.on_open();
        h.on_first_frame(false, false);
        clock->advance(gap);
        std::string out;
        device_manager::demos::demo_link::Handler::Frame f{"{}", {0, 1, 0}, wire, "04A1", out};
        h.on_frame(f);
        h.on_sent();
        auto reference = gr::make_sheet();
        gs::step(reference, dt);
        EXPECT_EQ(h.sim().nodes[45].position.y, reference.nodes[45].position.y) << dt;
        EXPECT_EQ(h.sim().nodes[45].velocity.y, reference.nodes[45].velocity.y) << dt;
    }
}

TEST_F(GelFrames, StateGoesOutEvery16MsWithItsKeysInByteOrderAndTheRatesOfTheLastWindow) {
    handler.on_first_frame(false, false);
    // 1 ms frames, the arm moving for two seconds and then held still.
    for (int i = 1; i <= 3100; ++i) {
        clock->advance(1ms);
        frame({i < 2000 ? 0.001 * (i % 7) : 0.0, 1, 0});
    }
    const auto events = app.events("gel-state");
    ASSERT_GE(events.size(), 192u);
    ASSERT_LE(events.size(), 195u);
    std::size_t first_second = 0;
    for (const auto& e : events) {
        std::vector<std::string> keys;
        for (auto it = e.payload.begin(); it != e.payload.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"active", "cursor", "grid", "grip", "hz", "nodes", "rots", "sim_hz"}));
        if (e.payload["sim_hz"] == 0) ++first_second;
    }
    EXPECT_GE(first_second, 62u);
    EXPECT_LE(first_second, 63u);
    const auto& second = events[100].payload;   // in the second window
    EXPECT_EQ(second["sim_hz"], 1000);
    EXPECT_EQ(second["hz"], 1000);
    const auto& still = events.back().payload;  // the arm held still
    EXPECT_EQ(still["hz"], 0);
    EXPECT_EQ(still["sim_hz"], 1000);
    EXPECT_EQ(still["nodes"].size(), 100u);
    EXPECT_EQ(still["rots"][0].size(), 4u);
    EXPECT_EQ(still["grid"], (Json{{"cols", 10}, {"rows", 10}}));
    EXPECT_EQ(still["grip"], (Json{{"a", false}, {"b", false}, {"c", false}, {"q", {0.0, 0.0, 0.0, 1.0}}}));
    EXPECT_EQ(still["active"], true);
}

TEST_F(GelFrames, StateGoesOutOnlyAfterTheFramesForceWasSent) {
    handler.on_first_frame(false, false);
    clock->advance(20ms);
    const auto unsent = frame({0.01, 0.0, 0.01}, "{}", false);
    EXPECT_FALSE(unsent.empty()) << "the force is written first";
    EXPECT_TRUE(app.events("gel-state").empty()) << "a frame whose send failed pushes no state";

    clock->advance(20ms);
    const auto a = frame({0.02, 0.0, 0.02}, "{}", false);
    EXPECT_TRUE(app.events("gel-state").empty()) << "nothing before the send";
    handler.on_sent();
    const auto events = app.events("gel-state");
    ASSERT_EQ(events.size(), 1u);
    const auto& cursor = events.front().payload["cursor"];
    EXPECT_EQ(six(cursor[0].get<double>()), six(handler.target().x)) << "the state of the frame just sent";
    EXPECT_FALSE(a.empty());
}

TEST_F(GelFrames, NewParametersActAtTheNextPass) {
    params.set(gr::GelParams{5, 0});
    handler.on_pass();
    EXPECT_EQ(handler.sim().stiffness, 5);
    for (const auto& n : handler.sim().nodes) EXPECT_EQ(n.linear_damping, 0);
}

TEST_F(GelFrames, NumbersThatBreakTheSheetAreUsedAsGiven) {
    handler.on_first_frame(false, false);
    params.set(gr::GelParams{1e300, -1});
    for (int i = 0; i < 50; ++i) {
        clock->advance(1ms);
        const auto a = frame({0.01, 0.0, 0.01});
        EXPECT_EQ(a.find("nan"), std::string::npos) << a;
        EXPECT_EQ(a.find("inf"), std::string::npos) << a;
    }
    clock->advance(20ms);
    frame({0.01, 0.0, 0.01});
    const auto events = app.events("gel-state");
    ASSERT_FALSE(events.empty());
    EXPECT_NO_THROW(events.back().payload.dump());
}

}  // namespace
