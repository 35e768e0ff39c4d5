#include "service/radio_pairing/radio_pairing_manager.hpp"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/events/event_system.hpp"
#include "service/manager/port_claims.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/pairing_bench.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"

namespace korva::service::radio_pairing {
namespace {

using namespace std::chrono_literals;
namespace tp = test::pairing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Candidates, removals and ready grips as a test sets them; every sequencer
// it creates drives scripted devices, answering on the I/O thread.
class test_backend final : public radio_pairing_backend {
public:
    test_backend(boost::asio::io_context& io, std::function<tp::time_point()> clock)
        : _io(io), _clock(std::move(clock)) {}

    mutable std::mutex mutex;
    radio_pairing_ports ports;
    std::set<std::string> pending;
    std::map<std::string, std::string> ready;  // port -> device id
    std::vector<std::string> released;
    std::function<void(tp::bench&)> setup;     // applied to each new device pair
    std::vector<std::shared_ptr<tp::bench>> benches;
    std::vector<std::uint64_t> seeds;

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
    std::shared_ptr<rp::pairing_sequencer> create_sequencer(const std::string&, const std::string&,
                                                            std::uint64_t seed) override {
        auto b = std::make_shared<tp::bench>(rp::pairing_timeouts{}, seed);
        b->clock = _clock;
        std::weak_ptr<tp::bench> weak = b;
        b->link->on_send = [this, weak] {
            boost::asio::post(_io, [weak] {
                if (const auto bench = weak.lock()) bench->pump();
            });
        };
        std::lock_guard lock(mutex);
        if (setup) setup(*b);
        benches.push_back(b);
        seeds.push_back(seed);
        return b->seq;
    }
    std::optional<std::string> ready_grip(const std::string& port,
                                          const std::optional<std::string>& expected) const override {
        std::lock_guard lock(mutex);
        const auto it = ready.find(port);
        if (it == ready.end() || (expected && *expected != it->second)) return std::nullopt;
        return it->second;
    }

private:
    boost::asio::io_context& _io;
    std::function<tp::time_point()> _clock;
};

class RadioPairingJobs : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = std::make_unique<test_backend>(io.context(), [this] { return now(); });
        backend = b.get();
        backend->ports = {{"/dev/ttyACM0"}, {"/dev/ttyACM1"}};
        manager = std::make_unique<radio_pairing_manager>(io.context(), claims, std::move(b),
                                                          radio_pairing_timing{5, 15000, 200, 2000},
                                                          [this] { return now(); });
        events.emplace(events::event_bus::instance());
    }
    void TearDown() override {
        manager.reset();
        events::event_bus::instance().dispatch_all();
    }

    tp::time_point now() const { return tp::time_point{} + 1h + std::chrono::milliseconds(fake_ms.load()); }
    // Simulated time passes in 50 ms steps, each seen by a few real ticks.
    void advance(std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 50ms) {
            fake_ms += 50;
            std::this_thread::sleep_for(1ms);
        }
    }
    std::vector<test::event_capture::seen_event> drained() {
        events::event_bus::instance().dispatch_all();
        return events->seen();
    }
    bool saw(std::string_view name) {
        events::event_bus::instance().dispatch_all();
        return events->count(name) > 0;
    }
    std::size_t count(std::string_view name) {
        events::event_bus::instance().dispatch_all();
        return events->count(name);
    }
    // Drives simulated time until the event shows `n` times or a minute of it passed.
    bool run_until(std::string_view name, std::size_t n = 1) {
        for (int i = 0; i < 1200; ++i) {
            if (count(name) >= n) return true;
            advance(50ms);
        }
        return count(name) >= n;
    }
    // Waits until the I/O thread has run everything queued before this call.
    bool flush_io() {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        boost::asio::post(io.context(), [ran] { *ran = true; });
        return test::eventually([&] { return ran->load(); });
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : drained()) out.push_back(e.message);
        return out;
    }
    bool claims_empty() {
        std::lock_guard lock(claims.mutex);
        return claims.ports.empty();
    }
    post_body body(std::optional<std::string> method = {}, std::optional<std::string> mode = {}) {
        post_body b;
        b.method = std::move(method);
        b.mode = std::move(mode);
        return b;
    }

    test::io_thread io;
    port_claims claims;
    std::atomic<std::int64_t> fake_ms{0};
    test_backend* backend = nullptr;
    std::unique_ptr<radio_pairing_manager> manager;
    std::optional<test::event_capture> events;
};

