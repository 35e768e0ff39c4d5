#include "protocol/firmware/wireless_sarn_grip/pairing_link.hpp"

#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/wireless_sarn_grip.hpp"
#include "support/event_log.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/refuse_baud.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva::protocol::wsg_pairing;
using namespace std::chrono_literals;
using korva::sim::bytes;
using korva::sim::pairing_port;
using korva::test::eventually;

std::string word(port_role role) { return std::string(port_role_word(role)); }

using journal = korva::test::event_log;

std::string frame_text(port_role role, const frame& f) {
    return fmt::format("{} frame {:02X} {} [{:02X}]", word(role), f.type, f.index,
                       fmt::join(f.payload, " "));
}

// Stands in for the pairing sequence the link forwards to.
class recording_sequencer {
public:
    explicit recording_sequencer(journal& j) : _journal(j) {}
    void on_frame(port_role role, const frame& f, std::chrono::steady_clock::time_point) {
        _journal.add("sequencer " + frame_text(role, f));
    }
    void on_port_lost(port_role role, std::chrono::steady_clock::time_point) {
        _journal.add("sequencer lost " + word(role));
    }

private:
    journal& _journal;
};

class PairingLink : public ::testing::Test {
protected:
    PairingLink() { korva::core::log::set_min_severity(0); }

    // Every link operation runs on the I/O thread, as the pairing sequence does.
    template <class F>
    auto on_io(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(io.context(), [&] { task(); });
        return result.get();
    }
    // Pending reads hold the link, so its owner shuts it down before letting go.
    ~PairingLink() override {
        on_io([&] {
            if (link) link->shutdown();
            link.reset();
        });
    }

    void make_link(pairing_link::frame_handler on_frame, pairing_link::closed_handler on_closed,
                   pairing_link::present_check check = {}) {
        link = std::make_shared<pairing_link>(io.context(), transceiver.path(), handle.path(),
                                              std::move(on_frame), std::move(on_closed),
                                              std::move(check));
    }
    // Callbacks that record; `then` runs after each frame is recorded.
    void make_recording_link(std::function<void(port_role, const frame&)> then = {}) {
        make_link(
            [this, then](port_role role, const frame& f) {
                events.add(frame_text(role, f));
                if (then) then(role, f);
            },
            [this](port_role role) { events.add("closed " + word(role)); });
    }
    bool open(port_role role) {
        return on_io([&] { return link->open(role); });
    }
    bool send(port_role role, const bytes& wire) {
        return on_io([&] { return link->send(role, wire); });
    }
    bool is_open(port_role role) {
        return on_io([&] { return link->is_open(role); });
    }
    std::string tag(port_role role) const {
        return "[wsg_pairing][port " +
               (role == port_role::transceiver ? transceiver.path() : handle.path()) + "]";
    }

    korva::test::log_capture capture;
    korva::test::io_thread io;
    pairing_port transceiver;
    pairing_port handle;
    journal events;
    std::shared_ptr<pairing_link> link;
};

TEST_F(PairingLink, FramesOnBothPortsReachTheCallbackWithTheirRole) {
    make_recording_link();
    handle.set_handler([](const pairing_port::frame& f) {
        return std::vector<pairing_port::frame>{{f.type, f.index, {0x00, 0x00, 0x34, 0x12}}};
    });
    ASSERT_TRUE(open(port_role::transceiver));
    ASSERT_TRUE(open(port_role::handle));
    EXPECT_TRUE(open(port_role::handle));  // already open
    EXPECT_EQ(capture.count(tag(port_role::handle) + " opened (handle)"), 1u);
    EXPECT_EQ(capture.count(tag(port_role::transceiver) + " opened (transceiver)"), 1u);

    ASSERT_TRUE(send(port_role::transceiver, encode_frame(0xC0, 1, {})));
    ASSERT_TRUE(events.wait_for("", 1));
    ASSERT_TRUE(send(port_role::handle, encode_frame(0xD4, 2, bytes{0xDB})));
    ASSERT_TRUE(events.wait_for("", 2));
    EXPECT_EQ(events.seen(), (std::vector<std::string>{"transceiver frame C0 1 [00]",
                                                          "handle frame D4 2 [00 00 34 12]"}));
    EXPECT_EQ(transceiver.frames(), (std::vector<pairing_port::frame>{{0xC0, 1, {}}}));
    EXPECT_EQ(handle.frames(), (std::vector<pairing_port::frame>{{0xD4, 2, {0xDB}}}));
}

