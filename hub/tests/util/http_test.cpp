// The loopback client's exchanges, each run twice: with the caller waiting on
// the socket itself first, and with every wait handed to the runtime at once,
// so that each step also resumes from where the other left it. And a runtime
// that goes while an exchange waits.
#include "util/http.hpp"

#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "framework/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/stub_server.hpp"

namespace {

namespace http = device_manager::util::http;
namespace fw = device_manager::framework;
using hub_test::StubServer;
using std::chrono::milliseconds;
using Reply = device_manager::Expected<http::Response>;

http::Request get(std::uint16_t port, std::string target, std::string host = "127.0.0.1") {
    http::Request r;
    r.method = "GET";
    r.host = std::move(host);
    r.port = port;
    r.target = std::move(target);
    return r;
}

http::Request put(std::uint16_t port, std::string target, std::string body) {
    auto r = get(port, std::move(target));
    r.method = "PUT";
    r.body = std::move(body);
    return r;
}

// Starts the exchange on the runtime; the future holds its reply.
std::future<Reply> start(fw::Runtime& runtime, http::Request request, milliseconds timeout) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto reply = done->get_future();
    auto task = [](http::Request r, milliseconds t, std::shared_ptr<std::promise<Reply>> done) -> fw::Task<void> {
        auto exchange = http::fetch(std::move(r), t);
        done->set_value(co_await std::move(exchange));
    }(std::move(request), timeout, done);
    boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::detached);
    return reply;
}

Reply wait(std::future<Reply>& reply) {
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return Reply::failure("no reply within 60 s");
    return reply.get();
}

const std::string large_reply(8u << 20, 'y');

StubServer::Answer script(const std::string& head, const std::string& body) {
    if (head.find("/stall") != std::string::npos) return StubServer::Answer{{}, true};
    if (head.find("/cut") != std::string::npos)
        return StubServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"trunc", false};
    if (head.find("/over") != std::string::npos)
        return StubServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(http::max_body_bytes + 1) +
                                      "\r\n\r\nxx",
                                  false};
    if (head.find("/large") != std::string::npos) return StubServer::json(200, large_reply);
    if (head.find("/missing") != std::string::npos) return StubServer::json(404, "{}", "Not Found");
    return StubServer::json(200, std::to_string(body.size()));
}

class HttpFetch : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) _window = http::set_blocking_window_for_test(std::chrono::microseconds(0));
    }
    void TearDown() override {
        if (GetParam()) http::set_blocking_window_for_test(_window);
    }

private:
    std::chrono::microseconds _window{};
};

TEST_P(HttpFetch, RepliesAndTheirFailures) {
    StubServer server(script);
    fw::Runtime runtime(2);
    const auto port = server.port();
    const struct {
        http::Request request;
        milliseconds timeout;
        std::string status_line, body, error;
    } cases[] = {
        {get(port, "/version"), milliseconds(10'000), "200 OK", "0", {}},
        {get(port, "/missing"), milliseconds(10'000), "404 Not Found", "{}", {}},
        // More than the socket takes at once, each way.
        {put(port, "/settings", std::string(12u << 20, 'x')), milliseconds(60'000), "200 OK",
         std::to_string(12u << 20), {}},
        {get(port, "/large"), milliseconds(60'000), "200 OK", large_reply, {}},
        {get(port, "/over"), milliseconds(10'000), {}, {}, "response body too large"},
        {get(port, "/cut"), milliseconds(10'000), {}, {}, "partial message"},
        {get(port, "/stall"), milliseconds(200), {}, {}, "request timed out after 200 ms"},
        {get(port, "/stall"), milliseconds(0), {}, {}, "request timed out after 0 ms"},
        {get(hub_test::closed_port(), "/"), milliseconds(10'000), {}, {}, "Connection refused"},
        {get(80, "/", "localhost"), milliseconds(10'000), {}, {}, "invalid address localhost: Invalid argument"},
    };
    for (const auto& c : cases) {
        auto pending = start(runtime, c.request, c.timeout);
        const auto r = wait(pending);
        SCOPED_TRACE(c.request.method + " " + c.request.target);
        if (!c.error.empty()) {
            EXPECT_EQ(r ? "a reply" : r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status_line(), c.status_line);
        EXPECT_TRUE(r->body == c.body) << r->body.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, HttpFetch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheRuntime" : "OnTheCallerFirst"; });

TEST(HttpFetchRuntime, StoppedWhileAnExchangeWaits) {
    StubServer server(script);
    for (int i = 0; i < 2; ++i) {
        auto runtime = std::make_unique<fw::Runtime>(2);
        auto stalled = start(*runtime, get(server.port(), "/stall"), milliseconds(600'000));
        ASSERT_TRUE(hub_test::eventually([&] { return server.heads().size() == static_cast<std::size_t>(i + 1); }));
        runtime.reset();
        // The exchange's coroutine went with the runtime, unanswered.
        EXPECT_THROW(stalled.get(), std::future_error);
    }
}

}  // namespace
