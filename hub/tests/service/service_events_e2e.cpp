// The hub's events client on the built library's events channel (a free
// port, not the default one): an arm plugged in through a replugged port
// path gets the hub's whole reaction, and its unplugging its goodbye.

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "service/activity.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_events.hpp"
#include "service/service_safety.hpp"
#include "sim/replug_port.hpp"
#include "sim/torvik3.hpp"
#include "support/built_service.hpp"
#include "support/log_file.hpp"
#include "views/views_overlay.hpp"

namespace service_events_e2e {

namespace se = device_manager::service::service_events;
namespace ds = device_manager::service::service_device_settings;
namespace sf = device_manager::service::service_safety;
namespace mg = device_manager::service::service_management;
namespace aq = device_manager::service::activity_queue;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class EventsE2e : public ::testing::Test {
protected:
    EventsE2e() : rig(false) {
        hub_test::use_built_library(rig);
        rig.manager().options.event_stream_body = se::run_event_stream;
        rig.app.state().manage(queue);
        rig.app.state().manage(std::make_shared<device_manager::views::views_overlay::OverlayPayload>());
        rig.app.state().manage(std::make_shared<device_manager::views::views_overlay::SafetyNavigationPending>());
        // The baseline route is an experimental one; no desktop to notify.
        rig.app.write_settings({{"experimentalApiEnabled", true}, {"notifications", false}});
        se::reset_sweep_for_test();
        se::reset_translations_warning_for_test();
    }
    ~EventsE2e() override {
        ds::cancel_calibration_replay("0A3F");
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
    }
    // The activity entries and re-emitted events of one event name, in emitting order.
    std::vector<std::string> order_of(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& e : rig.app.all_events()) {
            if (e.event == "service-event" && e.payload.value("name", "") == name) out.push_back("entry");
            if (e.event == name) out.push_back("event");
        }
        return out;
    }

    hub_test::LogFile log{device_manager::framework::LogLevel::Debug};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    std::shared_ptr<aq::ActivityQueue> queue = std::make_shared<aq::ActivityQueue>();
};

TEST_F(EventsE2e, AnArmPluggedInGetsDefaultsBaselineAndItsEventsInOrder) {
    ASSERT_NE(ports.events, 10020);
    korva::sim::torvik3 arm;
    korva::sim::replug_port link((rig.app.root() / "nothing-yet").string());
    sf::ensure_safety_settings_initialized(rig.app);
    rig.write_embedded_config(hub_test::embedded_service_config(ports, {link.path()}));
    mg::replace_service_manager_for_test(rig.managed);
    rig.run(mg::run_preflight(rig.managed));
    ASSERT_TRUE(rig.manager().state.online) << log.text();
    // The connection is up once it says so.
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("Listening to the service's events at"); }, 120s))
        << log.text();

    link.point_at(arm.path());
    ASSERT_TRUE(hub_test::eventually([&] { return !rig.app.events("device-connected").empty(); }, 120s)) << log.text();
    const auto again = rig.app.events("device-connected")[0].payload;
    EXPECT_EQ(again["data"]["device_id"], "0A3F");
    EXPECT_EQ(again["data"]["device_family"], "torvik");
    EXPECT_EQ(order_of("device-connected"), (std::vector<std::string>{"entry", "event"}));
    const auto entries = queue->snapshot();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const aq::RawEvent& e) { return e.name == "device-connected"; }));

    // The simulated arm refuses a configuration before its calibration: what
    // counts here is that the baseline was posted to it.
    EXPECT_TRUE(log.has("Safety baseline applied: device 0A3F") || log.has("Safety baseline rejected (device 0A3F)"))
        << log.text();
    std::ifstream in(rig.app.data() / "device-settings.json");
    ASSERT_TRUE(in) << log.text();
    const auto stored = Json::parse(in)["devices"];
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.begin()->at("defaults").at("trusted"), true) << stored;

    arm.device().hang_up();
    ASSERT_TRUE(hub_test::eventually([&] { return !rig.app.events("device-disconnected").empty(); }, 120s))
        << log.text();
    EXPECT_EQ(order_of("device-disconnected"), (std::vector<std::string>{"entry", "event"}));
    EXPECT_TRUE(hub_test::eventually([] { return !ds::calibration_waiter_running("0A3F"); }));
    // A second stream after a stop is one new connection on the same port.
    rig.locked([](device_manager::service::service_manager::ServiceManager& m) -> se::Task<se::Done> {
        m.stop_event_stream();
        co_return std::monostate{};
    });
    EXPECT_TRUE(hub_test::eventually([&] { return log.has("event socket shutting down"); }));
}

}  // namespace service_events_e2e
