// The HID actor through its handle and the management functions, with a
// recording session-loop body and bridge: the order of runs, cancels and
// answers, the ended actor, the suspension slot, a run that ends on its own,
// the pair commands and their arguments, and the live settings updates.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "framework/commands.hpp"
#include "hid/api/actor.hpp"
#include "hid/api/management.hpp"
#include "hid/dsl/default_gestures.hpp"
#include "hid/manager/debug_state.hpp"
#include "service/integrations.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"

namespace {

using namespace std::chrono_literals;
namespace api = device_manager::hid::api;
namespace mg = device_manager::hid::api::management;
using device_manager::framework::Task;
using hub_test::eventually;
using Json = device_manager::ordered_json;

const api::DeviceConfig arm{"04A1", "torvik3"};
const api::DeviceConfig grip{"G1", "wireless_sarn_grip"};
const api::DeviceConfig other_arm{"05B2", "torvik3x"};

// What the actor started and how its runs ended.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> runs;          // haptic ids, in start order
    std::vector<float> scaling;             // the settings each run started with
    std::vector<api::HIDSettings> started_with;
    std::vector<api::HIDSettings> received;  // records that reached a run while it ran, in order
    std::atomic<int> ended{0}, bridge_starts{0}, bridge_stops{0};
    std::atomic<int> gesture_sets{0};
    std::atomic<bool> end_on_own{false};    // runs end at once, as a failed connection does
    std::shared_ptr<device_manager::framework::OneShot> hold = std::make_shared<device_manager::framework::OneShot>();
    // Fired: the running runs end on their own, as when the service closes the socket.
    std::shared_ptr<device_manager::framework::OneShot> drop = std::make_shared<device_manager::framework::OneShot>();
    std::string reason = "the grip is not connected";  // what a run started now says when it ends on its own
    // A cancelled run still says it ended on its own, as one whose socket
    // closed while the cancel came.
    std::atomic<bool> tell_after_cancel{false};

    api::ActorParts parts() {
        api::ActorParts p;
        p.run_session = [this](api::SessionStart s) -> Task<api::RunEnd> {
            std::string why;
            {
                std::lock_guard l(mutex);
                why = reason;
                runs.push_back(s.haptic_id);
                scaling.push_back(s.settings.mouse_controller_settings.scaling_factor);
                started_with.push_back(s.settings);
            }
            if (!end_on_own) {
                auto wake = std::make_shared<device_manager::framework::Wakeup>();
                s.settings_rx.subscribe(wake);
                // Awaited alone: gcc 12 mishandles temporaries beside a co_await.
                const auto ex = co_await boost::asio::this_coro::executor;
                for (const auto& signal : {s.cancel, drop})
                    device_manager::framework::when_fired(ex, signal, [weak = std::weak_ptr(wake)] {
                        if (auto w = weak.lock()) w->notify();
                    });
                while (!s.cancel->fired() && !drop->fired()) {
                    if (s.settings_rx.has_changed()) {
                        auto taken = s.settings_rx.take();
                        std::lock_guard l(mutex);
                        received.push_back(std::move(taken));
                        continue;
                    }
                    auto waiting = wake->wait();
                    co_await std::move(waiting);
                }
                // A run still finishing after its cancel.
                if (s.cancel->fired()) co_await hold->wait();
            }
            while (s.gesture_rx->try_receive()) ++gesture_sets;
            ++ended;
            if (s.cancel->fired() && !tell_after_cancel) co_return std::nullopt;
            co_return why;
        };
        p.bridge_start = [this](device_manager::framework::AppHandle&) { ++bridge_starts; };
        p.bridge_stop = [this] { ++bridge_stops; };
        return p;
    }
    std::size_t started() {
        std::lock_guard l(mutex);
        return runs.size();
    }
    std::vector<float> received_scaling() {
        std::lock_guard l(mutex);
        std::vector<float> out;
        for (const auto& r : received) out.push_back(r.mouse_controller_settings.scaling_factor);
        return out;
    }
};

