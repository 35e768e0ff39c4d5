// Updating cabled grips from a downloaded image: the grip's simulated
// console on real ptys behind fixture sysfs and device trees, the real
// serial-port layer and SMP client, the pauses between polls waiting for the
// simulated grip to be back and the entry wait on a clock that runs 50 ms
// per reading.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <mutex>
#include <condition_variable>

#include "firmware/firmware_management/grip_update.hpp"
#include "firmware/firmware_management/serial_hand_back.hpp"
#include "firmware/flash_error.hpp"
#include "framework/async.hpp"
#include "sim/vaverode_console.hpp"
#include "support/fake_app.hpp"
#include "support/firmware_server.hpp"
#include "support/invoke.hpp"
#include "support/service_rig.hpp"
#include "support/stub_server.hpp"
#include "telemetry/mod.hpp"
#include "telemetry/telemetry_fixture.hpp"
#include "firmware/download.hpp"
#include "support/grip_tree.hpp"
#include "support/log_file.hpp"
#include "support/mcuboot_image.hpp"
#include "support/scripted_port.hpp"

namespace {

namespace fm = device_manager::firmware::firmware_management;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Console = korva::sim::vaverode_console;
using device_manager::framework::Task;
using Json = device_manager::ordered_json;
namespace mg = device_manager::service::service_management;

// The system's temporary directory made private to the test, so that what
// an update leaves there can be counted.
class PrivateTmp {
public:
    PrivateTmp() {
        const char* old = std::getenv("TMPDIR");
        if (old) _old = old;
        ::setenv("TMPDIR", _dir.path().c_str(), 1);
    }
    ~PrivateTmp() {
        if (_old) ::setenv("TMPDIR", _old->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    const fs::path& path() const { return _dir.path(); }
    // What updates made there (the tests' own directories aside).
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(_dir.path())) {
            const auto name = e.path().filename().string();
            if (!name.starts_with("korva-hub-")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    hub_test::TempDir _dir;
    std::optional<std::string> _old;
};

// The grips behind the tree; each pause between polls lasts until every grip
// that left for its boot loader is there (or returns at once).
void install_environment(const hub_test::GripTree& tree, const std::vector<std::unique_ptr<Console>>& grips,
                         bool wait_for_grips, const std::function<void(fm::GripEnvironment&)>& adjust) {
    fm::GripEnvironment env;
    env.ports = tree.roots();
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    auto mutex = std::make_shared<std::mutex>();
    env.now = [clock, mutex] {
        std::lock_guard l(*mutex);
        return *clock += 50ms;
    };
    env.chunk_timeout_ms = 30000;
    std::vector<Console*> all;
    for (auto& g : grips) all.push_back(g.get());
    env.sleep = [all, wait_for_grips](std::chrono::milliseconds) -> Task<void> {
        if (!wait_for_grips) co_return;
        auto waiting = [all] {
            for (auto* g : all)
                if (g->leaving()) g->wait_for_boot_loader(30s);
            return true;
        };
        co_await device_manager::framework::off_workers(std::move(waiting));
    };
    if (adjust) adjust(env);
    fm::set_grip_environment_for_test(env);
}

struct Rig {
    explicit Rig(unsigned threads = 2) : app(threads) {}
    ~Rig() { fm::set_grip_environment_for_test({}); }

    // A cabled grip at ttyACM<n>.
    Console& grip(int n) {
        const std::string name = "ttyACM" + std::to_string(n);
        tree.add(name, hub_test::GripTree::handle);
        grips.push_back(std::make_unique<Console>(tree.port(name)));
        install();
        return *grips.back();
    }

    void install(bool wait_for_grips = true) { install_environment(tree, grips, wait_for_grips, adjust); }

    fm::GripDone update(Bytes image) {
        auto error = app.runtime().block_on([](hub_test::FakeApp& app, Bytes image) -> Task<std::optional<std::string>> {
            const auto done = co_await fm::flash_vaverode_image(app, std::move(image));
            co_return done ? std::nullopt : std::optional<std::string>(done.error());
        }(app, std::move(image)));
        if (error) return fm::GripDone::failure(*error);
        return std::monostate{};
    }

    std::vector<std::pair<std::string, int>> progress() {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& e : app.events("update_progress"))
            out.emplace_back(e.payload.at("message").get<std::string>(), e.payload.at("progress").get<int>());
        return out;
    }
    std::size_t count(const std::string& message) {
        std::size_t n = 0;
        for (const auto& [m, p] : progress()) n += m == message;
        return n;
    }

    PrivateTmp tmp;
    hub_test::LogFile log;
    hub_test::FakeApp app;
    hub_test::GripTree tree;
    std::vector<std::unique_ptr<Console>> grips;
    // Changes the environment before each install: ports or transports of the tests'.
    std::function<void(fm::GripEnvironment&)> adjust;
};

TEST(GripUpdate, UploadsTestsAndResetsTheGrip) {
    Rig rig;
    Console& grip = rig.grip(0);
    const auto image = hub_test::mcuboot_image(300);
    const auto done = rig.update(image.bytes);
    ASSERT_TRUE(done) << done.error();

    ASSERT_TRUE(grip.wait_for_firmware(1, 30s));
    EXPECT_EQ(grip.running_image(), image.bytes);
    ASSERT_EQ(grip.tests().size(), 1u);
    EXPECT_EQ(grip.tests()[0].hash, image.hash);
    EXPECT_EQ(grip.tests()[0].confirm, std::optional<bool>(true));
    EXPECT_EQ(grip.resets(), 1u);

    std::vector<std::pair<std::string, int>> after_wait;
    for (const auto& p : rig.progress())
        if (p.first != "module.firmware.waitingForBoot") after_wait.push_back(p);
    EXPECT_EQ(after_wait, (std::vector<std::pair<std::string, int>>{{"module.firmware.flashing", 42},
                                                                     {"module.firmware.flashing", 85},
                                                                     {"module.firmware.flashing", 100},
                                                                     {"Testing firmware", 0},
                                                                     {"Resetting device", 0}}));
    EXPECT_GE(rig.count("module.firmware.waitingForBoot"), 1u);
    EXPECT_TRUE(rig.log.has("info [device_manager::firmware::firmware_management] Progress: 100"));
    EXPECT_TRUE(rig.log.has("[smp_client::image]"));
    EXPECT_TRUE(rig.tmp.entries().empty());
}

TEST(GripUpdate, EntryRepliesTheGripMayGive) {
    const struct {
        const char* name;
        std::vector<Console::entry_reply> replies;
        bool updated;
    } cases[] = {
        {"the second request answered", {Console::entry_reply::unexpected, Console::entry_reply::ack}, true},
        {"an escaped acknowledgement", {Console::entry_reply::escaped}, true},
        {"silence", {Console::entry_reply::silent}, true},
        {"neither request answered", {Console::entry_reply::unexpected, Console::entry_reply::unexpected}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Console& grip = rig.grip(0);
        for (auto r : c.replies) grip.script_entry(r);
        const auto done = rig.update(hub_test::mcuboot_image(300).bytes);
        EXPECT_EQ(bool(done), c.updated) << (done ? "" : done.error());
        if (c.replies.size() == 2) {
            EXPECT_TRUE(rig.log.has("Attempt: 1"));
            EXPECT_TRUE(rig.log.has("Attempt: 2"));
            EXPECT_EQ(grip.entry_requests(), 2u);
        }
        if (!c.updated) {
            EXPECT_EQ(done.error(), "Failed to enter DFU mode on port: " + rig.tree.port("ttyACM0"));
            EXPECT_STREQ(device_manager::firmware::flash_error::firmware_error_class(done.error()), "flash");
        }
    }
}

TEST(GripUpdate, AGripThatNeverComesBack) {
    Rig rig;
    Console& grip = rig.grip(0);
    grip.set_never_returns(true);
    rig.install(false);
    const auto done = rig.update(hub_test::mcuboot_image(300).bytes);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Device on " + rig.tree.port("ttyACM0") + " did not enter MCUboot within 30s");
    EXPECT_EQ(rig.count("module.firmware.waitingForBoot"), 15u);
    EXPECT_TRUE(rig.tmp.entries().empty());
}

TEST(GripUpdate, ImagesRefusedBeforeAnyPort) {
    auto altered = hub_test::mcuboot_image(300);
    altered.bytes[150] ^= 0x01;
    Bytes no_hash = hub_test::mcuboot_header_and_body(16);
    no_hash.resize(no_hash.size() + 4);
    hub_test::put16(no_hash, no_hash.size() - 4, 0x6907);
    hub_test::put16(no_hash, no_hash.size() - 2, 4);
    const std::string page = "<html><body>404 Not Found</body></html>";
    const struct {
        const char* name;
        Bytes image;
        std::string error;
    } cases[] = {
        {"a body byte altered", altered.bytes, "firmware file hash does not match its contents"},
        {"no hash entry", no_hash, "firmware file has no image hash"},
        {"an error page", Bytes(page.begin(), page.end()), "Invalid image header magic"},
        {"a short error page", Bytes(page.begin(), page.begin() + 20), "Contents too short to contain image header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Console& grip = rig.grip(0);
        const auto done = rig.update(c.image);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(grip.entry_requests(), 0u);
        EXPECT_EQ(grip.other_messages(), 0u);
        EXPECT_TRUE(rig.tmp.entries().empty());
    }
}

TEST(GripUpdate, NoCabledGrip) {
    Rig rig;
    rig.tree.add("ttyACM0", hub_test::GripTree::transceiver);
    rig.install();
    const auto done = rig.update(hub_test::mcuboot_image(300).bytes);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), fm::no_direct_grip_text);
    EXPECT_STREQ(device_manager::firmware::flash_error::firmware_error_class(done.error()), "unknown");
}

TEST(GripUpdate, ALinkPlantedAtTheOldNameIsLeftAlone) {
    Rig rig;
    Console& grip = rig.grip(0);
    const fs::path victim = rig.tmp.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, rig.tmp.path() / fm::grip_image_file);
    const auto image = hub_test::mcuboot_image(300);
    ASSERT_TRUE(rig.update(image.bytes));
    EXPECT_EQ(hub_test::file_text(victim), "keep");
    EXPECT_EQ(rig.tmp.entries(), (std::vector<std::string>{fm::grip_image_file, "victim"}));
    ASSERT_TRUE(grip.wait_for_firmware(1, 30s));
    EXPECT_EQ(grip.running_image(), image.bytes);
}

TEST(GripUpdate, EveryGripOrAFailure) {
    {
        Rig rig;
        Console& first = rig.grip(0);
        Console& second = rig.grip(1);
        const auto image = hub_test::mcuboot_image(300, 9);
        const auto done = rig.update(image.bytes);
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(first.wait_for_firmware(1, 30s));
        ASSERT_TRUE(second.wait_for_firmware(1, 30s));
        EXPECT_EQ(first.running_image(), image.bytes);
        EXPECT_EQ(second.running_image(), image.bytes);
    }
    {
        Rig rig;
        Console& first = rig.grip(0);
        Console& second = rig.grip(1);
        second.script_entry(Console::entry_reply::unexpected);
        second.script_entry(Console::entry_reply::unexpected);
        const auto image = hub_test::mcuboot_image(300);
        const auto done = rig.update(image.bytes);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "updated 1 of 2 grips; Failed to enter DFU mode on port: " + rig.tree.port("ttyACM1"));
        EXPECT_STREQ(device_manager::firmware::flash_error::firmware_error_class(done.error()), "flash");
        ASSERT_TRUE(first.wait_for_firmware(1, 30s));
        EXPECT_EQ(first.running_image(), image.bytes);
        EXPECT_TRUE(second.running_image().empty());
    }
}

// A grip that took the entry request but whose port then fails its flush
// ends the update there: the grip after it is never asked.
TEST(GripUpdate, AFlushFailureAfterTheEntryEndsTheUpdate) {
    Rig rig;
    Console& first = rig.grip(0);
    Console& second = rig.grip(1);
    const std::string first_port = rig.tree.port("ttyACM0");
    rig.adjust = [first_port](fm::GripEnvironment& env) {
        env.open_port = [first_port](const serial_port::OpenOptions& options)
            -> serial_port::Result<std::unique_ptr<serial_port::SerialPort>> {
            if (options.path != first_port) return serial_port::open(options);
            auto port = std::make_unique<hub_test::ScriptedPort>(
                std::deque<hub_test::ScriptedPort::Entry>{std::vector<std::uint8_t>{0xD6, 0x01, 0x01, 0x00, 0xD8, 0xC0}});
            port->flush_error = serial_port::Error{serial_port::ErrorKind::Io, "Input/output error (os error 5)", 5};
            port->flushes_before_error = 1;  // the entry request's own flush passes
            return std::unique_ptr<serial_port::SerialPort>(std::move(port));
        };
    };
    rig.install();
    const auto done = rig.update(hub_test::mcuboot_image(300).bytes);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Input/output error (os error 5)");
    EXPECT_EQ(rig.count("module.firmware.waitingForBoot"), 0u);
    EXPECT_EQ(first.entry_requests(), 0u);
    EXPECT_EQ(second.entry_requests(), 0u);
    EXPECT_TRUE(rig.tmp.entries().empty());
}

// A transport that refuses one kind of request; the rest go to the grip.
class RefusingTransport final : public smp_client::Transport {
public:
    RefusingTransport(std::unique_ptr<smp_client::Transport> inner, smp_client::NmpGroup group, std::uint8_t id)
        : _inner(std::move(inner)), _group(group), _id(id) {}
    smp_client::Result<smp_client::Reply> transceive(smp_client::NmpOp op, smp_client::NmpGroup group, std::uint8_t id,
                                                     std::span<const std::uint8_t> body) override {
        if (op == smp_client::NmpOp::Write && group == _group && id == _id)
            return smp_client::unexpected(smp_client::error("refused by the test"));
        return _inner->transceive(op, group, id, body);
    }
    smp_client::Result<> set_timeout(std::chrono::milliseconds timeout) override { return _inner->set_timeout(timeout); }
    std::size_t mtu() const override { return _inner->mtu(); }
    std::size_t linelength() const override { return _inner->linelength(); }

private:
    std::unique_ptr<smp_client::Transport> _inner;
    smp_client::NmpGroup _group;
    std::uint8_t _id;
};

// The upload, the image test or the reset failing on a later grip fails the
// whole update with that error, though an earlier grip was updated.
TEST(GripUpdate, AnUploadTestOrResetFailureOnALaterGripFailsTheUpdate) {
    const struct {
        const char* name;
        smp_client::NmpGroup group;
        std::uint8_t id;
        std::size_t tests, resets;  // "Testing firmware" and "Resetting device" over both grips
    } cases[] = {
        {"upload", smp_client::NmpGroup::Image, 1, 1, 1},
        {"image test", smp_client::NmpGroup::Image, 0, 2, 1},
        {"reset", smp_client::NmpGroup::Default, 5, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Console& first = rig.grip(0);
        Console& second = rig.grip(1);
        const std::string second_port = rig.tree.port("ttyACM1");
        rig.adjust = [second_port, c](fm::GripEnvironment& env) {
            env.open_transport = [second_port, c](const smp_client::TransportSettings& settings)
                -> smp_client::Result<std::unique_ptr<smp_client::Transport>> {
                auto serial = smp_client::SerialTransport::open(settings);
                if (!serial) return smp_client::unexpected(std::move(serial).error());
                std::unique_ptr<smp_client::Transport> transport = std::move(serial).value();
                if (settings.port_name != second_port) return transport;
                return std::unique_ptr<smp_client::Transport>(
                    std::make_unique<RefusingTransport>(std::move(transport), c.group, c.id));
            };
        };
        rig.install();
        const auto image = hub_test::mcuboot_image(300);
        const auto done = rig.update(image.bytes);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find("refused by the test"), std::string::npos) << done.error();
        EXPECT_FALSE(done.error().starts_with("updated ")) << done.error();
        ASSERT_TRUE(first.wait_for_firmware(1, 30s));
        EXPECT_EQ(first.running_image(), image.bytes);
        EXPECT_EQ(first.resets(), 1u);
        EXPECT_EQ(second.resets(), 0u);
        EXPECT_TRUE(second.running_image().empty());
        EXPECT_EQ(rig.count("Testing firmware"), c.tests);
        EXPECT_EQ(rig.count("Resetting device"), c.resets);
        EXPECT_TRUE(rig.tmp.entries().empty());
    }
}

// With one runtime thread, a task spawned during the upload still runs.
TEST(GripUpdate, TheRuntimeRunsOtherTasksMeanwhile) {
    Rig rig(1);
    Console& grip = rig.grip(0);
    grip.set_reply_delay(20ms);  // 1 KiB in 128-byte chunks: a while
    std::promise<void> other_done;
    auto other = other_done.get_future();
    std::atomic<bool> other_before_end{false};
    auto& io = rig.app.runtime().io();
    std::thread starter([&] {
        // Once the upload is under way.
        hub_test::eventually([&] { return rig.count("module.firmware.flashing") > 0; });
        boost::asio::co_spawn(io, [&]() -> Task<void> {
            boost::asio::steady_timer t(io, 1ms);
            co_await t.async_wait(boost::asio::use_awaitable);
            other_before_end = rig.count("Resetting device") == 0;
            other_done.set_value();
        }, boost::asio::detached);
    });
    const auto done = rig.update(hub_test::mcuboot_image(1024).bytes);
    starter.join();
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(other_before_end);
}

// ---- the command, with the service's serial switch and a download -----------------

// A service whose serial access the command switches off, an image server on
// loopback, one cabled grip, and telemetry into a private queue.
class GripCommand : public ::testing::Test {
protected:
    GripCommand()
        : service([this](const std::string& head, const std::string& body) { return answer(head, body); }),
          images([this](const std::string& target) {
              if (target == "/held.bin") {
                  std::unique_lock lock(held_mutex);
                  held_cv.wait_for(lock, 60s, [this] { return download_released; });
              }
              if (target == "/page" || target == "/held.bin")
                  return hub_test::FirmwareServer::reply(404, "<html>Not Found, not at all</html>");
              return hub_test::FirmwareServer::reply(200, std::string(image.bytes.begin(), image.bytes.end()));
          }),
          commands(rig.app.runtime()) {
        rig.manager().config.http_port = service.port();
        rig.manager().embedded = true;  // its settings route is the way to switch
        mg::replace_service_manager_for_test(rig.managed);
        fm::register_grip_firmware_commands(commands, rig.app);
        tree.add("ttyACM0", hub_test::GripTree::handle);
        grips.push_back(std::make_unique<Console>(tree.port("ttyACM0")));
        install_environment(tree, grips, true, {});

        std::ofstream(*rig.app.app_data_dir() / "settings.json") << R"({"telemetry":true})";
        device_manager::telemetry::Options options;
        options.clocks = clocks.clocks();
        options.device_list =
            []() -> Task<device_manager::Expected<device_manager::service_json::UnifiedDeviceList>> {
            co_return device_manager::service_json::UnifiedDeviceList{};
        };
        device_manager::telemetry::init(rig.app, options);
    }
    ~GripCommand() override {
        device_manager::telemetry::reset_for_test();
        mg::replace_service_manager_for_test(nullptr);
        fm::set_grip_environment_for_test({});
        device_manager::firmware::download::set_default_settings_for_test(saved_download);
    }

