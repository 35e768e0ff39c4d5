#include "service/manager/events_channels.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/version.hpp"
#include "net/url.hpp"
#include "service/events/channel_events.hpp"
#include "service/events/device_events.hpp"
#include "service/events/session_events.hpp"
#include "support/log_capture.hpp"
#include "support/test_events.hpp"

namespace korva::service {
namespace {

namespace ev = events;

// A connection that keeps what the channel sends.
class recording_channel final : public net::ws_channel {
public:
    recording_channel() : ws_channel(net::next_channel_id(), "127.0.0.1:1") {}
    bool send(std::string_view text) override {
        std::lock_guard lock(mutex);
        if (!open) return false;
        sent.emplace_back(text);
        queued += text.size();
        return true;
    }
    bool close(std::uint16_t code, std::string_view reason) override {
        std::lock_guard lock(mutex);
        if (!open) return false;
        open = false;
        close_code = code;
        close_reason = std::string(reason);
        return true;
    }
    bool is_open() const noexcept override { return open; }
    std::size_t queued_bytes() const noexcept override { return reading ? 0 : queued; }

    std::mutex mutex;
    std::vector<std::string> sent;
    std::size_t queued = 0;
    bool reading = true;
    bool open = true;
    std::uint16_t close_code = 0;
    std::string close_reason;
};

net::http_request upgrade(std::string_view query) {
    net::http_request r;
    r.method = "GET";
    r.target = "/?" + std::string(query);
    r.path = "/";
    r.query = std::string(query);
    net::parse_query(r.query, r.params);
    return r;
}

class EventsChannel : public ::testing::Test {
protected:
    std::shared_ptr<recording_channel> connect(std::string_view query) {
        auto c = std::make_shared<recording_channel>();
        const auto r = upgrade(query);
        channel.on_client_connect(c, &r);
        return c;
    }
    template <class T>
    void publish(const ev::event<T>& e) {
        bus.enqueue(e);
        bus.dispatch_all();
    }