TEST_F(RadioPairingJobs, CableJobFromAdmissionToAVerifiedLink) {
    backend->ready["/dev/ttyACM0"] = "4660";
    const auto r = manager->start(body());
    ASSERT_EQ(r.status, 202) << r.error;
    ASSERT_TRUE(r.data);
    EXPECT_EQ(r.data->job.id, 1u);
    EXPECT_EQ(r.data->job.state, job_state::running);
    EXPECT_EQ(r.data->job.step, job_step::claiming_ports);
    EXPECT_EQ(r.data->job.handle->port, "/dev/ttyACM1");
    EXPECT_EQ(r.data->candidates.transceivers.size(), 1u);
    {
        std::lock_guard lock(claims.mutex);
        EXPECT_EQ(claims.ports, (std::set<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}));
    }
    EXPECT_EQ(backend->released, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}));

    ASSERT_TRUE(run_until("radio-pairing-succeeded"));
    EXPECT_THAT(messages(),
                ElementsAre("Radio pairing #1 started (cable, replace: transceiver '/dev/ttyACM0', "
                            "handle '/dev/ttyACM1')",
                            "Radio pairing #1: reading_transceiver_config",
                            "Radio pairing #1: reading_handle_config",
                            "Radio pairing #1: configuring_handle",
                            "Radio pairing #1: configuring_transceiver",
                            "Radio pairing #1: verifying_link",
                            "Radio pairing #1 succeeded: handle 4660 on transceiver '/dev/ttyACM0'"));
    const auto job = manager->status().job;
    EXPECT_EQ(job.state, job_state::succeeded);
    EXPECT_EQ(job.step, job_step::verifying_link);
    EXPECT_EQ(job.link_verified, true);
    EXPECT_EQ(job.handle->device_id, "4660");
    ASSERT_TRUE(job.network && job.network->channel);
    EXPECT_TRUE(test::eventually([&] { return claims_empty(); }));
    std::lock_guard lock(backend->mutex);
    const auto& devices = *backend->benches.at(0);
    EXPECT_EQ(devices.handle.channel, *job.network->channel);
    EXPECT_EQ(devices.transceiver, devices.handle);
}

TEST_F(RadioPairingJobs, FailedWirelessJob) {
    backend->setup = [](tp::bench& b) { b.handles_in_range.clear(); };
    ASSERT_EQ(manager->start(body("wireless")).status, 202);
    ASSERT_TRUE(run_until("radio-pairing-failed"));
    const auto seen = drained();
    EXPECT_EQ(seen.front().message,
              "Radio pairing #1 started (wireless, replace: transceiver '/dev/ttyACM0', handle 'not "
              "cabled')");
    EXPECT_THAT(seen.front().envelope, ::testing::Not(HasSubstr("\"handle\"")));
    EXPECT_EQ(seen.back().message,
              "Radio pairing #1 failed at 'scanning': no handle showed up in pairing mode (seen: "
              "none)");
    EXPECT_THAT(seen.back().envelope,
                HasSubstr(R"("transceiver":{"port":"/dev/ttyACM0","network":"restored"},)"
                          R"("handle":{"network":"restored"}})"));
    const auto job = manager->status().job;
    EXPECT_EQ(job.state, job_state::failed);
    EXPECT_EQ(job.step, job_step::scanning);
    EXPECT_EQ(job.error->reason, failure::no_handle_found);
    EXPECT_EQ(job.handle->network, network_outcome::restored);
    EXPECT_FALSE(job.handle->port);
    EXPECT_TRUE(test::eventually([&] { return claims_empty(); }));
    // A later job is admitted with the next id.
    EXPECT_EQ(manager->start(body("wireless")).data->job.id, 2u);
}

