#include "firmware/firmware_management/update.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "firmware/download.hpp"
#include "firmware/firmware_management/grip_update.hpp"
#include "firmware/firmware_management/retry_contexts.hpp"
#include "support/firmware_server.hpp"
#include "support/stub_service.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace fm = device_manager::firmware::firmware_management;
namespace fe = device_manager::firmware::flash_error;
namespace dl = device_manager::firmware::download;
namespace fs = std::filesystem;
using hub_test::FirmwareServer;
using hub_test::ZipEntry;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

namespace {

const std::string good_hex = ":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n";
const std::string bad_hex = ":100000000102030405060708090A0B0C0D0E0F1067\n:00000001FF\n";

// The service's device list and serial switch on the stub; archives on a
// loopback server; the arm's port never opens, so a run that gets as far
// as flashing fails at the boot loader.
class Update : public ::testing::Test {
protected:
    Update()
        : files([this](const std::string& target) {
              std::lock_guard lock(mutex);
              const auto it = archives.find(target);
              return it == archives.end() ? FirmwareServer::reply(404, "") : FirmwareServer::reply(200, it->second);
          }) {
        fs::create_directories(tmp);
        env.set("TMPDIR", tmp.string());
        fm::retry_contexts().reset_for_test();
        auto settings = dl::default_settings();
        settings.resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
        saved_settings = dl::set_default_settings_for_test(settings);
        fm::FlashEnvironment flash;
        flash.open_port = [](const serial_port::OpenOptions& o)
            -> serial_port::Result<std::unique_ptr<serial_port::SerialPort>> {
            return serial_port::unexpected(
                serial_port::Error{serial_port::ErrorKind::NoDevice, "no " + o.path});
        };
        flash.sleep = [](std::chrono::milliseconds) -> device_manager::framework::Task<void> { co_return; };
        flash.prep_image = std::vector<std::uint8_t>{1, 2, 3};
        fm::set_flash_environment_for_test(flash);

        stub.route("/3.1/devices", [this](const hub_test::StubService::Request&) {
            const int call = list_calls++;
            const auto& list = call == 0 || second_list.is_null() ? first_list : second_list;
            return hub_test::StubServer::json(200, list.dump());
        });
        stub.route("/3.1/expert/status", [this](const hub_test::StubService::Request&) {
            return hub_test::StubServer::json(200, Json{{"global", {{"serial_enable", serial_on.load()}}}}.dump());
        });
        stub.route("/3.1/serial_enable", [this](const hub_test::StubService::Request& r) {
            const bool on = Json::parse(r.body).value("enable", true);
            switches.push_back(on);
            if (!on && refuse_switch_off) return hub_test::StubServer::json(500, "{}", "Internal Server Error");
            serial_on = on;
            return hub_test::StubServer::json(200, "{}");
        });
        first_list = arm_list(7);
    }
    ~Update() override {
        fm::set_flash_environment_for_test({});
        dl::set_default_settings_for_test(saved_settings);
        fm::retry_contexts().reset_for_test();
    }

    // The service's list with these arms and no grips.
    static Json devices(Json arms) {
        return Json{{"torvik3", std::move(arms)}, {"sarn_grip", Json::array()}, {"wireless_sarn_grip", Json::array()},
                    {"custom_sarn_grip", Json::array()}};
    }
    static Json arm_list(std::uint32_t major, bool with_port = true) {
        Json config = {{"device_info", {{"major_version", major}, {"minor_version", 1}, {"id", "04A1"}, {"device_type", 1}, {"uuid", "u"}}}};
        if (with_port) config["port"] = "/dev/ttyKORVA9";
        return devices(Json::array({{{"device_id", "04A1"}, {"config", config}}}));
    }
    std::string serve(const std::string& target, const std::vector<ZipEntry>& entries) {
        std::lock_guard lock(mutex);
        archives[target] = hub_test::zip_archive(entries);
        return files.url(target);
    }
    fm::FlashOutcome run(const std::string& location) {
        return stub.rig.app.run(fm::update_device_firmware_inner(stub.rig.app, "04A1", location));
    }
    static fe::FirmwareFailure failure(const fm::FlashOutcome& o) {
        const auto* f = std::get_if<fe::FirmwareFailure>(&o);
        return f ? *f : fe::FirmwareFailure{fe::FlashStage::Reboot, fe::errors::Cancelled{}, fe::Recovery::BootFailed};
    }
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (const auto& e : stub.rig.app.events("firmware_step")) {
            auto s = e.payload.value("step", "") + "/" + e.payload.value("status", "");
            if (e.payload.contains("code") && e.payload["code"].is_string()) s += ":" + e.payload["code"].get<std::string>();
            out.push_back(s);
        }
        return out;
    }
    // What a run left in the temporary directory: nothing.
    std::string temp_is_empty() {
        std::string left;
        for (const auto& e : fs::recursive_directory_iterator(tmp)) left += e.path().string() + " ";
        return left;
    }

