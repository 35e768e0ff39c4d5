// The session loop of one run against scripted session servers of the
// test: the connect attempts and their pauses on a clock the test moves,
// the force key and the first message by service version, each kind of
// frame, the ends of a run and what each says, and the waits a cancel must
// cut short.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "hid/io/recording_driver.hpp"
#include "hid/manager/debug_state.hpp"
#include "hid/manager/manager_fixture.hpp"
#include "hid/manager/session_loop.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/paused_clock.hpp"
#include "support/session_stub_server.hpp"
#include "support/stub_server.hpp"
#include "support/ws_stub_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace hm = device_manager::hid::manager;
namespace api = device_manager::hid::api;
using device_manager::framework::OneShot;
using device_manager::framework::Task;
using hub_test::SessionStubServer;
using Frames = SessionStubServer::Frames;
using Kind = SessionStubServer::Kind;

const std::string configure = R"({"session":{"configure":{"profile":{"name":"co.korva.hub::hid"}}}})";

std::string snapshot() { return hub_test::snapshot_text(hub_test::Pen{}); }
std::string without_grip() {
    auto j = device_manager::ordered_json::parse(snapshot());
    j.erase("wireless_sarn_grip");
    return j.dump();
}
std::string malformed_grip() {
    auto j = device_manager::ordered_json::parse(snapshot());
    j["wireless_sarn_grip"][0]["state"]["orientation"] = "sideways";
    return j.dump();
}
bool is_force(const std::string& m) { return m.find("set_cursor_force") != std::string::npos; }

// Blocks the input library's creation until released, as a display that
// accepts and never answers would.
struct SilentDisplay {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool entered = false;
    void release() {
        std::lock_guard l(mutex);
        released = true;
        cv.notify_all();
    }
};

// The service manager's lock, held by someone else until released.
struct HeldLock {
    std::atomic<bool> entered{false};
    OneShot released;
};

class SessionLoop : public ::testing::Test {
protected:
    ~SessionLoop() override {
        cancel->fire();
        held_lock->released.fire();
        if (silent) silent->release();
        if (done.valid()) done.wait_for(60s);
        if (capturing) testing::internal::GetCapturedStderr();
        hm::clear_hid_debug_state();
    }

    hm::SessionServices services() {
        hm::SessionServices s;
        // A held getter waits as on the service manager's lock, which a start
        // of the service holds; it finishes, into nothing, once released.
        s.ws_url = [this, held = held_lock]() -> Task<std::string> {
            if (held_getter == 0) return held_wait(held, url);
            return [](std::string u) -> Task<std::string> { co_return u; }(url);
        };
        s.service_version = [this, held = held_lock, calls = std::make_shared<int>(0)]() -> Task<std::string> {
            if (held_getter == ++*calls) return held_wait(held, version);
            return [](std::string v) -> Task<std::string> { co_return v; }(version);
        };
        s.with_preview = [](device_manager::framework::AppHandle&, std::string u) { return u; };
        s.monitors = [this](device_manager::framework::AppHandle&) { return monitors; };
        // The input may still be opening when the test has gone: it holds what it uses.
        s.open_input = [silent = silent, driver_log = driver_log]() -> device_manager::Expected<hm::InputParts> {
            if (silent) {
                std::unique_lock l(silent->mutex);
                silent->entered = true;
                silent->cv.notify_all();
                silent->cv.wait(l, [&] { return silent->released; });
            }
            hm::InputParts parts;
            parts.driver = std::make_unique<hub_test::RecordingDriver>(driver_log);
            return parts;
        };
        s.clock = clock;
        return s;
    }

    static Task<std::string> held_wait(std::shared_ptr<HeldLock> held, std::string value) {
        held->entered = true;
        auto waiting = held->released.wait();
        co_await std::move(waiting);
        co_return value;
    }

