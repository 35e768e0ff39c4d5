// Flashing an arm: the simulated arm on a pty leaves for its boot loader when
// its port is set to 134 baud, and its board then appears on the scripted
// USB bus, at the USB location a fixture sysfs tree gives the arm's tty.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "firmware/firmware_management/flashing.hpp"
#include "firmware/firmware_management/loader_runner.hpp"
#include "firmware/firmware_management/retry_contexts.hpp"
#include "sim/torvik3.hpp"
#include "support/hex_image.hpp"
#include "support/fake_app.hpp"
#include "support/fake_usb0/fake_usb0.hpp"
#include "support/log_file.hpp"

namespace {

namespace fm = device_manager::firmware::firmware_management;
namespace fe = device_manager::firmware::flash_error;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = device_manager::ordered_json;

// ---- HEX images ---------------------------------------------------------------

using hub_test::Image;
using hub_test::image;
using hub_test::record_line;

// The prep image's size: 16 + 1537 x 44 + 12 bytes.
Image prep_image() { return image(1537, 0x40); }

// Whether a boot loader holds exactly the image: every block it was sent
// matches, and every block with data was sent.
::testing::AssertionResult holds(int board, const Image& img) {
    const auto blocks = fake_usb0::blocks(board);
    for (const auto& [addr, data] : blocks) {
        for (std::size_t k = 0; k < data.size(); ++k) {
            const std::size_t at = addr + k;
            const std::uint8_t want = at < img.flash.size() ? img.flash[at] : 0xFF;
            if (data[k] != want) return ::testing::AssertionFailure() << "byte " << at << " differs";
        }
    }
    for (std::size_t at = 0; at < img.flash.size(); at += 1024)
        if (!blocks.contains(static_cast<std::uint32_t>(at)))
            return ::testing::AssertionFailure() << "block " << at << " never sent";
    return ::testing::AssertionSuccess();
}

// ---- the fixture ---------------------------------------------------------------

class Flashing : public ::testing::Test {
public:  // the table of scripted failures reaches in

    Flashing() {
        reset_bus();
        fm::loader_lock().reset_for_test();
        fm::loader_progress_lock().reset_for_test();
        fm::retry_contexts().reset_for_test();
        fs::create_directories(dev);
        std::ofstream(hex) << main.text;
        arm = plug("ttyACM0", "1-2", 9);
        board = halfkay("009");
        arm->on_boot_loader_exit([this] { appear(board); });
        environment();
    }
    ~Flashing() override {
        fm::set_flash_environment_for_test({});
        fake_usb0::on_delay({});
        fake_usb0::reset();
        fm::loader_lock().reset_for_test();
        fm::loader_progress_lock().reset_for_test();
        fm::retry_contexts().reset_for_test();
    }