    ev::event_bus bus;
    websocket_events_channel channel{bus};
};

TEST_F(EventsChannel, SessionUpdatedRowsReachTheClientsTheirStagesAdmit) {
    auto none = connect("");
    auto preview = connect("preview=true");
    auto experimental = connect("experimental=1");
    auto both = connect("preview=1&experimental=true");
    struct row {
        std::string key;
        ev::session_config_scope scope;
        // Scopes received by none, preview, experimental, both.
        std::vector<std::string> received[4];
    };
    const row rows[] = {
        {"config.mount", ev::session_config_scope::device,
         {{}, {}, {"config.mount"}, {"config.mount"}}},
        {"config.mount", ev::session_config_scope::session,
         {{"config.mount"}, {"config.mount"}, {"config.mount"}, {"config.mount"}}},
        {"config.body_orientation", ev::session_config_scope::device,
         {{}, {}, {"body_orientation"}, {"config.body_orientation", "body_orientation"}}},
        {"config.body_orientation", ev::session_config_scope::session,
         {{"body_orientation"},
          {"config.body_orientation", "body_orientation"},
          {"body_orientation"},
          {"config.body_orientation", "body_orientation"}}},
        {"handedness", ev::session_config_scope::device,
         {{"handedness"}, {"handedness"}, {"handedness"}, {"handedness"}}},
    };
    const std::shared_ptr<recording_channel> clients[] = {none, preview, experimental, both};
    for (const auto& r : rows) {
        for (auto& c : clients) c->sent.clear();
        for (const auto& e : ev::session_updated_events(3, "default", r.key, r.scope)) publish(e);
        for (int i = 0; i < 4; ++i) {
            std::vector<std::string> scopes;
            for (const auto& text : clients[i]->sent) {
                const auto at = text.find("\"scope\":\"") + 9;
                scopes.push_back(text.substr(at, text.find('"', at) - at));
            }
            EXPECT_EQ(scopes, r.received[i]) << r.key << " client " << i;
        }
    }
}

TEST_F(EventsChannel, StageParametersOtherThanTheFourValuesAreIgnored) {
    auto odd = connect("preview=yes&experimental=TRUE");
    auto off = connect("preview=0&experimental=false");
    publish(ev::event<ev::device_protocol_unsupported_event_data>("", {}));  // preview
    EXPECT_TRUE(odd->sent.empty());
    EXPECT_TRUE(off->sent.empty());
    publish(ev::event<ev::device_busy_event_data>("", {}));  // stable
    EXPECT_EQ(odd->sent.size(), 1u);
    EXPECT_EQ(off->sent.size(), 1u);
}

TEST_F(EventsChannel, NoClientsNothingSerializedTwoClientsIdenticalFrames) {
    // An unwritable payload would log an error if it were serialized.
    test::log_capture logs;
    publish(ev::event<test::unwritable_payload>("", {}));
    EXPECT_EQ(logs.count("Unexpected JSON writing error."), 0u);

    auto a = connect("");
    auto b = connect("");
    publish(ev::event<ev::device_connected_event_data>("", {devices::device_family::torvik, "9"}));
    ASSERT_EQ(a->sent.size(), 1u);
    EXPECT_EQ(a->sent, b->sent);
    channel.on_client_disconnect(a);
    publish(ev::event<ev::device_connected_event_data>("", {}));
    EXPECT_EQ(a->sent.size(), 1u);
    EXPECT_EQ(b->sent.size(), 2u);
    EXPECT_EQ(channel.client_count(), 1u);
}

TEST_F(EventsChannel, VersionRequirementOnlyWithPreview) {
    test::log_capture logs;
    test::event_capture seen{bus};
    struct connect_case {
        std::string query;
        bool accepted;
    };
    const connect_case cases[] = {
        {"preview=true", true},
        {"preview=1&required_version=", true},
        {"preview=true&required_version=%3E%3D3", true},
        {"experimental=1&required_version=%3E%3D4", true},  // not examined without preview
        {"preview=true&required_version=%3E%3D4", false},
        {"preview=true&required_version=%FF%2C%2C", false},
    };
    for (const auto& c : cases) {
        const auto before = channel.client_count();
        auto client = connect(c.query);
        EXPECT_EQ(channel.client_count(), before + (c.accepted ? 1 : 0)) << c.query;
        EXPECT_EQ(client->open, c.accepted) << c.query;
        if (!c.accepted) {
            EXPECT_EQ(client->close_code, 4426);
            EXPECT_EQ(client->close_reason, "version mismatch");
        }
    }
    EXPECT_EQ(logs.count("[events] closing subscription (4426): required version '>=4' not satisfied"), 1u);
    bus.dispatch_all();
    ASSERT_EQ(seen.count("session-version-mismatch"), 2u);
    EXPECT_EQ(seen.seen()[0].message, "Version mismatch: required '>=4', actual '" +
                                          std::string(s_project_version) + "'");
}

TEST_F(EventsChannel, ClientTextIsReportedCutSanitisedAndRateLimited) {
    ev::set_gate_clock(+[]() noexcept -> std::uint64_t { return 5; });
    test::event_capture seen{bus};
    auto client = connect("");
    channel.on_client_message(client, "hello");
    for (int i = 0; i < 1000; ++i) channel.on_client_message(client, "again");
    auto other = connect("");
    channel.on_client_message(other, std::string(1 << 20, '\xFF'));
    bus.dispatch_all();
    ev::set_gate_clock(nullptr);

    const auto all = seen.seen();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].envelope,
              R"({"name":"invalid-io-channel","category":"input","level":"warning",)"
              R"("data":{"received_data":"hello"},"message":"This websocket channel is output only"})");
    // 85 replacement characters of three bytes: the most that fit in 256.
    std::string replaced;
    for (int i = 0; i < 85; ++i) replaced += "\xEF\xBF\xBD";
    EXPECT_NE(all[1].envelope.find("\"received_data\":\"" + replaced + "\""), std::string::npos);
    // Nothing goes back but the broadcast itself.
    EXPECT_EQ(client->sent.size(), 2u);
}

TEST(SanitizeUtf8Prefix, CutsAtSequenceBoundariesAndReplacesIllFormedBytes) {
    const std::string euro = "\xE2\x82\xAC";
    struct sanitize_case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const sanitize_case cases[] = {
        {"hello", 256, "hello"},
        {std::string(300, 'a'), 256, std::string(256, 'a')},
        {"ab" + euro, 4, "ab"},  // never half a character
        {"ab" + euro, 5, "ab" + euro},
        {"a\xC3", 256, "a\xEF\xBF\xBD"},
        {"\xED\xA0\x80", 256, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98", 256, "\xEF\xBF\xBD"},  // truncated sequence: one replacement
        {std::string("a\0b", 3), 256, std::string("a\0b", 3)},
        {"", 256, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_utf8_prefix(c.in, c.limit), c.out) << c.in;
}

TEST_F(EventsChannel, ClientPastTheBacklogBoundIsClosedAndDropped) {
    auto slow = connect("");
    auto fast = connect("");
    slow->reading = false;
    const ev::event<ev::device_connected_event_data> big(std::string(64 << 10, 'x'), {});
    const auto per_event = big.serialize().size();
    const std::size_t fits = websocket_events_channel::k_backlog_limit / per_event;
    for (std::size_t i = 0; i < fits + 10; ++i) bus.enqueue(big);
    bus.dispatch_all();
    EXPECT_EQ(slow->sent.size(), fits);
    EXPECT_FALSE(slow->open);
    EXPECT_EQ(slow->close_code, 1008);
    EXPECT_EQ(fast->sent.size(), fits + 10);
    EXPECT_EQ(channel.client_count(), 1u);
}

}  // namespace
}  // namespace korva::service