TEST_F(PairingLink, ClosingFromACallbackDropsTheRestOfTheBatch) {
    // Two replies written at once arrive in one read.
    transceiver.set_handler([](const pairing_port::frame& f) {
        return std::vector<pairing_port::frame>{{f.type, 1, {0}}, {f.type, 2, {0}}};
    });
    handle.set_handler([](const pairing_port::frame& f) {
        return std::vector<pairing_port::frame>{{f.type, 1, {0}}, {f.type, 2, {0}}};
    });
    make_recording_link([this](port_role role, const frame&) {
        if (role == port_role::handle) link->close(role);
    });
    ASSERT_TRUE(open(port_role::transceiver));
    ASSERT_TRUE(open(port_role::handle));
    ASSERT_TRUE(send(port_role::transceiver, encode_frame(0x10, 0, {})));
    ASSERT_TRUE(events.wait_for("", 2));
    ASSERT_TRUE(send(port_role::handle, encode_frame(0x11, 0, {})));
    ASSERT_TRUE(events.wait_for("", 3));
    // A round trip on the other port shows nothing more came from the handle.
    ASSERT_TRUE(send(port_role::transceiver, encode_frame(0x12, 0, {})));
    ASSERT_TRUE(events.wait_for("", 5));
    EXPECT_EQ(events.seen(),
              (std::vector<std::string>{"transceiver frame 10 1 [00]", "transceiver frame 10 2 [00]",
                                        "handle frame 11 1 [00]", "transceiver frame 12 1 [00]",
                                        "transceiver frame 12 2 [00]"}));
    EXPECT_FALSE(is_open(port_role::handle));
    EXPECT_FALSE(send(port_role::handle, encode_frame(0x11, 0, {})));
    EXPECT_EQ(capture.count(tag(port_role::handle) + " closed (handle)"), 1u);
}

TEST_F(PairingLink, UnpluggingTheHandleClosesOnlyItsPort) {
    make_recording_link();
    ASSERT_TRUE(open(port_role::transceiver));
    ASSERT_TRUE(open(port_role::handle));
    handle.device().hang_up();
    ASSERT_TRUE(events.wait_for("", 1));
    EXPECT_EQ(events.seen(), (std::vector<std::string>{"closed handle"}));
    EXPECT_EQ(capture.count(tag(port_role::handle) + " read ended: "), 1u);
    EXPECT_FALSE(is_open(port_role::handle));
    EXPECT_TRUE(is_open(port_role::transceiver));
    ASSERT_TRUE(send(port_role::transceiver, encode_frame(0x20, 5, {})));
    ASSERT_TRUE(events.wait_for("", 2));
    EXPECT_EQ(events.seen().back(), "transceiver frame 20 5 [00]");
}

TEST_F(PairingLink, OpenFailsWhenThePortIsMissingOrRefusesItsOptions) {
    auto missing = std::make_shared<pairing_link>(io.context(), "/dev/korva-no-such-port", "",
                                                  nullptr, nullptr, nullptr);
    EXPECT_FALSE(on_io([&] { return missing->open(port_role::transceiver); }));
    EXPECT_EQ(capture.count("[wsg_pairing][port /dev/korva-no-such-port] open failed: No such "
                            "file or directory"),
              1u);

    make_recording_link();
    korva::test::refuse_baud = true;
    const bool opened = open(port_role::handle);
    korva::test::refuse_baud = false;
    EXPECT_FALSE(opened);
    EXPECT_FALSE(is_open(port_role::handle));
    EXPECT_EQ(capture.count(tag(port_role::handle) + " open failed: Invalid argument"), 1u);
    ASSERT_TRUE(open(port_role::handle));
    ASSERT_TRUE(send(port_role::handle, encode_frame(0x30, 1, {})));
    ASSERT_TRUE(events.wait_for("", 1));
}

