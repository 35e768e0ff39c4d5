// Whole pairing runs over the real link, against the simulated transceiver
// and cabled handle on ptys that re-enumerate, with shortened time limits.

#include "devices/wireless_sarn_grip_radio_pairing.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "sim/radio_pairing.hpp"
#include "support/pairing_sims.hpp"
#include "support/io_thread.hpp"
#include "support/wait.hpp"

namespace {

namespace rp = korva::devices::wireless_sarn_grip_radio_pairing;
namespace sim = korva::sim;
using namespace std::chrono_literals;
using rp::failure;
using rp::network_outcome;
using korva::test::pairing_sims::bytes_of;
using korva::test::pairing_sims::net;
using korva::test::pairing_sims::short_timeouts;

struct pty_run {
    korva::test::io_thread io;
    sim::pairing_transceiver transceiver{net(1, 40)};
    sim::pairing_handle handle{0x2345, net(2, 12)};
    std::shared_ptr<rp::pairing_sequencer> seq;
    std::mutex mutex;
    std::optional<rp::pairing_result> result;

    pty_run() {
        transceiver.add_handle_in_range(0x2345, net(2, 12));
        seq = rp::pairing_sequencer::create(
            io.context(), transceiver.path(), handle.path(),
            [](const std::string& p) { return std::filesystem::exists(p); }, 99, short_timeouts());
    }
    ~pty_run() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        boost::asio::post(io.context(), [s = seq, done] {
            s->shutdown();
            *done = true;
        });
        korva::test::eventually([&] { return done->load(); });
    }

    // Runs the sequence on the I/O thread, ticking every 10 ms, until it reports.
    bool run(rp::pairing_options options) {
        boost::asio::post(io.context(), [this, options] {
            seq->on_finished = [this](const rp::pairing_result& r) {
                std::lock_guard lock(mutex);
                result = r;
            };
            seq->start(std::chrono::steady_clock::now(), options);
        });
        return korva::test::eventually([&] {
            boost::asio::post(io.context(), [s = seq] { s->tick(std::chrono::steady_clock::now()); });
            std::this_thread::sleep_for(10ms);
            std::lock_guard lock(mutex);
            return result.has_value();
        }, 30s);
    }
    rp::pairing_result outcome() {
        std::lock_guard lock(mutex);
        return *result;
    }
};

TEST(RadioPairingOnPtys, EveryMethodAndModeLeavesBothOnTheExpectedNetwork) {
    using rp::pairing_method;
    using rp::pairing_mode;
    for (const auto method : {pairing_method::cable, pairing_method::wireless}) {
        for (const auto mode : {pairing_mode::replace, pairing_mode::add}) {
            SCOPED_TRACE(std::string(rp::to_string(method)) + " " + std::string(rp::to_string(mode)));
            pty_run r;
            const auto transceiver_before = r.transceiver.network();
            ASSERT_TRUE(r.run({method, mode, {}}));
            const auto res = r.outcome();
            ASSERT_EQ(res.failure, failure::none) << res.message;
            ASSERT_TRUE(res.network);
            const auto paired = bytes_of(*res.network);
            EXPECT_EQ(r.transceiver.network(), paired);
            if (mode == pairing_mode::add) { EXPECT_EQ(paired, transceiver_before); }
            else EXPECT_NE(paired, transceiver_before);
            if (method == pairing_method::cable) {
                EXPECT_EQ(r.handle.network(), paired);
            } else {
                EXPECT_EQ(r.transceiver.handle_network(0x2345), paired);
                EXPECT_FALSE(r.transceiver.in_pairing_mode());
                EXPECT_EQ(res.message, "");
            }
            EXPECT_EQ(res.handle_id, 0x2345);
        }
    }
}

