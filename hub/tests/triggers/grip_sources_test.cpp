// The three grip sources: the button watch, the multi-tap recognizer and the
// arbiter as tables of batches on injected instants; then their watchers on
// a broadcast of a stream that never connects, with recording sinks.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "triggers/grip_stream.hpp"
#include "triggers/sources/arbiter.hpp"
#include "triggers/sources/gesture.hpp"
#include "triggers/sources/sarn_grip.hpp"
#include "triggers/sources/source.hpp"

namespace grip_sources_test {

using namespace std::chrono_literals;
using namespace device_manager::triggers;
using namespace device_manager::triggers::sources;
using Batch = std::vector<GripReading>;
using AE = ArbiterEvent;
using AK = ArbiterEvent::Kind;

GripReading grip(std::string id, bool a, bool b = false, bool c = false) { return {std::move(id), {a, b, c}}; }
Batch up() { return {grip("g1", false)}; }
Batch down_a(std::string id = "g1") { return {grip(std::move(id), true)}; }
Instant at(std::chrono::milliseconds ms) { return Instant{} + 1h + ms; }

// ---- recording sinks and a stream the tests send on ---------------------------

struct Recorded {
    Edge edge;
    std::optional<std::string> device;
    bool operator==(const Recorded&) const = default;
};

class RecordingSink {
public:
    EdgeSink sink() {
        return std::make_shared<const EdgeFn>([this](Edge e, std::optional<std::string> d) {
            std::lock_guard l(_mutex);
            _edges.push_back({e, std::move(d)});
        });
    }
    std::vector<Recorded> edges() const {
        std::lock_guard l(_mutex);
        return _edges;
    }
    bool has(std::size_t n) const {
        return hub_test::eventually([&] { return edges().size() >= n; });
    }

private:
    mutable std::mutex _mutex;
    std::vector<Recorded> _edges;
};

// A stream whose session never connects: the tests send its batches.
class GripSources : public ::testing::Test {
protected:
    GripSources() : stream(GripStream::start(app, never_connects())) {}
    GripStreamServices never_connects() {
        GripStreamServices s = GripStreamServices::platform(app);
        s.ws_url = []() -> device_manager::framework::Task<std::string> { co_return "not a session address"; };
        s.service_version = []() -> device_manager::framework::Task<std::string> { co_return ""; };
        return s;
    }
    void send(Batch b) { stream.sender().send(std::make_shared<const Batch>(std::move(b))); }
    // Counts the batches the watcher stamped, so that a test moves the
    // clock only once the batches before have been taken.
    Now clock() {
        return [this] {
            ++stamps;
            return at(std::chrono::milliseconds(ms.load()));
        };
    }
    bool stamped(int n) {
        return hub_test::eventually([&] { return stamps.load() >= n; });
    }

