// The HTTP side of the server on a loopback port: the order of the checks,
// routes, static files, limits, timeouts, deferred replies and the security
// rules, each with its exact status and body.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/origin_policy.hpp"
#include "net/server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using korva::net::http_context;
using korva::test::header_list;
using korva::test::http_client;
using korva::test::raw_connection;
using korva::test::status_of;

// A handler held until release().
class gate {
public:
    void release() {
        std::lock_guard lock(_mutex);
        _open = true;
        _cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, 10s, [&] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

class HttpServer : public ::testing::Test {
protected:
    HttpServer() {
        korva::net::reset_refusal_warnings();
        char pattern[] = "/tmp/korva-net-XXXXXX";
        _root = fs::path(::mkdtemp(pattern));
        write_file("index.html", "<p>home</p>");
        write_file("style.css", "p{}");
        write_file("sub/index.html", "<p>sub</p>");
        write_file("../korva-net-outside-" + _root.filename().string(), "secret");
        fs::create_symlink(_root.parent_path() / ("korva-net-outside-" + _root.filename().string()),
                           _root / "escape.txt");

        http.document_root = _root.string();
        auto& r = http.routes;
        r.add("GET", "/echo/{name}", [](const std::shared_ptr<http_context>& ctx) {
            ctx->response.content_type = "text/plain";
            ctx->response.body = std::string(ctx->request.param("name")) + "|" +
                                 std::string(ctx->request.param("q")) + "|" +
                                 std::string(ctx->request.param("name2"));
            return 200;
        });
        r.add("POST", "/ports/{port}/reset", [](const std::shared_ptr<http_context>& ctx) {
            ctx->response.body = std::string(ctx->request.param("port"));
            return 201;
        });
        r.add("POST", "/body", [](const std::shared_ptr<http_context>& ctx) {
            ctx->response.body = ctx->request.body;
            return 200;
        });
        r.add("PATCH", "/body", [](const std::shared_ptr<http_context>& ctx) {
            ctx->response.body = ctx->request.body;
            return 200;
        });
        r.add("GET", "/body", [](const std::shared_ptr<http_context>&) { return 200; });
        r.add("DELETE", "/body", [](const std::shared_ptr<http_context>&) { return 200; });
        r.add("GET", "/n", [](const std::shared_ptr<http_context>& ctx) {
            ctx->response.body = std::string(ctx->request.param("i"));
            return 200;
        });
        r.add("GET", "/throws", [](const std::shared_ptr<http_context>&) -> int {
            throw std::runtime_error("broken handler");
        });
        r.add("GET", "/slow", [this](const std::shared_ptr<http_context>& ctx) {
            _workers.emplace_back([this, ctx] {
                _gate.wait();
                ctx->response.body = "late";
                _late_end = ctx->end() ? 1 : 2;
            });
            return korva::net::deferred_reply;
        });
    }

    ~HttpServer() override {
        if (_server) _server->stop();
        korva::net::set_refusal_clock_for_test(nullptr);
        _gate.release();
        for (auto& t : _workers) t.join();
        std::error_code ec;
        fs::remove(_root.parent_path() / ("korva-net-outside-" + _root.filename().string()), ec);
        fs::remove_all(_root, ec);
    }

    void write_file(const std::string& name, const std::string& text) {
        const auto p = _root / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }

    std::uint16_t start(korva::net::server_options o = {}) {
        o.http = &http;
        if (!o.websocket && with_websocket) o.websocket = &ws;
        _server = std::make_unique<korva::net::server>(o);
        EXPECT_FALSE(_server->start());
        return _server->port();
    }

    korva::test::log_capture log;
    korva::net::http_service http;
    korva::net::ws_service ws;
    bool with_websocket = false;
    gate _gate;
    std::atomic<int> _late_end{0};
    std::vector<std::thread> _workers;
    fs::path _root;
    std::unique_ptr<korva::net::server> _server;
};

TEST_F(HttpServer, EveryReplyAllowsTheRequestOrigin) {
    http_client c(start());
    auto r = c.get("/echo/a");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    r = c.get("/missing", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://evil.example");
}

TEST_F(HttpServer, PreflightsAreAnsweredBeforeRouting) {
    http_client c(start());
    auto r = c.request("OPTIONS", "/devices",
                       {}, {{"Origin", "http://evil.example"},
                            {"Access-Control-Request-Method", "DELETE"},
                            {"Access-Control-Request-Headers", "X-Thing, Content-Type"}});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://evil.example");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "DELETE");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "X-Thing, Content-Type");
    EXPECT_EQ(r.body, "");
    r = c.request("OPTIONS", "/body");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "OPTIONS, HEAD, GET, POST, PUT, DELETE, PATCH");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
}

TEST_F(HttpServer, RoutesReadDecodedPathAndQueryValues) {
    http_client c(start());
    EXPECT_EQ(c.get("/echo/a%20b?q=x+y%21&q=second&name=shadowed").body, "a b|x y!|");
    EXPECT_EQ(c.get("/echo/a?name2=%2F").body, "a||/");
    auto r = c.request("POST", "/ports/%2Fdev%2FttyACM0/reset");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "/dev/ttyACM0");
}

TEST_F(HttpServer, UnroutedRequestsAreStaticFilesOrNotImplemented) {
    http_client c(start());
    struct row {
        std::string method, target;
        int status;
        std::string type, body;
    };
    const std::string not_found = R"({"ok":false,"error":"Not Found"})";
    const std::string bad = R"({"ok":false,"error":"Bad Request"})";
    const row rows[] = {
        {"GET", "/", 200, "text/html", "<p>home</p>"},
        {"GET", "/index.html?x=1", 200, "text/html", "<p>home</p>"},
        {"GET", "/style.css", 200, "text/css", "p{}"},
        {"GET", "/sub", 200, "text/html", "<p>sub</p>"},
        {"GET", "/sub/", 200, "text/html", "<p>sub</p>"},
        {"GET", "/missing.js", 404, "application/json", not_found},
        {"GET", "/escape.txt", 404, "application/json", not_found},
        {"GET", "/sub/../index.html", 400, "application/json", bad},
        {"GET", "/%2e%2e/korva-net-outside-" + _root.filename().string(), 400, "application/json", bad},
        {"GET", "/sub/%2E%2E/index.html", 400, "application/json", bad},
        {"GET", "/a%zz", 400, "application/json", bad},
        {"GET", "/a%00b", 400, "application/json", bad},
        // A method the path is not registered for is unrouted too.
        {"GET", "/ports/x/reset", 404, "application/json", not_found},
        {"PUT", "/body", 501, "application/json", R"({"ok":false,"error":"Not Implemented"})"},
        {"POST", "/missing", 501, "application/json", R"({"ok":false,"error":"Not Implemented"})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + " " + r.target);
        const auto reply = c.request(r.method, r.target);
        EXPECT_EQ(reply.status, r.status);
        EXPECT_EQ(reply.header("Content-Type"), r.type);
        EXPECT_EQ(reply.body, r.body);
    }
    const auto head = c.request("HEAD", "/index.html");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "11");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(c.get("/").status, 200);  // the connection is still in step after HEAD
}

TEST_F(HttpServer, AThrowingHandlerIsAnInternalError) {
    http_client c(start());
    const auto r = c.get("/throws");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"Internal Server Error"})");
    EXPECT_EQ(log.count("broken handler"), 1u);
    EXPECT_EQ(c.get("/echo/x").status, 200);
}

