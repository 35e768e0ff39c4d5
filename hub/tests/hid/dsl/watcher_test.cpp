#include "hid/dsl/watcher.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/log_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace dsl = device_manager::hid::dsl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FakeClock final : public dsl::WatchClock {
public:
    Clock::time_point now() override { return t; }
    Clock::time_point t{};
};

// A script of events and clock advances; it ends when the script does.
class ScriptedSource final : public dsl::WatchEventSource {
public:
    struct Step {
        std::optional<dsl::WatchEvent> event;
        std::chrono::milliseconds advance{0};
    };
    ScriptedSource(FakeClock& clock, std::deque<Step> script) : _clock(clock), _script(std::move(script)) {}

    std::optional<dsl::WatchEvent> next() override {
        while (!_script.empty()) {
            const auto s = take();
            if (s.event) return s.event;
        }
        return std::nullopt;
    }
    std::optional<dsl::WatchEvent> next_until(Clock::time_point, bool& ended) override {
        ended = _script.empty();
        if (ended) return std::nullopt;
        return take().event;
    }

private:
    Step take() {
        auto s = _script.front();
        _script.pop_front();
        _clock.t += s.advance;
        return s;
    }
    FakeClock& _clock;
    std::deque<Step> _script;
};

ScriptedSource::Step event(dsl::WatchEvent e) { return {e, 0ms}; }
ScriptedSource::Step wait(std::chrono::milliseconds ms) { return {std::nullopt, ms}; }

class GestureWatcher : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) { std::ofstream(dir.path() / name) << text; }
    // Runs the watcher over the script; answers what it printed.
    std::pair<std::string, std::string> run(std::deque<ScriptedSource::Step> script, bool receiver_open = true) {
        ScriptedSource source(clock, std::move(script));
        hub_test::LogFile log;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        dsl::run_watcher(dir.path(), source, clock, [&](std::vector<dsl::CompiledGesture> set) {
            if (!receiver_open) return false;
            sent.push_back(std::move(set));
            return true;
        });
        // The hub's log has the lines; the terminal gets none.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        return {log.messages("info"), log.messages("warning")};
    }

    hub_test::TempDir dir;
    FakeClock clock;
    std::vector<std::vector<dsl::CompiledGesture>> sent;
};

TEST_F(GestureWatcher, ABurstWithinTheDebounceIsOneReload) {
    write("a.json", R"({"gestures": [{"name": "a", "trigger": "buttons.a"}]})");
    using E = dsl::WatchEvent;
    const auto quoted = "\"" + dir.path().string() + "\"";
    const auto [out, err] = run({event(E::Modify), wait(100ms), event(E::Modify), wait(100ms), event(E::Other),
                                 wait(150ms)});
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 1u);
    EXPECT_EQ(sent[0][0].name, "a");
    EXPECT_EQ(out, "[DSL] Reloaded 1 gestures from " + quoted + "\n[DSL] File watcher channel closed, stopping\n");
    EXPECT_EQ(err, "");
}

TEST_F(GestureWatcher, EventKindsAndSpacing) {
    using E = dsl::WatchEvent;
    const std::pair<std::deque<ScriptedSource::Step>, std::size_t> cases[] = {
        {{event(E::Modify), wait(400ms), event(E::Modify), wait(400ms)}, 2},
        {{event(E::Create), wait(300ms), event(E::Remove), wait(300ms)}, 2},
        {{event(E::Other), event(E::Other), wait(1000ms)}, 0},
        {{event(E::Create), wait(299ms), event(E::Modify), wait(1ms), event(E::Other)}, 1},
        {{event(E::Remove), wait(299ms), event(E::Modify), wait(2ms), event(E::Modify), wait(300ms)}, 2},
    };
    std::size_t k = 0;
    for (const auto& [script, reloads] : cases) {
        sent.clear();
        (void)run(script);
        EXPECT_EQ(sent.size(), reloads) << "case " << k++;
    }
}

