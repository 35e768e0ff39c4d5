// The radio pairing job engine inside a started engine, over its detection
// and device managers: a simulated transceiver and cabled handle that a fake
// sysfs tree describes by their USB products.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/describe/class.hpp>

#include "core/json/reader.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_system.hpp"
#include "service/main_loop.hpp"
#include "service/manager/detection_manager.hpp"
#include "service/radio_pairing/radio_pairing_manager.hpp"
#include "sim/radio_pairing.hpp"
#include "support/fake_usb_tree.hpp"
#include "support/http_client.hpp"
#include "support/io_thread.hpp"
#include "support/pairing_sims.hpp"
#include "support/service_host.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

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

// A started engine whose detection lists the two simulators through the fake
// trees, on free ports.
class EngineRadioPairing : public ::testing::Test {
protected:
    void SetUp() override {
        main_loop::get_instance();
        describe(tree, "ttyACM1", "3-2", "Korva USB Transceiver", transceiver.path());
        describe(tree, "ttyACM2", "3-3", "Korva Handle", handle.path());
        auto& detection = e.devices_detector();
        detection.set_device_directory(tree.dev);
        detection.set_sys_root(tree.sys);
        // Listed but never probed: detection's handshakes would answer nothing here.
        const std::string settings =
            "{\"communication/http/port\":" + std::to_string(ports.http) +
            ",\"communication/websocket/legacy_port\":" + std::to_string(ports.http) +
            ",\"communication/websocket/port\":" + std::to_string(ports.ws) +
            ",\"communication/events/port\":" + std::to_string(ports.events) +
            ",\"devices/detection/port_name_substring_filter\":[\"ttyACM\"]"
            ",\"devices/detection/excluded_ports\":[\"" + t + "\",\"" + h + "\"]"
            ",\"devices/detection/scan_period_ms\":100}";
        ASSERT_TRUE(e.start(settings));
        // The sequence opens only ports that the last enumeration listed.
        ASSERT_TRUE(test::eventually(
            [&] { return detection.port_present(t) && detection.port_present(h); }));
    }

    // Both ends of one job, in order. No wireless grip comes up on an excluded
    // port: the window closes unconfirmed.
    std::vector<std::string> cable_job_messages() const {
        return {
            "Radio pairing #1 started (cable, replace: transceiver '" + t + "', handle '" + h + "')",
            "Radio pairing #1: reading_transceiver_config",
            "Radio pairing #1: reading_handle_config",
            "Radio pairing #1: configuring_handle",
            "Radio pairing #1: configuring_transceiver",
            "Radio pairing #1: verifying_link",
            "Radio pairing #1 succeeded: handle 9029 on transceiver '" + t +
                "' (link not confirmed yet)",
        };
    }

    bool job_ended(std::chrono::seconds within = std::chrono::seconds(90)) {
        return test::eventually(
            [&] {
                return events.count("radio-pairing-succeeded") + events.count("radio-pairing-failed") >
                       0;
            },
            within);
    }

    // Both devices hold the network the job reports.
    void expect_devices_paired() {
        const auto job = e.get_radio_pairing_manager().status().job;
        EXPECT_EQ(job.state, rpm::job_state::succeeded);
        EXPECT_EQ(job.link_verified, false);
        EXPECT_EQ(transceiver.network(), handle.network());
        EXPECT_NE(handle.network(), ps::net(2, 12));
        ASSERT_TRUE(job.network && job.network->channel);
        EXPECT_EQ(handle.network()[16], *job.network->channel);
    }

    test::io_thread io;
    test::fake_usb_tree tree;
    sim::pairing_transceiver transceiver{ps::net(1, 40)};
    sim::pairing_handle handle{0x2345, ps::net(2, 12)};
    const std::string t = tree.dev + "/ttyACM1";
    const std::string h = tree.dev + "/ttyACM2";
    test::event_capture events{events::event_bus::instance()};
    test::host_ports ports;
    engine e{io.context()};
};

