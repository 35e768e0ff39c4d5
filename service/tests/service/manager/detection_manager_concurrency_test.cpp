#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "devices/detector.hpp"
#include "service/manager/detection_manager.hpp"
#include "sim/scripted_device.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using korva::core::settings;
using korva::devices::detection_status;
using korva::test::eventually;

// Steps and serial switches on this thread, records read on another,
// completions on the I/O thread; the manager dies while a probe reads.
TEST(DetectionManagerConcurrency, StepsRecordsCompletionsAndDestruction) {
    korva::test::setting_reset reset{{"devices/detection/handshake_timeout_s",
                                      "devices/detection/max_retries",
                                      "devices/detection/additional_ports"}};
    korva::test::log_capture log;
    korva::test::io_thread io;
    korva::sim::torvik3 arm;
    korva::sim::wireless_transceiver transceiver;
    transceiver.answer_wakeup(true);
    korva::sim::scripted_device silent([](auto in) { return in.size(); }, nullptr);
    ASSERT_TRUE(settings::apply_json("devices/detection/handshake_timeout_s", "1"));
    ASSERT_TRUE(settings::apply_json("devices/detection/max_retries", "1"));
    ASSERT_TRUE(settings::apply_json(
        "devices/detection/additional_ports",
        "[\"" + arm.path() + "\",\"" + transceiver.path() + "\",\"" + silent.path() + "\"]"));

    const auto dir = std::filesystem::temp_directory_path() /
                     ("korva-dev-tsan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto manager = std::make_unique<korva::service::detection_manager>(io.context(), dir.string());

    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            (void)manager->to_json();
            (void)manager->port_present(arm.path());
        }
    });
    int step = 0;
    EXPECT_TRUE(eventually(
        [&] {
            manager->update();
            if (++step == 20) manager->set_serial_enable(false);
            const auto& d = manager->detectors;
            return d.size() == 3 && d.at(arm.path())->status == detection_status::torvik3 &&
                   d.at(transceiver.path())->status == detection_status::wireless_sarn_grip;
        },
        20s));
    // The silent port is mid-handshake or mid-scan now.
    manager->set_serial_enable(false);
    manager->update();
    done = true;
    reader.join();
    manager.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
