// Power-up defaults captured at connect, the calibration waiter on an
// injected clock, the startup sweep and the home-return replay, against a
// loopback stand-in that plays the service.
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "service/json_text.hpp"

#include "service/service_device_settings.hpp"
#include "support/log_file.hpp"
#include "support/stub_service.hpp"

namespace {

namespace ds = device_manager::service::service_device_settings;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;
using Clock = std::chrono::steady_clock;

std::string arm_list(const Json& calibrated, bool home_return = false) {
    Json arm = {{"device_id", "04A1"},
                {"config",
                 {{"device_type", "torvik3"},
                  {"handedness", "left"},
                  {"gravity_compensation", {{"enabled", true}, {"scaling_factor", 0.5}}},
                  {"home_return", {{"enabled", home_return}}}}}};
    if (!calibrated.is_null()) arm["status"] = {{"calibrated", calibrated}};
    return Json{{"torvik3", {arm}}, {"wireless_sarn_grip", Json::array()}}.dump();
}

class Defaults : public ::testing::Test {
protected:
    Defaults() {
        stub.rig.manager().version = "3.5.6";
        stub.route("/3.1/devices", [this](const StubService::Request&) {
            ++list_reads;
            std::lock_guard lock(mutex);
            return StubServer::json(200, polls_until_calibrated >= 0 && list_reads > polls_until_calibrated
                                             ? arm_list(true)
                                             : list);
        });
        stub.route("/torvik3/04A1/config/body_orientation", 200, R"({"ok":true,"data":{"trigger_mode":"freeze"}})");
        stub.route("/torvik3/04A1/config/mount", 200,
                   R"({"ok":true,"data":{"transform":{"rotation":{"x":0,"y":1,"z":0}}}})");
        ds::set_waiter_clock_for_test({[this] { return Clock::time_point(std::chrono::milliseconds(now_ms.load())); },
                                       [this](std::chrono::milliseconds d) -> ds::Task<void> {
                                           now_ms += d.count();
                                           co_return;
                                       }});
        ds::reset_sweep_for_test();
    }
    ~Defaults() override {
        for (const char* id : {"04A1", "0BAD"}) ds::cancel_calibration_replay(id);
        hub_test::eventually([] { return !ds::calibration_waiter_running("04A1"); });
        ds::set_waiter_clock_for_test({});
    }
    void set_list(std::string text) {
        std::lock_guard lock(mutex);
        list = std::move(text);
    }
    void write_store(const Json& devices) {
        std::ofstream(app().data() / "device-settings.json") << Json{{"schema_version", 3}, {"devices", devices}}.dump();
        if (auto cached = app().stores().get("device-settings.json")) {
            ASSERT_TRUE(cached->reload());
        }
    }
    Json entry() {
        std::ifstream in(app().data() / "device-settings.json");
        if (!in) return Json();
        return Json::parse(in)["devices"].value("torvik3#04A1", Json());
    }
    hub_test::FakeApp& app() { return stub.rig.app; }
    std::size_t reads_of(const std::string& route) {
        std::size_t n = 0;
        for (const auto& t : stub.targets())
            if (t.find(route) != std::string::npos) ++n;
        return n;
    }
    void capture() { app().run(ds::capture_power_up_defaults(app(), "04A1")); }

    hub_test::LogFile log;
    StubService stub;
    std::mutex mutex;
    std::string list = arm_list(false);
    std::atomic<int> list_reads{0};
    int polls_until_calibrated = -1;  // never
    std::atomic<long long> now_ms{0};
};

TEST_F(Defaults, TheVersionGateDecidesTheMountReads) {
    struct Case {
        std::string version;
        bool experimental, reads;
    };
    const Case cases[] = {
        {"3.5.2", false, false}, {"3.5.2", true, false}, {"3.5.4", false, false}, {"3.5.4", true, true},
        {"3.5.6", false, true},  {"3.5.9-demofair", false, false}, {"demofair", true, false},
    };
    for (const auto& c : cases) {
        stub.rig.manager().version = c.version;
        app().write_settings({{"experimentalApiEnabled", c.experimental}});
        ASSERT_TRUE(app().stores().load("settings.json").value()->reload());
        const auto before = reads_of("/config/body_orientation");
        const auto resolved = app().run(ds::resolve_device("04A1"));
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->device_path, "torvik3#04A1");
        EXPECT_EQ(reads_of("/config/body_orientation") - before, c.reads ? 1U : 0U) << c.version << c.experimental;
        EXPECT_EQ(resolved->live.trigger_mode.has_value(), c.reads) << c.version;
        if (c.reads) {
            EXPECT_EQ(resolved->live.mount_rotation->y, 1);
            EXPECT_EQ(resolved->live.mount_rotation->w, 1) << "w absent reads as 1";
        }
        const auto polls = list_reads.load();
        ds::spawn_calibration_replay(app(), "04A1");
        if (!c.reads) {
            ASSERT_TRUE(hub_test::eventually([] { return !ds::calibration_waiter_running("04A1"); })) << c.version;
            EXPECT_EQ(list_reads.load(), polls) << "ended before polling";
        }
        ds::cancel_calibration_replay("04A1");
        ASSERT_TRUE(hub_test::eventually([] { return !ds::calibration_waiter_running("04A1"); }));
    }
}