class HIDActor : public ::testing::Test {
protected:
    HIDActor() {
        mg::HID_HANDLE.reset_for_test();
        clear_slot();
        rec.hold->fire();
    }
    ~HIDActor() override {
        rec.hold->fire();
        if (const auto* h = mg::HID_HANDLE.get()) app.run(h->shutdown());
        mg::HID_HANDLE.reset_for_test();
        clear_slot();
        device_manager::hid::manager::clear_hid_debug_state();
    }
    static void clear_slot() {
        auto& cell = device_manager::service::integrations::suspended_hid_pair();
        std::unique_lock l(cell.mutex);
        cell.pair.reset();
    }
    static std::optional<api::RegisteredHIDPair> slot() {
        auto& cell = device_manager::service::integrations::suspended_hid_pair();
        std::shared_lock l(cell.mutex);
        return cell.pair;
    }
    void init() { mg::init_hid_manager(app, rec.parts()); }
    const api::HIDHandle& handle() { return *mg::HID_HANDLE.get(); }
    device_manager::framework::Answer command(const std::string& name, Json args = Json::object()) {
        device_manager::framework::Args a(name, std::move(args));
        if (name == "register_hid_pair_and_run") return app.run(mg::register_hid_pair_and_run_command(std::move(a)));
        if (name == "unregister_hid_pair") return app.run(mg::unregister_hid_pair_command());
        if (name == "get_registered_hid_pair") return app.run(mg::get_registered_hid_pair_command());
        return app.run(mg::load_dsl_gestures_command(std::move(a)));
    }
    static Json pair_args(const api::DeviceConfig& h = arm) {
        return {{"hapticDevice", {{"id", h.id}, {"kind", h.kind}}}, {"pointerDevice", {{"id", grip.id}, {"kind", grip.kind}}}};
    }

    hub_test::FakeApp app;
    Recorder rec;
};

TEST_F(HIDActor, RegistrationAnswersAtOnceAndASecondPairReplacesTheFirst) {
    init();
    hub_test::LogFile log;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(app.run(handle().register_pair_and_run(arm, grip)));
    ASSERT_TRUE(eventually([&] { return rec.started() == 1; }));
    ASSERT_TRUE(app.run(handle().register_pair_and_run(other_arm, grip)));
    ASSERT_TRUE(eventually([&] { return rec.started() == 2 && rec.ended == 1; })) << "the first run was not cancelled";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto out = log.messages("info");
    EXPECT_NE(out.find("[HID] Registered haptic device 05B2\n[HID] Registered pointer device G1\n"), std::string::npos)
        << out;
    const auto pair = app.run(handle().get_registered_hid_pair());
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->haptic_device, other_arm);
    EXPECT_EQ(rec.runs, (std::vector<std::string>{"04A1", "05B2"}));
    EXPECT_EQ(rec.bridge_stops, 0);
}

TEST_F(HIDActor, UnregisterWithNothingRegisteredStopsTheBridgeAndClearsTheDebugState) {
    init();
    device_manager::hid::manager::HidDebugSnapshot snap;
    snap.sm_gesture = "Move";
    device_manager::hid::manager::publish_hid_debug_state(snap, device_manager::hid::manager::system_steady_clock());
    app.run(handle().unregister());
    EXPECT_EQ(rec.bridge_stops, 1);
    EXPECT_FALSE(device_manager::hid::manager::get_hid_debug_state());
    EXPECT_EQ(rec.started(), 0u);
}

TEST_F(HIDActor, LoadDslGesturesAnswers) {
    init();
    const std::string valid(device_manager::hid::dsl::default_gestures_text());
    EXPECT_EQ(app.run(handle().load_dsl_gestures(valid)), api::GestureMessages{"No HID pair registered"});
    const auto broken = app.run(handle().load_dsl_gestures("{\"gestures\": 5}"));
    ASSERT_FALSE(broken.empty());
    EXPECT_NE(broken.front(), "No HID pair registered");
    // A pair whose run already ended on its own runs no more: nothing installed.
    rec.end_on_own = true;
    ASSERT_TRUE(app.run(handle().register_pair_and_run(arm, grip)));
    ASSERT_TRUE(eventually([&] { return app.event_count("hid-run-ended") == 1; }));
    EXPECT_EQ(app.run(handle().load_dsl_gestures(valid)), api::GestureMessages{"No HID pair registered"});
    EXPECT_EQ(rec.gesture_sets, 0);
    EXPECT_EQ(app.run(handle().load_dsl_gestures("{\"gestures\": 5}")), broken);
}