    hub_test::FakeApp app;
    GripStream stream;
    std::atomic<int> ms{0};
    std::atomic<int> stamps{0};
};

TEST_F(GripSources, ButtonWatchPressesOnceWithTheFirstGripAndReleasesWhenNoneHolds) {
    struct Case {
        const char* name;
        std::string button;
        std::vector<Batch> batches;
        std::vector<std::optional<EdgeEvent>> edges;
    };
    const EdgeEvent press1{Edge::Press, "g1"}, release{Edge::Release, std::nullopt};
    const std::vector<Case> cases{
        {"two grips hold A", "A", {{grip("g1", true), grip("g2", true)}, up()}, {press1, release}},
        {"a second grip adds nothing", "a", {down_a(), {grip("g1", true), grip("g2", true)}, {grip("g2", true)}, {}},
         {press1, std::nullopt, std::nullopt, release}},
        {"an empty batch releases", "a", {down_a(), {}}, {press1, release}},
        {"x never", "x", {{grip("g1", true, true, true)}, up()}, {std::nullopt, std::nullopt}},
        {"ab never", "ab", {{grip("g1", true, true, true)}, up()}, {std::nullopt, std::nullopt}},
        {"empty name never", "", {{grip("g1", true, true, true)}}, {std::nullopt}},
        {"non-ASCII never", "\xc3\xa4", {{grip("g1", true, true, true)}}, {std::nullopt}},
        {"c on the second grip", "c", {{grip("g1", false), grip("g2", false, false, true)}},
         {EdgeEvent{Edge::Press, "g2"}}},
    };
    for (const auto& c : cases) {
        ButtonWatch w(c.button);
        for (std::size_t i = 0; i < c.batches.size(); ++i) EXPECT_EQ(w.observe(c.batches[i]), c.edges[i]) << c.name << " #" << i;
    }
}

TEST_F(GripSources, GestureFiresOnTheCountThPressWithinTheWindow) {
    struct Case {
        const char* name;
        std::uint32_t count;
        std::uint64_t window_ms;
        std::vector<int> presses;  // ms; each press is let up 50 ms later
        std::vector<int> fired;    // ms of the presses that completed the gesture
    };
    const std::vector<Case> cases{
        {"2 in 350: 300 apart fires", 2, 350, {0, 300}, {300}},
        {"2 in 350: 400 apart does not", 2, 350, {0, 400}, {}},
        {"2 in 350: 0, 300, 600", 2, 350, {0, 300, 600}, {300}},
        {"2 in 350: 0, 300, 600, 900", 2, 350, {0, 300, 600, 900}, {300, 900}},
        {"exactly the window counts", 2, 350, {0, 350}, {350}},
        {"count 1 every press", 1, 350, {0, 100, 2000}, {0, 100, 2000}},
        {"count 0 never", 0, 350, {0, 100, 200, 300}, {}},
        {"count 4294967295 never here", 4294967295u, 350, {0, 100, 200}, {}},
        {"window 0 needs one instant", 2, 0, {0, 100}, {}},
        {"a window that saturates", 2, UINT64_MAX, {0, 100000000}, {100000000}},
    };
    for (const auto& c : cases) {
        GestureRecognizer r(MultiTap{"A", c.count, c.window_ms});
        std::vector<int> fired;
        for (const int p : c.presses) {
            if (auto id = r.observe(down_a(), at(std::chrono::milliseconds(p)))) {
                EXPECT_EQ(*id, "g1") << c.name;
                fired.push_back(p);
            }
            EXPECT_FALSE(r.observe(up(), at(std::chrono::milliseconds(p + 50)))) << c.name;
        }
        EXPECT_EQ(fired, c.fired) << c.name;
    }
}

TEST_F(GripSources, GestureCountsTapsAcrossGripsAndIgnoresAHeldButton) {
    GestureRecognizer r(MultiTap{"b", 2, 350});
    EXPECT_FALSE(r.observe({grip("g1", false, true)}, at(0ms)));
    EXPECT_FALSE(r.observe({grip("g1", false, true)}, at(100ms)));  // still held: no new press
    EXPECT_EQ(r.observe({grip("g1", false, true), grip("g2", false, true)}, at(200ms)), "g2");
}

TEST(ButtonArbiter, TellsHoldsTapsAndMultiTapsApart) {
    struct Step {
        int ms;
        bool held;
        std::vector<AE> events;
        ArbiterPhase phase;
    };
    struct Case {
        const char* name;
        std::uint32_t count;
        std::vector<Step> steps;
    };
    const AE hold_start{AK::HoldStart, "g1"}, hold_end{AK::HoldEnd, std::nullopt}, single{AK::SingleTap, "g1"},
        multi{AK::MultiTap, "g1"};
    using P = ArbiterPhase;
    const std::vector<Case> cases{
        {"held 250 ms",
         2,
         {{0, true, {}, P::Pressed},
          {100, true, {}, P::Pressed},
          {199, true, {}, P::Pressed},
          {200, true, {hold_start}, P::Holding},
          {250, false, {hold_end}, P::Idle}}},
        {"held, first batch after 200 ms", 2, {{0, true, {}, P::Pressed}, {233, true, {hold_start}, P::Holding}}},
        {"a single tap after the window",
         2,
         {{0, true, {}, P::Pressed},
          {100, false, {}, P::Released},
          {350, false, {}, P::Released},
          {351, false, {single}, P::Idle},
          {500, false, {}, P::Idle}}},
        {"a double tap",
         2,
         {{0, true, {}, P::Pressed},
          {100, false, {}, P::Released},
          {200, true, {multi}, P::AwaitRelease},
          {600, true, {}, P::AwaitRelease},
          {700, false, {}, P::Idle},
          {1200, false, {}, P::Idle}}},
        {"a single tap then a press in the same batch",
         2,
         {{0, true, {}, P::Pressed}, {100, false, {}, P::Released}, {400, true, {single}, P::Pressed}}},
        {"two taps then held becomes a hold",
         3,
         {{0, true, {}, P::Pressed},
          {100, false, {}, P::Released},
          {150, true, {}, P::Pressed},
          {350, true, {hold_start}, P::Holding},
          {400, false, {hold_end}, P::Idle}}},
        {"count 1: every press",
         1,
         {{0, true, {multi}, P::AwaitRelease}, {50, false, {}, P::Idle}, {60, true, {multi}, P::AwaitRelease}}},
        {"count 0: never a multi-tap",
         0,
         {{0, true, {}, P::Pressed}, {50, false, {}, P::Released}, {400, false, {single}, P::Idle}}},
    };
    for (const auto& c : cases) {
        ButtonArbiter a(MultiTap{"a", c.count, 350});
        for (const auto& s : c.steps) {
            EXPECT_EQ(a.observe(s.held ? down_a() : up(), at(std::chrono::milliseconds(s.ms))), s.events)
                << c.name << " at " << s.ms;
            EXPECT_EQ(a.phase(), s.phase) << c.name << " at " << s.ms;
        }
    }
}

TEST_F(GripSources, RegistrationRefusesOtherKindsAndAMissingStream) {
    RecordingSink rec;
    const TriggerKind keyboard = Keyboard{"Alt+C"}, button = VaveRodeButton{"a"}, gesture = Gesture{MultiTap{"a", 2, 350}};
    struct Case {
        const SummonSource& source;
        const TriggerKind& kind;
        bool stream;
        const char* error;
    };
    const VaveRodeSource grip;
    const GestureSource taps;
    const KeyboardSource keys;
    const std::vector<Case> cases{
        {grip, keyboard, true, "not a sarn-grip binding"},  {grip, gesture, true, "not a sarn-grip binding"},
        {grip, button, false, "SG stream not running"},     {taps, button, true, "not a gesture binding"},
        {taps, gesture, false, "SG stream not running"},    {keys, button, true, "not a keyboard binding"},
        {keys, gesture, true, "not a keyboard binding"},
        {keys, keyboard, true, "register shortcut 'Alt+C': global shortcuts need an X11 display"},
    };
    for (const auto& c : cases) {
        const auto r = c.source.register_binding(TriggerCtx{app, c.kind, rec.sink(), c.stream ? &stream : nullptr});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(stream.sender().receivers(), 0u);
    EXPECT_EQ(&source_for(0), &source_for(0));
    EXPECT_EQ(kind_index(keyboard), 0);
    EXPECT_EQ(kind_index(button), 1);
    EXPECT_EQ(kind_index(gesture), 2);
}

TEST_F(GripSources, AGripButtonWatcherPressesWithTheGripsIdAndReleases) {
    RecordingSink rec;
    const TriggerKind kind = VaveRodeButton{"A"};
    auto handle = VaveRodeSource{}.register_binding(TriggerCtx{app, kind, rec.sink(), &stream});
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->kind(), RegistrationHandle::Kind::Task);
    send({grip("g1", true), grip("g2", true)});
    send({grip("g1", true)});
    send(up());
    ASSERT_TRUE(rec.has(2)) << "waited for the press and the release";
    EXPECT_EQ(rec.edges(), (std::vector<Recorded>{{Edge::Press, "g1"}, {Edge::Release, std::nullopt}}));
}

TEST_F(GripSources, AGestureWatcherSendsAPressAndAReleaseOnTheInjectedInstants) {
    RecordingSink rec;
    const TriggerKind kind = Gesture{MultiTap{"c", 2, 350}};
    auto handle = GestureSource{}.register_binding(TriggerCtx{app, kind, rec.sink(), &stream, clock()});
    ASSERT_TRUE(handle);
    send({grip("g1", false, false, true)});
    send(up());
    ASSERT_TRUE(stamped(2)) << "waited for the first tap to be taken";
    ms = 300;
    send({grip("g1", false, false, true)});
    ASSERT_TRUE(rec.has(2)) << "waited for the double tap";
    EXPECT_EQ(rec.edges(), (std::vector<Recorded>{{Edge::Press, "g1"}, {Edge::Release, std::nullopt}}));
}

TEST_F(GripSources, APairFeedsTheMultiTapSinkAndNothingToThePressSink) {
    RecordingSink press, taps;
    auto handle = register_pair(app, stream, "a", MultiTap{"a", 1, 350}, press.sink(), taps.sink(), clock());
    EXPECT_EQ(handle.kind(), RegistrationHandle::Kind::Task);
    send(down_a());
    send(up());
    send(down_a());
    ASSERT_TRUE(taps.has(4)) << "waited for two multi-taps";
    EXPECT_EQ(taps.edges(), (std::vector<Recorded>{{Edge::Press, "g1"},
                                                   {Edge::Release, std::nullopt},
                                                   {Edge::Press, "g1"},
                                                   {Edge::Release, std::nullopt}}));
    EXPECT_TRUE(press.edges().empty());
}

TEST_F(GripSources, DestroyingTheHandleEndsTheWatcherAndReleasesItsSinkAtOnce) {
    RecordingSink rec;
    auto sink = rec.sink();
    const TriggerKind kind = VaveRodeButton{"a"};
    {
        auto handle = VaveRodeSource{}.register_binding(TriggerCtx{app, kind, sink, &stream});
        ASSERT_TRUE(handle);
        EXPECT_EQ(sink.use_count(), 2);
        EXPECT_EQ(stream.sender().receivers(), 1u);
    }
    EXPECT_EQ(sink.use_count(), 1);
    ASSERT_TRUE(hub_test::eventually([&] { return stream.sender().receivers() == 0; }))
        << "waited for the watcher to end";
    send(down_a());
    send(up());
    EXPECT_TRUE(rec.edges().empty());
}

TEST_F(GripSources, DroppingTheStreamEndsEveryWatcher) {
    RecordingSink rec;
    auto sink = rec.sink();
    const TriggerKind kind = Gesture{MultiTap{"a", 2, 350}};
    auto handle = GestureSource{}.register_binding(TriggerCtx{app, kind, sink, &stream});
    ASSERT_TRUE(handle);
    const auto channel = stream.sender();
    { GripStream dropped = std::move(stream); }
    ASSERT_TRUE(hub_test::eventually([&] { return channel.receivers() == 0; })) << "waited for the watcher to end";
}

}  // namespace grip_sources_test