TEST_F(Defaults, CaptureFollowsTheCalibrationStatus) {
    const Json stored = {{"defaults", {{"values", {{"handedness", "right"}}}, {"trusted", false}}}};
    write_store({{"torvik3#04A1", stored}});
    set_list(arm_list(true));
    capture();
    EXPECT_EQ(entry(), stored);
    EXPECT_TRUE(log.has("devices: defaults snapshot kept for torvik3#04A1 - device still powered since capture"));

    set_list(arm_list(false));
    capture();
    EXPECT_EQ(entry()["defaults"]["trusted"], true);
    EXPECT_EQ(entry()["defaults"]["values"],  // stored in key order
              device_manager::json::key_ordered(Json{{"handedness", "left"},
                    {"gravity_compensation", {{"enabled", true}, {"scaling_factor", 0.5}}},
                    {"body_orientation", {{"trigger_mode", "freeze"}}},
                    {"mount", {{"transform", {{"rotation", {{"x", 0.0}, {"y", 1.0}, {"z", 0.0}, {"w", 1.0}}}}}}}}));
    EXPECT_EQ(app().events("device-defaults-updated").size(), 1U);

    write_store(Json::object());
    set_list(arm_list(nullptr));
    capture();
    EXPECT_EQ(entry()["defaults"]["trusted"], false) << "no calibration status: untrusted";
    write_store(Json::object());
    set_list(arm_list(true));
    capture();
    EXPECT_EQ(entry()["defaults"]["trusted"], false);

    app().run(ds::capture_power_up_defaults(app(), "0BAD"));
    EXPECT_TRUE(log.has("devices: defaults capture skipped, 0BAD not in the device list"));
}