    void start() {
        hm::Collaborators c;
        c.events = events;
        auto application = std::make_shared<hub_test::SetApplication>();
        application->name = application_name;
        c.application = std::move(application);
        c.browser = std::make_shared<hub_test::SetBrowser>();
        c.clock = frame_clock;
        api::SessionStart s{&app, "7", "torvik3", cancel, api::SettingsReceiver(settings), {}, gestures_dir.string(),
                            gestures};
        auto finished = std::make_shared<std::promise<void>>();
        done = finished->get_future();
        run_end = std::make_shared<api::RunEnd>();
        auto body = [](Task<api::RunEnd> t, std::shared_ptr<api::RunEnd> end, std::shared_ptr<std::promise<void>> p) -> Task<void> {
            *end = co_await std::move(t);
            p->set_value();
        };
        testing::internal::CaptureStderr();
        capturing = true;
        boost::asio::co_spawn(boost::asio::make_strand(app.runtime().io()),
                              body(hm::run_session_task(std::move(s), services(), std::move(c)), run_end, finished),
                              boost::asio::detached);
    }
    // The run's end and what it logged; its report lines reach the hub's log,
    // never the terminal.
    std::string finish() {
        EXPECT_EQ(done.wait_for(60s), std::future_status::ready) << "the run never ended";
        capturing = false;
        const auto terminal = testing::internal::GetCapturedStderr();
        EXPECT_EQ(terminal.find("[HID]"), std::string::npos) << terminal;
        return log.text();
    }
    void serve(Frames on_connect, SessionStubServer::Script script) {
        server.emplace(std::move(on_connect), std::move(script));
        url = server->url() + "/";
    }
    std::size_t forces() {
        std::size_t n = 0;
        for (const auto& m : server->received()) n += is_force(m);
        return n;
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
    // The frames' own clock, which only the test moves.
    std::shared_ptr<hub_test::ManualClock> frame_clock = std::make_shared<hub_test::ManualClock>();
    std::string application_name;
    std::shared_ptr<hub_test::RecordedEvents> events = std::make_shared<hub_test::RecordedEvents>();
    std::shared_ptr<hub_test::DriverLog> driver_log = std::make_shared<hub_test::DriverLog>();
    std::shared_ptr<api::SettingsCell> settings = std::make_shared<api::SettingsCell>(api::HIDSettings{});
    std::shared_ptr<api::GestureQueue> gestures = std::make_shared<api::GestureQueue>();
    std::shared_ptr<OneShot> cancel = std::make_shared<OneShot>();
    std::filesystem::path gestures_dir = app.app_data_dir().value() / "gestures";
    std::shared_ptr<SilentDisplay> silent;
    std::shared_ptr<HeldLock> held_lock = std::make_shared<HeldLock>();
    // The getter call that waits on held_lock: 0 the address, 1 and 2 the
    // version before and after the connection; -1 none.
    int held_getter = -1;
    std::vector<device_manager::framework::MonitorInfo> monitors{hub_test::screen(0, 0, 1920, 1080)};
    std::string url = "ws://127.0.0.1:" + std::to_string(hub_test::closed_port()) + "/";
    std::string version = "3.6.0";
    std::optional<SessionStubServer> server;
    std::future<void> done;
    // Why the run ended on its own, none after its cancel; read once it ended.
    std::shared_ptr<api::RunEnd> run_end;
    bool capturing = false;
};

TEST_F(SessionLoop, WithTheServiceDownItTriesFiveTimesASecondApartThenFails) {
    version = "3.5.1";
    start();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(clock->wait_for_pauses(1s));
        clock->advance(1s);
    }
    const auto err = finish();
    for (int k = 1; k <= 5; ++k)
        EXPECT_EQ(log.count("Failed to connect to HID socket at " + url + " (attempt " + std::to_string(k) + "/5): "), 1u)
            << k;
    EXPECT_EQ(log.count(", retrying..."), 5u);
    EXPECT_NE(err.find("[HID] run error: Failed to connect to HID socket at " + url + " after 5 attempts"),
              std::string::npos)
        << err;
    EXPECT_EQ(*run_end, "the device service could not be reached");
}

TEST_F(SessionLoop, TheProfileIsInTheAddressOnlyAfter351) {
    for (const auto& [v, in_url] : std::vector<std::pair<std::string, bool>>{{"3.5.1", false}, {"3.5.2", true}}) {
        SCOPED_TRACE(v);
        version = v;
        cancel->fire();
        cancel = std::make_shared<OneShot>();
        start();
        ASSERT_TRUE(clock->wait_for_pauses(1s));
        cancel->fire();
        const auto err = finish();
        EXPECT_EQ(log.has("/?profile=co.korva.hub::hid (attempt 1/5)"), in_url) << log.text();
        EXPECT_TRUE(log.has("[HID] Cancel received during retry delay"));
        EXPECT_EQ(err.find("run error"), std::string::npos) << err;
    }
}

