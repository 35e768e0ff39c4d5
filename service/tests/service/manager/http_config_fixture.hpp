#pragma once
// A started engine in this process with simulated arms (and optionally a
// wired grip) on ptys, found by detection; WebSocket sessions on either
// session port; the "session-updated" events it publishes, as
// "<session id> <lane>".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "service/events/event_system.hpp"
#include "service/events/session_events.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_fixture.hpp"
#include "sim/sarn_grip.hpp"
#include "sim/torvik3.hpp"
#include "support/event_log.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/sim_arm.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {

class http_config_rig : public engine_http {
protected:
    // Arms are Torvik3s (model 1) with ids 0x0A3F, 0x0B40, ... and firmware
    // `fw_major`.`fw_minor`; set before SetUp runs. An arm without a live
    // orientation answers its body-orientation reads with zeros, never gets
    // ready, and SetUp does not wait for it.
    struct arm_spec {
        std::uint8_t fw_major = 7;
        std::uint8_t fw_minor = 12;
        bool live_orientation = true;
    };
    // Not a default argument: the nested record's initialisers are not usable
    // until the class is complete.
    http_config_rig() : http_config_rig(std::vector<arm_spec>(1)) {}
    explicit http_config_rig(std::vector<arm_spec> arms, bool grip = false) {
        for (std::size_t i = 0; i < arms.size(); ++i) {
            auto arm = std::make_unique<sim::torvik3>();
            auto info = torvik3_info(arms[i].fw_major, arms[i].fw_minor);
            info.id = static_cast<std::uint16_t>(0x0A3F + 0x0101 * i);
            info.uuid[0] = static_cast<std::uint8_t>(0x10 + i);
            arm->set_info(info);
            if (arms[i].live_orientation)
                ++_ready_arms;
            else
                arm->set_body_orientation({0.f, 0.f, 0.f, 0.f});
            this->arms.push_back(std::move(arm));
        }
        if (grip) wired_grip = std::make_unique<sim::sarn_grip>();
    }

    void SetUp() override {
        std::string ports_list;
        for (const auto& arm : arms) ports_list += (ports_list.empty() ? "\"" : ",\"") + arm->path() + "\"";
        if (wired_grip) ports_list += (ports_list.empty() ? "\"" : ",\"") + wired_grip->path() + "\"";
        more_settings(",\"devices/detection/additional_ports\":[" + ports_list +
                      "],\"devices/detection/scan_period_ms\":100" + _extra_settings);
        updates = service::events::event_bus::instance()
                      .subscribe<service::events::event<service::events::session_updated_event_data>>(
                          [this](const auto& e) {
                              session_updates.add(e.payload.session_id + " " + e.payload.scope);
                              if (e.payload.scope == "config.profile")
                                  _profiles.add(e.payload.session_id + " " + e.payload.profile + ";");
                          });
        // The arms' clock runs ahead once every arm has answered its wake-up,
        // so their wake-up delay does not pass in real time.
        s_arm_clock_ahead_ns = 0;
        devices::torvik3_timing timing;
        timing.steady = [] {
            return std::chrono::steady_clock::now() +
                   std::chrono::nanoseconds(s_arm_clock_ahead_ns.load());
        };
        // Devices that answer must not time out while the machine stalls.
        timing.reply_timeout_ms = _arm_reply_timeout_ms;
        service::devices_manager::set_torvik3_timing_for_test(timing);
        service::devices_manager::set_grip_reply_timeouts_for_test(
            service::devices_manager::grip_reply_timeouts{k_patient_reply_timeout_ms,
                                                          k_patient_reply_timeout_ms});
        engine_http::SetUp();
        if (HasFatalFailure()) return;
        const bool woken = eventually(
            [&] {
                std::size_t answered = 0;
                for (const auto& arm : service::engine::get_instance()->devices().torvik3s(false))
                    answered += arm->get_state(false).info_received ? 1 : 0;
                return answered >= arms.size();
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(woken) << "an arm never answered its wake-up";
        s_arm_clock_ahead_ns += std::chrono::nanoseconds(devices::torvik3::k_wakeup_delay_ms * 1'000'000).count();
        const std::size_t devices = _ready_arms + (wired_grip ? 1 : 0);
        // Arms log "ready edge detected -> ...", grips "ready edge on port(...) -> ...".
        const bool ready = eventually(
            [&] { return log.count("-> device_connected_event enqueued") >= devices; },
            std::chrono::seconds(60));
        if (!ready) {
            std::string seen;
            for (const auto& m : log.messages()) seen += m + "\n";
            FAIL() << devices << " devices never all got ready; the log:\n" << seen;
        }
    }
    void TearDown() override {
        sessions.clear();
        engine_http::TearDown();
        updates = {};
        service::devices_manager::set_torvik3_timing_for_test(std::nullopt);
        service::devices_manager::set_grip_reply_timeouts_for_test(std::nullopt);
    }

    // For a test of an arm that stops answering: the arms time out as they
    // would in service. Before SetUp.
    void arms_time_out_as_in_service() {
        _arm_reply_timeout_ms = devices::torvik3_timing{}.reply_timeout_ms;
    }

    // Start settings added to the rig's (",\"key\":value"); before SetUp.
    void extra_settings(std::string more) { _extra_settings = std::move(more); }

    // A session on the 3.1 port (or the 3.0 one) with this profile; its id.
    // The session's first snapshot has been read.
    std::uint32_t open_session(const std::string& profile = "studio", bool legacy = false,
                               const std::string& query = "preview=true&experimental=true") {
        auto c = std::make_unique<ws_client>(legacy ? ports.http : ports.ws,
                                             "/?" + query + "&profile=" + profile);
        EXPECT_TRUE(c->upgraded());
        const auto hello = test::receive_session_hello(*c);
        const std::uint32_t id =
            hello.id.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(hello.id));
        EXPECT_NE(id, 0u) << hello.text;
        sessions.push_back(std::move(c));
        return id;
    }

    // Every event published before this call has been recorded once it
    // returns: the profile write on `session` goes out on the same HTTP thread
    // after them, and its event, with a profile name no other write gives, is
    // the last in. A count of one of the session's lanes would not do: it can
    // be met by an earlier event still on its way when the count was read.
    // The session is left with that profile.
    void flush_events(const std::string& session) {
        const auto name = "flush-" + std::to_string(++_flushes);
        const auto reply = client->request("POST", "/sessions/" + session + "/profile",
                                           R"({"name":")" + name + R"("})");
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_TRUE(_profiles.wait_for(session + " " + name + ";", 1, std::chrono::seconds(60)));
    }

    static std::string ok_body(const std::string& data) {
        return R"({"ok":true,"error":"","data":)" + data + "}";
    }
    static std::string error_body(const std::string& text) {
        return R"({"ok":false,"error":")" + text + R"("})";
    }

    log_capture log;
    std::vector<std::unique_ptr<sim::torvik3>> arms;
    std::unique_ptr<sim::sarn_grip> wired_grip;
    std::vector<std::unique_ptr<ws_client>> sessions;
    // "<session id> <lane>" of every "session-updated" event.
    event_log session_updates;

private:
    inline static std::atomic<std::int64_t> s_arm_clock_ahead_ns{0};
    std::int64_t _arm_reply_timeout_ms = k_patient_reply_timeout_ms;
    std::size_t _ready_arms = 0;
    std::string _extra_settings;
    // "<session id> <profile>;" of every profile change announced.
    event_log _profiles;
    std::size_t _flushes = 0;
    service::events::event_dispatcher::event_subscription_token updates;
};

}  // namespace korva::test
