// The uploader against loopback HTTPS stand-ins with a CA made in the test.

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/https_stand_in.hpp"
#include "support/stub_server.hpp"
#include "support/log_file.hpp"
#include "telemetry/client.hpp"
#include "telemetry/collector.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace {

namespace tm = device_manager::telemetry;
namespace tc = device_manager::telemetry::client;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

const std::string key(48, 'k');

class UploaderTest : public ::testing::Test {
protected:
    UploaderTest() { tm::set_switch(true); }
    ~UploaderTest() override { tm::set_switch(false); }

    tc::Endpoint endpoint(const hub_test::HttpsStandIn& s) { return {s.host(), key, s.ca_file.string()}; }
    void fill(int n, const std::string& payload = {}) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(rows.queue->enqueue(payload.empty() ? "{\"n\":" + std::to_string(i) + "}" : payload));
    }
    std::size_t left() { return rows.queue->peek(100'000)->size(); }
    tc::Outcome pass(const hub_test::HttpsStandIn& s) {
        const auto client = tc::build_client(endpoint(s));
        EXPECT_TRUE(client);
        return app.run(tc::send_once(rows.queue, *client));
    }
    // One signalled wake-up, handled.
    void wake(tc::Uploader& u) {
        const auto before = u.wakeups();
        u.wake();
        ASSERT_TRUE(hub_test::eventually([&] { return u.wakeups() > before; }));
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    hub_test::TempDir dir;
    hub_test::TelemetryRows rows{dir.path() / "telemetry.sqlite3"};
};

TEST_F(UploaderTest, AClientNeedsAHostAndAFortyEightCharacterKey) {
    const std::pair<tc::Endpoint, std::string> cases[] = {
        {{"", key, ""}, "no endpoint configured"},
        {{"example.org", "", ""}, "no endpoint configured"},
        {{"example.org", std::string(47, 'k'), ""}, "the project key must be 48 characters"},
        {{"example.org:99999", key, ""}, "invalid port in host example.org:99999"},
        {{"example.org:", key, ""}, "invalid port in host example.org:"},
    };
    for (const auto& [e, why] : cases) {
        EXPECT_FALSE(tc::build_client(e));
        EXPECT_TRUE(log.has("[telemetry] failed to build http client: " + why + "\n")) << why;
    }
    const auto c = tc::build_client({"example.org", key, ""});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->host, "example.org");
    EXPECT_EQ(c->port, 443);
}

TEST_F(UploaderTest, OneWakeUpSendsAHundredAndTheExitFlushTheRest) {
    hub_test::HttpsStandIn standin(dir.path());
    fill(250);
    auto u = tc::Uploader::start(app.runtime(), rows.queue, endpoint(standin));
    wake(*u);
    ASSERT_EQ(standin.count(), 1u);
    EXPECT_EQ(left(), 150u);
    EXPECT_EQ(rows.queue->peek(1)->front().id, 101);
    u->flush_blocking(30s);
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/batch/");
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_FALSE(r.user_agent);
        const auto body = Json::parse(r.body);
        EXPECT_EQ(body["api_key"], key);
        sizes.push_back(body["batch"].size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(requests[0].body.rfind("{\"api_key\":\"" + key + "\",\"batch\":[{\"n\":0},{\"n\":1},", 0), 0u);
    EXPECT_EQ(Json::parse(requests[2].body)["batch"].back(), (Json{{"n", 249}}));
    EXPECT_EQ(left(), 0u);
    EXPECT_EQ(u->period(), tc::base_period);
}

TEST_F(UploaderTest, FailuresDoubleThePeriodUpToFifteenMinutesAndASuccessResetsIt) {
    std::atomic<unsigned> status{500};
    hub_test::HttpsStandIn standin(dir.path(), [&](std::size_t) { return status.load(); });
    fill(3);
    auto u = tc::Uploader::start(app.runtime(), rows.queue, endpoint(standin));
    EXPECT_EQ(u->period(), 60s);
    for (const auto expected : {120s, 240s, 480s, 900s, 900s}) {
        wake(*u);
        EXPECT_EQ(u->period(), expected);
    }
    EXPECT_EQ(left(), 3u);
    EXPECT_TRUE(log.has("[telemetry] backend returned 500 Internal Server Error; backing off"));
    status = 200;
    wake(*u);
    EXPECT_EQ(u->period(), 60s);
    EXPECT_EQ(left(), 0u);
}

TEST_F(UploaderTest, EveryStatusClassHasItsOutcome) {
    struct Case {
        unsigned status;
        tc::Outcome outcome;
        bool rows_kept;
    };
    const Case cases[] = {
        {100, tc::Outcome::Failed, true},  {200, tc::Outcome::Sent, false},    {204, tc::Outcome::Sent, false},
        {302, tc::Outcome::Failed, true},  {400, tc::Outcome::Dropped, false}, {429, tc::Outcome::Dropped, false},
        {503, tc::Outcome::Failed, true},
    };
    for (const auto& c : cases) {
        hub_test::HttpsStandIn standin(dir.path(), [&](std::size_t) { return c.status; });
        ASSERT_TRUE(rows.queue->clear());
        fill(100);
        EXPECT_EQ(pass(standin), c.outcome) << c.status;
        EXPECT_EQ(left(), c.rows_kept ? 100u : 0u) << c.status;
        EXPECT_EQ(standin.count(), 1u) << c.status;
    }
    EXPECT_TRUE(log.has("[telemetry] backend rejected batch with 400 Bad Request; dropping 100 rows"));
    EXPECT_TRUE(log.has("[telemetry] backend returned 302 Found; backing off"));
    ASSERT_TRUE(rows.queue->clear());
    hub_test::HttpsStandIn idle(dir.path());
    EXPECT_EQ(pass(idle), tc::Outcome::Idle);
    EXPECT_EQ(idle.count(), 0u);
}

TEST_F(UploaderTest, ARowThatIsNotJsonIsLeftOutAndDeletedWithItsBatch) {
    hub_test::HttpsStandIn standin(dir.path());
    fill(1, "{\"a\":1}");
    fill(1, "{not json");
    fill(1, "{\"b\":2}");
    EXPECT_EQ(pass(standin), tc::Outcome::Sent);
    EXPECT_EQ(standin.requests().at(0).body, "{\"api_key\":\"" + key + "\",\"batch\":[{\"a\":1},{\"b\":2}]}");
    EXPECT_EQ(left(), 0u);
    fill(1, "][");
    EXPECT_EQ(pass(standin), tc::Outcome::Sent);
    EXPECT_EQ(standin.requests().at(1).body, "{\"api_key\":\"" + key + "\",\"batch\":[]}");
}

TEST_F(UploaderTest, AnUnknownCaOrNoServiceKeepsTheRows) {
    hub_test::HttpsStandIn standin(dir.path());
    hub_test::TempDir other;
    hub_test::TestPki().write_ca(other.path() / "ca.pem");
    fill(5);
    auto client = tc::build_client({standin.host(), key, (other.path() / "ca.pem").string()});
    EXPECT_EQ(app.run(tc::send_once(rows.queue, *client)), tc::Outcome::Failed);
    EXPECT_EQ(standin.count(), 0u);
    EXPECT_EQ(standin.connections(), 1u);
    client = tc::build_client({"127.0.0.1:" + std::to_string(hub_test::closed_port()), key, standin.ca_file.string()});
    EXPECT_EQ(app.run(tc::send_once(rows.queue, *client)), tc::Outcome::Failed);
    EXPECT_EQ(left(), 5u);
    EXPECT_EQ(log.count("[telemetry] upload error (likely offline): "), 2u) << log.text();
}

TEST_F(UploaderTest, ASilentServiceAtExitCostsTheTimeOutAndTheRowsStay) {
    hub_test::HttpsStandIn standin(dir.path(), [](std::size_t) { return 0u; });
    fill(120);
    auto u = tc::Uploader::start(app.runtime(), rows.queue, endpoint(standin));
    const auto t0 = std::chrono::steady_clock::now();
    u->flush_blocking(3s);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(left(), 120u);
    EXPECT_TRUE(hub_test::eventually([&] { return standin.count() == 1; }));
}

TEST_F(UploaderTest, WithTelemetryOffNothingIsSentAndTheFlushReturnsAtOnce) {
    hub_test::HttpsStandIn standin(dir.path());
    fill(10);
    auto u = tc::Uploader::start(app.runtime(), rows.queue, endpoint(standin));
    tm::set_switch(false);
    wake(*u);
    u->flush_blocking(30s);
    EXPECT_EQ(standin.connections(), 0u);
    EXPECT_EQ(left(), 10u);
    u->clear_queue();
    EXPECT_EQ(left(), 0u);
}

}  // namespace