TEST(RadioPairingOnPtys, DeviceLostAtEachStage) {
    using rp::pairing_method;
    using rp::pairing_mode;
    struct row {
        const char* name;
        rp::pairing_options options;
        std::function<void(pty_run&)> setup;
        failure reason;
        std::string message;
        network_outcome handle = network_outcome::restored;
        network_outcome transceiver = network_outcome::restored;
    };
    const rp::pairing_options cable{pairing_method::cable, pairing_mode::replace, {}};
    const rp::pairing_options wireless{pairing_method::wireless, pairing_mode::replace, {}};
    const std::vector<row> rows{
        {"transceiver unplugged at 0xC4", cable,
         [](pty_run& r) { r.transceiver.script(0xC4, sim::pairing_act::unplug); },
         failure::transceiver_no_response, "the transceiver port was lost"},
        {"handle unplugged at 0xD0", cable,
         [](pty_run& r) { r.handle.script(0xD0, sim::pairing_act::unplug); },
         failure::handle_no_response, "the handle port was lost"},
        {"handle unplugged at 0xD5", cable,
         [](pty_run& r) { r.handle.script(0xD5, sim::pairing_act::unplug); },
         failure::handle_no_response, "the handle port was lost"},
        {"handle refuses 0xD4", cable,
         [](pty_run& r) { r.handle.script(0xD4, sim::pairing_act::refuse); },
         failure::handle_configuration_failed,
         "the handle refused the configuration (0xD4 over USB)"},
        {"handle unplugged at 0xD4", cable,
         [](pty_run& r) { r.handle.script(0xD4, sim::pairing_act::unplug); },
         failure::handle_configuration_failed,
         "the handle port did not come back after the configuration (0xD4): it may hold the new "
         "network",
         network_outcome::unknown},
        {"transceiver unplugged at 0xC3", cable,
         [](pty_run& r) { r.transceiver.script(0xC3, sim::pairing_act::unplug); },
         failure::transceiver_configuration_failed, "the transceiver port was lost",
         network_outcome::new_, network_outcome::unknown},
        {"transceiver refuses 0xC3: the handle is put back", cable,
         [](pty_run& r) {
             for (int i = 0; i < 3; ++i) r.transceiver.script(0xC3, sim::pairing_act::refuse);
         },
         failure::transceiver_configuration_failed, "the transceiver refused the configuration (0xC3)"},
        {"transceiver gone after its pairing-mode reboot", wireless,
         [](pty_run& r) { r.transceiver.script(0xC0, sim::pairing_act::unplug, 1); },
         failure::transceiver_not_reenumerated, "transceiver port did not come back after its reboot"},
        {"transceiver unplugged while scanning", wireless,
         [](pty_run& r) { r.transceiver.script(0xC5, sim::pairing_act::unplug); },
         failure::port_unavailable, "the transceiver port was lost"},
        {"transceiver unplugged at 0xD4 over the air", wireless,
         [](pty_run& r) { r.transceiver.script(0xD4, sim::pairing_act::unplug); },
         failure::handle_configuration_failed, "the transceiver port was lost",
         network_outcome::unknown},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        pty_run r;
        const auto transceiver_before = r.transceiver.network();
        const auto handle_before = row.options.method == pairing_method::cable
                                       ? r.handle.network()
                                       : *r.transceiver.handle_network(0x2345);
        row.setup(r);
        ASSERT_TRUE(r.run(row.options));
        const auto res = r.outcome();
        EXPECT_EQ(res.failure, row.reason);
        EXPECT_EQ(res.message, row.message);
        EXPECT_EQ(res.handle_network, row.handle);
        EXPECT_EQ(res.transceiver_network, row.transceiver);
        // What the outcomes say is what the devices hold.
        const auto handle_now = row.options.method == pairing_method::cable
                                    ? r.handle.network()
                                    : *r.transceiver.handle_network(0x2345);
        if (res.handle_network == network_outcome::restored) { EXPECT_EQ(handle_now, handle_before); }
        if (res.handle_network == network_outcome::new_) { EXPECT_NE(handle_now, handle_before); }
        if (res.transceiver_network == network_outcome::restored) {
            EXPECT_EQ(r.transceiver.network(), transceiver_before);
        }
    }
}

}  // namespace
