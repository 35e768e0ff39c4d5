// Sessions that close while their clients set effects and navigations over
// HTTP, through the loaded library in the service host with a simulated arm:
// once every session has gone, the effects listing of every session is empty
// and every navigation started has been stopped with its session. The test
// run pauses each write between its request's look-up of the session and the
// write itself, so that most closes fall in that window.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

constexpr int k_sessions = 240;
constexpr int k_clients = 4;

TEST(SessionCloseWrites, NothingASessionSetsWhileItClosesOutlivesIt) {
    sim::torvik3 arm;
    // The arm must stay through the whole storm: a late answer on a loaded
    // machine is not taken for its loss.
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}, {}, {},
                      {"KORVA_TEST_WRITE_PAUSE_US=1000", "KORVA_TEST_REPLY_TIMEOUT_MS=5000"});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    ASSERT_TRUE(host.wait_for("ready edge detected", 1, 60s)) << host.log();
    const auto id = arm_id();
    const std::string gone_prefix = R"({"ok":false,"error":"no session matches selector '#)";

    std::atomic<int> landed{0}, refused{0}, other{0};
    std::vector<std::string> others;
    std::mutex others_mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < k_clients; ++c)
        clients.emplace_back([&] {
            http_client http(host.ports.http);
            for (int i = 0; i < k_sessions / k_clients; ++i) {
                ws_client ws(host.ports.ws, "/?profile=e2e");
                const auto hello = receive_session_hello(ws);
                if (hello.id.empty()) {
                    other.fetch_add(1);
                    continue;
                }
                const auto q = "?session=%23" + hello.id;
                for (const auto* effect : {"e1", "e2"})
                    http.send("POST", "/torvik3/" + id + "/sdf/" + effect + q, "{}");
                for (const auto* velocity : {"0.2", "0.3"})
                    http.send("POST", "/torvik3/" + id + "/config/navigation" + q,
                              std::string(R"({"mode":"bubble","bubble":{"max_velocity":)") +
                                  velocity + "}}");
                ws.drop();
                for (int r = 0; r < 4; ++r) {
                    const auto reply = http.receive();
                    if (reply.status == 200) {
                        landed.fetch_add(1);
                    } else if (reply.status == 404 && reply.body.starts_with(gone_prefix)) {
                        refused.fetch_add(1);
                    } else {
                        other.fetch_add(1);
                        std::lock_guard lock(others_mutex);
                        others.push_back(std::to_string(reply.status) + " " + reply.body);
                    }
                }
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(other.load(), 0) << (others.empty() ? "a session never said hello" : others.front());
    RecordProperty("writes_landed", landed.load());
    RecordProperty("writes_refused", refused.load());

    ASSERT_TRUE(host.wait_for("] disconnected", k_sessions, 120s)) << "not every session closed";
    // What a session left behind would stay: the bound only ends the wait.
    http_client probe(host.ports.http);
    const auto listed = [&] { return probe.get("/sdf?session=*").body; };
    const std::string none = R"({"ok":true,"error":"","data":{"objects":[]}})";
    EXPECT_TRUE(eventually([&] { return listed() == none; }, 30s)) << listed();
    const auto stopped_with_its_session = [&] {
        return host.count("Started bubble navigation") ==
               host.count("disabling navigation for all devices in session");
    };
    EXPECT_TRUE(eventually(stopped_with_its_session, 30s))
        << host.count("Started bubble navigation") << " navigations started, "
        << host.count("disabling navigation for all devices in session")
        << " stopped with their sessions";
}

}  // namespace
}  // namespace korva::test