TEST_F(EngineRadioPairing, DescribedPortsAreCandidatesAndACableJobPairsThemEndToEnd) {
    auto& pairing = e.get_radio_pairing_manager();
    const auto candidates = pairing.status().candidates;
    ASSERT_EQ(candidates.transceivers.size(), 1u);
    ASSERT_EQ(candidates.handles.size(), 1u);
    EXPECT_EQ(candidates.transceivers[0].port, t);
    EXPECT_EQ(candidates.handles[0].port, h);

    rpm::post_body body;
    body.mode = "replace";
    body.method = "cable";
    const auto started = pairing.start(body);
    ASSERT_EQ(started.status, 202) << started.error;
    ASSERT_TRUE(job_ended());

    std::vector<std::string> messages;
    for (const auto& s : pairing_events(events)) messages.push_back(s.message);
    EXPECT_EQ(messages, cable_job_messages());
    expect_devices_paired();
    e.stop();
}

struct envelope_head {
    std::string name;
    std::string level;
    std::string message;
};
BOOST_DESCRIBE_STRUCT(envelope_head, (), (name, level, message))

// The channel registers a client only after its upgrade is answered; the
// broadcast that answers a client's own frame shows it has been.
bool registered(test::ws_client& c, const std::string& tag) {
    if (!c.upgraded() || !c.send(tag)) return false;
    const std::string echo = R"("received_data":")" + tag + R"(")";
    while (const auto frame = c.receive())
        if (frame->find(echo) != std::string::npos) return true;
    return false;
}

TEST_F(EngineRadioPairing, OverHttpAndTheEventsChannel) {
    test::http_client client(ports.http);
    test::ws_client plain(ports.events, "/");
    test::ws_client subscriber(ports.events, "/?experimental=1");
    ASSERT_TRUE(registered(plain, "plain"));
    ASSERT_TRUE(registered(subscriber, "experimental"));

    const std::string candidates = R"("candidates":{"transceivers":[{"port":")" + t +
                                   R"("}],"handles":[{"port":")" + h + R"("}]})";
    EXPECT_EQ(client.get("/radio/pairing").status, 404);
    const auto listed = client.get("/radio/pairing?experimental=true");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, R"({"ok":true,"error":"","data":{"job":{"id":0,"state":"idle"},)" +
                               candidates + "}}");

    // Ports are named as the candidate lists give them.
    const auto accepted = client.request(
        "POST", "/radio/pairing?experimental=1",
        R"({"mode":"replace","method":"cable","transceiver":{"port":")" + t +
            R"("},"handle":{"port":")" + h + R"("}})");
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    EXPECT_EQ(accepted.body,
              R"({"ok":true,"error":"","data":{"job":{"id":1,"state":"running","step":"claiming_ports","method":"cable","mode":"replace","transceiver":{"port":")" +
                  t + R"("},"handle":{"port":")" + h + R"("}},)" + candidates + "}}");

    // The subscriber's frames, up to the job's end.
    std::vector<std::string> frames;
    std::vector<envelope_head> heads;
    while (heads.empty() || (heads.back().name != "radio-pairing-succeeded" &&
                             heads.back().name != "radio-pairing-failed")) {
        const auto frame = subscriber.receive(std::chrono::seconds(90));
        ASSERT_TRUE(frame) << "the events channel went quiet";
        envelope_head head;
        ASSERT_TRUE(core::json::read(*frame, head).ok()) << *frame;
        if (!head.name.starts_with("radio-pairing-")) continue;
        frames.push_back(*frame);
        heads.push_back(head);
    }

    std::vector<std::string> messages, levels;
    for (const auto& head : heads) {
        messages.push_back(head.message);
        levels.push_back(head.level);
    }
    EXPECT_EQ(messages, cable_job_messages());
    EXPECT_EQ(levels, (std::vector<std::string>{"info", "info", "info", "info", "info", "info",
                                                "notice"}));
    // What went over the socket is what the bus carried, byte for byte.
    ASSERT_TRUE(job_ended(std::chrono::seconds(10)));
    std::vector<std::string> published;
    for (const auto& s : pairing_events(events)) published.push_back(s.envelope);
    EXPECT_EQ(frames, published);
    expect_devices_paired();

    const auto after = client.get("/radio/pairing?experimental=1");
    EXPECT_NE(after.body.find(R"("job":{"id":1,"state":"succeeded")"), std::string::npos)
        << after.body;

    // Without the experimental switch a subscriber hears nothing of the job.
    e.stop();
    while (const auto frame = plain.receive(std::chrono::seconds(10)))
        EXPECT_EQ(frame->find("radio-pairing-"), std::string::npos) << *frame;
}

}  // namespace
}  // namespace korva::service
