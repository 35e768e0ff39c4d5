// The session socket against a scripted session server: what a send
// answers once the stream is over.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "service/session_socket.hpp"
#include "support/fake_app.hpp"
#include "support/session_stub_server.hpp"

namespace session_socket_test {

using namespace std::chrono_literals;
namespace ss = device_manager::service::session_socket;
using device_manager::framework::OneShot;
using device_manager::framework::Task;
using hub_test::SessionStubServer;
using Message = ss::SessionSocket::Message;
using Sent = ss::SessionSocket::SendResult;

struct Outcome {
    std::vector<Message::Kind> read;
    Sent sent;
    std::string error;  // a connect that failed
};

// Reads until the stream is over, then sends once.
Task<void> read_to_the_end_then_send(std::string url, std::shared_ptr<std::promise<Outcome>> done) {
    Outcome out;
    // Fired at the end: its watch would otherwise wait on it for good.
    auto stop = std::make_shared<OneShot>();
    auto watching = ss::StopWatch::watch(stop);
    auto watch = co_await std::move(watching);
    auto connecting = ss::connect(url, *watch);
    auto connected = co_await std::move(connecting);
    auto* socket = std::get_if<std::unique_ptr<ss::SessionSocket>>(&connected);
    if (!socket) {
        out.error = "not connected";
        stop->fire();
        done->set_value(std::move(out));
        co_return;
    }
    for (;;) {
        auto reading = (*socket)->read(*watch);
        const auto m = co_await std::move(reading);
        out.read.push_back(m.kind);
        if (m.kind != Message::Kind::Text) break;
    }
    auto sending = (*socket)->send("{}", *watch);
    out.sent = co_await std::move(sending);
    stop->fire();
    done->set_value(std::move(out));
}

TEST(SessionSocket, ASendAfterTheStreamEndedAnswersEndedNotAFailure) {
    using Kind = SessionStubServer::Kind;
    struct Case {
        const char* name;
        Kind end;
        Message::Kind read;
    };
    for (const auto& c : std::vector<Case>{{"drop", Kind::Drop, Message::Kind::End},
                                           {"close", Kind::Close, Message::Kind::Closed}}) {
        SCOPED_TRACE(c.name);
        SessionStubServer server({SessionStubServer::text("{}"), {c.end, {}}},
                                 [](std::size_t, const std::string&) -> SessionStubServer::Frames { return {}; });
        hub_test::FakeApp app;
        auto done = std::make_shared<std::promise<Outcome>>();
        auto outcome = done->get_future();
        boost::asio::co_spawn(boost::asio::make_strand(app.runtime().io()),
                              read_to_the_end_then_send(server.url() + "/", done), boost::asio::detached);
        ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
        const auto out = outcome.get();
        ASSERT_EQ(out.error, "");
        EXPECT_EQ(out.read, (std::vector<Message::Kind>{Message::Kind::Text, c.read}));
        EXPECT_EQ(out.sent.kind, Sent::Kind::Ended) << out.sent.error;
    }
}

}  // namespace session_socket_test