    // The arms notice their line at every pause, the loader's included:
    // deterministic on any machine.
    void reset_bus() {
        fake_usb0::reset();
        fake_usb0::on_delay([this](std::int64_t) {
            notice();
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex);
                hook = on_loader_delay;
            }
            if (hook) hook();
        });
    }
    void notice() {
        std::vector<std::shared_ptr<korva::sim::torvik3>> arms;
        {
            std::lock_guard lock(mutex);
            arms = sims;
        }
        for (auto& a : arms) a->check_boot_loader_exit();
    }

    void environment(std::optional<std::vector<std::uint8_t>> prep = std::nullopt) {
        fm::FlashEnvironment env;
        env.ports = {sys, dev};
        env.sleep = [this](std::chrono::milliseconds d) -> device_manager::framework::Task<void> {
            pause(d);
            co_return;
        };
        env.prep_image = std::move(prep);
        env.print = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            printed.emplace_back(line);
        };
        fm::set_flash_environment_for_test(std::move(env));
    }
    void pause(std::chrono::milliseconds d) {
        std::function<void(std::chrono::milliseconds)> hook;
        {
            std::lock_guard lock(mutex);
            pauses.push_back(static_cast<int>(d.count()));
            hook = on_pause;
        }
        notice();
        if (hook) hook(d);
    }

    // An arm on a pty behind dev/NAME, at USB port path `port_path` of bus 1.
    std::shared_ptr<korva::sim::torvik3> plug(const std::string& name, const std::string& port_path, int devnum) {
        auto a = std::make_shared<korva::sim::torvik3>();
        fs::remove(fs::path(dev) / name);
        fs::create_symlink(a->path(), fs::path(dev) / name);
        const fs::path device = fs::path(sys) / "devices/usb1" / port_path;
        fs::create_directories(device / (port_path + ":1.0"));
        std::ofstream(device / "idVendor") << "16c0\n";
        std::ofstream(device / "idProduct") << "0483\n";
        std::ofstream(device / "busnum") << "1\n";
        std::ofstream(device / "devnum") << devnum << "\n";
        const fs::path tty = fs::path(sys) / "class/tty" / name;
        fs::create_directories(tty);
        fs::remove(tty / "device");
        fs::create_directory_symlink(device / (port_path + ":1.0"), tty / "device");
        const fs::path listed = fs::path(sys) / "bus/usb/devices" / port_path;
        fs::create_directories(listed.parent_path());
        if (!fs::exists(listed)) fs::create_directory_symlink(device, listed);
        std::lock_guard lock(mutex);
        sims.push_back(a);
        return a;
    }
    void unplug(const std::string& name) {
        fs::remove_all(fs::path(sys) / "class/tty" / name);
        fs::remove(fs::path(dev) / name);
    }
    // A boot loader on bus 001, absent until it appears.
    static int halfkay(const std::string& filename) {
        fake_usb0::Device d;
        d.filename = filename;
        d.appears_at_ms = std::numeric_limits<std::int64_t>::max();
        return fake_usb0::add(d);
    }
    static void appear(int id, std::int64_t after_ms = 300) {
        fake_usb0::device(id).appears_at_ms = fake_usb0::now_ms() + after_ms;
    }

    fm::FlashOutcome flash(bool upgrade = false, bool resuming = false, bool write_attempted = false,
                           const std::string& path = {}) {
        return app.run(fm::flash_device(app, "arm-1", port, path.empty() ? hex : path, expected, upgrade, resuming,
                                        write_attempted));
    }
    static fe::FirmwareFailure failure(const fm::FlashOutcome& o) {
        if (!std::holds_alternative<fe::FirmwareFailure>(o)) throw std::runtime_error("flash succeeded");
        return std::get<fe::FirmwareFailure>(o);
    }
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (const auto& e : app.events("firmware_step")) {
            std::string s = e.payload["step"].get<std::string>() + " " + e.payload["status"].get<std::string>();
            if (e.payload.contains("code")) s += " " + e.payload["code"].get<std::string>();
            out.push_back(s);
        }
        return out;
    }
    std::vector<int> percents() {
        std::vector<int> out;
        for (const auto& e : app.events("update_progress")) out.push_back(e.payload["progress"]);
        return out;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : app.events("update_progress")) out.push_back(e.payload["message"]);
        return out;
    }
    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
    static bool boot_report_sent(int id) {
        for (const auto& t : fake_usb0::transfers_to(id))
            if (t.data.size() >= 3 && t.data[0] == 0xFF && t.data[1] == 0xFF && t.data[2] == 0xFF) return true;
        return false;
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    std::string sys = (app.root() / "sys").string();
    std::string dev = (app.root() / "dev").string();
    std::string port = dev + "/ttyACM0";
    std::string hex = (app.root() / "fw.hex").string();
    Image main = image(200, 0x10);  // 3,200 bytes: four blocks
    std::uint32_t expected = 4;
    std::shared_ptr<korva::sim::torvik3> arm;
    int board = -1;

    std::mutex mutex;
    std::vector<std::shared_ptr<korva::sim::torvik3>> sims;
    std::vector<int> pauses;
    std::vector<std::string> printed;
    std::function<void(std::chrono::milliseconds)> on_pause;
    std::function<void()> on_loader_delay;
};