TEST_F(Defaults, WaiterGivesUpAfterTenMinutes) {
    ds::spawn_calibration_replay(app(), "04A1");
    ds::spawn_calibration_replay(app(), "04A1");
    EXPECT_TRUE(log.has("devices: calibration waiter already running for 04A1"));
    ASSERT_TRUE(hub_test::eventually([] { return !ds::calibration_waiter_running("04A1"); }, std::chrono::seconds(120)));
    EXPECT_TRUE(log.has("devices: gave up waiting for 04A1 to calibrate"));
    EXPECT_EQ(list_reads.load(), 600) << "one poll a second, from 0 s to 599 s";
    EXPECT_EQ(now_ms.load(), 600'000);
}

TEST_F(Defaults, WaiterCompletesATrustedSnapshotOnce) {
    write_store({{"torvik3#04A1", {{"config", {{"k", 1}}}, {"defaults", {{"values", {{"handedness", "left"}}}, {"trusted", true}}}}}});
    polls_until_calibrated = 3;
    ds::spawn_calibration_replay(app(), "04A1");
    ASSERT_TRUE(hub_test::eventually([] { return !ds::calibration_waiter_running("04A1"); }));
    EXPECT_EQ(now_ms.load(), 3000);
    const auto values = entry()["defaults"]["values"];
    EXPECT_EQ(values["handedness"], "left");
    EXPECT_EQ(values["body_orientation"], (Json{{"trigger_mode", "freeze"}}));
    EXPECT_TRUE(values.contains("mount"));
    EXPECT_EQ(entry()["config"], (Json{{"k", 1}}));
    EXPECT_EQ(app().events("device-defaults-updated").size(), 1U);

    ds::spawn_calibration_replay(app(), "04A1");
    ASSERT_TRUE(hub_test::eventually([] { return !ds::calibration_waiter_running("04A1"); }));
    EXPECT_TRUE(log.has("devices: mount defaults completion not due for torvik3#04A1"));
}

TEST_F(Defaults, CancelEndsTheWaiterAtItsNextPoll) {
    ds::set_waiter_clock_for_test({[this] { return Clock::time_point(std::chrono::milliseconds(now_ms.load())); },
                                   [this](std::chrono::milliseconds d) -> ds::Task<void> {
                                       now_ms += d.count();
                                       if (now_ms >= 5000) ds::cancel_calibration_replay("04A1");
                                       co_return;
                                   }});
    ds::spawn_calibration_replay(app(), "04A1");
    ASSERT_TRUE(hub_test::eventually([] { return !ds::calibration_waiter_running("04A1"); }));
    EXPECT_TRUE(log.has("devices: cancelled calibration waiter for 04A1"));
    EXPECT_FALSE(log.has("gave up"));
    ds::cancel_calibration_replay("FFFF");
    EXPECT_FALSE(log.has("cancelled calibration waiter for FFFF"));
}

TEST_F(Defaults, SweepRunsOncePerProcess) {
    stub.route("/3.1/devices", 500, "oops");
    stub.rig.manager().config.http_port = hub_test::closed_port();
    app().run(ds::sweep_connected_defaults(app()));
    EXPECT_TRUE(log.has("devices: startup defaults sweep skipped - no device list yet"));
    stub.rig.manager().config.http_port = stub.server.port();
    app().run(ds::sweep_connected_defaults(app()));
    EXPECT_EQ(list_reads.load(), 0) << "the one attempt was spent";
    ds::reset_sweep_for_test();
    app().run(ds::sweep_connected_defaults(app()));
    EXPECT_EQ(entry()["defaults"]["trusted"], true);
}

TEST_F(Defaults, HomeReturnReplayedWhenTheArmDiffers) {
    std::atomic<bool> refuse{false};
    stub.route("/*torvik/04A1/config/home_return", [&](const StubService::Request&) {
        return refuse ? StubServer::json(400, R"({"ok":false,"error":"refused"})", "Bad Request")
                      : StubServer::json(200, R"({"ok":true})");
    });
    write_store({{"torvik3#04A1", {{"config", {{"home_return", {{"enabled", true}}}}}}}});
    app().run(ds::replay_device_settings(app(), "04A1"));
    const auto events = app().events("device-settings-replayed");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].payload, (Json{{"device_id", "04A1"}, {"fields", {"home_return"}}}));
    EXPECT_EQ(reads_of("POST /*torvik/04A1/config/home_return"), 1U);
    EXPECT_TRUE(log.has("devices: replayed torvik3#04A1.config.home_return"));

    set_list(arm_list(false, true));
    app().run(ds::replay_device_settings(app(), "04A1"));
    EXPECT_TRUE(log.has("devices: replay Connect for torvik3#04A1 - nothing due"));

    refuse = true;
    write_store({{"torvik3#04A1", {{"config", {{"home_return", {{"enabled", false}}}}}}}});
    set_list(arm_list(false, true));
    app().run(ds::replay_device_settings(app(), "04A1"));
    EXPECT_EQ(app().events("device-settings-replayed").size(), 1U);
    EXPECT_TRUE(log.has("devices: replay of torvik3#04A1.config.home_return failed: HTTP 400: refused"));
}

TEST(DeviceReplayPlan, OnlyABooleanHomeReturnThatDiffers) {
    struct Case {
        Json saved;
        std::optional<bool> live;
        std::size_t actions;
    };
    const Case cases[] = {
        {{{"home_return", {{"enabled", true}}}}, std::nullopt, 1}, {{{"home_return", {{"enabled", true}}}}, false, 1},
        {{{"home_return", {{"enabled", true}}}}, true, 0},         {{{"home_return", {{"enabled", 1}}}}, false, 0},
        {{{"home_return", true}}, false, 0},                       {{{"handedness", "left"}}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        ds::LiveDeviceConfig live;
        live.home_return = c.live;
        EXPECT_EQ(ds::plan_replay(c.saved, live).size(), c.actions) << c.saved;
    }
}

}  // namespace
