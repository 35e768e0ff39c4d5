#include "service/manager/detection_manager.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/settings.hpp"
#include "devices/detector.hpp"
#include "protocol/utils.hpp"
#include "service/manager/port_claims.hpp"
#include "sim/junk_device.hpp"
#include "sim/sarn_grip.hpp"
#include "sim/scripted_device.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/pty_successor.hpp"
#include "support/setting_reset.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korva::core::settings;
using korva::devices::detection_status;
using korva::service::detection_manager;
using korva::test::eventually;

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& i : items) out += (out.size() > 1 ? ",\"" : "\"") + i + "\"";
    return out + "]";
}

class DetectionManager : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = fs::temp_directory_path() /
               ("korva-dev-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        ASSERT_TRUE(settings::apply_json("devices/detection/handshake_timeout_s", "1"));
        ASSERT_TRUE(settings::apply_json("devices/detection/max_retries", "1"));
    }
    void TearDown() override {
        _manager.reset();
        fs::remove_all(_dir);
    }

    detection_manager& manager() {
        if (!_manager)
            _manager = std::make_unique<detection_manager>(_io.context(), _dir.string(),
                                                           [this] { return _now.load(); });
        return *_manager;
    }
    static void set(const char* key, const std::string& json) {
        ASSERT_TRUE(settings::apply_json(key, json)) << key;
    }
    // For ports that all answer: the longest handshake, which no stall outlasts.
    static void patient_handshake() { set("devices/detection/handshake_timeout_s", "15"); }
    void extra(const std::vector<std::string>& paths) {
        _listed = paths;
        set("devices/detection/additional_ports", json_list(paths));
    }
    // Steps until no detector of a listed port is pending. The detector of an
    // unplugged port stays pending; it is left behind when the new device gets
    // another pty, as it does when other processes take the freed one.
    bool settle() {
        return eventually(
            [&] {
                manager().update();
                for (const auto& [port, d] : manager().detectors)
                    if (d->status == detection_status::pending && listed(port)) return false;
                return true;
            },
            20s);
    }
    // An arm found on a named pty, then its successor under that name: a pty
    // another program opened as soon as the arm's was freed. Null when other
    // processes took every freed number.
    std::unique_ptr<korva::sim::scripted_device> successor_of_a_found_arm(std::string& path) {
        patient_handshake();
        std::unique_ptr<korva::sim::scripted_device> successor;
        for (int attempt = 0; attempt < 20 && !successor; ++attempt) {
            auto arm = std::make_unique<korva::sim::torvik3>();
            path = arm->path();
            extra({path});
            if (!settle() || manager().detectors.at(path)->status != detection_status::torvik3) {
                ADD_FAILURE() << "the arm on " << path << " was not found";
                return nullptr;
            }
            arm.reset();
            manager().update();
            successor = korva::test::pty_successor(path);
        }
        return successor;
    }
    bool listed(const std::string& port) const {
        return std::find(_listed.begin(), _listed.end(), port) != _listed.end();
    }
    std::string text() {
        std::string out;
        korva::core::json::write(manager().to_json(), out);
        return out;
    }
    std::string file(const char* name) {
        std::ofstream(_dir / name).put('x');
        return (_dir / name).string();
    }

    korva::test::setting_reset _reset{{"devices/detection/handshake_timeout_s",
                                       "devices/detection/max_retries",
                                       "devices/detection/additional_ports",
                                       "devices/detection/excluded_ports",
                                       "devices/detection/port_name_substring_filter"}};
    korva::test::log_capture _log;
    korva::test::io_thread _io;
    fs::path _dir;
    std::atomic<std::uint64_t> _now{0};
    std::unique_ptr<detection_manager> _manager;
    std::vector<std::string> _listed;
};