TEST_F(Flashing, ADirectFlashRebootsTheArmWritesItsBoardAndStartsIt) {
    const auto checked = fm::verify_hex(hex);
    ASSERT_TRUE(checked);
    ASSERT_EQ(checked->expected_blocks, expected);

    const auto outcome = flash();
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << fe::to_json(failure(outcome)).dump();
    EXPECT_EQ(std::get<std::string>(outcome), "Firmware Updated");
    EXPECT_TRUE(arm->check_boot_loader_exit()) << "the port was never set to 134 baud";
    EXPECT_TRUE(holds(board, main));
    EXPECT_TRUE(fake_usb0::booted(board));
    EXPECT_EQ(steps(), (std::vector<std::string>{"bootloader active", "flash active", "bootloader done", "flash done",
                                                 "reboot active", "reboot done"}));
    EXPECT_EQ(percents(), (std::vector<int>{15, 16, 20, 37, 55, 72, 90, 90, 100}));
    EXPECT_EQ(messages().front(), "module.firmware.stoppedService");
    EXPECT_EQ(messages()[1], "module.firmware.readyToFlash");
    EXPECT_EQ(messages()[2], "module.firmware.devicePrepped");
    EXPECT_EQ(messages()[3], "module.firmware.flashing");
    EXPECT_EQ(messages()[7], "module.firmware.flashed");
    EXPECT_EQ(messages()[8], "module.firmware.flashSuccess");
    EXPECT_EQ(pauses, (std::vector<int>{2000, 2000}));
    EXPECT_TRUE(log.has("Sent reboot signal to Teensy on " + port));
    EXPECT_FALSE(fm::retry_contexts().lookup("arm-1"));
}

TEST_F(Flashing, AResumedAttemptSendsNoRebootAndWritesTheBoardItsContextNames) {
    appear(board, 0);
    fm::retry_contexts().insert("arm-1", {port, false, false, serial_port::UsbLocation{1, "1-2"}});
    const auto outcome = flash(false, true);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << fe::to_json(failure(outcome)).dump();
    EXPECT_FALSE(arm->check_boot_loader_exit()) << "a reboot request reached the arm";
    EXPECT_FALSE(has(messages(), "module.firmware.readyToFlash"));
    EXPECT_EQ(percents()[0], 15);
    EXPECT_EQ(percents()[1], 20);
    EXPECT_EQ(pauses, (std::vector<int>{2000}));
    EXPECT_TRUE(holds(board, main));
}

TEST_F(Flashing, APortThatCannotBeOpenedFailsAtTheBootLoaderStage) {
    port = dev + "/ttyACM7";
    const auto& f = failure(flash());
    EXPECT_EQ(fe::to_json(f)["stage"], "bootloader");
    EXPECT_EQ(fe::to_json(f)["recovery"], "not_needed");
    const auto error = fe::to_json(f)["error"];
    EXPECT_EQ(error["code"], "com_port");
    EXPECT_EQ(error["port"], port);
    EXPECT_FALSE(error["detail"].get<std::string>().empty());
    EXPECT_EQ(messages().back(), "module.firmware.errorOpeningSerialPort");
    EXPECT_EQ(percents().back(), 16);
    EXPECT_EQ(steps(), (std::vector<std::string>{"bootloader active", "bootloader failed com_port"}));
    EXPECT_TRUE(log.has("Failed to open Teensy serial port " + port + ": " + error["detail"].get<std::string>()));
    EXPECT_TRUE(fake_usb0::transfers().empty());
}

TEST_F(Flashing, OnlyATerminalTakesTheRebootRequest) {
    fs::create_directories(app.root() / "a-directory");
    std::ofstream(app.root() / "a-file") << "not a port";
    for (const auto& name : {"a-directory", "a-file", "gone"}) {
        SCOPED_TRACE(name);
        const auto failed = fm::reboot_teensy((app.root() / name).string(), app);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->port, (app.root() / name).string());
        EXPECT_FALSE(failed->detail.empty());
        EXPECT_EQ(messages().back(), "module.firmware.errorOpeningSerialPort");
    }
    EXPECT_FALSE(fm::reboot_teensy(port, app));
    EXPECT_EQ(messages().back(), "module.firmware.readyToFlash");
    EXPECT_TRUE(arm->check_boot_loader_exit());
}

