// The radio pairing route on a real loopback server, the manager on a backend
// whose candidates and removals the test sets. While a removal is pending a
// started job waits at claiming_ports, so it stays running as long as the
// test needs; moving the manager's clock past the claim wait ends it.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "core/settings.hpp"
#include "net/server.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/port_claims.hpp"
#include "service/radio_pairing/radio_pairing_manager.hpp"
#include "support/http_client.hpp"
#include "support/io_thread.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"

namespace korva::service::radio_pairing {
namespace {

using namespace std::chrono_literals;

// Names only: no job here gets as far as opening a port.
constexpr const char* k_t0 = "/nonexistent/ttyACM0";
constexpr const char* k_t1 = "/nonexistent/ttyACM2";
constexpr const char* k_h0 = "/nonexistent/ttyACM1";

class scripted_backend final : public radio_pairing_backend {
public:
    explicit scripted_backend(boost::asio::io_context& io) : _io(io) {}

    mutable std::mutex mutex;
    radio_pairing_ports ports;
    std::set<std::string> pending;
    std::vector<std::string> released;

    radio_pairing_ports candidates() const override {
        std::lock_guard lock(mutex);
        return ports;
    }
    bool release_port(const std::string& port) override {
        std::lock_guard lock(mutex);
        released.push_back(port);
        return true;
    }
    bool removal_pending(const std::string& port) const override {
        std::lock_guard lock(mutex);
        return pending.contains(port);
    }
    // Never started: every job here ends while it waits for its ports.
    std::shared_ptr<rp::pairing_sequencer> create_sequencer(const std::string& transceiver,
                                                            const std::string& handle,
                                                            std::uint64_t seed) override {
        return rp::pairing_sequencer::create(
            _io, transceiver, handle, [](const std::string&) { return false; }, seed, {});
    }
    std::optional<std::string> ready_grip(const std::string&,
                                          const std::optional<std::string>&) const override {
        return std::nullopt;
    }
    void set(radio_pairing_ports p, std::set<std::string> still_pending) {
        std::lock_guard lock(mutex);
        ports = std::move(p);
        pending = std::move(still_pending);
    }
    std::vector<std::string> releases() const {
        std::lock_guard lock(mutex);
        return released;
    }

private:
    boost::asio::io_context& _io;
};

class RadioPairingRoute : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = std::make_unique<scripted_backend>(io.context());
        backend = b.get();
        backend->set({{k_t0}, {k_h0}}, {k_t0, k_h0});
        manager = std::make_unique<radio_pairing_manager>(
            io.context(), claims, std::move(b), radio_pairing_timing{5, 15000, 200, 0},
            [this] { return std::chrono::steady_clock::time_point{} + 1h + fake_ms.load() * 1ms; });
        manager->register_http_routes(http);
        for (auto& s : servers) {
            s = std::make_unique<net::server>(net::server_options{.port = 0, .http = &http});
            ASSERT_FALSE(s->start());
        }
        client = std::make_unique<test::http_client>(servers[0]->port());
        events::event_bus::instance().dispatch_all();
    }
    void TearDown() override {
        client.reset();
        for (auto& s : servers) s->stop();
        manager->stop();
        manager.reset();
        events::event_bus::instance().dispatch_all();
    }

    test::http_reply post(std::string_view body, std::string_view query = "?experimental=1") {
        return client->request("POST", std::string("/radio/pairing") + std::string(query), body);
    }
    std::string job() {
        const auto reply = client->get("/radio/pairing?experimental=1&format=plain");
        return reply.body.substr(0, reply.body.find(",\"candidates\""));
    }
    std::set<std::string> claimed() {
        std::lock_guard lock(claims.mutex);
        return claims.ports;
    }
    // Past the claim wait with the removal still pending: the job fails,
    // then gives its ports back once nothing is pending any more.
    void end_job() {
        // The claim wait starts when the queued start runs on the I/O thread,
        // after the 202: a clock moved before then would never reach it.
        std::promise<void> ran;
        boost::asio::post(io.context(), [&] { ran.set_value(); });
        ran.get_future().wait();
        fake_ms += 6000;
        ASSERT_TRUE(test::eventually([&] { return job().find("\"state\":\"failed\"") != std::string::npos; }));
        {
            std::lock_guard lock(backend->mutex);
            backend->pending.clear();
        }
        ASSERT_TRUE(test::eventually([&] { return claimed().empty(); }));
        ASSERT_TRUE(test::eventually([&] { return post("{\"bogus\":1}").status == 400; }));
    }

