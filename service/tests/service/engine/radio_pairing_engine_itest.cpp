// The radio pairing job engine inside a started engine, over its detection
// and device managers: a simulated transceiver and cabled handle that a fake
// sysfs tree describes by their USB products.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/engine/engine.hpp"
#include "service/events/event_system.hpp"
#include "service/main_loop.hpp"
#include "service/manager/detection_manager.hpp"
#include "service/radio_pairing/radio_pairing_manager.hpp"
#include "sim/radio_pairing.hpp"
#include "support/fake_usb_tree.hpp"
#include "support/io_thread.hpp"
#include "support/pairing_sims.hpp"
#include "support/service_host.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

namespace fs = std::filesystem;
namespace ps = test::pairing_sims;
namespace rpm = radio_pairing;

// A USB device with that product behind the tty `name`, whose node in the
// tree's /dev follows the simulator's port.
void describe(test::fake_usb_tree& tree, const std::string& name, const std::string& usb,
              const std::string& product, const std::string& port) {
    const std::string dir = std::string("sys/devices/pci0/usb3/") + usb;
    tree.attributes(dir, "3\n", "2\n");
    tree.file(dir + "/product", product + "\n");
    tree.tty(name, dir + "/" + usb + ":1.0");
    fs::create_directories(tree.dev);
    fs::create_symlink(port, fs::path(tree.dev) / name);
}

std::vector<test::event_capture::seen_event> pairing_events(const test::event_capture& c) {
    std::vector<test::event_capture::seen_event> out;
    for (auto& e : c.seen())
        if (e.name.starts_with("radio-pairing-")) out.push_back(e);
    return out;
}

TEST(EngineRadioPairing, DescribedPortsAreCandidatesAndACableJobPairsThemEndToEnd) {
    main_loop::get_instance();
    test::io_thread io;
    test::fake_usb_tree tree;
    sim::pairing_transceiver transceiver{ps::net(1, 40)};
    sim::pairing_handle handle{0x2345, ps::net(2, 12)};
    describe(tree, "ttyACM1", "3-2", "Korva USB Transceiver", transceiver.path());
    describe(tree, "ttyACM2", "3-3", "Korva Handle", handle.path());
    const std::string t = tree.dev + "/ttyACM1";
    const std::string h = tree.dev + "/ttyACM2";
    test::event_capture events{events::event_bus::instance()};

    engine e(io.context());
    auto& detection = e.devices_detector();
    detection.set_device_directory(tree.dev);
    detection.set_sys_root(tree.sys);
    // Listed but never probed: detection's handshakes would answer nothing here.
    const auto http = std::to_string(test::free_port());
    const std::string settings =
        "{\"communication/http/port\":" + http + ",\"communication/websocket/legacy_port\":" +
        http + ",\"communication/websocket/port\":" + std::to_string(test::free_port()) +
        ",\"communication/events/port\":" + std::to_string(test::free_port()) +
        ",\"devices/detection/port_name_substring_filter\":[\"ttyACM\"]"
        ",\"devices/detection/excluded_ports\":[\"" + t + "\",\"" + h + "\"]"
        ",\"devices/detection/scan_period_ms\":100}";
    ASSERT_TRUE(e.start(settings));

    auto& pairing = e.get_radio_pairing_manager();
    const auto candidates = pairing.status().candidates;
    ASSERT_EQ(candidates.transceivers.size(), 1u);
    ASSERT_EQ(candidates.handles.size(), 1u);
    EXPECT_EQ(candidates.transceivers[0].port, t);
    EXPECT_EQ(candidates.handles[0].port, h);
    // The sequence opens only ports that the last enumeration listed.
    ASSERT_TRUE(test::eventually([&] { return detection.port_present(t) && detection.port_present(h); }));

    rpm::post_body body;
    body.mode = "replace";
    body.method = "cable";
    const auto started = pairing.start(body);
    ASSERT_EQ(started.status, 202) << started.error;
    ASSERT_TRUE(test::eventually(
        [&] {
            return events.count("radio-pairing-succeeded") + events.count("radio-pairing-failed") > 0;
        },
        std::chrono::seconds(90)));

    std::vector<std::string> messages;
    for (const auto& s : pairing_events(events)) messages.push_back(s.message);
    // No wireless grip comes up on an excluded port: the window closes unconfirmed.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Radio pairing #1 started (cable, replace: transceiver '" + t +
                                "', handle '" + h + "')",
                            "Radio pairing #1: reading_transceiver_config",
                            "Radio pairing #1: reading_handle_config",
                            "Radio pairing #1: configuring_handle",
                            "Radio pairing #1: configuring_transceiver",
                            "Radio pairing #1: verifying_link",
                            "Radio pairing #1 succeeded: handle 9029 on transceiver '" + t +
                                "' (link not confirmed yet)",
                        }));

    const auto job = pairing.status().job;
    EXPECT_EQ(job.state, rpm::job_state::succeeded);
    EXPECT_EQ(job.link_verified, false);
    EXPECT_EQ(transceiver.network(), handle.network());
    EXPECT_NE(handle.network(), ps::net(2, 12));
    ASSERT_TRUE(job.network && job.network->channel);
    EXPECT_EQ(handle.network()[16], *job.network->channel);
    e.stop();
}

}  // namespace
}  // namespace korva::service