TEST_F(GestureWatcher, ABrokenDirectoryKeepsTheSetAndEmptyOneSendsNothingButAnEmptyList) {
    using E = dsl::WatchEvent;
    write("bad.json", R"({"gestures": [{"name": "x", "trigger": ""}]})");
    const auto [out, err] = run({event(E::Modify), wait(300ms)});
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(err, "[DSL] Gesture reload failed, keeping current gestures:\n"
                   "[DSL]   \"bad.json\": gesture[0] \"x\": trigger: unexpected end of expression\n");

    std::filesystem::remove(dir.path() / "bad.json");
    const auto [out2, err2] = run({event(E::Remove), wait(300ms)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].empty());
    EXPECT_NE(out2.find("[DSL] Reloaded 0 gestures from \"" + dir.path().string() + "\"\n"), std::string::npos);
}

TEST_F(GestureWatcher, AClosedReceiverStopsTheWatcher) {
    using E = dsl::WatchEvent;
    const auto [out, err] = run({event(E::Modify), wait(300ms), event(E::Modify), wait(300ms)}, false);
    EXPECT_EQ(out, "[DSL] Actor channel closed, stopping watcher\n");
}

TEST(GestureWatcherInotify, RealChangesOfTheDirectoryReload) {
    hub_test::TempDir dir;
    auto source = dsl::inotify_source(dir.path());
    ASSERT_TRUE(source);  // the watch is live from here
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> sets;
    bool open = true;
    std::thread watcher([&] {
        dsl::run_watcher(dir.path(), *source, dsl::steady_watch_clock(), [&](std::vector<dsl::CompiledGesture> set) {
            std::lock_guard lock(m);
            if (!open) return false;
            std::vector<std::string> names;
            for (const auto& g : set) names.push_back(g.name);
            sets.push_back(std::move(names));
            cv.notify_all();
            return true;
        });
    });
    const auto wait_until = [&](auto&& condition) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 60s, [&] { return !sets.empty() && condition(sets.back()); });
    };
    std::ofstream(dir.path() / "a.json") << R"~({"gestures": [{"name": "a", "trigger": "buttons.a"}]})~";
    ASSERT_TRUE(wait_until([](const auto& names) { return names == std::vector<std::string>{"a"}; }))
        << "no set holding \"a\" after a.json was written";
    std::filesystem::remove(dir.path() / "a.json");
    ASSERT_TRUE(wait_until([](const auto& names) { return names.empty(); })) << "no empty set after a.json was removed";
    {
        std::lock_guard lock(m);
        open = false;
    }
    std::ofstream(dir.path() / "b.json") << R"({"gestures": []})";
    watcher.join();  // the closed receiver ends it
}

TEST(GestureWatcherInotify, TheSpawnedThreadSaysWhatItWatchesAndEndsWithItsReceiver) {
    hub_test::TempDir dir;
    std::atomic<bool> asked{false};
    hub_test::LogFile log;
    testing::internal::CaptureStdout();
    auto thread = dsl::spawn_gesture_watcher(dir.path(), [&](std::vector<dsl::CompiledGesture>) {
        asked = true;
        return false;
    });
    ASSERT_TRUE(thread);
    // The watch may not be live yet: change the directory until a reload comes.
    const auto deadline = Clock::now() + 60s;
    for (int k = 0; !asked && Clock::now() < deadline; ++k) {
        std::ofstream(dir.path() / "a.json") << R"~({"gestures": []})~" << std::string(static_cast<std::size_t>(k % 2), ' ');
        std::this_thread::sleep_for(50ms);
    }
    thread->join();
    const auto out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(asked) << "no reload within a minute of changes";
    const auto quoted = "\"" + dir.path().string() + "\"";
    EXPECT_EQ(out, "");
    EXPECT_EQ(log.messages("info"),
              "[DSL] Watching " + quoted + " for gesture changes\n[DSL] Actor channel closed, stopping watcher\n");
}

TEST(GestureWatcherInotify, AMissingDirectoryCannotBeWatched) {
    hub_test::TempDir dir;
    hub_test::LogFile log;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    dsl::run_watcher(dir.path() / "none", [](std::vector<dsl::CompiledGesture>) { return true; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.messages("warning"),
              "[DSL] Failed to watch \"" + (dir.path() / "none").string() + "\": No such file or directory\n");
}

}  // namespace