TEST_F(HIDActor, AWatcherSetWithoutAPairStillAnnouncesTheReload) {
    auto channels = api::make_hid_channels(app.runtime().io().get_executor(), {});
    api::spawn_hid_actor(app, std::move(channels.cmd_rx), std::move(channels.settings_rx), channels.gesture_queue,
                         app.data().string(), rec.parts());
    EXPECT_TRUE(channels.gesture_queue->send({}));
    EXPECT_TRUE(eventually([&] { return app.events("gestures-reloaded").size() == 1; }));
    app.run(channels.handle.shutdown());
    // The actor's end closes the watcher's queue.
    EXPECT_FALSE(channels.gesture_queue->send({}));
}

TEST_F(HIDActor, ShutdownWaitsForTheRunThenTheActorIsGone) {
    init();
    rec.hold = std::make_shared<device_manager::framework::OneShot>();
    ASSERT_TRUE(app.run(handle().register_pair_and_run(arm, grip)));
    ASSERT_TRUE(eventually([&] { return rec.started() == 1; }));
    auto stopping = std::async(std::launch::async, [&] { app.run(handle().shutdown()); });
    EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(rec.ended, 0);
    rec.hold->fire();
    ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(rec.ended, 1);
    app.run(handle().shutdown());  // at once
    const auto registered = app.run(handle().register_pair_and_run(arm, grip));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "HID actor not running");
    EXPECT_EQ(app.run(handle().load_dsl_gestures("{}")), api::GestureMessages{"HID actor not running"});
    EXPECT_FALSE(app.run(handle().get_registered_hid_pair()));
    app.run(handle().unregister());
    // The command rejects, and says so in the log too.
    hub_test::LogFile log;
    const auto answer = command("register_hid_pair_and_run", pair_args());
    EXPECT_TRUE(log.has("HID run error: HID actor not running")) << log.text();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "HID actor not running");
}

TEST_F(HIDActor, ShutdownGoesOnWithoutARunThatNeverEndsAndSaysSo) {
    auto parts = rec.parts();
    parts.stop_limit = 50ms;
    mg::init_hid_manager(app, std::move(parts));
    rec.hold = std::make_shared<device_manager::framework::OneShot>();
    ASSERT_TRUE(app.run(handle().register_pair_and_run(arm, grip)));
    ASSERT_TRUE(eventually([&] { return rec.started() == 1; }));
    hub_test::LogFile log;
    auto stopping = std::async(std::launch::async, [&] { app.run(handle().shutdown()); });
    const auto stopped = stopping.wait_for(60s);
    const auto err = log.text();
    ASSERT_EQ(stopped, std::future_status::ready) << "shutdown waited for a run that never ends";
    EXPECT_NE(err.find("[HID] The session loop did not end within 50 ms of its cancel; going on without it"),
              std::string::npos)
        << err;
    EXPECT_EQ(rec.ended, 0);
    const auto registered = app.run(handle().register_pair_and_run(arm, grip));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "HID actor not running");
    rec.hold->fire();
    EXPECT_TRUE(eventually([&] { return rec.ended == 1; }));
}

// The service closed the socket or the grip went: the pair no longer reads
// as running, the page hears why, and the pair waits for the suspension's
// resume, which runs it again.
TEST_F(HIDActor, ARunThatEndsOnItsOwnGivesItsPairUpForAResumeAndSaysWhy) {
    hub_test::LogFile log;
    init();
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args()));
    ASSERT_TRUE(eventually([&] { return rec.started() == 1; }));
    device_manager::hid::manager::HidDebugSnapshot snap;
    snap.sm_gesture = "Move";
    device_manager::hid::manager::publish_hid_debug_state(snap, device_manager::hid::manager::system_steady_clock());
    rec.drop->fire();
    ASSERT_TRUE(eventually([&] { return app.event_count("hid-run-ended") == 1; }));
    EXPECT_EQ(app.last_event("hid-run-ended")->payload, Json({{"reason", "the grip is not connected"}}));
    EXPECT_TRUE(command("get_registered_hid_pair").value().is_null());
    EXPECT_EQ(slot(), (api::RegisteredHIDPair{arm, grip}));
    EXPECT_FALSE(device_manager::hid::manager::get_hid_debug_state());
    EXPECT_EQ(rec.bridge_stops, 1);
    EXPECT_TRUE(log.has("[HID] The pointing device stopped: the grip is not connected; it resumes when the service "
                        "or its devices come back"))
        << log.text();

    rec.drop = std::make_shared<device_manager::framework::OneShot>();
    EXPECT_TRUE(app.run(mg::try_resume_hid()));
    EXPECT_FALSE(slot());
    EXPECT_EQ(app.run(handle().get_registered_hid_pair()), (api::RegisteredHIDPair{arm, grip}));
    EXPECT_TRUE(eventually([&] { return rec.started() == 2; }));
    EXPECT_EQ(rec.bridge_starts, 2);
}