TEST_F(SessionLoop, ACancelDuringTheSecondDelayEndsTheRunWithoutAnError) {
    start();
    ASSERT_TRUE(clock->wait_for_pauses(1s));
    clock->advance(1s);
    ASSERT_TRUE(clock->wait_for_pauses(1s));
    cancel->fire();
    const auto err = finish();
    EXPECT_TRUE(log.has("(attempt 2/5)"));
    EXPECT_FALSE(log.has("(attempt 3/5)"));
    EXPECT_TRUE(log.has("[HID] Cancel received during retry delay"));
    EXPECT_EQ(err.find("run error"), std::string::npos) << err;
    EXPECT_EQ(*run_end, std::nullopt);
}

TEST_F(SessionLoop, ASilentHandshakeFailsItsAttemptOnTheClockAndTheNextFollows) {
    hub_test::WsStubServer silent_server(true, false);
    url = "ws://127.0.0.1:" + std::to_string(silent_server.port()) + "/";
    start();
    ASSERT_TRUE(clock->wait_for_pauses(5s));
    clock->advance(5s);
    ASSERT_TRUE(clock->wait_for_pauses(1s));
    EXPECT_TRUE(log.has("(attempt 1/5): the handshake was not completed in time, retrying..."));
    clock->advance(1s);
    ASSERT_TRUE(clock->wait_for_pauses(5s));
    EXPECT_TRUE(hub_test::eventually([&] { return silent_server.connections() >= 2; })) << "no second attempt";
    cancel->fire();
    const auto err = finish();
    EXPECT_TRUE(log.has("[HID] Cancel received while connecting"));
    EXPECT_EQ(err.find("run error"), std::string::npos) << err;
}

TEST_F(SessionLoop, TheForceKeyAndTheFirstMessageFollowTheServiceVersion) {
    struct Case {
        std::string version, key;
        bool configure_first;
    };
    for (const auto& c : std::vector<Case>{{"3.4.9", "\"values\"", true},
                                           {"3.5.0", "\"vector\"", true},
                                           {"3.5.1", "\"vector\"", true},
                                           {"4.0.0", "\"vector\"", false},
                                           {"garbage", "\"vector\"", true}}) {
        SCOPED_TRACE(c.version);
        version = c.version;
        cancel->fire();  // the last run's, so that nothing waits on it for good
        cancel = std::make_shared<OneShot>();
        // Each force is answered with the next snapshot; the third with a close.
        serve({SessionStubServer::text(snapshot())}, [n = std::make_shared<int>(0)](std::size_t, const std::string& m) -> Frames {
            if (!is_force(m)) return {};
            if (++*n == 3) return {{Kind::Close, {}}};
            return {SessionStubServer::text(snapshot())};
        });
        start();
        finish();
        const auto got = server->received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front() == configure, c.configure_first) << got.front();
        EXPECT_EQ(forces(), 3u);
        for (const auto& m : got)
            if (is_force(m)) EXPECT_NE(m.find(c.key), std::string::npos) << m;
        EXPECT_TRUE(log.has("[HID] Observation Websocket disconnected"));
        EXPECT_EQ(*run_end, "the device service ended the session");
        server.reset();
    }
}

TEST_F(SessionLoop, EachTextSnapshotIsAnsweredOnceAndOtherFramesAreNot) {
    // Not JSON, then a malformed grip record, binary and ping frames, a good
    // snapshot, then the end of the stream.
    serve({SessionStubServer::text("{not json")}, [](std::size_t index, const std::string&) -> Frames {
        if (index == 0) return {SessionStubServer::text(malformed_grip())};
        if (index == 1) return {{Kind::Binary, "x"}, {Kind::Ping, {}}, SessionStubServer::text(snapshot())};
        return {{Kind::Drop, {}}};
    });
    version = "4.0.0";
    start();
    const auto err = finish();
    EXPECT_EQ(forces(), 3u);
    EXPECT_TRUE(log.has("[HID] Device: torvik3 Error: ")) << log.text();
    EXPECT_EQ(err.find("run error"), std::string::npos) << err;
}

