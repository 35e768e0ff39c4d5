// The job engine over real sequencers on the simulated transceiver and
// cabled handle, with the backend's candidates, removals and ready grips
// scripted.

#include "service/radio_pairing/radio_pairing_manager.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/events/event_system.hpp"
#include "service/manager/port_claims.hpp"
#include "sim/radio_pairing.hpp"
#include "support/io_thread.hpp"
#include "support/pairing_sims.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"

namespace korva::service::radio_pairing {
namespace {

namespace ps = test::pairing_sims;
using ::testing::HasSubstr;

class sim_backend final : public radio_pairing_backend {
public:
    sim_backend(boost::asio::io_context& io, const sim::pairing_transceiver& t,
                const sim::pairing_handle& h)
        : _io(io), _ports{{t.path()}, {h.path()}} {}

    mutable std::mutex mutex;
    std::optional<std::string> ready_id;

    radio_pairing_ports candidates() const override { return _ports; }
    bool release_port(const std::string&) override { return false; }
    bool removal_pending(const std::string&) const override { return false; }
    std::shared_ptr<rp::pairing_sequencer> create_sequencer(const std::string& transceiver,
                                                            const std::string& handle,
                                                            std::uint64_t seed) override {
        return rp::pairing_sequencer::create(
            _io, transceiver, handle, [](const std::string& p) { return std::filesystem::exists(p); },
            seed, ps::short_timeouts());
    }
    std::optional<std::string> ready_grip(const std::string& port,
                                          const std::optional<std::string>& expected) const override {
        std::lock_guard lock(mutex);
        if (port != _ports.transceivers.front() || !ready_id) return std::nullopt;
        if (expected && *expected != *ready_id) return std::nullopt;
        return ready_id;
    }

private:
    boost::asio::io_context& _io;
    radio_pairing_ports _ports;
};

struct jobs_on_sims {
    test::io_thread io;
    sim::pairing_transceiver transceiver{ps::net(1, 40)};
    sim::pairing_handle handle{0x2345, ps::net(2, 12)};
    port_claims claims;
    sim_backend* backend = nullptr;
    std::unique_ptr<radio_pairing_manager> manager;
    test::event_capture events{events::event_bus::instance()};

    jobs_on_sims() {
        transceiver.add_handle_in_range(0x2345, ps::net(2, 12));
        auto b = std::make_unique<sim_backend>(io.context(), transceiver, handle);
        backend = b.get();
        manager = std::make_unique<radio_pairing_manager>(io.context(), claims, std::move(b),
                                                          radio_pairing_timing{10, 15000, 50, 2000});
    }
    ~jobs_on_sims() {
        manager.reset();
        events::event_bus::instance().dispatch_all();
    }
    bool ended() {
        return test::eventually([&] {
            events::event_bus::instance().dispatch_all();
            return events.count("radio-pairing-succeeded") + events.count("radio-pairing-failed") > 0;
        }, std::chrono::seconds(30));
    }
};

TEST(RadioPairingJobsOnPtys, CableJobPairsBothDevicesAndConfirmsTheLink) {
    jobs_on_sims s;
    s.backend->ready_id = "9029";  // 0x2345
    const auto r = s.manager->start({});
    ASSERT_EQ(r.status, 202) << r.error;
    ASSERT_TRUE(s.ended());
    const auto seen = s.events.seen();
    ASSERT_EQ(seen.back().name, "radio-pairing-succeeded");
    EXPECT_EQ(seen.back().message, "Radio pairing #1 succeeded: handle 9029 on transceiver '" +
                                       s.transceiver.path() + "'");
    const auto job = s.manager->status().job;
    EXPECT_EQ(job.state, job_state::succeeded);
    ASSERT_TRUE(job.network && job.network->channel);
    EXPECT_EQ(s.transceiver.network(), s.handle.network());
    EXPECT_EQ(s.handle.network()[16], *job.network->channel);
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lock(s.claims.mutex);
        return s.claims.ports.empty();
    }));
}

TEST(RadioPairingJobsOnPtys, WirelessJobWithTheTransceiverUnpluggedWhileScanning) {
    jobs_on_sims s;
    s.transceiver.script(0xC5, sim::pairing_act::unplug);
    post_body body;
    body.method = "wireless";
    ASSERT_EQ(s.manager->start(body).status, 202);
    ASSERT_TRUE(s.ended());
    const auto seen = s.events.seen();
    ASSERT_EQ(seen.back().name, "radio-pairing-failed");
    EXPECT_EQ(seen.back().message, "Radio pairing #1 failed at 'scanning': the transceiver port was lost");
    EXPECT_THAT(seen.back().envelope, HasSubstr(R"("handle":{"network":"restored"})"));
    EXPECT_EQ(s.manager->status().job.step, job_step::scanning);
    EXPECT_EQ(s.transceiver.handle_network(0x2345), ps::net(2, 12));
}

}  // namespace
}  // namespace korva::service::radio_pairing
