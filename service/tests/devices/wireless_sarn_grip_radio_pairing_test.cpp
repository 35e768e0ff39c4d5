#include "devices/wireless_sarn_grip_radio_pairing.hpp"

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/pairing_bench.hpp"

namespace {

using namespace korva::test::pairing;
using rp::failure;
using rp::network_outcome;
using rp::pairing_method;
using rp::pairing_mode;
using rp::step;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using phase = rp::pairing_sequencer::phase;

constexpr rp::pairing_options cable_replace{pairing_method::cable, pairing_mode::replace, {}};
constexpr rp::pairing_options cable_add{pairing_method::cable, pairing_mode::add, {}};
constexpr rp::pairing_options wireless_replace{pairing_method::wireless, pairing_mode::replace, {}};
constexpr rp::pairing_options wireless_add{pairing_method::wireless, pairing_mode::add, {}};

// ---- records, names and channel choice ----

TEST(RadioPairingNames, WireNamesAndParsing) {
    EXPECT_EQ(rp::to_string(step::reading_transceiver_config), "reading_transceiver_config");
    EXPECT_EQ(rp::to_string(step::restarting_transceiver), "restarting_transceiver");
    EXPECT_EQ(rp::to_string(static_cast<step>(7)), "unknown");
    EXPECT_EQ(rp::to_string(failure::transceiver_on_default_network),
              "transceiver_on_default_network");
    EXPECT_EQ(rp::to_string(static_cast<failure>(11)), "unknown");
    EXPECT_EQ(rp::to_string(network_outcome::restored), "restored");
    EXPECT_EQ(rp::to_string(network_outcome::new_), "new");
    EXPECT_EQ(rp::to_string(static_cast<network_outcome>(9)), "unknown");
    EXPECT_EQ(rp::to_string(pairing_method::wireless), "wireless");
    EXPECT_EQ(rp::to_string(static_cast<pairing_method>(2)), "unknown");
    EXPECT_EQ(rp::to_string(pairing_mode::add), "add");
    EXPECT_EQ(rp::to_string(pairing_mode::replace), "replace");
    EXPECT_EQ(rp::to_string(static_cast<pairing_mode>(5)), "replace");

    EXPECT_EQ(rp::parse_pairing_method("cable"), pairing_method::cable);
    EXPECT_EQ(rp::parse_pairing_method("wireless"), pairing_method::wireless);
    for (const char* bad : {"Cable", "", "cable ", "WIRELESS"})
        EXPECT_FALSE(rp::parse_pairing_method(bad)) << bad;
    EXPECT_EQ(rp::parse_pairing_mode("add"), pairing_mode::add);
    EXPECT_EQ(rp::parse_pairing_mode("replace"), pairing_mode::replace);
    for (const char* bad : {"Add", "", "new"}) EXPECT_FALSE(rp::parse_pairing_mode(bad)) << bad;
}

TEST(RadioPairingChannels, QuietChannelsAndChoice) {
    for (int c : {0, 4, 24, 28, 78, 82, 83}) EXPECT_TRUE(rp::is_quiet_channel(c)) << c;
    for (int c : {1, 2, 3, 25, 26, 27, 79, 80, 81, 84, 100, 255})
        EXPECT_FALSE(rp::is_quiet_channel(c)) << c;

    std::mt19937 gen(5);
    EXPECT_EQ(rp::choose_channel(40, std::nullopt, gen), 40);
    EXPECT_EQ(rp::choose_channel(80, 90, gen), 90);
    std::set<int> picked;
    for (int i = 0; i < 200; ++i) picked.insert(rp::choose_channel(80, std::nullopt, gen));
    EXPECT_EQ(picked, (std::set<int>{49, 50, 75, 76, 77}));
}

TEST(RadioPairingChannels, FormatIds) {
    EXPECT_EQ(rp::format_ids({0x1234, 0x00AB}), "0x00AB, 0x1234");
    EXPECT_EQ(rp::format_ids({}), "none");
}

TEST(RadioPairingChannels, NewConfiguration) {
    std::mt19937 gen(1);
    const auto tcfg = make_cfg(3, 80);
    // Add copies the transceiver's network byte for byte, a requested channel ignored.
    EXPECT_EQ(rp::prepare_new_cfg(tcfg, {pairing_method::cable, pairing_mode::add, 11}, gen), tcfg);

    const auto fresh = rp::prepare_new_cfg(tcfg, {pairing_method::cable, pairing_mode::replace, 11}, gen);
    EXPECT_NE(fresh.base_address_0, tcfg.base_address_0);
    EXPECT_EQ(fresh.channel, 11);
    EXPECT_EQ(fresh.byte_17, tcfg.byte_17);
    const auto chosen = rp::prepare_new_cfg(tcfg, cable_replace, gen);
    EXPECT_THAT((std::array{76, 75, 77, 49, 50}), ::testing::Contains(chosen.channel));
}

// ---- sequencer ----

TEST(RadioPairingSequencer, IndicesRunFrom1To255AndNeverZero) {
    rp::pairing_timeouts t;
    t.query_attempts = 255;
    bench many(t);
    many.queue(on_t(rp::message::read_config), act::silent, 1000);
    many.start(cable_replace);
    for (int i = 0; i < 260 && many.seq->running(); ++i) many.tick(1000ms);
    ASSERT_GE(many.link->sends.size(), 255u);
    EXPECT_EQ(many.link->sends[0].f.index, 1);
    EXPECT_EQ(many.link->sends[254].f.index, 255);
    // A second run on the same sequencer continues the count: 256th request is 1.
    many.start(cable_replace);
    EXPECT_EQ(many.link->sends[255].f.index, 1);
}

TEST(RadioPairingSequencer, ReplyMatching) {
    bench b;
    b.queue(on_t(rp::message::read_config), act::silent);
    b.start(cable_replace);
    const auto req = b.link->sends.at(0).f;
    // Stale index, wrong port, wrong type, wrong length: all dropped.
    b.seq->on_frame(port_role::transceiver, {req.type, static_cast<std::uint8_t>(req.index + 1), cfg_payload(b.transceiver)}, b.now);
    b.seq->on_frame(port_role::handle, {req.type, req.index, cfg_payload(b.transceiver)}, b.now);
    b.seq->on_frame(port_role::transceiver, {0xC3, req.index, cfg_payload(b.transceiver)}, b.now);
    b.seq->on_frame(port_role::transceiver, {req.type, req.index, {1, 2, 3}}, b.now);
    EXPECT_EQ(b.seq->current_phase(), phase::await_transceiver_cfg);
    b.seq->on_frame(port_role::transceiver, {req.type, req.index, cfg_payload(b.transceiver)}, b.now);
    EXPECT_EQ(b.seq->current_phase(), phase::await_handle_id);
}

TEST(RadioPairingSequencer, StepSequencesOfEveryMethodAndMode) {
    struct row {
        rp::pairing_options options;
        std::vector<step> steps;
        bool transceiver_changed;
    };
    const std::vector<row> rows{
        {cable_replace,
         {step::reading_transceiver_config, step::reading_handle_config, step::configuring_handle,
          step::configuring_transceiver},
         true},
        {cable_add,
         {step::reading_transceiver_config, step::reading_handle_config, step::configuring_handle},
         false},
        {wireless_replace,
         {step::reading_transceiver_config, step::transceiver_entering_pairing, step::scanning,
          step::configuring_handle, step::configuring_transceiver, step::restarting_transceiver},
         true},
        {wireless_add,
         {step::reading_transceiver_config, step::transceiver_entering_pairing, step::scanning,
          step::configuring_handle, step::restarting_transceiver},
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(rp::to_string(r.options.method)) + " " +
                     std::string(rp::to_string(r.options.mode)));
        korva::test::log_capture logs;
        bench b;
        const auto before = b.transceiver;
        b.start(r.options);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        EXPECT_EQ(b.steps, r.steps);
        const auto& res = b.result();
        EXPECT_EQ(res.failure, failure::none);
        EXPECT_EQ(res.message, "");
        ASSERT_TRUE(res.network);
        EXPECT_EQ(b.handle, *res.network);
        EXPECT_EQ(b.transceiver, *res.network);
        EXPECT_EQ(b.transceiver != before, r.transceiver_changed);
        EXPECT_EQ(res.handle_id, 0x1234);
        EXPECT_EQ(logs.count("[radio_pairing] handle 0x1234 paired"), 1u);
        EXPECT_FALSE(b.link->opened[0] || b.link->opened[1]);
        EXPECT_EQ(b.seq->current_phase(), phase::done);
    }
}

TEST(RadioPairingSequencer, StartWhileRunningIsRefusedWithTheGuardText) {
    korva::test::log_capture logs;
    bench b;
    b.queue(on_t(rp::message::read_config), act::silent, 3);
    b.start(cable_replace);
    const auto sends = b.link->sends.size();
    b.seq->start(b.now, wireless_add);
    EXPECT_EQ(b.link->sends.size(), sends);
    EXPECT_EQ(logs.count("Condition \"running()\" is true.\n[radio_pairing] start called while a "
                         "sequence is running: ignoring"),
              1u);
    b.run();
    ASSERT_EQ(b.results.size(), 1u);
    // Started again from done: a fresh run.
    b.start(cable_replace);
    b.run();
    ASSERT_EQ(b.results.size(), 2u);
    EXPECT_EQ(b.results[1].failure, failure::none);
}

// Every failure with its reason, step, text and the outcomes reported.
TEST(RadioPairingSequencer, FailureTable) {
    struct row {
        const char* name;
        rp::pairing_options options;
        std::function<void(bench&)> setup;
        failure reason;
        step failed_step;
        std::string message;
        network_outcome handle = network_outcome::restored;
        network_outcome transceiver = network_outcome::restored;
    };
    using namespace rp::message;
    const auto h_lost_at = [](phase p) {
        return [p](bench& b) { b.queue(on_h(p == phase::await_handle_id ? handle_identity : read_handle_config), act::lose); };
    };
    const std::vector<row> rows{
        {"transceiver never opens", cable_replace, [](bench& b) { b.link->can_open[0] = false; },
         failure::port_unavailable, step::reading_transceiver_config,
         "the transceiver port could not be opened"},
        {"handle never opens", cable_replace, [](bench& b) { b.link->can_open[1] = false; },
         failure::port_unavailable, step::reading_handle_config, "the handle port could not be opened"},
        {"0xC4 unanswered", cable_replace, [](bench& b) { b.queue(on_t(read_config), act::silent, 3); },
         failure::transceiver_no_response, step::reading_transceiver_config,
         "no reply to the transceiver configuration read (0xC4)"},
        {"transceiver lost while reading", cable_replace, [](bench& b) { b.queue(on_t(read_config), act::lose); },
         failure::transceiver_no_response, step::reading_transceiver_config, "the transceiver port was lost"},
        {"0xD5 unanswered", cable_replace, [](bench& b) { b.queue(on_h(read_handle_config), act::silent, 3); },
         failure::handle_no_response, step::reading_handle_config,
         "no reply to the handle configuration read (0xD5)"},
        {"handle lost at 0xD0", cable_replace, h_lost_at(phase::await_handle_id),
         failure::handle_no_response, step::reading_handle_config, "the handle port was lost"},
        {"handle lost at 0xD5", cable_replace, h_lost_at(phase::await_handle_cfg),
         failure::handle_no_response, step::reading_handle_config, "the handle port was lost"},
        {"add on a factory network", cable_add, [](bench& b) { b.transceiver = factory_cfg(); },
         failure::transceiver_on_default_network, step::reading_transceiver_config,
         "the transceiver is still on a factory network, so there is nothing to add to: pair with "
         "mode 'replace' first"},
        {"handle refuses 0xD4", cable_replace, [](bench& b) { b.queue(on_h(write_handle), act::refuse); },
         failure::handle_configuration_failed, step::configuring_handle,
         "the handle refused the configuration (0xD4 over USB)"},
        {"0xD4 silent, read-back old", cable_replace, [](bench& b) { b.queue(on_h(write_handle), act::silent); },
         failure::handle_configuration_failed, step::configuring_handle,
         "the handle did not store the configuration (no reply to 0xD4)"},
        {"handle reboots and never comes back", cable_replace,
         [](bench& b) {
             b.queue(on_h(write_handle), act::store_lose);
             b.link->present[1] = false;
         },
         failure::handle_configuration_failed, step::configuring_handle,
         "the handle port did not come back after the configuration (0xD4): it may hold the new "
         "network",
         network_outcome::unknown},
        {"read-back after 0xD4 unanswered", cable_replace,
         [](bench& b) {
             b.queue(on_h(write_handle), act::store_silent);
             b.queue(on_h(read_handle_config), act::answer);
             b.queue(on_h(read_handle_config), act::silent, 3);
         },
         failure::handle_configuration_failed, step::configuring_handle,
         "no reply to the handle configuration read (0xD5) after 0xD4: it may hold the new network",
         network_outcome::unknown},
        {"handle lost again during read-back", cable_replace,
         [](bench& b) {
             b.queue(on_h(write_handle), act::store_silent);
             b.queue(on_h(read_handle_config), act::answer);
             b.queue(on_h(read_handle_config), act::lose);
         },
         failure::handle_configuration_failed, step::configuring_handle,
         "the handle port was lost again while checking the configuration: it may hold the new "
         "network",
         network_outcome::unknown},
        {"pairing mode refused", wireless_replace, [](bench& b) { b.queue(on_t(rp::message::pairing_mode, 1), act::refuse); },
         failure::transceiver_rejected_pairing_mode, step::transceiver_entering_pairing,
         "the transceiver refused the pairing-mode command (0xC0)"},
        {"pairing mode ignored", wireless_replace, [](bench& b) { b.queue(on_t(rp::message::pairing_mode, 1), act::silent); },
         failure::transceiver_rejected_pairing_mode, step::transceiver_entering_pairing,
         "no reply to the pairing-mode command (0xC0)"},
        {"transceiver gone after its reboot", wireless_replace,
         [](bench& b) {
             b.queue(on_t(rp::message::pairing_mode, 1), act::lose);
             b.link->present[0] = false;
         },
         failure::transceiver_not_reenumerated, step::transceiver_entering_pairing,
         "transceiver port did not come back after its reboot"},
        {"no handle in range", wireless_replace, [](bench& b) { b.handles_in_range.clear(); },
         failure::no_handle_found, step::scanning, "no handle showed up in pairing mode (seen: none)"},
        {"two handles in range", wireless_replace, [](bench& b) { b.handles_in_range = {0x1234, 0x00AB}; },
         failure::unexpected_handles_found, step::scanning,
         "several handles are in pairing mode nearby (seen: 0x00AB, 0x1234)"},
        {"transceiver lost while scanning", wireless_replace, [](bench& b) { b.queue(on_t(scan), act::lose); },
         failure::port_unavailable, step::scanning, "the transceiver port was lost"},
        {"0xD4 over the air never completes", wireless_replace,
         [](bench& b) { b.queue(on_t(write_handle), act::refuse, 3); },
         failure::handle_configuration_failed, step::configuring_handle,
         "the transceiver could not configure the handle over BLE (0xD4 ERROR)"},
        {"0xD4 over the air: BLE error", wireless_replace,
         [](bench& b) { b.queue_reply(on_t(write_handle), {7, 0, 0x34, 0x12}); },
         failure::handle_configuration_failed, step::configuring_handle,
         "handle 0x1234 configuration failed (BLE error 7)"},
        {"0xD4 over the air: another handle", wireless_replace,
         [](bench& b) { b.queue_reply(on_t(write_handle), {0, 0, 0x99, 0x00}); },
         failure::unexpected_handles_found, step::configuring_handle,
         "handle 0x0099 was configured instead of 0x1234", network_outcome::unknown},
        {"0xD4 over the air: silence", wireless_replace, [](bench& b) { b.queue(on_t(write_handle), act::silent); },
         failure::handle_configuration_failed, step::configuring_handle,
         "no reply to the handle configuration (0xD4)", network_outcome::unknown},
        {"transceiver lost during 0xD4 over the air", wireless_replace,
         [](bench& b) { b.queue(on_t(write_handle), act::lose); },
         failure::handle_configuration_failed, step::configuring_handle,
         "the transceiver port was lost", network_outcome::unknown},
        {"0xC3 refused thrice", cable_replace, [](bench& b) { b.queue(on_t(store_config), act::refuse, 3); },
         failure::transceiver_configuration_failed, step::configuring_transceiver,
         "the transceiver refused the configuration (0xC3)"},
        {"0xC3 unanswered, read-back old", cable_replace,
         [](bench& b) { b.queue(on_t(store_config), act::silent, 3); },
         failure::transceiver_configuration_failed, step::configuring_transceiver,
         "the transceiver did not store the configuration (0xC3 unanswered)"},
        {"0xC3 and read-back unanswered", cable_replace,
         [](bench& b) {
             b.queue(on_t(store_config), act::silent, 3);
             b.queue(on_t(read_config), act::answer);
             b.queue(on_t(read_config), act::silent, 3);
         },
         failure::transceiver_configuration_failed, step::configuring_transceiver,
         "no reply to the transceiver configuration (0xC3) or its read-back (0xC4)",
         network_outcome::new_, network_outcome::unknown},
        {"transceiver lost during 0xC3", cable_replace, [](bench& b) { b.queue(on_t(store_config), act::lose); },
         failure::transceiver_configuration_failed, step::configuring_transceiver,
         "the transceiver port was lost", network_outcome::new_, network_outcome::unknown},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        korva::test::log_capture logs;
        bench b;
        r.setup(b);
        b.start(r.options);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        const auto& res = b.result();
        EXPECT_EQ(res.failure, r.reason);
        EXPECT_EQ(res.failed_step, r.failed_step);
        EXPECT_EQ(res.message, r.message);
        EXPECT_EQ(res.handle_network, r.handle);
        EXPECT_EQ(res.transceiver_network, r.transceiver);
        EXPECT_FALSE(res.network);
        EXPECT_EQ(logs.count(fmt::format("[radio_pairing] failed at step '{}': {} ({})",
                                         rp::to_string(r.failed_step), rp::to_string(r.reason),
                                         r.message)),
                  1u);
        const bool warned = r.handle != network_outcome::restored ||
                            r.transceiver != network_outcome::restored;
        EXPECT_EQ(logs.count("pair them again") == 1, warned);
        EXPECT_FALSE(b.link->opened[0] || b.link->opened[1]);
    }
}

TEST(RadioPairingSequencer, TransceiverThatNeverOpensIsTriedEvery250msFor5s) {
    bench b;
    b.link->can_open[0] = false;
    const auto start = b.now;
    b.start(cable_replace);
    b.run();
    ASSERT_EQ(b.results.size(), 1u);
    EXPECT_EQ(b.now - start, 5000ms);
    EXPECT_EQ(b.link->open_calls[0], 20);  // at 0, 250, ..., 4750 ms
    EXPECT_EQ(b.result().failure, failure::port_unavailable);
    EXPECT_TRUE(b.link->sends.empty());  // no restore step either
}

TEST(RadioPairingSequencer, ThirdUnansweredReadIsTheLast) {
    bench b;
    b.queue(on_t(rp::message::read_config), act::silent, 3);
    b.start(cable_replace);
    b.tick(999ms);
    EXPECT_EQ(b.link->sends.size(), 1u);
    b.tick(1ms);
    EXPECT_EQ(b.link->sends.size(), 2u);
    b.tick(1000ms);
    EXPECT_EQ(b.link->sends.size(), 3u);
    EXPECT_TRUE(b.results.empty());
    b.tick(1000ms);
    EXPECT_EQ(b.link->sends.size(), 3u);
    ASSERT_EQ(b.results.size(), 1u);
    EXPECT_EQ(b.result().failure, failure::transceiver_no_response);
}

TEST(RadioPairingSequencer, IdentityWithoutAValidIdStillPairs) {
    korva::test::log_capture logs;
    bench b;
    b.queue_reply(on_h(rp::message::handle_identity), {1, 0, 0x34, 0x12});
    b.start(cable_replace);
    b.run();
    ASSERT_EQ(b.results.size(), 1u);
    EXPECT_EQ(b.result().failure, failure::none);
    EXPECT_FALSE(b.result().handle_id);
    EXPECT_EQ(logs.count("[radio_pairing] handle 0x0000 paired"), 1u);
    // Silence instead: the same, after the reply time.
    bench quiet;
    quiet.queue(on_h(rp::message::handle_identity), act::silent);
    quiet.start(cable_add);
    quiet.run();
    ASSERT_EQ(quiet.results.size(), 1u);
    EXPECT_EQ(quiet.result().failure, failure::none);
    EXPECT_FALSE(quiet.result().handle_id);
}

TEST(RadioPairingSequencer, HandleWriteRecoveries) {
    using namespace rp::message;
    struct row {
        const char* name;
        std::function<void(bench&)> setup;
    };
    const std::vector<row> rows{
        // The handle reboots instead of replying: found again, read back, new network.
        {"reboot", [](bench& b) { b.queue(on_h(write_handle), act::store_lose); }},
        // Stored silently: the read-back after 2 s shows the new network.
        {"silent store", [](bench& b) { b.queue(on_h(write_handle), act::store_silent); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        korva::test::log_capture logs;
        bench b;
        r.setup(b);
        b.start(cable_replace);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        EXPECT_EQ(b.result().failure, failure::none);
        EXPECT_EQ(logs.count("the handle stored 0xD4 although its reply was lost: continuing"), 1u);
        EXPECT_EQ(b.handle, *b.result().network);
        EXPECT_EQ(b.transceiver, *b.result().network);
    }
}

TEST(RadioPairingSequencer, RestoreEdgeCases) {
    using namespace rp::message;
    {
        SCOPED_TRACE("0xC3 refused thrice: the handle gets its network back");
        korva::test::log_capture logs;
        bench b;
        const auto handle_before = b.handle;
        const auto transceiver_before = b.transceiver;
        b.queue(on_t(store_config), act::refuse, 3);
        b.start(cable_replace);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        const auto& res = b.result();
        EXPECT_TRUE(res.handle_restored);
        EXPECT_EQ(res.handle_network, network_outcome::restored);
        EXPECT_EQ(res.transceiver_network, network_outcome::restored);
        EXPECT_EQ(logs.count("pair them again"), 0u);
        EXPECT_EQ(b.handle, handle_before);
        EXPECT_EQ(b.transceiver, transceiver_before);
    }
    {
        SCOPED_TRACE("0xC3 unanswered, read-back new: success");
        korva::test::log_capture logs;
        bench b;
        b.queue(on_t(store_config), act::store_silent, 3);
        b.start(cable_replace);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        EXPECT_EQ(b.result().failure, failure::none);
        EXPECT_EQ(logs.count("0xC3 was applied although never acknowledged: continuing"), 1u);
        EXPECT_EQ(logs.count("0xC3 not acknowledged: attempt 2/3"), 1u);
        EXPECT_EQ(logs.count("0xC3 not acknowledged: attempt 3/3"), 1u);
    }
    {
        SCOPED_TRACE("0xC3 unanswered, read-back old: handle restored");
        bench b;
        const auto handle_before = b.handle;
        b.queue(on_t(store_config), act::silent, 3);
        b.start(cable_replace);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        EXPECT_TRUE(b.result().handle_restored);
        EXPECT_EQ(b.handle, handle_before);
    }
    {
        SCOPED_TRACE("read-back silent: the handle is left on the new network");
        bench b;
        b.queue(on_t(store_config), act::silent, 3);
        b.queue(on_t(read_config), act::answer);
        b.queue(on_t(read_config), act::silent, 3);
        b.start(cable_replace);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        EXPECT_FALSE(b.result().handle_restored);
        EXPECT_NE(b.handle, make_cfg(7, 12));
    }
    {
        SCOPED_TRACE("restore write unacknowledged: given up after 3 s");
        korva::test::log_capture logs;
        bench b;
        b.queue(on_t(store_config), act::refuse, 3);
        b.queue(on_h(write_handle), act::answer);
        b.queue(on_h(write_handle), act::silent);
        b.start(cable_replace);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        EXPECT_FALSE(b.result().handle_restored);
        EXPECT_EQ(logs.count("[radio_pairing] restore of the handle not acknowledged: giving up"), 1u);
        EXPECT_EQ(b.result().handle_network, network_outcome::new_);
    }
}

TEST(RadioPairingSequencer, WirelessRestoreAfterAFailure) {
    using namespace rp::message;
    {
        SCOPED_TRACE("no handle: pairing mode undone");
        bench b;
        b.handles_in_range.clear();
        b.start(wireless_replace);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        EXPECT_TRUE(b.result().transceiver_restored);
        EXPECT_EQ(b.requests.back(), rp::message::pairing_mode);
        EXPECT_EQ(b.link->sends.back().f.payload, std::vector<std::uint8_t>{0});
    }
    {
        SCOPED_TRACE("transceiver gone for good: the restore is skipped");
        korva::test::log_capture logs;
        bench b;
        b.queue(on_t(rp::message::pairing_mode, 1), act::lose);
        b.start(wireless_replace);
        ASSERT_EQ(b.seq->current_phase(), phase::transceiver_rebooting);
        b.link->present[0] = false;
        b.link->can_open[0] = false;
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        EXPECT_FALSE(b.result().transceiver_restored);
        EXPECT_EQ(logs.count("[radio_pairing] transceiver port unavailable for restore: skipping"), 1u);
        EXPECT_EQ(b.requests.back(), rp::message::pairing_mode);  // only the entering one
        EXPECT_EQ(b.link->sends.back().f.payload, std::vector<std::uint8_t>{1});
    }
    {
        SCOPED_TRACE("transceiver does not answer the restore");
        korva::test::log_capture logs;
        bench b;
        b.handles_in_range.clear();
        b.queue(on_t(rp::message::pairing_mode, 0), act::silent);
        b.start(wireless_replace);
        b.run();
        ASSERT_EQ(b.results.size(), 1u);
        EXPECT_FALSE(b.result().transceiver_restored);
        EXPECT_EQ(logs.count("restore of the transceiver not acknowledged: giving up"), 1u);
    }
}

TEST(RadioPairingSequencer, ScanTiming) {
    {
        SCOPED_TRACE("one handle chosen at the second evaluation that sees it alone");
        bench b;
        b.start(wireless_replace);
        while (b.seq->current_phase() != phase::scan) b.tick(50ms);
        const auto scan_start = b.now;
        while (b.seq->current_phase() == phase::scan) b.tick(50ms);
        EXPECT_EQ(b.now - scan_start, 2000ms);
        EXPECT_EQ(b.steps.at(3), step::configuring_handle);
        EXPECT_EQ(std::count(b.requests.begin(), b.requests.end(), rp::message::scan), 2);  // at 0 and 1000 ms
    }
    {
        SCOPED_TRACE("a second handle later in the scan still fails");
        bench b;
        b.start(wireless_replace);
        while (b.seq->current_phase() != phase::scan) b.tick(50ms);
        b.handles_in_range = {};
        b.tick(1000ms);  // first evaluation sees 0x1234 (from the first poll)
        b.seq->on_frame(port_role::transceiver, {rp::message::scan, 99, {0, 0, 0x01, 0x00}}, b.now);
        b.run();
        EXPECT_EQ(b.result().failure, failure::unexpected_handles_found);
        EXPECT_EQ(b.result().message, "several handles are in pairing mode nearby (seen: 0x0001, 0x1234)");
    }
    {
        SCOPED_TRACE("a non-zero status is not a handle; a stale index still counts");
        bench b;
        b.handles_in_range = {};
        b.start(wireless_replace);
        while (b.seq->current_phase() != phase::scan) b.tick(50ms);
        b.seq->on_frame(port_role::transceiver, {rp::message::scan, 200, {3, 0, 0x01, 0x00}}, b.now);
        b.seq->on_frame(port_role::transceiver, {rp::message::scan, 201, {0, 0, 0x34, 0x12}}, b.now);
        b.run();
        EXPECT_EQ(b.result().failure, failure::none);
        EXPECT_EQ(b.result().handle_id, 0x1234);
    }
    {
        SCOPED_TRACE("a lost handle port while scanning is only logged");
        korva::test::log_capture logs;
        bench b;
        b.start(wireless_replace);
        while (b.seq->current_phase() != phase::scan) b.tick(50ms);
        b.lose(port_role::handle);
        EXPECT_EQ(b.seq->current_phase(), phase::scan);
        EXPECT_EQ(logs.count("[radio_pairing] handle port lost while not in use (phase 12): ignored"), 1u);
        b.run();
        EXPECT_EQ(b.result().failure, failure::none);
    }
}

TEST(RadioPairingSequencer, UnacknowledgedRestartStillSucceeds) {
    korva::test::log_capture logs;
    bench b;
    b.queue(on_t(rp::message::pairing_mode, 0), act::silent);
    b.start(wireless_add);
    b.run();
    ASSERT_EQ(b.results.size(), 1u);
    EXPECT_EQ(b.result().failure, failure::none);
    EXPECT_EQ(b.result().message,
              "transceiver restart (0xC0 00) not acknowledged: replug the transceiver if it stays "
              "silent");
    EXPECT_EQ(logs.count("[radio_pairing] transceiver restart (0xC0 00) not acknowledged"), 1u);
    // A restart that reboots instead of replying ends at once.
    bench reboot;
    reboot.queue(on_t(rp::message::pairing_mode, 0), act::lose);
    reboot.start(wireless_add);
    reboot.run();
    EXPECT_EQ(reboot.result().message, "");
}

TEST(RadioPairingSequencer, ShutdownCallsNeitherCallback) {
    bench b;
    b.queue(on_t(rp::message::read_config), act::silent, 3);
    b.start(cable_replace);
    const auto steps = b.steps.size();
    b.seq->shutdown();
    EXPECT_EQ(b.link->shutdowns, 1);
    EXPECT_FALSE(b.seq->running());
    b.tick(10s);
    b.seq->on_port_lost(port_role::transceiver, b.now);
    EXPECT_TRUE(b.results.empty());
    EXPECT_EQ(b.steps.size(), steps);
    EXPECT_FALSE(b.seq->on_step);
    EXPECT_FALSE(b.seq->on_finished);
}

}  // namespace
