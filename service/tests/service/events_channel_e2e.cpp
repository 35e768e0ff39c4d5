#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/service_host.hpp"

namespace korva::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A plain events subscriber: the library runs in another process, so the
// client holds nothing of the service's code.
class subscriber {
public:
    subscriber(std::uint16_t port, const std::string& origin = {}) : _ws(_io) {
        try {
            beast::get_lowest_layer(_ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
            _ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
                if (!origin.empty()) r.set(beast::http::field::origin, origin);
            }));
            websocket::response_type reply;
            _ws.handshake(reply, "127.0.0.1:" + std::to_string(port), "/");
            upgraded = true;
        } catch (const beast::system_error& e) {
            if (e.code() == websocket::error::upgrade_declined) declined = true;
        }
    }
    // The next frame holding `text`, or none once the connection or the time ends.
    std::optional<std::string> next_with(const std::string& text,
                                         std::chrono::seconds timeout = std::chrono::seconds(30)) {
        beast::get_lowest_layer(_ws).expires_after(timeout);
        try {
            for (;;) {
                beast::flat_buffer b;
                _ws.read(b);
                auto frame = beast::buffers_to_string(b.data());
                if (frame.find(text) != std::string::npos) return frame;
            }
        } catch (const beast::system_error&) {
            return std::nullopt;
        }
    }

    bool upgraded = false;
    bool declined = false;

private:
    asio::io_context _io;
    websocket::stream<beast::tcp_stream> _ws;
};

TEST(EventsChannelEndToEnd, ArmLifecycleReachesAStableSubscriber) {
    sim::torvik3 arm;
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    EXPECT_TRUE(host.wait_for("[engine] constructing websocket_events_channel..."));

    subscriber foreign(host.ports.events, "https://evil.example");
    EXPECT_FALSE(foreign.upgraded);
    EXPECT_TRUE(foreign.declined);

    subscriber client(host.ports.events);
    ASSERT_TRUE(client.upgraded);
    const auto connected = client.next_with(R"("name":"device-connected")");
    ASSERT_TRUE(connected) << host.log();
    EXPECT_NE(connected->find(R"("data":{"device_family":"torvik","device_id":")"), std::string::npos)
        << *connected;
    const auto id_at = connected->find("\"device_id\":\"") + 13;
    const auto id = connected->substr(id_at, connected->find('"', id_at) - id_at);
    EXPECT_FALSE(id.empty());

    arm.device().hang_up();
    const auto gone = client.next_with(R"("name":"device-disconnected")");
    ASSERT_TRUE(gone) << host.log();
    EXPECT_NE(gone->find(R"("device_family":"torvik","device_id":")" + id + "\""), std::string::npos)
        << *gone;

    host.terminate();
    EXPECT_TRUE(host.wait_for("Korva Service has stopped")) << host.log();
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace korva::test