    test::io_thread io;
    port_claims claims;
    scripted_backend* backend = nullptr;
    std::unique_ptr<radio_pairing_manager> manager;
    std::atomic<std::int64_t> fake_ms{0};
    net::http_service http;
    std::unique_ptr<net::server> servers[2];
    std::unique_ptr<test::http_client> client;
};

TEST_F(RadioPairingRoute, TheExperimentalGate) {
    test::setting_reset restore{{"session/serialization/experimental/enabled"}};
    const std::string open = "200";
    const struct {
        const char* query;
        bool global;
        int status;
    } cases[] = {
        {"", false, 404},          {"?experimental=true", false, 200}, {"?experimental=1", false, 200},
        {"?experimental=yes", false, 404}, {"?experimental=TRUE", false, 404},
        {"", true, 200},           {"?experimental=false", true, 404}, {"?experimental=0", true, 404},
        {"?experimental=maybe", true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + (c.global ? " global on" : " global off"));
        ASSERT_TRUE(core::settings::apply_json("session/serialization/experimental/enabled",
                                               c.global ? "true" : "false"));
        const auto get = client->get(std::string("/radio/pairing") + c.query);
        EXPECT_EQ(get.status, c.status);
        if (c.status == 404) {
            EXPECT_EQ(get.body, R"({"ok":false,"error":"not found"})");
            // A closed POST does nothing at all, even with a good body.
            const auto refused = post("", c.query);
            EXPECT_EQ(refused.status, 404);
            EXPECT_EQ(refused.body, R"({"ok":false,"error":"not found"})");
        }
    }
    EXPECT_TRUE(claimed().empty());
    EXPECT_TRUE(backend->releases().empty());
}

TEST_F(RadioPairingRoute, StatusBeforeAnyJob) {
    backend->set({}, {});
    EXPECT_EQ(client->get("/radio/pairing?experimental=1").body,
              R"({"ok":true,"error":"","data":{"job":{"id":0,"state":"idle"},"candidates":{"transceivers":[],"handles":[]}}})");
    backend->set({{k_t0}, {k_h0}}, {});
    EXPECT_EQ(client->get("/radio/pairing?experimental=1&format=plain").body,
              R"({"job":{"id":0,"state":"idle"},"candidates":{"transceivers":[{"port":"/nonexistent/ttyACM0"}],"handles":[{"port":"/nonexistent/ttyACM1"}]}})");
    const auto xml = client->get("/radio/pairing?experimental=1&format=xml");
    EXPECT_EQ(xml.status, 400);
    EXPECT_EQ(xml.body, R"({"ok":false,"error":"Invalid format"})");
}