// A run the actor has let go may still end as if on its own (its socket
// closed while the cancel came): only the end of the current run counts.
TEST_F(HIDActor, TheEndOfARunAlreadyLetGoChangesNothing) {
    init();
    rec.tell_after_cancel = true;
    for (const bool unregistered : {false, true}) {
        SCOPED_TRACE(unregistered ? "unregistered since" : "registered again since");
        rec.drop = std::make_shared<device_manager::framework::OneShot>();
        rec.hold = std::make_shared<device_manager::framework::OneShot>();
        const auto before = rec.started();
        const auto ended = rec.ended.load();
        const auto told = app.event_count("hid-run-ended");
        rec.reason = "the old run";
        ASSERT_TRUE(command("register_hid_pair_and_run", pair_args()));
        ASSERT_TRUE(eventually([&] { return rec.started() == before + 1; }));
        if (unregistered) EXPECT_TRUE(command("unregister_hid_pair").value().is_null());
        rec.reason = "the new run";
        ASSERT_TRUE(command("register_hid_pair_and_run", pair_args(other_arm)));
        ASSERT_TRUE(eventually([&] { return rec.started() == before + 2; }));
        rec.hold->fire();
        ASSERT_TRUE(eventually([&] { return rec.ended == ended + 1; })) << "the old run never ended";
        EXPECT_EQ(app.run(handle().get_registered_hid_pair()), (api::RegisteredHIDPair{other_arm, grip}));
        // The new run's end comes after the old one's.
        rec.drop->fire();
        ASSERT_TRUE(eventually([&] { return app.event_count("hid-run-ended") > told; }));
        EXPECT_EQ(app.event_count("hid-run-ended"), told + 1);
        EXPECT_EQ(app.last_event("hid-run-ended")->payload, Json({{"reason", "the new run"}}));
        EXPECT_EQ(slot(), (api::RegisteredHIDPair{other_arm, grip}));
        EXPECT_TRUE(command("unregister_hid_pair").value().is_null());
    }
}

TEST_F(HIDActor, CommandsBeforeStartUp) {
    hub_test::LogFile log;
    const auto answer = command("register_hid_pair_and_run", pair_args());
    EXPECT_TRUE(log.has("HID run error: HID manager not initialised yet")) << log.text();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "HID manager not initialised yet");
    EXPECT_TRUE(command("get_registered_hid_pair").value().is_null());
    EXPECT_TRUE(command("unregister_hid_pair").value().is_null());
    EXPECT_FALSE(app.run(mg::stop_hid_for_session()));
    EXPECT_FALSE(app.run(mg::try_resume_hid()));
}

TEST_F(HIDActor, BadPairArgumentsReachNothing) {
    init();
    for (const auto& bad : std::vector<Json>{nullptr, 5, Json::array({"42"}), Json::array({"42", "torvik3", "x"}),
                                             Json{{"id", 42}}}) {
        SCOPED_TRACE(bad.dump());
        for (const char* key : {"hapticDevice", "pointerDevice"}) {
            auto args = pair_args();
            args[key] = bad;
            const auto answer = command("register_hid_pair_and_run", args);
            ASSERT_FALSE(answer);
            EXPECT_NE(answer.error().find(key), std::string::npos) << answer.error();
            EXPECT_NE(answer.error().find("register_hid_pair_and_run"), std::string::npos) << answer.error();
        }
    }
    auto missing = pair_args();
    missing.erase("pointerDevice");
    EXPECT_FALSE(command("register_hid_pair_and_run", missing));
    EXPECT_TRUE(command("get_registered_hid_pair").value().is_null());
    EXPECT_EQ(rec.started(), 0u);
    // The array form reads.
    EXPECT_TRUE(command("register_hid_pair_and_run", {{"hapticDevice", {"04A1", "torvik3"}}, {"pointerDevice", {"G1", "wireless_sarn_grip"}}}));
    EXPECT_TRUE(eventually([&] { return rec.started() == 1; }));
}

