// The hub's service host against the built service library and its host
// program: the library in a private resource directory, private data and
// external directories, free ports in the service's keys.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/log_file.hpp"
#include "support/service_host.hpp"
#include "support/service_rig.hpp"
#include "support/stub_server.hpp"
#include "support/systemctl_stand_in.hpp"

namespace {

namespace sm = device_manager::service::service_manager;
namespace mg = device_manager::service::service_management;
using Json = device_manager::ordered_json;

bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The service's own keys with "networking" rows beside them, no port of the machine scanned.
std::string service_config(const korva::test::host_ports& p) {
    Json j = Json::parse(korva::test::port_settings(p.http, p.http, p.ws, p.events));
    j["networking"] = {{"http", {{"port", p.http}}}, {"simulation", {{"port", p.ws}}}, {"events", {{"port", p.events}}}};
    return j.dump();
}

class HostE2e : public ::testing::Test {
protected:
    HostE2e() : rig(false) {
        std::filesystem::create_symlink(KORVA_SERVICE_LIBRARY, rig.app.root() / "res" / "libkorva-service-shared.so");
        rig.managed = std::make_shared<mg::LockedManager>(rig.app, options());
        // No external service: its configuration names a port nothing listens on.
        rig.write_external("korva-torvik-service-config.json",
                           "{\"networking/http/port\":" + std::to_string(hub_test::closed_port()) + "}");
    }
    sm::Options options() {
        auto o = rig.options();
        o.sleep = [this](std::chrono::milliseconds) -> sm::Task<void> {
            if (on_wait) on_wait(++waits);
            co_return;
        };
        return o;
    }
    sm::Done manage(const std::string& action) {
        return rig.locked([action](sm::ServiceManager& m) { return m.manage_service(action); });
    }
    hub_test::LogFile log;
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    std::function<void(int)> on_wait;
    int waits = 0;
};

TEST_F(HostE2e, PreflightStartsTheEmbeddedServiceAndExitStopsIt) {
    rig.write_embedded_config(service_config(ports));
    mg::replace_service_manager_for_test(rig.managed);
    rig.run(mg::run_preflight(rig.managed));
    EXPECT_TRUE(log.has("Preflight complete (version: 3.5.9-embedded)")) << log.text();
    ASSERT_TRUE(rig.manager().state.online);
    EXPECT_EQ(rig.manager().ports(), (sm::Ports{ports.http, ports.ws, ports.events}));

    korva::test::http_client client(ports.http);
    const auto direct = client.get("/3.1/version");
    EXPECT_EQ(direct.status, 200);
    const auto proxied = rig.run(mg::service_call("GET", "version"));
    ASSERT_TRUE(proxied) << proxied.error();
    EXPECT_EQ(Json::parse(proxied->body)["project_version"], "3.5.9");

    // A closed session is refused by the service itself.
    EXPECT_FALSE(rig.run(mg::ensure_session_experimental("7")));
    EXPECT_TRUE(log.has("session 7 experimental opt-in rejected (HTTP 404 Not Found)")) << log.text();

    const auto stopped = rig.run(mg::shutdown_embedded_service());
    EXPECT_TRUE(stopped) << stopped.error();
    ASSERT_TRUE(device_manager::service::service_embedded::drain_log(std::chrono::seconds(30)));
    const auto text = log.text();
    const auto stream = text.rfind("Stopped event stream");
    const auto service = text.rfind("Korva Service has stopped");
    ASSERT_NE(stream, std::string::npos);
    ASSERT_NE(service, std::string::npos) << text;
    EXPECT_LT(stream, service);
    EXPECT_FALSE(listening(ports.http));
    const auto last = rig.app.events("service-status-update").back().payload;
    EXPECT_EQ(last["online"], false);
    EXPECT_EQ(last["embedded"], true);
    mg::replace_service_manager_for_test(nullptr);
}

TEST_F(HostE2e, StartRetriesWhileAnotherInstanceHoldsThePorts) {
    rig.write_embedded_config(service_config(ports));
    // Another service holds the ports for the first two attempts.
    auto blocker = std::make_unique<korva::test::service_host>(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY,
                                                               std::vector<std::string>{}, ports);
    ASSERT_TRUE(hub_test::eventually([&] { return listening(ports.http) && listening(ports.events); },
                                     std::chrono::seconds(60)));
    on_wait = [&](int n) {
        if (n == 2) {
            blocker->terminate();
            blocker->wait_exit();
        }
    };
    rig.load();
    rig.manager().embedded = true;
    const auto r = manage("start");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(log.count("Attempting to start embedded service (attempt"), 3u);
    EXPECT_TRUE(rig.manager().state.online);
    EXPECT_EQ(rig.app.events("service-status-update").size(), 1u);
    korva::test::http_client client(ports.http);
    EXPECT_EQ(client.get("/3.1/version").status, 200);
    ASSERT_TRUE(manage("stop"));
}

TEST_F(HostE2e, AnExternalServiceIsFoundAndDrivenThroughSystemctl) {
    // The stand-in's host: already running when the hub starts.
    const auto config = service_config(ports);
    rig.write_external("korva-torvik-service-config.json", config);
    hub_test::SystemctlStandIn unit(rig.app.root() / "unit", config);
    rig.manager().options.systemctl = "systemctl";
    ASSERT_TRUE(rig.run(rig.manager().manage_external_service("start")));
    ASSERT_TRUE(hub_test::eventually([&] { return listening(ports.http); }, std::chrono::seconds(60)));

    rig.run(mg::run_preflight(rig.managed));
    EXPECT_TRUE(log.has("Preflight complete (version: 3.5.9-external)")) << log.text();
    EXPECT_FALSE(rig.manager().embedded);
    EXPECT_TRUE(rig.manager().state.online);

    ASSERT_TRUE(manage("stop"));
    EXPECT_FALSE(rig.manager().state.online);
    EXPECT_FALSE(listening(ports.http));

    // Started again, it is polled until it answers.
    on_wait = [&](int) { hub_test::eventually([&] { return listening(ports.http); }, std::chrono::seconds(60)); };
    const auto started = manage("start");
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(rig.manager().state.online);
    EXPECT_EQ(rig.manager().version, "3.5.9");
    // Exit leaves an external service running.
    mg::replace_service_manager_for_test(rig.managed);
    EXPECT_TRUE(rig.run(mg::shutdown_embedded_service()));
    EXPECT_TRUE(listening(ports.http));
    mg::replace_service_manager_for_test(nullptr);
    ASSERT_TRUE(manage("stop"));
}

}  // namespace