TEST_F(RadioPairingRoute, RefusedBodiesChangeNothing) {
    const struct {
        radio_pairing_ports ports;
        const char* body;
        int status;
        const char* error;
    } cases[] = {
        {{{k_t0}, {k_h0}}, R"({"method":"Cable"})", 400, "invalid field: 'method'"},
        {{{k_t0}, {k_h0}}, R"({"mode":"both"})", 400, "invalid field: 'mode'"},
        {{{k_t0}, {k_h0}}, R"({"network":{"channel":84}})", 400, "invalid field: 'network.channel'"},
        {{{k_t0}, {k_h0}}, R"({"network":{"channel":-1}})", 400, "invalid field: 'network.channel'"},
        {{{k_t0}, {k_h0}}, R"({"mode":"add","network":{"channel":0}})", 400,
         "invalid field: 'network.channel'"},
        {{{k_t0}, {k_h0}}, R"({"network":{"channel":2147483648}})", 400, "parse_number_failure"},
        {{{k_t0}, {k_h0}}, R"({"method":"wireless","handle":{"port":"/nonexistent/ttyACM1"}})", 400,
         "invalid field: 'handle.port'"},
        {{{k_t0}, {k_h0}}, R"({"transceiver":{"port":"/etc/passwd"}})", 404,
         "'/etc/passwd' is not a transceiver port"},
        {{{k_t0}, {k_h0}}, R"({"handle":{"port":"/nonexistent/ttyACM0"}})", 404,
         "'/nonexistent/ttyACM0' is not a cabled handle port"},
        {{{k_t0}, {k_h0}}, R"({"transceiver":{"port":"/nonexistent/ttyACM0","baud":9600}})", 400,
         "unknown_key"},
        {{{k_t0}, {k_h0}}, R"({"bogus":null})", 400, "unknown_key"},
        {{{k_t0}, {k_h0}}, R"({"mode":1})", 400, "expected_quote"},
        {{{k_t0}, {k_h0}}, "[]", 400, "expected_brace"},
        {{{k_t0, k_t1}, {k_h0}}, "", 400, "several transceivers are connected: name one"},
        {{{k_t0}, {k_h0, k_t1}}, "{}", 400, "several cabled handles are connected: name one"},
        {{{}, {k_h0}}, "", 404, "no transceiver is connected"},
        {{{k_t0}, {}}, R"({"transceiver":{"port":""}})", 404, "no cabled handle is connected"},
        {{{}, {}}, R"({"method":"wireless"})", 404, "no transceiver is connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        backend->set(c.ports, {});
        const auto reply = post(c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, std::string(R"({"ok":false,"error":")") + c.error + "\"}");
    }
    EXPECT_TRUE(claimed().empty());
    EXPECT_TRUE(backend->releases().empty());
    EXPECT_EQ(job(), R"({"job":{"id":0,"state":"idle"})");
}

TEST_F(RadioPairingRoute, AcceptedJobsCountUpAndHoldTheRouteWhileTheyRun) {
    test::event_capture events(events::event_bus::instance());
    const auto accepted = post("");
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body,
              R"({"ok":true,"error":"","data":{"job":{"id":1,"state":"running","step":"claiming_ports","method":"cable","mode":"replace","transceiver":{"port":"/nonexistent/ttyACM0"},"handle":{"port":"/nonexistent/ttyACM1"}},"candidates":{"transceivers":[{"port":"/nonexistent/ttyACM0"}],"handles":[{"port":"/nonexistent/ttyACM1"}]}}})");
    EXPECT_EQ(claimed(), (std::set<std::string>{k_t0, k_h0}));
    EXPECT_EQ(backend->releases(), (std::vector<std::string>{k_t0, k_h0}));
    // A running job is answered before the body is read.
    for (const char* body : {"", "[]", "{\"bogus\":1}"}) {
        const auto busy = post(body);
        EXPECT_EQ(busy.status, 409);
        EXPECT_EQ(busy.body, R"({"ok":false,"error":"pairing #1 is already running"})");
    }
    ASSERT_TRUE(test::eventually([&] {
        events::event_bus::instance().dispatch_all();
        return events.count("radio-pairing-started") == 1;
    }));
    end_job();

    backend->set({{k_t0}, {k_h0, k_t1}}, {k_t0});
    const auto wireless = post(R"({"method":"wireless","mode":"add","handle":{"port":""},"network":{"channel":null}})");
    EXPECT_EQ(wireless.status, 202);
    EXPECT_NE(wireless.body.find(
                  R"("job":{"id":2,"state":"running","step":"claiming_ports","method":"wireless","mode":"add","transceiver":{"port":"/nonexistent/ttyACM0"}},)"),
              std::string::npos)
        << wireless.body;
    EXPECT_EQ(claimed(), (std::set<std::string>{k_t0}));
    end_job();

    backend->set({{k_t0}, {k_h0}}, {k_t0});
    const auto third = post(R"({"network":{"channel":83}})", "?experimental=true&format=plain");
    EXPECT_EQ(third.status, 202);
    EXPECT_TRUE(third.body.starts_with(R"({"job":{"id":3,"state":"running",)")) << third.body;
    EXPECT_NE(third.body.find(R"("network":{"channel":83})"), std::string::npos) << third.body;
}

TEST_F(RadioPairingRoute, TwoPostsRacingOnTwoServerPortsAdmitOne) {
    backend->set({{k_t0, k_t1}, {}}, {k_t0, k_t1});
    auto race = [&](std::uint16_t port, const char* transceiver) {
        test::http_client c(port);
        return c.request("POST", "/radio/pairing?experimental=1",
                         std::string(R"({"method":"wireless","transceiver":{"port":")") +
                             transceiver + "\"}}");
    };
    auto a = std::async(std::launch::async, race, servers[0]->port(), k_t0);
    auto b = std::async(std::launch::async, race, servers[1]->port(), k_t1);
    const auto ra = a.get();
    const auto rb = b.get();
    EXPECT_EQ((ra.status == 202) + (rb.status == 202), 1) << ra.body << " / " << rb.body;
    EXPECT_EQ((ra.status == 409) + (rb.status == 409), 1) << ra.body << " / " << rb.body;
    EXPECT_EQ(claimed().size(), 1u);
    EXPECT_EQ(backend->releases().size(), 1u);
}

}  // namespace
}  // namespace korva::service::radio_pairing