TEST_F(HIDActor, SuspensionKeepsThePairAndResumesItOnlyWhenNothingElseRuns) {
    init();
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args()));
    const auto stopped = app.run(mg::stop_hid_for_session());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->haptic_device, arm);
    EXPECT_FALSE(app.run(mg::stop_hid_for_session()));
    ASSERT_TRUE(slot());
    EXPECT_EQ(slot()->haptic_device, arm);
    // The user registered another pair meanwhile.
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args(other_arm)));
    EXPECT_FALSE(app.run(mg::try_resume_hid()));
    EXPECT_TRUE(slot());
    EXPECT_TRUE(command("unregister_hid_pair").value().is_null());
    EXPECT_FALSE(slot());
    EXPECT_FALSE(app.run(mg::try_resume_hid()));
    // Suspended, then resumed.
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args()));
    ASSERT_TRUE(app.run(mg::stop_hid_for_session()));
    EXPECT_TRUE(app.run(mg::try_resume_hid()));
    EXPECT_FALSE(slot());
    EXPECT_EQ(app.run(handle().get_registered_hid_pair())->haptic_device, arm);
}

TEST_F(HIDActor, SettingsUpdatesReachTheNextRunAndBadOnesChangeNothing) {
    init();
    // Records of the registered arm's family, Torvik.
    auto with_scaling = [](float f) {
        auto j = Json::parse(api::to_text(api::TORVIK_DEFAULT_HID_SETTINGS));
        j["mouseControllerSettings"]["scalingFactor"] = f;
        return j;
    };
    ASSERT_EQ(app.deliver("hid_settings_update", with_scaling(20000).dump()), 1u);
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args()));
    ASSERT_TRUE(eventually([&] { return rec.started() == 1; }));
    for (const Json& bad : std::vector<Json>{Json("not a record"), Json(with_scaling(1).dump() + " trailing"), Json(5),
                                             Json(std::string(1024 * 1024, '['))}) {
        hub_test::LogFile log;
        app.deliver("hid_settings_update", bad);
        EXPECT_TRUE(log.has("Failed to deserialize HIDSettings: ")) << log.text();
    }
    app.deliver("hid_settings_update", with_scaling(30000));  // a record as a value
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args()));
    ASSERT_TRUE(eventually([&] { return rec.started() == 2; }));
    std::lock_guard l(rec.mutex);
    EXPECT_EQ(rec.scaling, (std::vector<float>{20000, 30000}));
}

// Whatever the page last showed, a pair runs from its registration on with
// the record of its arm's family: the stored one, else the family's defaults.
TEST_F(HIDActor, APairRunsWithItsArmFamilysStoredRecordOrDefaults) {
    init();
    const auto with_floor = [](api::DeviceKind kind, float floor) {
        auto s = api::default_hid_settings(kind);
        s.mousefloor_position = floor;
        return s;
    };
    struct Case {
        const char* what;
        api::DeviceConfig haptic;
        std::vector<api::HIDSettings> store;  // saved before the registration
        api::HIDSettings want;
    };
    // In this order: the store only gains entries.
    const std::vector<Case> cases = {
        {"a torvik3 with nothing stored", {"04A1", "torvik3"}, {}, api::TORVIK_DEFAULT_HID_SETTINGS},
        {"a pellan with nothing stored", {"06C3", "pellan"}, {}, api::DEFAULT_HID_SETTINGS},
        {"a torvik3x with both families stored", {"05B2", "torvik3x"},
         {with_floor(api::DeviceKind::Pellan, 0.03f), with_floor(api::DeviceKind::Torvik, 0.05f)},
         with_floor(api::DeviceKind::Torvik, 0.05f)},
        {"a torvik3 with both stored", {"04A1", "torvik3"}, {}, with_floor(api::DeviceKind::Torvik, 0.05f)},
        {"a pellan with both stored", {"06C3", "pellan"}, {}, with_floor(api::DeviceKind::Pellan, 0.03f)},
        {"an arm of a type no family names", {"07D4", "Torvik3"}, {}, with_floor(api::DeviceKind::Pellan, 0.03f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& s : c.store) ASSERT_TRUE(mg::save_hid_settings(app, s));
        const auto before = rec.started();
        ASSERT_TRUE(command("register_hid_pair_and_run", pair_args(c.haptic)));
        ASSERT_TRUE(eventually([&] { return rec.started() == before + 1; }));
        std::lock_guard l(rec.mutex);
        EXPECT_TRUE(api::same_bits(rec.started_with.back(), c.want)) << api::debug_text(rec.started_with.back());
    }
    // A resumed pair reads its family's record again.
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args(arm)));
    ASSERT_TRUE(app.run(mg::stop_hid_for_session()));
    ASSERT_TRUE(mg::save_hid_settings(app, with_floor(api::DeviceKind::Torvik, 0.07f)));
    const auto before = rec.started();
    ASSERT_TRUE(app.run(mg::try_resume_hid()));
    ASSERT_TRUE(eventually([&] { return rec.started() == before + 1; }));
    std::lock_guard l(rec.mutex);
    EXPECT_TRUE(api::same_bits(rec.started_with.back(), with_floor(api::DeviceKind::Torvik, 0.07f)))
        << api::debug_text(rec.started_with.back());
}