TEST_F(DetectionManager, ClassifiesEverySimulatedDevice) {
    korva::sim::torvik3 arm;
    korva::sim::sarn_grip grip;
    korva::sim::wireless_transceiver answering, streaming;
    answering.answer_wakeup(true);
    streaming.stream(std::vector<korva::sim::bytes>(200, korva::sim::wireless_transceiver::status_frame(
                                                             {}, korva::sim::wireless_transceiver::variant::base)),
                     25ms);
    korva::sim::junk_device junk;
    korva::sim::scripted_device silent([](auto in) { return in.size(); }, nullptr);
    // The silent ports need short handshakes; retries keep a stall from
    // failing the ports that answer.
    set("devices/detection/max_retries", "4");
    extra({arm.path(), grip.path(), answering.path(), streaming.path(), junk.path(),
           silent.path()});
    ASSERT_TRUE(settle());
    auto& m = manager();
    EXPECT_EQ(m.ports_torvik3_available, std::vector<std::string>{arm.path()});
    EXPECT_EQ(m.ports_sarn_grip_available, std::vector<std::string>{grip.path()});
    std::vector<std::string> wireless{answering.path(), streaming.path()};
    std::sort(wireless.begin(), wireless.end());
    EXPECT_EQ(m.ports_wireless_sarn_grip_available, wireless);
    std::vector<std::string> unusable{junk.path(), silent.path()};
    std::sort(unusable.begin(), unusable.end());
    EXPECT_EQ(m.ports_unavailable, unusable);
    EXPECT_TRUE(m.ports_torvik3.at(arm.path()));
    EXPECT_TRUE(m.ports_wireless_sarn_grip.at(streaming.path()));
    EXPECT_EQ(m.detectors.at(silent.path())->status, detection_status::unusable);
    EXPECT_EQ(_log.count(fmt::format("[detection][port {}] new port discovered: creating detector "
                                     "(max_retry=4, timeout=1s, source=extra_ports)",
                                     arm.path())),
              1u);
}

TEST_F(DetectionManager, RecordOfAnArm) {
    patient_handshake();
    EXPECT_EQ(text(),
              R"({"max_number_retry":1,"timeout":15,"ports":[],"ports_torvik3":[],)"
              R"("ports_torvik3x":[],"ports_sarn_grip":[],"ports_available":[],)"
              R"("ports_torvik3_available":[],"ports_torvik3x_available":[],)"
              R"("ports_sarn_grip_available":[],"detectors":[]})");
    korva::sim::torvik3 arm;
    extra({arm.path()});
    ASSERT_TRUE(settle());
    set("devices/detection/max_retries", "4");  // shown at once, not by the detector
    const auto p = arm.path();
    EXPECT_EQ(text(),
              fmt::format(
                  R"({{"max_number_retry":4,"timeout":15,"ports":[{{"port_name":"{0}","available":true}}],)"
                  R"("ports_torvik3":[{{"port_name":"{0}","available":true}}],)"
                  R"("ports_torvik3x":[{{"port_name":"{0}","available":false}}],)"
                  R"("ports_sarn_grip":[{{"port_name":"{0}","available":false}}],)"
                  R"("ports_available":["{0}"],"ports_torvik3_available":["{0}"],)"
                  R"("ports_torvik3x_available":[],"ports_sarn_grip_available":[],)"
                  R"("detectors":[{{"port_name":"{0}","detector":{{"max_number_retry":1,)"
                  R"("number_retry":1,"need_reset":true,"fallback_wireless_passive":false,)"
                  R"("status":"torvik3","wired_detector":{{"port_name":"{0}","timeout":15,)"
                  R"("status":"torvik3"}},"wireless_detector":{{"port_name":"{0}",)"
                  R"("status":"unknown"}}}}}}]}})",
                  p));
}