// What a failed main run leaves: the stage and error its text gives, and
// whether the board is started on its old firmware or kept for a resume.
TEST_F(Flashing, AFailedRunIsClassifiedAndRecoveredByWhatItReached) {
    struct Case {
        const char* name;
        std::function<void(Flashing&)> script;
        bool write_attempted;
        const char* step;
        const char* stage;
        const char* code;
        const char* recovery;
        std::optional<fm::RetryContext> context;
        bool boot_report;  // a boot report reached the board
    };
    const serial_port::UsbLocation at{1, "1-2"};
    const auto remove_hex = [](Flashing& t) { fs::remove(t.hex); };
    const std::vector<Case> cases = {
        {"no boot loader ever", [](Flashing& t) { t.arm->on_boot_loader_exit({}); }, false, "bootloader",
         "bootloader", "bootloader_timeout", "boot_failed", std::nullopt, false},
        {"write fails at block 2", [](Flashing& t) { fake_usb0::device(t.board).fail_block = 2; }, false, "flash",
         "flash", "write", "retry_required", fm::RetryContext{"", true, false, at}, false},
        {"boot command fails", [](Flashing& t) { fake_usb0::device(t.board).boot_fails = true; }, false, "reboot",
         "reboot", "loader", "retry_required", fm::RetryContext{"", true, false, at}, true},
        {"image gone, old firmware boots", remove_hex, false, "flash", "flash", "hex_open",
         "booted_previous_firmware", std::nullopt, true},
        {"found late, image gone while waiting, boot fails",
         [](Flashing& t) {
             fake_usb0::device(t.board).boot_fails = true;
             t.arm->on_boot_loader_exit([&t] { appear(t.board, 3000); });
             t.on_loader_delay = [&t] {
                 std::error_code ignored;
                 fs::remove(t.hex, ignored);
             };
         },
         false, "flash", "flash", "hex_open", "boot_failed", fm::RetryContext{"", false, false, at}, true},
        {"an earlier attempt wrote", remove_hex, true, "flash", "flash", "hex_open", "retry_required",
         fm::RetryContext{"", true, false, at}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_bus();
        {
            std::lock_guard lock(mutex);
            on_loader_delay = {};
        }
        fm::retry_contexts().reset_for_test();
        std::ofstream(hex) << main.text;
        arm = plug("ttyACM0", "1-2", 9);
        board = halfkay("009");
        arm->on_boot_loader_exit([this] { appear(board); });
        {
            std::lock_guard lock(mutex);
            c.script(*this);
        }
        const auto& f = failure(flash(false, false, c.write_attempted));
        const auto j = fe::to_json(f);
        EXPECT_EQ(j["stage"], c.stage);
        EXPECT_EQ(j["error"]["code"], c.code);
        EXPECT_EQ(j["recovery"], c.recovery);
        auto context = c.context;
        if (context) context->port = port;
        EXPECT_EQ(fm::retry_contexts().lookup("arm-1"), context);
        EXPECT_EQ(boot_report_sent(board), c.boot_report);
        EXPECT_EQ(steps().back(), std::string(c.step) + " failed " + c.code);
    }
    std::lock_guard lock(mutex);
    on_loader_delay = {};
}

TEST_F(Flashing, ATimeOutWaitsTheWholeBoundAndAWriteFailureCountsItsBlocks) {
    arm->on_boot_loader_exit({});
    auto j = fe::to_json(failure(flash()));
    EXPECT_EQ(j["error"], Json::parse(R"({"code":"bootloader_timeout","waited_ms":20000})"));

    reset_bus();
    board = halfkay("009");
    appear(board, 0);
    fake_usb0::device(board).fail_block = 2;
    j = fe::to_json(failure(flash(false, true, true)));
    EXPECT_EQ(j["error"]["blocks_written"], 2);
    EXPECT_EQ(j["error"]["detail"], "error writing to Teensy");
}

TEST_F(Flashing, ALoaderTaskFailureAsksForARetryAndLeavesNoContext) {
    fm::loader_lock().throw_once_for_test();
    try {
        (void)fm::verify_hex(hex);
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(fm::loader_lock().poisoned());
    const auto j = fe::to_json(failure(flash()));
    EXPECT_EQ(j, Json::parse(R"({"stage":"flash","error":{"code":"loader","exit_code":-1,
        "detail":"poisoned lock: another task failed inside"},"recovery":"retry_required"})"));
    EXPECT_EQ(steps(), (std::vector<std::string>{"bootloader active", "flash active"}));
    EXPECT_FALSE(fm::retry_contexts().lookup("arm-1"));
}

TEST_F(Flashing, AnImagePathTheLoaderCannotTakeIsRefusedWithoutAStepEvent) {
    auto j = fe::to_json(failure(flash(false, false, false, (app.root() / "fw\xFF.hex").string())));
    EXPECT_EQ(j["error"]["code"], "hex_open");
    EXPECT_EQ(j["error"]["detail"], "firmware path is not valid UTF-8");
    EXPECT_EQ(j["error"]["path"], (app.root() / "fw\xEF\xBF\xBD.hex").string());
    EXPECT_EQ(steps().back(), "bootloader active");

    std::string with_nul = hex;
    with_nul.insert(3, 1, '\0');
    j = fe::to_json(failure(flash(false, true, false, with_nul)));
    EXPECT_EQ(j["error"]["detail"], "nul byte found in provided data at position: 3");
    EXPECT_EQ(j["recovery"], "not_needed");
}

// Two boards in their boot loaders on bus 001: only the arm's is written.
TEST_F(Flashing, OnlyTheArmsOwnBootLoaderIsWritten) {
    fs::create_directories(fs::path(sys) / "devices/usb1/1-3");
    std::ofstream(fs::path(sys) / "devices/usb1/1-3/busnum") << "1\n";
    std::ofstream(fs::path(sys) / "devices/usb1/1-3/devnum") << "5\n";
    fs::create_directory_symlink(fs::path(sys) / "devices/usb1/1-3", fs::path(sys) / "bus/usb/devices/1-3");
    const int other = halfkay("005");
    appear(other, 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(flash()));
    EXPECT_TRUE(holds(board, main));
    EXPECT_TRUE(fake_usb0::transfers_to(other).empty());

    // Resumed: the location kept in the context decides.
    reset_bus();
    const int kept = halfkay("005");
    board = halfkay("009");
    appear(kept, 0);
    appear(board, 0);
    fm::retry_contexts().insert("arm-1", {port, false, false, serial_port::UsbLocation{1, "1-3"}});
    ASSERT_TRUE(std::holds_alternative<std::string>(flash(false, true)));
    EXPECT_TRUE(holds(kept, main));
    EXPECT_TRUE(fake_usb0::transfers_to(board).empty());
}

TEST_F(Flashing, WithoutALocationSeveralBootLoadersAreNeverWrittenAndOneIs) {
    fs::remove_all(fs::path(sys) / "class/tty/ttyACM0");  // not a USB tty: no location
    const int other = halfkay("005");
    appear(other, 0);
    const auto j = fe::to_json(failure(flash()));
    EXPECT_EQ(j["error"]["detail"], "More than one HalfKay bootloader found; disconnect the other boards");
    EXPECT_TRUE(fake_usb0::transfers_to(other).empty());
    EXPECT_TRUE(fake_usb0::transfers_to(board).empty());

    reset_bus();
    board = halfkay("009");
    appear(board, 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(flash(false, true)));
    EXPECT_TRUE(holds(board, main));
}

// ---- the two-stage path -----------------------------------------------------------

class Preparation : public Flashing {
protected:
    Preparation() {
        environment(std::vector<std::uint8_t>(prep.text.begin(), prep.text.end()));
        second = halfkay("009");
        // The board comes back from the intermediate image as a serial device.
        on_pause = [this](std::chrono::milliseconds d) {
            if (d != 5s) return;
            unplug("ttyACM0");
            back = plug(back_as, "1-2", 9);
            back->on_boot_loader_exit([this] { appear(second); });
        };
    }
    const Image prep = prep_image();
    std::string back_as = "ttyACM0";
    std::shared_ptr<korva::sim::torvik3> back;
    int second = -1;
};

TEST_F(Preparation, ThePrepImageSizeIsTheOneTheProgramCarries) {
    EXPECT_EQ(prep.text.size(), 67656u);
    const auto built_in = fm::builtin_prep_image();
    if (!built_in.empty()) {
        EXPECT_EQ(built_in.size(), 67656u);
    }
}

TEST_F(Preparation, AnArmKeepingItsPortIsRebootedThereAndWrittenTwice) {
    const auto outcome = flash(true);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << fe::to_json(failure(outcome)).dump();
    EXPECT_TRUE(holds(board, prep));
    EXPECT_TRUE(holds(second, main));
    EXPECT_EQ(printed, (std::vector<std::string>{"Device ready for 7"}));
    EXPECT_FALSE(has(messages(), "module.firmware.newPortCheck"));
    auto p = percents();
    // 15, 16, 20, the prep run's dots at 20, then 25, 30, 45, 16 and the main run.
    const std::vector<int> head{15, 16, 20};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), p.begin()));
    const auto after_prep = std::find(p.begin(), p.end(), 25);
    ASSERT_NE(after_prep, p.end());
    for (auto it = p.begin() + 3; it != after_prep; ++it) EXPECT_EQ(*it, 20);
    EXPECT_EQ(std::vector<int>(after_prep, after_prep + 5), (std::vector<int>{25, 30, 45, 16, 37}));
    EXPECT_EQ(pauses, (std::vector<int>{2000, 2000, 5000}));
    // The private directory went with the preparation.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_NE(e.path().filename().string().rfind("korva-firmware-", 0), 0u) << e.path();
}