    hub_test::TempDir dir;
    fs::path tmp = dir.path() / "tmp";
    hub_test::Env env;
    dl::Settings saved_settings;
    std::mutex mutex;
    std::map<std::string, std::string> archives;
    FirmwareServer files;
    hub_test::StubService stub;
    Json first_list, second_list;
    std::atomic<int> list_calls{0};
    std::atomic<bool> serial_on{true};
    bool refuse_switch_off = false;
    std::vector<bool> switches;
};

TEST_F(Update, DownloadFailuresNameTheUrlAndStatus) {
    const auto missing = files.url("/missing.zip");
    EXPECT_EQ(failure(run(missing)),
              (fe::FirmwareFailure{fe::FlashStage::Download, fe::errors::Download{missing, 404, "HTTP status 404 Not Found"}}));
    EXPECT_EQ(steps(), (std::vector<std::string>{"download/active", "download/failed:download"}));
    // Plain http elsewhere than loopback: nothing is asked of anyone.
    const auto connections = files.connections();
    EXPECT_EQ(failure(run("http://fw.test/x")),
              (fe::FirmwareFailure{fe::FlashStage::Download,
                                   fe::errors::Download{"http://fw.test/x", std::nullopt, std::string(dl::plain_http_refused)}}));
    EXPECT_EQ(files.connections(), connections);
    // Without a scheme the location goes behind https://.
    const auto f = failure(run("127.0.0.1:" + std::to_string(hub_test::closed_port()) + "/a.zip"));
    EXPECT_EQ(std::get<fe::errors::Download>(f.error).url,
              "https://127.0.0.1:" + std::to_string(hub_test::closed_port()) + "/a.zip");
    EXPECT_TRUE(stub.targets().empty());
    EXPECT_EQ(temp_is_empty(), "");
}