TEST_F(SessionLoop, AMalformedGripIsLoggedAndAnswered) {
    serve({SessionStubServer::text(malformed_grip())},
          [](std::size_t, const std::string&) -> Frames { return {{Kind::Close, {}}}; });
    version = "4.0.0";
    start();
    finish();
    EXPECT_EQ(forces(), 1u);
    EXPECT_TRUE(log.has("[HID] Device: wireless_sarn_grip Error: ")) << log.text();
}

TEST_F(SessionLoop, ASnapshotWithoutTheGripEndsTheRun) {
    serve({SessionStubServer::text(without_grip())}, [](std::size_t, const std::string&) -> Frames { return {}; });
    version = "4.0.0";
    start();
    const auto err = finish();
    EXPECT_EQ(forces(), 0u);
    EXPECT_EQ(events->of("hid-device-disconnected").size(), 1u);
    EXPECT_TRUE(log.has("[HID] Missing device: wireless_sarn_grip"));
    EXPECT_EQ(err.find("run error"), std::string::npos) << err;
    EXPECT_EQ(*run_end, "the grip is not connected");
}

TEST_F(SessionLoop, AFrameOverOneMebibyteIsAReadError) {
    serve({SessionStubServer::text("[" + std::string(1024 * 1024 + 10, ' ') + "]")},
          [](std::size_t, const std::string&) -> Frames { return {}; });
    version = "4.0.0";
    start();
    finish();
    EXPECT_EQ(forces(), 0u);
    EXPECT_TRUE(log.has("[HID] Observation Websocket read error: ")) << log.text();
    EXPECT_EQ(*run_end, "the connection to the device service failed");
}

TEST_F(SessionLoop, ACancelWhileRunningEndsTheLoopAndReleasesTheDriver) {
    serve({SessionStubServer::text(snapshot())}, [](std::size_t, const std::string&) -> Frames { return {}; });
    version = "4.0.0";
    start();
    ASSERT_TRUE(server->wait_received(1));
    cancel->fire();
    finish();
    // The cancel may find the force still going out.
    EXPECT_TRUE(log.has("[HID] Cancel signal received, stopping HID loop") ||
                log.has("[HID] Cancel received while sending force feedback"));
    EXPECT_EQ(forces(), 1u);
    EXPECT_EQ(*run_end, std::nullopt);
}

TEST_F(SessionLoop, WithoutMonitorsNoSocketIsOpened) {
    monitors.clear();
    serve({SessionStubServer::text(snapshot())}, [](std::size_t, const std::string&) -> Frames { return {}; });
    start();
    finish();
    EXPECT_EQ(server->connections(), 0);
    EXPECT_TRUE(log.has("[HID] No monitors available, tablet mode requires at least one monitor"));
    EXPECT_EQ(*run_end, "no monitor is available");
}

TEST_F(SessionLoop, ACancelEndsARunWaitingForTheServiceManager) {
    for (const auto& [getter, line] : std::vector<std::pair<int, std::string>>{
             {0, "[HID] Cancel received while starting"},
             {1, "[HID] Cancel received while starting"},
             {2, "[HID] Cancel received while connecting"}}) {
        SCOPED_TRACE(getter);
        cancel->fire();
        held_lock->released.fire();
        cancel = std::make_shared<OneShot>();
        held_lock = std::make_shared<HeldLock>();
        held_getter = getter;
        serve({SessionStubServer::text(snapshot())}, [](std::size_t, const std::string&) -> Frames { return {}; });
        version = "4.0.0";
        start();
        ASSERT_TRUE(hub_test::eventually([&] { return held_lock->entered.load(); })) << "the run never asked";
        cancel->fire();
        const auto err = finish();
        EXPECT_TRUE(log.has(line)) << log.text();
        EXPECT_EQ(forces(), 0u);
        EXPECT_EQ(err.find("run error"), std::string::npos) << err;
        server.reset();
    }
}

TEST_F(SessionLoop, ACancelEndsARunWhoseDisplayNeverAnswers) {
    silent = std::make_shared<SilentDisplay>();
    start();
    {
        std::unique_lock l(silent->mutex);
        ASSERT_TRUE(silent->cv.wait_for(l, 60s, [&] { return silent->entered; })) << "the input never began to open";
    }
    cancel->fire();
    const auto err = finish();
    EXPECT_EQ(err.find("run error"), std::string::npos) << err;
    silent->release();
}

