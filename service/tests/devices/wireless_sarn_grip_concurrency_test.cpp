// The threads that meet in a wireless grip: the main loop's per-tick sends and
// sweeps, stop() and state reads from others, and client callbacks.
#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "devices/wireless_sarn_grip.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace korva;
using devices::wireless_sarn_grip;

TEST(WirelessGripThreads, TickStopReadsAndCallbacksDoNotRace) {
    test::log_capture capture;  // keeps the records off stdout
    boost::asio::io_context io;  // never run: nothing is opened
    const auto grip = std::make_shared<wireless_sarn_grip>("/dev/ttyGRIP", io);
    std::atomic<bool> done{false};

    std::thread main_loop([&] {
        while (!done.load()) {
            grip->send_extension_data();
            grip->sweep_pending_parameter_sets();
        }
    });
    std::thread io_thread([&] {
        protocol::wireless_sarn_grip_v3_status_update_payload status;
        status.fields.handle_id = 7;
        status.fields.battery = 180;
        protocol::wireless_sarn_grip_error_payload answer;
        for (int i = 0; i < 2000; ++i) {
            grip->on_status_update_received(status);
            grip->on_handle_parameter_set_response(answer);
            grip->on_message_received();
        }
    });
    wireless_sarn_grip::extension_block block{};
    for (int i = 0; i < 2000; ++i) {
        block[0] = static_cast<std::uint8_t>(i);
        grip->set_next_extension_data(block);
        grip->send_handle_heading(static_cast<float>(i), wireless_sarn_grip::heading_send_policy::unchecked);
        grip->begin_published_yaw_transition(5.0f, 1.0f);
        (void)grip->get_state();
        if (i % 100 == 0) grip->stop();
    }
    io_thread.join();
    done.store(true);
    main_loop.join();
    EXPECT_FALSE(grip->get_state().started);
}

}  // namespace