TEST_F(DetectionManager, UnpluggedSimulatorGoesAwayOnceAndANewOneIsContacted) {
    patient_handshake();
    auto arm = std::make_unique<korva::sim::torvik3>();
    // A link of the test's own: another process can take a freed pty number
    // at once, and the port would never disappear.
    const auto old_path = (_dir / "korva-sim-arm").string();
    fs::create_symlink(arm->path(), old_path);
    extra({old_path});
    ASSERT_TRUE(settle());
    arm->device().hang_up();
    arm.reset();
    fs::remove(old_path);
    for (int i = 0; i < 3; ++i) manager().update();
    EXPECT_EQ(_log.count(fmt::format(
                  "[detection][port {}] port disappeared: marking all classifications false",
                  old_path)),
              1u);
    EXPECT_FALSE(manager().ports.at(old_path));
    EXPECT_FALSE(manager().ports_torvik3.at(old_path));
    EXPECT_EQ(manager().detectors.at(old_path)->status, detection_status::pending);

    // Plugged in again under the same name.
    korva::sim::torvik3 again;
    fs::create_symlink(again.path(), old_path);
    ASSERT_TRUE(settle());
    EXPECT_EQ(manager().detectors.at(old_path)->status, detection_status::torvik3);
    EXPECT_GE(_log.count(fmt::format(
                  "[detector][port {}] first-contact attempt: starting wired detector",
                  old_path)),
              2u);
}

// An arm's simulator ends and another program's pty gets its number, under
// the name the additional ports give: the service leaves it alone.
TEST_F(DetectionManager, APseudoTerminalsSuccessorUnderItsNameIsLeftUntouched) {
    std::string path;
    const auto successor = successor_of_a_found_arm(path);
    ASSERT_TRUE(successor) << "other processes took every freed pty number in 20 attempts";
    for (int i = 0; i < 3; ++i) manager().update();
    EXPECT_FALSE(manager().ports.at(path));
    EXPECT_FALSE(manager().ports_torvik3.at(path));
    EXPECT_EQ(manager().detectors.at(path)->status, detection_status::pending);
    EXPECT_EQ(_log.count(fmt::format("[detection][port {}] extra_port is another pseudo-terminal "
                                     "than the one found there: skipping",
                                     path)),
              1u);
    EXPECT_EQ(successor->received_count(), 0u);
    // Named anew, it is the one there now.
    extra({});
    manager().update();
    extra({path});
    manager().update();
    EXPECT_TRUE(manager().ports.at(path));
}

// The same list set again names the pty again: a simulator started again on
// its old number is found without emptying the list first.
TEST_F(DetectionManager, APseudoTerminalThatHungUpIsProbedAgainOnceTheSameListIsSet) {
    std::string path;
    const auto successor = successor_of_a_found_arm(path);
    ASSERT_TRUE(successor) << "other processes took every freed pty number in 20 attempts";
    manager().update();
    ASSERT_FALSE(manager().ports.at(path));
    extra({path});
    manager().update();
    EXPECT_TRUE(manager().ports.at(path));
    EXPECT_EQ(_log.count(fmt::format("[detection][port {}] extra_port named again after its "
                                     "pseudo-terminal hung up",
                                     path)),
              1u);
    EXPECT_TRUE(successor->wait_for_received(1)) << "the pty there now is probed";
}

TEST_F(DetectionManager, ExcludedPortIsReportedOncePerDelayWithItsCount) {
    const auto port = file("ttyACM0");
    set("devices/detection/excluded_ports", json_list({port}));
    for (int step = 0; step <= 20; ++step) {
        _now = static_cast<std::uint64_t>(step) * 500;
        manager().update();
    }
    EXPECT_EQ(_log.count(fmt::format("[detection][port {}] has been blacklisted: skipping", port)),
              2u);
    EXPECT_EQ(_log.count(fmt::format("[detection][port {}] has been blacklisted: skipping (x20)",
                                     port)),
              1u);
    EXPECT_TRUE(manager().detectors.empty());
    EXPECT_TRUE(manager().port_present(port));
    EXPECT_FALSE(manager().port_present((_dir / "ttyACM9").string()));
}