TEST_F(HttpServer, BodiesReadWithinTheLimit) {
    korva::net::server_options o;
    o.body_limit = 1000;
    const auto port = start(o);
    http_client c(port);
    EXPECT_EQ(c.request("POST", "/body", std::string(1000, 'a')).body, std::string(1000, 'a'));

    {  // chunked
        raw_connection raw(port);
        raw.write("POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
        const auto reply = raw.read_until("abcde");
        EXPECT_EQ(status_of(reply), 200);
    }
    {  // Expect: 100-continue within the limit: "100 Continue" first
        raw_connection raw(port);
        raw.write("POST /body HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
                  "Expect: 100-continue\r\n\r\n");
        EXPECT_EQ(raw.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        raw.write("xyz");
        const auto reply = raw.read_until("xyz");
        EXPECT_EQ(status_of(reply), 200);
    }
}

TEST_F(HttpServer, BadInputIsRefusedAndTheConnectionClosed) {
    korva::net::server_options o;
    o.body_limit = 1000;
    o.header_limit = 2000;
    const auto port = start(o);
    const std::string too_large = R"({"ok":false,"error":"Payload Too Large"})";
    struct row {
        std::string name, bytes;
        int status;
        std::string body;
    };
    const row rows[] = {
        {"length over the limit, with Expect",
         "POST /body HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n\r\n",
         413, too_large},
        {"length over the limit", "POST /body HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\nabc",
         413, too_large},
        {"chunks over the limit",
         "POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
             std::string(1001, 'a') + "\r\n0\r\n\r\n",
         413, too_large},
        {"header over the limit",
         "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n", 431,
         R"({"ok":false,"error":"Request Header Fields Too Large"})"},
        {"malformed request line", "GET\r\n\r\n", 400, R"({"ok":false,"error":"Bad Request"})"},
        {"malformed header", "GET / HTTP/1.1\r\nHost localhost\r\n\r\n", 400,
         R"({"ok":false,"error":"Bad Request"})"},
        {"NUL in a header", "GET / HTTP/1.1\r\nHost: local\0host\r\n\r\n"s, 400,
         R"({"ok":false,"error":"Bad Request"})"},
        {"bad version", "GET / HTTP/9\r\n\r\n", 400, R"({"ok":false,"error":"Bad Request"})"},
        {"half-close during the header", "GET / HTTP/1.1\r\nHost: loc", 400,
         R"({"ok":false,"error":"Bad Request"})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_connection raw(port);
        raw.write(r.bytes);
        if (r.name.starts_with("half-close")) raw.shutdown_send();
        const auto reply = raw.read_until(r.body);
        EXPECT_EQ(status_of(reply), r.status) << reply;
        EXPECT_TRUE(reply.ends_with(r.body)) << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    }
    // Other connections are unaffected.
    http_client c(port);
    EXPECT_EQ(c.get("/echo/x").status, 200);
}

// The exact bytes a client reads. A refused HEAD carries no body, so the
// request pipelined after it is read from where it starts.
TEST_F(HttpServer, EveryReplyToAHeadHasNoBody) {
    const auto port = start();
    const std::string bad = R"({"ok":false,"error":"Bad Request"})";
    struct row {
        std::string name, request, reply;
    };
    const row rows[] = {
        {"refused Host",
         "HEAD /echo/a HTTP/1.1\r\nHost: evil.com\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n"
         "Access-Control-Allow-Origin: *\r\nContent-Length: 39\r\n\r\n"},
        {"routed",
         "HEAD /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n"
         "Content-Length: 11\r\n\r\n"},
    };
    const std::string next = "GET /echo/b HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string next_reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
        "Content-Length: 3\r\n\r\nb||";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_connection raw(port);
        raw.write(r.request + next);
        raw.shutdown_send();
        EXPECT_EQ(raw.read_all(), r.reply + next_reply);
    }
    {  // a HEAD refused as unreadable: headers only, and closed
        raw_connection raw(port);
        raw.write("HEAD /echo/a HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n" + next);
        EXPECT_EQ(raw.read_all(),
                  "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                  "Access-Control-Allow-Origin: *\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(bad.size()) + "\r\n\r\n");
    }
}

// A request whose end, Host or Origin two readers could take differently is
// answered 400 and the connection closed: what follows it is never read as a
// request of its own.
TEST_F(HttpServer, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
    with_websocket = true;
    const auto port = start();
    const std::string refused =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
        "Access-Control-Allow-Origin: *\r\nConnection: close\r\nContent-Length: 34\r\n\r\n"
        R"({"ok":false,"error":"Bad Request"})";
    const std::string smuggled =
        "POST /body HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nx";
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct row {
        std::string name, head;
    };
    const row rows[] = {
        {"identity, no length", "POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\n"},
        {"gzip with a length",
         "POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n"},
        {"chunked not last",
         "POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, identity\r\n"},
        {"chunked with a length",
         "POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
        {"two Hosts, the second foreign",
         "GET /echo/a HTTP/1.1\r\nHost: localhost\r\nHost: evil.com\r\n"},
        {"two Origins on a state change",
         "POST /body HTTP/1.1\r\nHost: localhost\r\nOrigin: korva://localhost\r\n"
         "Origin: http://evil.example\r\nContent-Length: 0\r\n"},
        {"two Origins on an upgrade, the second foreign",
         upgrade + "Origin: korva://localhost\r\nOrigin: http://evil.example\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_connection raw(port);
        raw.write(r.head + "\r\n" + smuggled);
        EXPECT_EQ(raw.read_all(), refused);
    }
    // A final chunked coding is the one that passes.
    raw_connection raw(port);
    raw.write("POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
              "2\r\nab\r\n0\r\n\r\n");
    EXPECT_EQ(status_of(raw.read_until("ab")), 200);
}

TEST_F(HttpServer, AHalfCloseAfterTheRequestStillGetsTheReply) {
    raw_connection raw(start());
    raw.write("GET /echo/a HTTP/1.1\r\nHost: localhost\r\n\r\n");
    raw.shutdown_send();
    const auto reply = raw.read_all();
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_TRUE(reply.ends_with("a||"));
}

TEST_F(HttpServer, IdleConnectionsAndSlowHeadersAreClosed) {
    korva::net::server_options o;
    o.idle_timeout = 200ms;
    o.header_timeout = 60s;
    auto port = start(o);
    {
        raw_connection raw(port);
        raw.write("GET /echo/a HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(status_of(raw.read_until("a||")), 200);
        EXPECT_TRUE(raw.wait_closed());
    }
    _server->stop();
    o.idle_timeout = 60s;
    o.header_timeout = 200ms;
    port = start(o);
    {
        raw_connection raw(port);
        raw.write("GET /echo/a HTTP/1.1\r\nHost: loc");
        EXPECT_TRUE(raw.wait_closed());
    }
    {  // the header clock starts with the first byte, not at connect
        raw_connection raw(port);
        EXPECT_FALSE(raw.wait_closed(400ms));
    }
}

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    const auto port = start();
    constexpr int k_connections = 8;
    constexpr int k_requests = 500;
    std::atomic<int> in_order{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_connections; ++t) {
        threads.emplace_back([&] {
            http_client c(port);
            for (int i = 0; i < k_requests; ++i) c.send("GET", "/n?i=" + std::to_string(i));
            bool ok = true;
            for (int i = 0; i < k_requests; ++i) {
                const auto r = c.receive();
                ok = ok && r.status == 200 && r.body == std::to_string(i);
            }
            if (ok) ++in_order;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(in_order.load(), k_connections);
}

TEST_F(HttpServer, ADeferredReplyDoesNotHoldThePort) {
    const auto port = start();
    http_client slow(port);
    slow.send("GET", "/slow");
    ASSERT_TRUE(korva::test::eventually([&] { return _workers.size() == 1; }));
    http_client fast(port);
    EXPECT_EQ(fast.get("/echo/a").status, 200);
    _gate.release();
    const auto r = slow.receive();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "late");
    EXPECT_EQ(slow.get("/echo/b").body, "b||");  // keep-alive goes on
}

TEST_F(HttpServer, ADeferredReplyEndedAfterTheClientLeftIsDropped) {
    const auto port = start();
    {
        http_client slow(port);
        slow.send("GET", "/slow");
        ASSERT_TRUE(korva::test::eventually([&] { return _workers.size() == 1; }));
    }
    _gate.release();
    ASSERT_TRUE(korva::test::eventually([&] { return _late_end.load() != 0; }));
    http_client c(port);
    EXPECT_EQ(c.get("/echo/a").status, 200);
}

TEST_F(HttpServer, StartReportsTheSystemError) {
    const auto port = start();
    korva::net::server_options o;
    o.port = port;
    o.http = &http;
    korva::net::server second(o);
    EXPECT_EQ(second.start(), std::errc::address_in_use);
    o.host = "not an address";
    korva::net::server third(o);
    EXPECT_EQ(third.start(), std::errc::invalid_argument);
}

// Host x Origin x method x upgrade, on a loopback-bound port with a WebSocket
// service.
TEST_F(HttpServer, RefusesForeignHostsAndStateChangesFromForeignOrigins) {
    korva::test::setting_reset reset({"communication/allowed_origins"});
    korva::net::s_allowed_origins.store({"https://tools.example.org"});
    with_websocket = true;
    const auto port = start();
    const std::string local = "127.0.0.1:" + std::to_string(port);
    const std::string host_refused = R"({"ok":false,"error":"Host not allowed"})";
    const std::string origin_refused = R"({"ok":false,"error":"Origin not allowed"})";
    struct row {
        std::string host, origin, method;
        bool upgrade;
        int status;
        std::string body;  // checked for refusals
    };
    const row rows[] = {
        {local, "", "POST", false, 200, ""},
        {"localhost:1", "", "DELETE", false, 200, ""},
        {"[::1]", "", "PATCH", false, 200, ""},
        {"evil.example", "", "GET", false, 403, host_refused},
        {"evil.example", "", "OPTIONS", false, 403, host_refused},
        {"evil.example:" + std::to_string(port), "korva://localhost", "POST", false, 403, host_refused},
        {"evil.example", "", "GET", true, 403, host_refused},
        {local, "http://evil.example", "GET", false, 200, ""},
        {local, "http://evil.example", "OPTIONS", false, 204, ""},
        {local, "http://evil.example", "POST", false, 403, origin_refused},
        {local, "http://evil.example", "PATCH", false, 403, origin_refused},
        {local, "http://evil.example", "DELETE", false, 403, origin_refused},
        {local, "null", "POST", false, 403, origin_refused},
        {local, "http://evil.example", "GET", true, 403, origin_refused},
        {local, "null", "GET", true, 403, origin_refused},
        {local, "http://localhost:5173", "POST", false, 200, ""},
        {local, "korva://localhost", "DELETE", false, 200, ""},
        {local, "https://tools.example.org", "POST", false, 200, ""},
        {local, "", "GET", true, 101, ""},
        {local, "korva://localhost", "GET", true, 101, ""},
        {local, "http://127.0.0.1:8080", "GET", true, 101, ""},
        {local, "https://tools.example.org", "GET", true, 101, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + " Host " + r.host + " Origin " + r.origin +
                     (r.upgrade ? " upgrade" : ""));
        header_list headers{{"Host", r.host}};
        if (!r.origin.empty()) headers.emplace_back("Origin", r.origin);
        if (r.upgrade) {
            korva::test::ws_client ws(port, "/", headers);
            EXPECT_EQ(ws.status(), r.status);
            continue;
        }
        http_client c(port);
        const auto reply = c.request(r.method, "/body", {}, headers);
        EXPECT_EQ(reply.status, r.status);
        if (r.status == 403) {
            EXPECT_EQ(reply.body, r.body);
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), r.origin.empty() ? "*" : r.origin);
        }
    }
    // One warning per kind of refusal within the rate window, whatever the
    // value: the first refused of each.
    EXPECT_EQ(log.count("Host 'evil.example' not allowed"), 1u);
    EXPECT_EQ(log.count("Origin 'http://evil.example' not allowed"), 1u);
    EXPECT_EQ(log.count("[http] refused POST /body: Origin 'null' not allowed"), 0u);
    EXPECT_EQ(log.count("not allowed"), 2u);
}

std::atomic<std::uint64_t> g_refusal_ms{0};
std::uint64_t refusal_clock() noexcept { return g_refusal_ms.load(); }

// A client that changes the Host or the Origin it is refused for on every
// request gets each refused, and the log one line a window for each kind; the
// next window's line counts those held back.
TEST_F(HttpServer, RefusalsOfValuesAClientVariesReachTheLogOnceAWindow) {
    g_refusal_ms = 1'000'000;
    korva::net::set_refusal_clock_for_test(&refusal_clock);
    const auto port = start();
    const std::string local = "127.0.0.1:" + std::to_string(port);
    http_client c(port);
    const auto refuse = [&](const std::string& n) {
        EXPECT_EQ(c.get("/echo/a", {{"Host", "a" + n + ".example"}}).status, 403) << n;
        EXPECT_EQ(c.request("POST", "/body", "x",
                            {{"Host", local}, {"Origin", "http://o" + n + ".example"}})
                      .status,
                  403)
            << n;
    };
    constexpr int k_varied = 300;
    for (int i = 0; i < k_varied; ++i) refuse(std::to_string(i));
    EXPECT_EQ(log.count("[http] refused GET /echo/a: Host 'a0.example' not allowed"), 1u);
    EXPECT_EQ(log.count("[http] refused POST /body: Origin 'http://o0.example' not allowed"), 1u);
    EXPECT_EQ(log.count("not allowed"), 2u);

    g_refusal_ms += 9'999;
    refuse("late");
    EXPECT_EQ(log.count("not allowed"), 2u) << "the window had not run out";
    g_refusal_ms += 1;
    refuse("next");
    EXPECT_EQ(log.count("Host 'anext.example' not allowed (300 more suppressed)"), 1u);
    EXPECT_EQ(log.count("Origin 'http://onext.example' not allowed (300 more suppressed)"), 1u);
    EXPECT_EQ(log.count("not allowed"), 4u);
}

TEST_F(HttpServer, NoHostPassesAndBindingAllInterfacesAdmitsAnyHost) {
    auto port = start();
    {
        raw_connection raw(port);
        raw.write("GET /echo/a HTTP/1.0\r\n\r\n");
        EXPECT_EQ(status_of(raw.read_all()), 200);
    }
    _server->stop();
    korva::net::server_options o;
    o.host = "0.0.0.0";
    port = start(o);
    http_client c(port);
    EXPECT_EQ(c.get("/echo/a", {{"Host", "my-machine.lan"}}).status, 200);
    EXPECT_EQ(c.request("POST", "/body", "x", {{"Origin", "http://evil.example"}}).status, 403);
}

}  // namespace

namespace {

// The descriptors of this process that are TCP sockets on `port` (listening
// or connected), with whether each closes on exec.
std::vector<bool> sockets_on_port(std::uint16_t port) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
        }
    }
    std::vector<bool> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(e.path(), ec).string();
        if (ec || !target.starts_with("socket:[")) continue;
        if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
        const int fd = std::stoi(e.path().filename().string());
        out.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return out;
}

}  // namespace

// A program the host starts later (the hub's web processes) would otherwise
// hold the port open after the service stopped.
TEST_F(HttpServer, ItsSocketsAreNotInheritedByProgramsStartedLater) {
    const auto port = start();
    raw_connection kept(port);  // kept open: its accepted socket stays
    kept.write("GET /echo/a HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(status_of(kept.read_until("\r\n\r\n")), 200);
    const auto sockets = sockets_on_port(port);
    ASSERT_GE(sockets.size(), 2u) << "the listening socket and the accepted one";
    for (const bool cloexec : sockets) EXPECT_TRUE(cloexec);
}