TEST_F(RadioPairingJobs, VerificationWindowAndUnverifiableLinks) {
    {
        SCOPED_TRACE("no grip comes up: succeeds unconfirmed after 15 s");
        ASSERT_EQ(manager->start(body()).status, 202);
        ASSERT_TRUE(run_until("radio-pairing-progress") && test::eventually([&] {
            return manager->status().job.step == job_step::verifying_link;
        }));
        const auto at_success = fake_ms.load();
        ASSERT_TRUE(run_until("radio-pairing-succeeded"));
        EXPECT_GE(fake_ms.load() - at_success, 15000);
        EXPECT_EQ(drained().back().message,
                  "Radio pairing #1 succeeded: handle 4660 on transceiver '/dev/ttyACM0' (link not "
                  "confirmed yet)");
        EXPECT_EQ(manager->status().job.link_verified, false);
    }
    ASSERT_TRUE(test::eventually([&] { return claims_empty(); }));
    {
        SCOPED_TRACE("add with no handle id: unverified at the first attempt");
        backend->setup = [](tp::bench& b) {
            b.queue(tp::on_h(rp::message::handle_identity), tp::act::silent);
        };
        ASSERT_EQ(manager->start(body("cable", "add")).status, 202);
        const auto start_ms = fake_ms.load();
        ASSERT_TRUE(run_until("radio-pairing-succeeded", 2));
        EXPECT_LT(fake_ms.load() - start_ms, 15000);
        EXPECT_EQ(drained().back().message,
                  "Radio pairing #2 succeeded: handle (id unknown) on transceiver '/dev/ttyACM0' "
                  "(link not confirmed yet)");
        EXPECT_THAT(drained().back().envelope, HasSubstr(R"("device_id":"")"));
    }
}

TEST_F(RadioPairingJobs, ClaimWaitHoldsTheSequencerUntilTheGripIsRemoved) {
    backend->pending = {"/dev/ttyACM0"};
    ASSERT_EQ(manager->start(body()).status, 202);
    ASSERT_TRUE(test::eventually([&] { return saw("radio-pairing-started"); }));
    advance(1000ms);
    {
        std::lock_guard lock(backend->mutex);
        ASSERT_EQ(backend->benches.size(), 1u);
        EXPECT_TRUE(backend->benches[0]->requests.empty());  // nothing sent yet
    }
    EXPECT_EQ(manager->status().job.step, job_step::claiming_ports);
    {
        std::lock_guard lock(backend->mutex);
        backend->pending.clear();
    }
    backend->ready["/dev/ttyACM0"] = "4660";
    ASSERT_TRUE(run_until("radio-pairing-succeeded"));
}

TEST_F(RadioPairingJobs, ClaimWaitGivesUpAfter5sWithoutTouchingTheDevices) {
    backend->pending = {"/dev/ttyACM1"};
    ASSERT_EQ(manager->start(body()).status, 202);
    ASSERT_TRUE(run_until("radio-pairing-failed"));
    EXPECT_GE(fake_ms.load(), 5000);
    const auto seen = drained();
    EXPECT_EQ(seen.size(), 2u);  // started, failed
    EXPECT_EQ(seen.back().message,
              "Radio pairing #1 failed at 'claiming_ports': the port '/dev/ttyACM1' is still in "
              "use: its device was not released within 5000 ms");
    const auto job = manager->status().job;
    EXPECT_EQ(job.step, job_step::claiming_ports);
    EXPECT_EQ(job.transceiver->network, network_outcome::restored);
    EXPECT_EQ(job.handle->network, network_outcome::restored);
    {
        std::lock_guard lock(backend->mutex);
        EXPECT_TRUE(backend->benches.at(0)->requests.empty());
    }
    // The ports stay claimed while the removal is pending, then go back.
    advance(500ms);
    EXPECT_FALSE(claims_empty());
    EXPECT_EQ(manager->start(body()).error, "the last pairing is still releasing its ports");
    {
        std::lock_guard lock(backend->mutex);
        backend->pending.clear();
    }
    EXPECT_TRUE(test::eventually([&] { return claims_empty(); }));
}