TEST_F(Update, ArchiveAndImageFailuresAreVerifyFailures) {
    struct Case {
        std::vector<ZipEntry> entries;
        fe::FirmwareError error;
        const char* code;
    };
    const Case cases[] = {
        {{{"../x.hex", good_hex}}, fe::errors::Extract{"archive entry escapes extraction directory"}, "extract"},
        {{{"sub/a.hex", good_hex}}, fe::errors::HexMissing{}, "hex_missing"},
        {{{"A.HEX", good_hex}}, fe::errors::HexMissing{}, "hex_missing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(run(serve("/a.zip", c.entries))).error, c.error) << fe::diagnostic(c.error);
        EXPECT_EQ(steps().back(), std::string("verify/failed:") + c.code);
        EXPECT_EQ(temp_is_empty(), "");
    }
    const auto parse = failure(run(serve("/bad.zip", {{"fw.hex", bad_hex}})));
    EXPECT_EQ(parse.stage, fe::FlashStage::Verify);
    EXPECT_TRUE(std::holds_alternative<fe::errors::HexParse>(parse.error)) << fe::diagnostic(parse.error);
    EXPECT_EQ(steps().back(), "verify/failed:hex_parse");

    const auto steps_before = steps().size();
    const auto not_utf8 = failure(run(serve("/name.zip", {{"\xff\xfe.hex", good_hex}})));
    ASSERT_TRUE(std::holds_alternative<fe::errors::HexOpen>(not_utf8.error)) << fe::diagnostic(not_utf8.error);
    EXPECT_EQ(std::get<fe::errors::HexOpen>(not_utf8.error).detail, "firmware path is not valid UTF-8");
    EXPECT_EQ(steps().size(), steps_before + 3);  // download twice, verify active: no failed step
    EXPECT_TRUE(switches.empty());
    EXPECT_EQ(temp_is_empty(), "");
}

TEST_F(Update, AnArmWithoutPortOrContextCannotBeReached) {
    first_list = arm_list(7, false);
    EXPECT_EQ(failure(run(serve("/a.zip", {{"fw.hex", good_hex}}))),
              (fe::FirmwareFailure{fe::FlashStage::Bootloader, fe::errors::ComPort{"", "Device COM port is unavailable"}}));
    EXPECT_EQ(steps().back(), "bootloader/failed:com_port");
    EXPECT_TRUE(switches.empty());
}

TEST_F(Update, TheVersionCheckNeedsTheArmListedWithItsFacts) {
    const std::pair<Json, std::string> cases[] = {
        {devices(Json::array()), "Device not found"},
        {devices(Json::array({{{"device_id", "04A1"}}})), "Missing config or device info"},
        {devices(Json::array({{{"device_id", "04a1"}, {"config", {{"port", "/dev/x"}}}}})), "Device not found"},
    };
    const auto url = serve("/a.zip", {{"fw.hex", good_hex}});
    for (const auto& [second, reason] : cases) {
        list_calls = 0;
        second_list = second;
        EXPECT_EQ(failure(run(url)), (fe::FirmwareFailure{fe::FlashStage::Bootloader, fe::errors::ServiceControl{reason}}));
        EXPECT_EQ(steps().back(), "stop_service/failed:service_control");
    }
    EXPECT_TRUE(switches.empty());
    EXPECT_TRUE(stub.rig.app.questions().empty());
}

TEST_F(Update, OnlyArmsOnSixOrOlderAreAskedAndNoCancels) {
    const auto url = serve("/a.zip", {{"fw.hex", good_hex}});
    for (const std::uint32_t major : {6u, 0u}) {
        first_list = arm_list(major);
        const auto asked = stub.rig.app.questions().size();
        EXPECT_EQ(failure(run(url)), (fe::FirmwareFailure{fe::FlashStage::Download, fe::errors::Cancelled{}}));
        ASSERT_EQ(stub.rig.app.questions().size(), asked + 1);
        EXPECT_EQ(stub.rig.app.questions().back(),
                  std::make_pair(std::string(fm::disclaimer_title_fallback), std::string(fm::disclaimer_fallback)));
        EXPECT_EQ(steps().back(), "verify/done");
    }
    EXPECT_TRUE(switches.empty());
    // On 7 nobody is asked: the run goes on to flashing.
    first_list = arm_list(7);
    const auto asked = stub.rig.app.questions().size();
    EXPECT_EQ(failure(run(url)).stage, fe::FlashStage::Bootloader);
    EXPECT_EQ(stub.rig.app.questions().size(), asked);
}

TEST_F(Update, TheDisclaimerAnswerIsAwaitedWithoutHoldingAWorker) {
    first_list = arm_list(6);
    std::mutex answer_mutex;
    std::function<void(bool)> answer;
    stub.rig.app.script_questions([&](const std::string&, const std::string&, std::function<void(bool)> a) {
        std::lock_guard lock(answer_mutex);
        answer = std::move(a);
    });
    auto running = std::async(std::launch::async, [&] { return run(serve("/a.zip", {{"fw.hex", good_hex}})); });
    ASSERT_TRUE(hub_test::eventually([&] {
        std::lock_guard lock(answer_mutex);
        return static_cast<bool>(answer);
    }));
    EXPECT_EQ(stub.rig.app.run([]() -> device_manager::framework::Task<int> { co_return 3; }()), 3);
    {
        std::lock_guard lock(answer_mutex);
        answer(true);
    }
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Yes: on to the serial hand-over and the flash, whose port never opens.
    const auto f = failure(running.get());
    EXPECT_EQ(f.stage, fe::FlashStage::Bootloader);
    EXPECT_TRUE(std::holds_alternative<fe::errors::ComPort>(f.error));
}

TEST_F(Update, SerialAccessIsGivenBackAfterAFailedFlashButNotAfterAFailedSwitch) {
    const auto url = serve("/a.zip", {{"fw.hex", good_hex}});
    const auto f = failure(run(url));
    EXPECT_EQ(f.stage, fe::FlashStage::Bootloader);
    EXPECT_EQ(switches, (std::vector<bool>{false, true}));
    EXPECT_TRUE(serial_on);
    EXPECT_EQ(temp_is_empty(), "");

    switches.clear();
    refuse_switch_off = true;
    EXPECT_EQ(failure(run(url)), (fe::FirmwareFailure{fe::FlashStage::StopService,
                                                      fe::errors::ServiceControl{"Failed to set serial communication"}}));
    EXPECT_EQ(switches, std::vector<bool>{false});
    EXPECT_EQ(steps().back(), "stop_service/failed:service_control");
}

// Where an update waits until the test lets it on; never longer than a minute.
class Gate {
public:
    ~Gate() { open(); }
    void pass() {
        std::unique_lock l(_m);
        _reached = true;
        _changed.notify_all();
        _changed.wait_for(l, 60s, [&] { return _open; });
    }
    bool reached() {
        std::unique_lock l(_m);
        return _changed.wait_for(l, 60s, [&] { return _reached; });
    }
    void open() {
        std::lock_guard l(_m);
        _open = true;
        _changed.notify_all();
    }

private:
    std::mutex _m;
    std::condition_variable _changed;
    bool _reached = false, _open = false;
};

// An arm update and a grip update at once, each held at a gate while it
// holds the ports (the arm in its pause after the switch, the grip in its
// image download), the other run to its end meanwhile; the arm then fails at
// its boot loader, the grip at the image's header (the server answers a page).
TEST_F(Update, OnlyTheLastOfAnArmAndAGripUpdateToEndGivesThePortsBack) {
    const auto url = serve("/a.zip", {{"fw.hex", good_hex}});
    for (const bool arm_outlasts : {true, false}) {
        SCOPED_TRACE(arm_outlasts ? "the arm ends last" : "the grip ends last");
        Gate arm_gate, grip_gate;
        FirmwareServer images([&](const std::string&) {
            if (!arm_outlasts) grip_gate.pass();
            return FirmwareServer::reply(404, "<html>Not Found, not at all</html>");
        });
        fm::FlashEnvironment flash;
        flash.open_port = [](const serial_port::OpenOptions& o)
            -> serial_port::Result<std::unique_ptr<serial_port::SerialPort>> {
            return serial_port::unexpected(serial_port::Error{serial_port::ErrorKind::NoDevice, "no " + o.path});
        };
        auto held = std::make_shared<std::atomic<bool>>(!arm_outlasts);
        flash.sleep = [&arm_gate, held](std::chrono::milliseconds) -> device_manager::framework::Task<void> {
            if (held->exchange(true)) co_return;
            co_await device_manager::framework::off_workers([&arm_gate] {
                arm_gate.pass();
                return true;
            });
        };
        fm::set_flash_environment_for_test(flash);
        switches.clear();
        const auto arm = [&] { return std::async(std::launch::async, [&] { return run(url); }); };
        const auto grip = [&] {
            return std::async(std::launch::async, [&] {
                auto updating = fm::update_vaverode_firmware(stub.rig.app, images.url("/grip.bin"), std::nullopt,
                                                             std::nullopt, std::nullopt);
                return stub.rig.app.run(std::move(updating));
            });
        };

        auto held_arm = arm_outlasts ? arm() : std::future<fm::FlashOutcome>();
        auto held_grip = arm_outlasts ? std::future<fm::GripDone>() : grip();
        ASSERT_TRUE((arm_outlasts ? arm_gate : grip_gate).reached()) << "the held update never took the ports";
        EXPECT_EQ(switches, std::vector<bool>{false});
        if (arm_outlasts) {
            auto other = grip();
            ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
            EXPECT_EQ(other.get().error(), "Invalid image header magic");
        } else {
            auto other = arm();
            ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
            EXPECT_EQ(failure(other.get()).stage, fe::FlashStage::Bootloader);
        }
        EXPECT_EQ(switches, std::vector<bool>{false}) << "the ports went back while the other update still ran";
        EXPECT_FALSE(serial_on);

        (arm_outlasts ? arm_gate : grip_gate).open();
        if (arm_outlasts) {
            ASSERT_EQ(held_arm.wait_for(60s), std::future_status::ready);
            EXPECT_EQ(failure(held_arm.get()).stage, fe::FlashStage::Bootloader);
        } else {
            ASSERT_EQ(held_grip.wait_for(60s), std::future_status::ready);
            EXPECT_FALSE(held_grip.get());
        }
        EXPECT_EQ(switches, (std::vector<bool>{false, true}));
        EXPECT_TRUE(serial_on);
    }
}

TEST_F(Update, AListedArmDropsItsContextAndAnUnlistedOneResumesWithoutAsking) {
    const auto url = serve("/a.zip", {{"fw.hex", good_hex}});
    fm::retry_contexts().insert("04A1", fm::RetryContext{"/dev/ttyOLD", true, true, std::nullopt});
    first_list = arm_list(6);
    EXPECT_EQ(failure(run(url)).error, fe::FirmwareError(fe::errors::Cancelled{}));
    EXPECT_EQ(fm::retry_contexts().lookup("04A1"), std::nullopt);
    EXPECT_EQ(stub.rig.app.questions().size(), 1u);
}

TEST_F(Update, TheCommandRejectsWithTheFailureRecord) {
    device_manager::framework::Commands commands(stub.rig.app.runtime());
    fm::register_update_command(commands, stub.rig.app);
    const auto missing = files.url("/missing.zip");
    const auto answer = hub_test::invoke(commands, "update_device_firmware", {{"deviceId", "04A1"}, {"firmwareVersion", missing}});
    ASSERT_FALSE(answer);
    const auto value = device_manager::framework::rejection_value(answer.error());
    ASSERT_TRUE(value) << answer.error();
    EXPECT_EQ(*value, (Json{{"stage", "download"},
                            {"error", {{"code", "download"}, {"url", missing}, {"status", 404}, {"detail", "HTTP status 404 Not Found"}}},
                            {"recovery", "not_needed"}}));
    const auto refused = hub_test::invoke(commands, "update_device_firmware", {{"deviceId", "04A1"}});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(device_manager::framework::rejection_value(refused.error()));
    EXPECT_NE(refused.error().find("firmwareVersion"), std::string::npos) << refused.error();
}

}  // namespace
