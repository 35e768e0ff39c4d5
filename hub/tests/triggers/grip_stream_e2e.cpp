// The grip stream on the built library with a simulated wireless grip: its
// session is listed under its profile, and the buttons the simulator reports
// reach a subscriber.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sim/wireless_sarn_grip.hpp"
#include "support/built_service.hpp"
#include "support/http_client.hpp"
#include "support/log_file.hpp"
#include "triggers/grip_stream.hpp"

namespace grip_stream_e2e {

namespace mg = device_manager::service::service_management;
using namespace device_manager::triggers;
using namespace std::chrono_literals;

class GripStreamE2e : public ::testing::Test {
protected:
    GripStreamE2e() : rig(false) { hub_test::use_built_library(rig); }
    ~GripStreamE2e() override {
        stream.reset();
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
        radio.stop_status_stream();
    }
    void start() {
        radio.answer_wakeup(true);
        radio.add_handle({0x0202, 0x01, 3, 3, 1});  // a stylus
        status.handle_id = 0x0202;
        radio.start_status_stream(status, korva::sim::wireless_transceiver::variant::base, 10ms);
        rig.write_embedded_config(hub_test::embedded_service_config(ports, {radio.path()}));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
        stream.emplace(GripStream::start(rig.app));
        rx.emplace(stream->subscribe());
    }
    // Waits for a batch of one grip whose b is as given.
    bool b_held(bool held) {
        return hub_test::eventually(
            [&] {
                while (auto r = rx->try_recv())
                    if (r->kind == GripReceived::Kind::Value && r->value->size() == 1 &&
                        r->value->front().buttons.b == held)
                        return true;
                return false;
            },
            120s);
    }

    hub_test::LogFile log{device_manager::framework::LogLevel::Info};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    korva::sim::wireless_transceiver radio;
    korva::sim::wireless_transceiver::status status;
    std::optional<GripStream> stream;
    std::optional<GripReceiver> rx;
};

TEST_F(GripStreamE2e, TheServiceListsTheStreamAndTheGripsButtonsReachASubscriber) {
    start();
    korva::test::http_client http(ports.http);
    ASSERT_TRUE(hub_test::eventually(
        [&] { return http.get("/3.1/sessions").body.find("co.korva.hub::pie-grip-stream") != std::string::npos; },
        120s))
        << http.get("/3.1/sessions").body << log.text();
    ASSERT_TRUE(b_held(false)) << "waited for the grip with nothing held\n" << log.text();
    status.buttons = 0b010;
    radio.set_stream_status(status, korva::sim::wireless_transceiver::variant::base);
    ASSERT_TRUE(b_held(true)) << "waited for b held";
    status.buttons = 0;
    radio.set_stream_status(status, korva::sim::wireless_transceiver::variant::base);
    ASSERT_TRUE(b_held(false)) << "waited for b let go";
    EXPECT_TRUE(log.has("[PIE] grip stream connected to ws://127.0.0.1:" + std::to_string(ports.ws) +
                        "/?preview=true&profile=co.korva.hub::pie-grip-stream"))
        << log.text();
    stream.reset();
    EXPECT_TRUE(hub_test::eventually([&] { return log.has("[PIE] grip stream shutting down"); }));
    EXPECT_TRUE(hub_test::eventually(
        [&] { return http.get("/3.1/sessions").body.find("co.korva.hub::pie-grip-stream") == std::string::npos; },
        120s))
        << "the dropped connection ends the session";
}

}  // namespace grip_stream_e2e