TEST_F(RadioPairingJobs, AdmissionRefusals) {
    {
        std::lock_guard lock(claims.mutex);
        claims.ports.insert("/dev/ttyACM1");
    }
    auto r = manager->start(body());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error, "a port is in use by another service operation");
    EXPECT_TRUE(backend->released.empty());
    EXPECT_EQ(manager->status().job.id, 0u);
    {
        std::lock_guard lock(claims.mutex);
        EXPECT_EQ(claims.ports, std::set<std::string>{"/dev/ttyACM1"});
        claims.ports.clear();
    }
    // Field and candidate refusals leave everything as it was.
    EXPECT_EQ(manager->start(body("Cable")).status, 400);
    backend->ports.handles.clear();
    EXPECT_EQ(manager->start(body()).error, "no cabled handle is connected");
    EXPECT_TRUE(backend->released.empty());
    EXPECT_TRUE(claims_empty());

    // The wireless method claims only the transceiver.
    backend->pending = {"/dev/ttyACM0"};  // keeps job 1 in its claim wait
    r = manager->start(body("wireless"));
    ASSERT_EQ(r.status, 202);
    EXPECT_EQ(backend->released, std::vector<std::string>{"/dev/ttyACM0"});
    EXPECT_EQ(manager->start(body("nonsense")).error, "pairing #1 is already running");
    EXPECT_EQ(manager->running_job(), 1u);
}

TEST_F(RadioPairingJobs, StopWithAJobRunning) {
    backend->pending = {"/dev/ttyACM0"};
    ASSERT_EQ(manager->start(body()).status, 202);
    ASSERT_TRUE(test::eventually([&] { return saw("radio-pairing-started"); }));
    test::log_capture logs;
    manager->stop();
    EXPECT_TRUE(claims_empty());
    EXPECT_EQ(manager->status().job.state, job_state::running);
    EXPECT_EQ(logs.count("teardown not run"), 0u);
    EXPECT_EQ(manager->start(body()).error, "pairing #1 is already running");
    manager->stop();  // a second stop does nothing
    advance(6000ms);
    EXPECT_EQ(drained().size(), 1u);  // nothing after the start
}

TEST_F(RadioPairingJobs, StopThatCannotReachTheIoThreadWarns) {
    test::log_capture logs;
    const auto make = [&] {
        return std::make_unique<radio_pairing_manager>(
            io.context(), claims,
            std::make_unique<test_backend>(io.context(), [this] { return now(); }),
            radio_pairing_timing{5, 15000, 200, 50});
    };
    const auto block = [&](std::promise<void>& release) {
        boost::asio::post(io.context(), [f = release.get_future().share()] { f.wait(); });
    };
    // Its marker is queued behind a blocked task, so no I/O thread has run it
    // yet: stop returns at once without a warning.
    std::promise<void> first;
    block(first);
    auto early = make();
    early->stop();
    EXPECT_EQ(logs.count("teardown not run"), 0u);
    first.set_value();

    // Its marker ran: stop waits for the teardown, then warns and leaves it queued.
    auto late = make();
    ASSERT_TRUE(flush_io());
    std::promise<void> second;
    block(second);
    late->stop();
    EXPECT_EQ(logs.count("[radio_pairing] teardown not run within 50 ms: left to the io thread"), 1u);
    second.set_value();
    ASSERT_TRUE(flush_io());

    // Stop from the I/O thread itself never waits.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(io.context(), [this, stopped] {
        manager->stop();
        *stopped = true;
    });
    ASSERT_TRUE(test::eventually([&] { return stopped->load(); }));
    EXPECT_EQ(logs.count("teardown not run"), 1u);
}

}  // namespace
}  // namespace korva::service::radio_pairing
