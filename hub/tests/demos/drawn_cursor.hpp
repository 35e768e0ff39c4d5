#pragma once
// The cursor a demo draws in its state events, read once the reading the
// simulated arm was moved to has reached the state. Counting states after a
// move proves nothing: the arm's next report, the service's update and the
// frame that carries it may all lag on a loaded machine, and a state drawn
// from the old reading then looks like the new one.

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/sim_arm.hpp"

namespace demo_e2e {

using Vec = std::array<double, 3>;
using namespace std::chrono_literals;

class DrawnCursor {
public:
    DrawnCursor(hub_test::FakeApp& app, hub_test::LogFile& log, std::string event)
        : _app(app), _log(log), _event(std::move(event)) {}

    // Before the service sees the arm: at the origin, its reading before the
    // first report is the one it reports, so no later change of the drawn
    // cursor is that first report's.
    void home(korva::sim::torvik3& arm) {
        arm.set_motion(motion_at({0, 0, 0}));
        _set = Vec{0, 0, 0};
    }

    // The session's preset moves the drawn cursor too. Each frame answers
    // the demo's answer to the one before, and a demo reads its next frame
    // only after it pushed the state of the last: so the third state pushed
    // once the service has applied the preset comes from a frame serialized
    // afterwards, and every later move is compared with such a state.
    void wait_for_preset() {
        ASSERT_TRUE(hub_test::eventually([&] { return _log.has("preset 'led_front_centered' applied"); }, 120s))
            << _log.text();
        const auto seen = _app.event_count(_event);
        ASSERT_TRUE(hub_test::eventually([&] { return _app.event_count(_event) >= seen + 3; }, 120s))
            << "no " << _event << " after the preset\n"
            << _log.text();
    }

    // Moves the arm to `p` (m) and returns the cursor of the first state that
    // left the one drawn before. A position set twice in a row draws the same
    // cursor, which is returned as it is.
    Vec at(korva::sim::torvik3& arm, const Vec& p) {
        const auto before = last();
        // A map solved from stale states can be singular: the arm is not
        // sent there, its reading would hide the arm from every frame.
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            ADD_FAILURE() << "no position to move the arm to: " << p[0] << " " << p[1] << " " << p[2];
            return before.value_or(Vec{});
        }
        if (_set && *_set == p && before) return *before;
        arm.set_motion(motion_at(p));
        _set = p;
        Vec now{};
        EXPECT_TRUE(hub_test::eventually(
            [&] {
                const auto c = last();
                if (!c) return false;
                now = *c;
                return !before || distance(now, *before) > 1e-6;
            },
            120s))
            << "no " << _event << " drawn from the new reading; the last: " << summary() << "; forces the arm was sent: "
            << korva::test::cursor_forces(arm).size() << "\n"
            << _log.text();
        return now;
    }

private:
    static korva::sim::torvik3::motion motion_at(const Vec& p) {
        korva::sim::torvik3::motion m;
        m.position = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
        return m;
    }
    static double distance(const Vec& a, const Vec& b) {
        return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    }
    std::string summary() {
        const auto e = _app.last_event(_event);
        if (!e) return "none";
        const auto& p = e->payload;
        return "cursor " + p["cursor"].dump() + ", hz " + p["hz"].dump() + ", sim_hz " + p["sim_hz"].dump();
    }
    std::optional<Vec> last() {
        const auto e = _app.last_event(_event);
        if (!e) return std::nullopt;
        const auto& c = e->payload["cursor"];
        return Vec{c[0].get<double>(), c[1].get<double>(), c[2].get<double>()};
    }

    hub_test::FakeApp& _app;
    hub_test::LogFile& _log;
    std::string _event;
    std::optional<Vec> _set;
};

}  // namespace demo_e2e