// The page's Save sends the record of the family its form shows: only those
// of the running arm's family reach the run, and each family's newest one
// starts that family's next run, before what the store holds.
TEST_F(HIDActor, OnlyRecordsOfTheRunningArmsFamilyReachItAndEachStartsItsFamilysNextRun) {
    init();
    const auto record = [](api::DeviceKind kind, float scaling) {
        auto s = api::default_hid_settings(kind);
        s.mouse_controller_settings.scaling_factor = scaling;
        return s;
    };
    const auto send = [&](api::DeviceKind kind, float scaling) {
        app.deliver("hid_settings_update", api::to_text(record(kind, scaling)));
    };
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args(arm)));
    ASSERT_TRUE(eventually([&] { return rec.started() == 1; }));
    send(api::DeviceKind::Torvik, 20000);
    ASSERT_TRUE(eventually([&] { return rec.received_scaling() == std::vector<float>{20000}; }))
        << "the Torvik record never reached the Torvik arm";
    send(api::DeviceKind::Pellan, 30000);
    // The next one marks that the actor has passed the one before it.
    send(api::DeviceKind::Torvik, 40000);
    ASSERT_TRUE(eventually([&] { return rec.received_scaling().back() == 40000; }));
    EXPECT_EQ(rec.received_scaling(), (std::vector<float>{20000, 40000})) << "a Pellan record reached the Torvik arm";

    ASSERT_TRUE(mg::save_hid_settings(app, record(api::DeviceKind::Pellan, 50000)));
    ASSERT_TRUE(mg::save_hid_settings(app, record(api::DeviceKind::Torvik, 60000)));
    send(api::DeviceKind::Pellan, 30000);
    const api::DeviceConfig pellan{"06C3", "pellan"};
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args(pellan)));
    ASSERT_TRUE(command("register_hid_pair_and_run", pair_args(arm)));
    ASSERT_TRUE(eventually([&] { return rec.started() == 3; }));
    std::lock_guard l(rec.mutex);
    EXPECT_EQ(rec.scaling, (std::vector<float>{10000, 30000, 40000}));
}

TEST_F(HIDActor, StartUpPreparesTheGesturesDirectoryEvenWhenItCannotBeCreated) {
    // A file where the directory should be.
    std::ofstream(app.data() / "gestures") << "x";
    hub_test::LogFile log;
    init();
    EXPECT_TRUE(log.has("Failed to create gestures directory")) << log.text();
    EXPECT_TRUE(mg::HID_HANDLE.get());
    EXPECT_THROW(mg::HID_HANDLE.set(handle()), std::logic_error);
}

TEST_F(HIDActor, LoadDslGesturesReadsOnlyRegularFilesOfAtMost16MiB) {
    init();
    const auto dir = app.root() / "files";
    std::filesystem::create_directories(dir);
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = dir / "big.json";
    std::ofstream(big) << std::string(20 * 1024 * 1024, ' ');
    for (const auto& path : {std::string(), (dir / "missing.json").string(), dir.string(), fifo.string(), big.string()}) {
        SCOPED_TRACE(path);
        const auto answer = command("load_dsl_gestures", {{"path", path}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().rfind("Failed to read gesture file: ", 0), 0u) << answer.error();
    }
    const auto valid = dir / "valid.json";
    std::ofstream(valid) << device_manager::hid::dsl::default_gestures_text();
    EXPECT_EQ(command("load_dsl_gestures", {{"path", valid.string()}}).error(), "No HID pair registered");
    const auto broken = dir / "broken.json";
    std::ofstream(broken) << "{\"gestures\": 5}";
    const auto answer = command("load_dsl_gestures", {{"path", broken.string()}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), [&] {
        std::string joined;
        for (const auto& m : app.run(handle().load_dsl_gestures("{\"gestures\": 5}"))) joined += (joined.empty() ? "" : "; ") + m;
        return joined;
    }());
}

}  // namespace