TEST_F(Preparation, AMovedArmIsRebootedAtTheFirstNewPort) {
    back_as = "ttyACM3";
    plug("ttyACM5", "1-5", 4);  // listed both before and after
    const auto outcome = flash(true);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << fe::to_json(failure(outcome)).dump();
    const auto m = messages();
    const auto moved = std::find(m.begin(), m.end(), "module.firmware.newPortCheck");
    ASSERT_NE(moved, m.end());
    EXPECT_EQ(*(moved + 1), "module.firmware.deviceFoundOnNewPort");
    EXPECT_EQ(*(moved + 2), "module.firmware.flashing7");
    EXPECT_TRUE(back->check_boot_loader_exit());
    EXPECT_TRUE(log.has("Sent reboot signal to Teensy on " + dev + "/ttyACM3"));
    EXPECT_TRUE(holds(second, main));
}

TEST_F(Preparation, AnArmThatDoesNotComeBackFailsWithoutAContext) {
    on_pause = [this](std::chrono::milliseconds d) {
        if (d == 5s) unplug("ttyACM0");
    };
    const auto j = fe::to_json(failure(flash(true)));
    EXPECT_EQ(j, Json::parse(R"({"stage":"flash","error":{"code":"loader","exit_code":-1,"detail":"Device not found"},
        "recovery":"not_needed"})"));
    EXPECT_EQ(steps().back(), "flash failed loader");
    EXPECT_FALSE(fm::retry_contexts().lookup("arm-1"));
}