    hub_test::StubServer::Answer answer(const std::string& head, const std::string& body) {
        if (stopped) return {};  // the connection closed unanswered
        if (head.find("/expert/status") != std::string::npos)
            return hub_test::StubServer::json(200, serial ? R"({"global":{"serial_enable":true}})"
                                                          : R"({"global":{"serial_enable":false}})");
        if (head.starts_with("POST /settings ")) {
            if (refuse_switch) return hub_test::StubServer::json(400, "{}", "Bad Request");
            // Listed before it reads as switched, for a test that waits on `serial`.
            switches.push_back(body.find("true") != std::string::npos);
            serial = switches.back();
            return hub_test::StubServer::json(200, "{}");
        }
        return hub_test::StubServer::json(404, "{}", "Not Found");
    }
    device_manager::framework::Answer update(const std::string& bin) {
        return hub_test::invoke(commands, "update_vaverode_firmware", {{"bin", bin}, {"toVersion", "2.1.0"}});
    }
    // The names and error classes of the updates' telemetry, sorted (the
    // queue's rows share one time stamp on the tests' clock).
    std::vector<std::string> telemetry() {
        device_manager::telemetry::collector_instance()->writer().drain(std::chrono::steady_clock::now() + 30s);
        hub_test::TelemetryRows rows(*rig.app.app_data_dir() / "telemetry.sqlite3");
        std::vector<std::string> out;
        for (const auto& row : rows.all()) {
            const std::string name = row["event"];
            if (!name.starts_with("firmware_update_")) continue;
            const auto& cls = row["properties"]["error_class"];
            out.push_back(name + (cls.is_null() ? "" : " " + cls.get<std::string>()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    PrivateTmp tmp;
    hub_test::LogFile log;
    hub_test::ServiceRig rig;
    std::atomic<bool> serial{true};
    std::atomic<bool> refuse_switch{false};
    std::vector<bool> switches;  // as the service took them
    std::atomic<bool> stopped{false};  // the service as the page's stop leaves it
    // "/held.bin" is answered once released.
    std::mutex held_mutex;
    std::condition_variable held_cv;
    bool download_released = false;
    void release_download() {
        {
            std::lock_guard lock(held_mutex);
            download_released = true;
        }
        held_cv.notify_all();
    }
    hub_test::McubootImage image = hub_test::mcuboot_image(300);
    hub_test::StubServer service;
    hub_test::FirmwareServer images;
    device_manager::framework::Commands commands;
    hub_test::GripTree tree;
    std::vector<std::unique_ptr<Console>> grips;
    hub_test::ManualClocks clocks;
    device_manager::firmware::download::Settings saved_download = device_manager::firmware::download::default_settings();
};

TEST_F(GripCommand, UpdatesTheGripAndGivesSerialAccessBackAfter) {
    const auto answer = update(images.url("/grip.bin"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(switches, (std::vector<bool>{false, true}));
    EXPECT_TRUE(serial);
    ASSERT_TRUE(grips[0]->wait_for_firmware(1, 30s));
    EXPECT_EQ(grips[0]->running_image(), image.bytes);
    EXPECT_EQ(rig.app.events("update_progress").front().payload["message"], "module.firmware.downloadingFirmware");
    EXPECT_EQ(telemetry(), (std::vector<std::string>{"firmware_update_completed", "firmware_update_started"}));
}

TEST_F(GripCommand, FailuresBeforeAnyGrip) {
    const auto page = update(images.url("/page"));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "Invalid image header magic");
    EXPECT_EQ(switches, (std::vector<bool>{false, true})) << "a failed update gives the ports back too";

    // fw.test stands for loopback, but plain http goes only to loopback names.
    auto settings = saved_download;
    settings.resolver = [](const std::string&) -> device_manager::Expected<std::vector<std::string>> {
        return std::vector<std::string>{"127.0.0.1"};
    };
    device_manager::firmware::download::set_default_settings_for_test(settings);
    const auto before = images.targets().size();
    const auto plain = update("http://fw.test:" + std::to_string(images.port) + "/x");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), device_manager::firmware::download::plain_http_refused);
    EXPECT_EQ(images.targets().size(), before);

    serial = true;
    refuse_switch = true;
    const auto refused = update(images.url("/grip.bin"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to set serial communication");
    EXPECT_EQ(images.targets().size(), before);
    EXPECT_EQ(grips[0]->entry_requests(), 0u);
    EXPECT_EQ(telemetry(), (std::vector<std::string>{"firmware_update_failed connection", "firmware_update_failed download",
                                                     "firmware_update_failed unknown", "firmware_update_started",
                                                     "firmware_update_started", "firmware_update_started"}));
    EXPECT_TRUE(tmp.entries().empty());
}

// An update that fails by an exception, here from its wait for the boot
// loader, still gives the ports back.
TEST_F(GripCommand, AnUpdateThatThrowsStillGivesSerialAccessBack) {
    install_environment(tree, grips, true, [](fm::GripEnvironment& env) {
        env.open_transport = [](const smp_client::TransportSettings&)
            -> smp_client::Result<std::unique_ptr<smp_client::Transport>> {
            return smp_client::unexpected(smp_client::error("not yet"));
        };
        env.sleep = [](std::chrono::milliseconds) -> Task<void> {
            throw std::runtime_error("the port went away");
            co_return;
        };
    });
    const auto answer = update(images.url("/grip.bin"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the port went away");
    EXPECT_TRUE(hub_test::eventually([&] { return serial.load(); })) << "serial access stayed off";
    EXPECT_EQ(switches, (std::vector<bool>{false, true}));
}

// The service stopped while the update downloads and started again after
// the update failed: the ports it could not take back then go back, once,
// when it is back (the events client's connection asks for that).
TEST_F(GripCommand, SerialAccessTheStoppedServiceMissedGoesBackWhenItIsBack) {
    auto updating = std::async(std::launch::async, [&] { return update(images.url("/held.bin")); });
    ASSERT_TRUE(hub_test::eventually([&] {
        const auto t = images.targets();
        return std::find(t.begin(), t.end(), "/held.bin") != t.end();
    })) << "the download never began";
    stopped = true;
    release_download();
    const auto failed = updating.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Invalid image header magic");
    EXPECT_FALSE(serial);
    EXPECT_TRUE(log.has("Failed to give the serial ports back to the service: Failed to get expert/status"));

    stopped = false;
    for (int again = 0; again < 2; ++again) rig.app.run(fm::retry_serial_hand_back());
    EXPECT_TRUE(serial);
    EXPECT_EQ(switches, (std::vector<bool>{false, true}));
}

TEST_F(GripCommand, TwoUpdatesRunOneAfterTheOther) {
    // The hub does not wait for the reset it asks for, and a page starts its
    // next update once the grip is back: the second update's entry request
    // waits for the grip's firmware, or it could reach the first update's
    // boot loader before that hangs up.
    Console* grip = grips[0].get();
    install_environment(tree, grips, true, [grip](fm::GripEnvironment& env) {
        env.open_port = [grip](const serial_port::OpenOptions& options)
            -> serial_port::Result<std::unique_ptr<serial_port::SerialPort>> {
            if (!grip->wait_for_firmware(grip->boots(), 30s))
                return serial_port::unexpected(
                    serial_port::Error{serial_port::ErrorKind::Io, "the grip did not come back within 30 s", 0});
            return serial_port::open(options);
        };
    });
    auto first = std::async(std::launch::async, [&] { return update(images.url("/grip.bin")); });
    auto second = std::async(std::launch::async, [&] { return update(images.url("/grip.bin")); });
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(telemetry(), (std::vector<std::string>{"firmware_update_completed", "firmware_update_completed",
                                                     "firmware_update_started", "firmware_update_started"}));
    // Never two at the grip at once: the second starts once the first ended.
    std::vector<std::string> steps;
    for (const auto& e : rig.app.events("update_progress")) {
        const std::string m = e.payload["message"];
        if (m != "module.firmware.waitingForBoot" && m != "module.firmware.flashing") steps.push_back(m);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"module.firmware.downloadingFirmware", "Testing firmware", "Resetting device",
                                               "module.firmware.downloadingFirmware", "Testing firmware",
                                               "Resetting device"}));
    ASSERT_TRUE(grips[0]->wait_for_firmware(2, 30s));
    EXPECT_EQ(grips[0]->running_image(), image.bytes);
}

TEST_F(GripCommand, TellsThePageWhetherACabledGripIsThere) {
    ::setenv("KORVA_SYS_ROOT", tree.sys().c_str(), 1);
    ::setenv("KORVA_DEV_ROOT", tree.dev().c_str(), 1);
    const auto there = hub_test::invoke(commands, "check_vaverode_direct_usb", Json::object());
    ::setenv("KORVA_SYS_ROOT", (tree.sys() / "none").c_str(), 1);
    const auto gone = hub_test::invoke(commands, "check_vaverode_direct_usb", Json::object());
    ::unsetenv("KORVA_SYS_ROOT");
    ::unsetenv("KORVA_DEV_ROOT");
    ASSERT_TRUE(there);
    EXPECT_EQ(*there, true);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, false);
}

}  // namespace
