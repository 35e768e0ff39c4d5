#pragma once
// The windows suite against the real service (its host program over the built
// library) with a simulated arm, id 04A1, and the manager pointed at it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "service/service_json.hpp"
#include "service/service_management.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/ws_client.hpp"
#include "views/windows_gui.hpp"

namespace hub_test {

// A Torvik3 with firmware 7.12 and id 04A1.
struct Arm04A1 : korva::test::torvik3_with_firmware {
    Arm04A1() : torvik3_with_firmware(7, 12) {
        auto i = korva::test::torvik3_info(7, 12);
        i.id = 0x04A1;
        set_info(i);
    }
};

// A session of the service under a profile, open while this lives.
struct Session {
    Session(std::uint16_t port, const std::string& profile)
        : client(std::make_unique<korva::test::ws_client>(port, "/?preview=true&profile=" + profile)),
          id(korva::test::receive_session_hello(*client).id) {}
    std::unique_ptr<korva::test::ws_client> client;
    std::string id;
};

template <class Arm = Arm04A1>
class ServiceGui : public WindowsGui {
protected:
    using LockedManager = device_manager::service::service_management::LockedManager;

    void SetUp() override {
        WindowsGui::SetUp();
        if (IsSkipped()) return;
        managed = std::make_shared<LockedManager>(*app, device_manager::service::service_manager::Options{});
        managed->manager.config.http_port = host.ports.http;
        device_manager::service::service_management::replace_service_manager_for_test(managed);
    }
    void TearDown() override { device_manager::service::service_management::replace_service_manager_for_test(nullptr); }

    // The service lists the arm, calibrated: it then answers for it.
    bool arm_ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto reply = run(device_manager::service::service_management::service_call("GET", "devices"));
            if (reply) {
                const auto list = device_manager::service_json::read_device_list(reply->body);
                if (list && list->torvik3.size() == 1 && list->torvik3[0].calibrated()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The manager learns the service's version, as from its first answer.
    void learn_version() {
        const auto version = run(device_manager::service::service_management::service_call("GET", "version"));
        ASSERT_TRUE(version);
        managed->manager.version = Json::parse(version->body).value("project_version", "");
    }
    // The arm's route as the session sees it: its data, else the whole reply.
    Json session_read(const std::string& route, const std::string& session) {
        const auto path = "torvik3/04A1/" + route + "?session=" + session;
        const auto reply = run(device_manager::service::service_management::service_call_raw("GET", path));
        if (!reply) return Json("unreachable");
        const auto j = Json::parse(reply->body, nullptr, false);
        return j.is_object() && j.contains("data") ? j["data"] : j;
    }

    Arm arm;
    korva::test::service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    std::shared_ptr<LockedManager> managed;
};

}  // namespace hub_test