// The driver's calls so far that begin with `prefix`.
std::vector<std::string> calls_with(hub_test::DriverLog& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : log.snapshot())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}
bool has_call(hub_test::DriverLog& log, const std::string& call) {
    const auto all = log.snapshot();
    return std::find(all.begin(), all.end(), call) != all.end();
}

TEST_F(SessionLoop, AGestureSetInstalledDuringARunReleasesTheOldGesturesKeysAtOnce) {
    // Above the floor in Blender, button a starts the built-in pan, which
    // holds Shift and the middle button; then the service goes quiet.
    application_name = "Blender";
    std::filesystem::create_directories(gestures_dir);
    hub_test::Pen pen;
    auto pressed = pen;
    pressed.a = true;
    serve({SessionStubServer::text(hub_test::snapshot_text(pen))},
          [pressed](std::size_t index, const std::string&) -> Frames {
              if (index == 0) return {SessionStubServer::text(hub_test::snapshot_text(pressed))};
              return {};
          });
    version = "4.0.0";
    start();
    ASSERT_TRUE(hub_test::eventually([&] { return has_call(*driver_log, "key Shift Press"); }, 60s)) << log.text();
    ASSERT_TRUE(hub_test::eventually([&] { return has_call(*driver_log, "button Middle Press"); }, 60s));
    ASSERT_TRUE(gestures->send({}));
    EXPECT_TRUE(hub_test::eventually([&] {
        return has_call(*driver_log, "key Shift Release") && has_call(*driver_log, "button Middle Release");
    }, 60s)) << ::testing::PrintToString(driver_log->snapshot());
    // No snapshot came in between: the set's installation let them go. The
    // answer to the pressed snapshot can still be on its way to the stand-in.
    EXPECT_TRUE(hub_test::eventually([&] { return server->received().size() >= 2; }, 60s));
    EXPECT_EQ(server->received().size(), 2u);
    cancel->fire();
    finish();
}

TEST_F(SessionLoop, SettingsPublishedDuringARunReachTheRunningLoop) {
    // Through the start and the idle animation to None, down into the floor,
    // then 1 mm to and fro along it at 5 cm/s for as long as the run lasts.
    auto frames = frame_clock;
    serve({SessionStubServer::text(hub_test::snapshot_text(hub_test::Pen{{0, 0, 0.005f}}))},
          [frames](std::size_t index, const std::string&) -> Frames {
              hub_test::Pen pen{{0, 0, 0.005f}};
              if (index == 0) frames->advance(std::chrono::milliseconds(2001));
              else if (index == 1) pen.position.x = 0.1f;  // off the idle path
              else if (index == 3) pen = {{0, 0, 0.001f}, {0, 0, -0.05f}};
              else if (index == 4) pen = {{0, 0, -0.002f}, {0, 0, -0.05f}};
              else if (index > 4) {
                  frames->advance(std::chrono::milliseconds(20));
                  const float way = index % 2 ? 1.0f : -1.0f;
                  pen = {{index % 2 ? 0.001f : 0.0f, 0, -0.002f}, {0.05f * way, 0, 0}};
              }
              return {SessionStubServer::text(hub_test::snapshot_text(pen))};
          });
    version = "4.0.0";
    start();
    // The pointer's steps along x, one for each move after the first.
    const auto steps = [&] {
        std::vector<int> out;
        std::optional<int> last;
        for (const auto& m : calls_with(*driver_log, "move ")) {
            const int x = std::stoi(m.substr(5));
            if (last && x != *last) out.push_back(std::abs(x - *last));
            last = x;
        }
        return out;
    };
    ASSERT_TRUE(hub_test::eventually([&] { return steps().size() >= 4; }, 60s))
        << ::testing::PrintToString(driver_log->snapshot()) << log.text();
    const auto before = steps();
    for (const int step : before) EXPECT_TRUE(step >= 11 && step <= 13) << step;
    auto doubled = api::HIDSettings{};
    doubled.mouse_controller_settings.scaling_factor = 20000;
    settings->publish(doubled);
    EXPECT_TRUE(hub_test::eventually([&] {
        const auto now = steps();
        return now.size() > before.size() + 2 && now.back() >= 22 && now.back() <= 26;
    }, 60s)) << ::testing::PrintToString(steps());
    cancel->fire();
    finish();
}

}  // namespace