TEST_F(DetectionManager, AdditionalPortsNeedAnExistingCharacterDevice) {
    korva::sim::torvik3 arm;
    const auto link = (_dir / "later").string();
    const auto plain = file("plain");  // no port-name match: never enumerated
    extra({link, plain});
    manager().update();
    manager().update();
    EXPECT_TRUE(manager().detectors.empty());
    EXPECT_EQ(_log.count(fmt::format(
                  "[detection][port {}] extra_port is not a character device: skipping", plain)),
              1u);
    fs::create_symlink(arm.path(), link);
    ASSERT_TRUE(settle());
    EXPECT_EQ(manager().detectors.at(link)->status, detection_status::torvik3);
    EXPECT_FALSE(manager().port_present(link));  // not an entry the filter listed
}

TEST_F(DetectionManager, EnumeratedAndAdditionalPortGetsOneDetector) {
    korva::sim::torvik3 arm;
    const auto link = (_dir / "ttyACM5").string();
    fs::create_symlink(arm.path(), link);
    extra({link});
    ASSERT_TRUE(settle());
    EXPECT_EQ(manager().detectors.size(), 1u);
    EXPECT_EQ(_log.count(fmt::format("[detection][port {}] new port discovered: creating detector "
                                     "(max_retry=1, timeout=1s, source=extra_ports)",
                                     link)),
              1u);
    EXPECT_TRUE(manager().port_present(link));
}

TEST_F(DetectionManager, ClaimedPortIsHandledLikeAnUnpluggedOne) {
    korva::service::port_claims claims;
    manager().claims = &claims;
    korva::sim::torvik3 arm;
    extra({arm.path()});
    ASSERT_TRUE(settle());
    {
        std::lock_guard lock(claims.mutex);
        claims.ports.insert(arm.path());
    }
    manager().update();
    manager().update();
    EXPECT_FALSE(manager().ports.at(arm.path()));
    EXPECT_FALSE(manager().ports_torvik3.at(arm.path()));
    EXPECT_EQ(manager().detectors.at(arm.path())->status, detection_status::pending);
    {
        std::lock_guard lock(claims.mutex);
        claims.ports.clear();
    }
    ASSERT_TRUE(settle());
    EXPECT_TRUE(manager().ports_torvik3.at(arm.path()));
}

TEST_F(DetectionManager, SerialDisableResetsDetectorsAndKeepsTheMaps) {
    korva::sim::torvik3 arm;
    extra({arm.path()});
    ASSERT_TRUE(settle());
    manager().set_serial_enable(true);
    EXPECT_EQ(manager().detectors.at(arm.path())->status, detection_status::torvik3);
    manager().set_serial_enable(false);
    EXPECT_EQ(_log.count("[detection] serial disabled: resetting 1 detector(s)"), 1u);
    EXPECT_EQ(manager().detectors.at(arm.path())->status, detection_status::pending);
    EXPECT_TRUE(manager().ports_torvik3.at(arm.path()));
    EXPECT_EQ(manager().ports_torvik3_available, std::vector<std::string>{arm.path()});
}

TEST_F(DetectionManager, FilterSelectingEverythingEnumeratesNothing) {
    file("console");
    file("watchdog");
    for (const char* filter : {"[]", R"(["ttyACM", ""])"}) {
        set("devices/detection/port_name_substring_filter", filter);
        manager().update();
        manager().update();
        EXPECT_TRUE(manager().detectors.empty()) << filter;
    }
    EXPECT_EQ(_log.count("port name filter selects every entry of"), 1u);
    EXPECT_EQ(korva::protocol::list_serial_ports({}, _dir.string()).size(), 2u);
}

TEST_F(DetectionManager, UnlistableDirectoryKeepsThePreviousListing) {
    const auto port = file("ttyUSB0");
    set("devices/detection/excluded_ports", json_list({port}));
    manager().update();
    ASSERT_TRUE(manager().port_present(port));
    fs::remove_all(_dir);
    std::ofstream(_dir).put('x');  // the directory is now a file
    manager().update();
    EXPECT_TRUE(manager().port_present(port));
    EXPECT_EQ(_log.count("keeping the previous listing"), 1u);
    fs::remove(_dir);
}

}  // namespace