TEST_F(PairingLink, ShutdownSilencesEverything) {
    make_recording_link();
    ASSERT_TRUE(open(port_role::transceiver));
    ASSERT_TRUE(open(port_role::handle));
    on_io([&] {
        link->shutdown();
    });
    EXPECT_FALSE(is_open(port_role::transceiver));
    EXPECT_FALSE(is_open(port_role::handle));
    // Reopened after shutdown, a reply reaches no callback.
    ASSERT_TRUE(open(port_role::transceiver));
    ASSERT_TRUE(send(port_role::transceiver, encode_frame(0x40, 1, {})));
    ASSERT_TRUE(eventually([&] { return transceiver.device().received_count() == 1; }));
    ASSERT_TRUE(transceiver.device().wait_until_idle());
    handle.device().hang_up();
    // Closing on the I/O thread after everything queued there has run.
    on_io([&] {
        link->close(port_role::transceiver);
    });
    EXPECT_TRUE(events.seen().empty());
    // Closing a closed port says nothing.
    capture.clear();
    on_io([&] {
        link->close(port_role::handle);
    });
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(PairingLink, PortPresenceAsksTheCheckOnlyForNamedPorts) {
    std::vector<std::string> asked;
    link = std::make_shared<pairing_link>(
        io.context(), transceiver.path(), "", nullptr, nullptr, [&](const std::string& name) {
            asked.push_back(name);
            struct stat st {};
            return ::stat(name.c_str(), &st) == 0;
        });
    EXPECT_TRUE(link->port_present(port_role::transceiver));
    EXPECT_FALSE(link->port_present(port_role::handle));
    EXPECT_EQ(asked, (std::vector<std::string>{transceiver.path()}));
    EXPECT_EQ(link->port_name(port_role::transceiver), transceiver.path());

    auto unchecked = std::make_shared<pairing_link>(io.context(), transceiver.path(),
                                                    handle.path(), nullptr, nullptr, nullptr);
    EXPECT_FALSE(unchecked->port_present(port_role::transceiver));
}

TEST_F(PairingLink, ForwardsToTheSequencerOnlyWhileItLives) {
    const pairing_forwarding<recording_sequencer> forwarding;
    make_link(forwarding.frame_handler(), forwarding.closed_handler());
    auto sequencer = std::make_shared<recording_sequencer>(events);
    forwarding.bind(sequencer);

    ASSERT_TRUE(open(port_role::transceiver));
    ASSERT_TRUE(open(port_role::handle));
    ASSERT_TRUE(send(port_role::handle, encode_frame(0xC5, 9, bytes{1, 2})));
    ASSERT_TRUE(events.wait_for("", 1));
    transceiver.device().hang_up();
    ASSERT_TRUE(events.wait_for("", 2));
    EXPECT_EQ(events.seen(), (std::vector<std::string>{"sequencer handle frame C5 9 [00]",
                                                          "sequencer lost transceiver"}));
    // The handlers hold no reference beyond their own call.
    EXPECT_TRUE(eventually([&] { return sequencer.use_count() == 1; }));

    sequencer.reset();
    ASSERT_TRUE(send(port_role::handle, encode_frame(0xC5, 10, {})));
    ASSERT_TRUE(eventually([&] { return handle.device().received_count() == 2; }));
    ASSERT_TRUE(handle.device().wait_until_idle());
    handle.device().hang_up();
    ASSERT_TRUE(eventually([&] { return !is_open(port_role::handle); }));
    EXPECT_EQ(events.seen().size(), 2u);
}

}  // namespace
