#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/os.hpp"
#include "core/settings.hpp"
#include "devices/types.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/detection_manager.hpp"
#include "service/manager/devices_manager.hpp"
#include "sim/replug_port.hpp"
#include "sim/sarn_grip.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using korva::core::settings;
using korva::test::eventually;

// Detection and device updates run as the engine runs them: jobs on a
// two-thread pool under one mutex, probes and device callbacks on the I/O
// thread, queries from a third thread, while the test unplugs a grip and plugs
// a fresh one in behind the same path.
TEST(DevicesManagerConcurrency, DetectionAndUpdatesWhileGripsReplug) {
    korva::test::setting_reset reset{{"devices/detection/handshake_timeout_s",
                                      "devices/detection/max_retries",
                                      "devices/detection/additional_ports",
                                      "devices/detection/port_name_substring_filter"}};
    korva::test::log_capture log;
    korva::test::io_thread io;
    auto grip = std::make_unique<korva::sim::sarn_grip>();
    korva::sim::sarn_grip steady;
    korva::sim::replug_port link(grip->path());
    // Both grips answer: the longest handshake and the most retries, so that a
    // loaded machine cannot make a slow answer look like a port to give up on.
    ASSERT_TRUE(settings::apply_json("devices/detection/handshake_timeout_s", "15"));
    ASSERT_TRUE(settings::apply_json("devices/detection/max_retries", "10"));
    ASSERT_TRUE(settings::apply_json("devices/detection/port_name_substring_filter", "[\"__none__\"]"));
    ASSERT_TRUE(settings::apply_json("devices/detection/additional_ports",
                                     "[\"" + link.path() + "\",\"" + steady.path() + "\"]"));
    const auto dir = std::filesystem::temp_directory_path() /
                     ("korva-devices-tsan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    korva::service::events::event_bus bus;
    auto detection = std::make_unique<korva::service::detection_manager>(io.context(), dir.string());
    auto devices = std::make_unique<korva::service::devices_manager>(io.context(), &bus);
    devices->usb_reset = [](const std::string&) { return korva::core::os::usb_reset_unsupported; };
    detection->port_in_use = [&](const std::string& port) { return devices->holds_port(port); };
    devices->on_port_cleared = [&](const std::string& port) { detection->reset_port(port); };

    std::mutex engine_mutex;
    std::atomic<bool> done{false};
    boost::asio::thread_pool pool(2);
    std::atomic<int> in_flight{0};
    const auto cycle = [&] {
        ++in_flight;
        boost::asio::post(pool, [&] {
            {
                std::lock_guard lock(engine_mutex);
                detection->update();
                const auto arms = korva::service::devices_manager::get_detected_torvik3_from_port_states(
                    detection->ports_torvik3, detection->ports_torvik3x);
                devices->update(arms, detection->ports_sarn_grip,
                                detection->ports_wireless_sarn_grip);
            }
            --in_flight;
        });
    };
    std::thread reader([&] {
        const auto all = korva::devices::parse_selector("*");
        while (!done) {
            (void)devices->get_ready_devices_snapshot(true);
            (void)devices->sarn_grip_ids(true);
            (void)devices->select_devices<korva::devices::sarn_grip>(all);
            (void)devices->removal_pending(link.path());
            bus.dispatch_all();
        }
    });

    const auto until_ready = [&](std::size_t n) {
        return eventually(
            [&] {
                if (in_flight < 2) cycle();
                return devices->sarn_grip_ids(true).size() == n;
            },
            30s);
    };
    EXPECT_TRUE(until_ready(2));
    for (int replug = 0; replug < 2; ++replug) {
        grip->device().hang_up();
        EXPECT_TRUE(until_ready(1)) << replug;
        grip = std::make_unique<korva::sim::sarn_grip>();
        link.point_at(grip->path());
        EXPECT_TRUE(until_ready(2)) << replug;
    }

    done = true;
    reader.join();
    pool.join();
    devices->set_serial_enable(false);
    detection->set_serial_enable(false);
    devices.reset();
    detection.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