TEST_F(Preparation, APrepRunFailingAfterWritingIsResumedOnTheTwoStagePath) {
    fake_usb0::device(board).fail_block = 3;
    const auto j = fe::to_json(failure(flash(true)));
    EXPECT_EQ(j["stage"], "flash");
    EXPECT_EQ(j["error"]["code"], "loader");
    EXPECT_EQ(j["error"]["exit_code"], 1);
    EXPECT_EQ(j["error"]["detail"], "Error flashing prep firmware: error writing to Teensy");
    EXPECT_EQ(j["recovery"], "retry_required");
    EXPECT_EQ(fm::retry_contexts().lookup("arm-1"),
              (fm::RetryContext{port, true, true, serial_port::UsbLocation{1, "1-2"}}));
    EXPECT_EQ(steps().back(), "flash failed loader");
    EXPECT_TRUE(printed.empty());
}

// A link planted at the old fixed name in the shared temporary directory is
// neither followed nor replaced.
TEST_F(Preparation, APlantedLinkAtTheOldFixedNameIsLeftAlone) {
    const fs::path planted = fs::temp_directory_path() / "prep.hex";
    if (fs::exists(fs::symlink_status(planted))) GTEST_SKIP() << planted << " exists already";
    const fs::path target = app.root() / "victim";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, planted);
    const auto outcome = flash(true);
    std::error_code ignored;
    const bool still_link = fs::is_symlink(planted);
    fs::remove(planted, ignored);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << fe::to_json(failure(outcome)).dump();
    EXPECT_TRUE(still_link);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep");
}

TEST_F(Preparation, ABuildWithoutThePrepImageRefusesBeforeReachingTheArm) {
    environment(std::vector<std::uint8_t>{});
    const auto j = fe::to_json(failure(flash(true)));
    EXPECT_EQ(j, Json::parse(R"({"stage":"flash","error":{"code":"loader","exit_code":-1,
        "detail":"the intermediate firmware image is not part of this build"},"recovery":"not_needed"})"));
    EXPECT_EQ(steps(), (std::vector<std::string>{"flash failed loader"}));
    EXPECT_FALSE(arm->check_boot_loader_exit());
    EXPECT_TRUE(fake_usb0::transfers().empty());
    EXPECT_TRUE(pauses.empty());
}

}  // namespace
