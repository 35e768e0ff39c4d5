#include "hid/api/browser_url_receiver.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "framework/runtime.hpp"
#include "support/paused_clock.hpp"
#include "support/log_file.hpp"

namespace {

namespace bridge = device_manager::hid::api::browser_url_receiver;
using namespace std::chrono_literals;

// A raw loopback client: what it writes goes out as given, one write per segment.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, bool connect_now = true) : _port(port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (connect_now) connect();
    }
    void connect() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(_port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~RawClient() {
        if (_fd >= 0) ::close(_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool ok() const { return _fd >= 0; }
    // Ends what this client writes.
    void finish() { ::shutdown(_fd, SHUT_WR); }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(std::size_t(n));
        }
    }
    // Everything until the server closes (20 s at most: then a failure).
    std::string reply() {
        std::string out;
        char buf[4096];
        pollfd p{_fd, POLLIN, 0};
        while (true) {
            if (::poll(&p, 1, 20000) <= 0) {
                ADD_FAILURE() << "the bridge neither replied nor closed within 20 s";
                return out;
            }
            const auto n = ::recv(_fd, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, std::size_t(n));
        }
    }

private:
    std::uint16_t _port;
    int _fd = -1;
};

std::string round_trip(std::uint16_t port, std::string_view request) {
    RawClient c(port);
    EXPECT_TRUE(c.ok());
    c.send(request);
    return c.reply();
}

std::string report(std::string_view body, std::string_view extra_headers = "", std::string_view target = "/") {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
}

class BrowserBridge : public ::testing::Test {
protected:
    void SetUp() override {
        bridge::stop();
        bridge::shared_url()->set("");
        bridge::shared_haptic_element()->set(std::nullopt);
    }
    // Every connection's pause has ended before the runtime goes: a pause
    // left waiting on the clock would never end, nor free its task.
    void TearDown() override {
        bridge::stop();
        const auto until = std::chrono::steady_clock::now() + 20s;
        while ((clock->pending() != 0 || bridge::open_connections() != 0) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(clock->pending(), 0u) << "connection pauses still pending after 20 s";
        EXPECT_EQ(bridge::open_connections(), 0) << "connection tasks still running after 20 s";
    }

    std::uint16_t start(std::uint16_t port = 0) {
        const auto started = bridge::start_on_port(runtime, port, {clock});
        EXPECT_TRUE(started) << started.error();
        bridge::HID_ACTIVE = true;  // as the actor does
        return bridge::listening_port().value_or(0);
    }

    device_manager::framework::Runtime runtime{2};
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
};

TEST_F(BrowserBridge, ReportsReachTheCellsAndTheReplyFollowsTheEngine) {
    const auto port = start();
    ASSERT_NE(port, 0);
    EXPECT_EQ(round_trip(port, "OPTIONS /haptic HTTP/1.1\r\n\r\n"), bridge::reply_no_content);
    EXPECT_EQ(round_trip(port, report(R"({"url":"https://a.example/x","version":"1.2.0"})")), bridge::reply_no_content);
    EXPECT_EQ(bridge::current_url(), "https://a.example/x");
    EXPECT_EQ(round_trip(port, report(R"({"url":"https://b.example","version":"0.9.5"})")),
              bridge::reply_ok(bridge::outdated_body()));
    EXPECT_EQ(bridge::current_url(), "https://a.example/x");

    EXPECT_EQ(round_trip(port, report(R"({"event":"enter","intensity":2.5})", "", "/haptic")), bridge::reply_no_content);
    const auto element = bridge::current_haptic_element();
    ASSERT_TRUE(element);
    EXPECT_EQ(*element, (bridge::HapticElementState{"bump", 1.0f, 80.0f}));
    round_trip(port, report(R"({"event":"leave"})", "", "/haptic"));
    EXPECT_FALSE(bridge::current_haptic_element());

    bridge::stop();
    EXPECT_FALSE(bridge::HID_ACTIVE);
    EXPECT_FALSE(bridge::listening_port());
    // The port is free at once, the address kept; now the engine is off.
    const auto again = bridge::start_on_port(runtime, port, {clock});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(bridge::current_url(), "https://a.example/x");
    EXPECT_EQ(round_trip(port, report(R"({"url":"https://c.example","version":"1.0"})")),
              bridge::reply_ok(bridge::body_inactive));
    EXPECT_EQ(bridge::current_url(), "https://c.example");
    // A second start while listening changes nothing.
    EXPECT_TRUE(bridge::start_on_port(runtime, 0, {clock}));
    EXPECT_EQ(bridge::listening_port(), port);
}

TEST_F(BrowserBridge, AWebPageNeitherDrivesNorReadsIt) {
    const auto port = start();
    bridge::shared_url()->set("kept");
    for (const std::string origin : {"https://example.org", "null", "file://", "http://localhost:3000"}) {
        EXPECT_EQ(round_trip(port, report(R"({"url":"https://evil.example"})", "Origin: " + origin + "\r\n")),
                  bridge::reply_forbidden)
            << origin;
        EXPECT_EQ(round_trip(port, report(R"({"event":"enter"})", "Origin: " + origin + "\r\n", "/haptic")),
                  bridge::reply_forbidden);
        EXPECT_EQ(round_trip(port, "OPTIONS / HTTP/1.1\r\nOrigin: " + origin + "\r\n\r\n"), bridge::reply_no_content);
    }
    EXPECT_EQ(bridge::current_url(), "kept");
    EXPECT_FALSE(bridge::current_haptic_element());
    EXPECT_EQ(round_trip(port, report(R"({"url":"ext"})", "Origin: moz-extension://5e1d-aa\r\n")), bridge::reply_no_content);
    EXPECT_EQ(bridge::current_url(), "ext");
}

TEST_F(BrowserBridge, OnlyTheFirstReadIsJudged) {
    const auto port = start();
    {
        // The body follows in a second segment, after the reply: never read.
        RawClient c(port);
        c.send("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n");
        EXPECT_EQ(c.reply(), bridge::reply_no_content);
        c.send(R"({"url":"u"})");
    }
    {
        RawClient c(port);
        c.send("POST / HTTP/1.1\r\nContent-Length: 11\r\n");
        EXPECT_EQ(c.reply(), bridge::reply_no_content);
        c.send("\r\n{\"url\":\"u\"}");
    }
    EXPECT_EQ(bridge::current_url(), "");
    // Over 4096 bytes: the body is cut, nothing stored.
    EXPECT_EQ(round_trip(port, report(R"({"url":")" + std::string(5000, 'z') + "\"}")), bridge::reply_no_content);
    EXPECT_EQ(round_trip(port, report(R"({"url":")" + std::string(3900, 'y') + "\"}")), bridge::reply_no_content);
    EXPECT_EQ(bridge::current_url(), std::string(3900, 'y'));
    // A client that closes without a word gets nothing.
    RawClient quiet(port);
    quiet.finish();
    EXPECT_EQ(quiet.reply(), "");
}

TEST_F(BrowserBridge, ASilentConnectionIsClosedAfterItsLimit) {
    const auto port = start();
    RawClient silent(port);
    ASSERT_TRUE(clock->wait_for_pauses(bridge::silent_connection_limit));
    // Others are served meanwhile.
    EXPECT_EQ(round_trip(port, report(R"({"url":"busy"})")), bridge::reply_no_content);
    clock->advance(bridge::silent_connection_limit);
    EXPECT_EQ(silent.reply(), "");
    EXPECT_EQ(bridge::current_url(), "busy");
}

TEST_F(BrowserBridge, APortHeldByAnotherProcessIsReported) {
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
        const std::uint16_t port = ntohs(at.sin_port);
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
        char c;
        while (::read(done[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    std::uint16_t port = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 20000), 0) << "the other process did not listen within 20 s";
    ASSERT_EQ(::read(ready[0], &port, sizeof port), ssize_t(sizeof port));
    hub_test::LogFile log;
    ::testing::internal::CaptureStderr();
    const auto started = bridge::start_on_port(runtime, port, {clock});
    const auto err = ::testing::internal::GetCapturedStderr();
    ::close(done[1]);
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(started);
    const auto prefix = "[BrowserURL] Failed to bind 127.0.0.1:" + std::to_string(port) + ": ";
    EXPECT_EQ(started.error().rfind(prefix, 0), 0u) << started.error();
    EXPECT_GT(started.error().size(), prefix.size());
    EXPECT_EQ(err, "");
    EXPECT_EQ(log.messages("error"),
              started.error() + "\n[BrowserURL] Is Korva Hub or another instance already running?\n");
    EXPECT_FALSE(bridge::listening_port());
}

// Counts the accept warnings as they are logged: reading the log file back
// would need a descriptor, and there are none while accepts fail.
class AcceptWarnings {
public:
    AcceptWarnings() : _log(device_manager::framework::LogConfig{_dir.path() / "hub.log"}) {
        _log.set_page_sink([this](device_manager::framework::LogLevel, std::string_view, std::string_view message) {
            if (message.starts_with("[BrowserURL] Accept error: ")) ++_count;
        });
        device_manager::framework::set_process_log(&_log);
    }
    ~AcceptWarnings() { device_manager::framework::set_process_log(nullptr); }
    int count() const { return _count.load(); }

private:
    hub_test::TempDir _dir;
    device_manager::framework::Log _log;
    std::atomic<int> _count{0};
};

TEST_F(BrowserBridge, AcceptFailuresPauseAndWarnAtMostOncePerSecond) {
    AcceptWarnings log;
    const auto port = start();
    // Take every descriptor the process may open: the next accept fails.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Their descriptors first, connected once there are no more.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(port, false));
    int highest = 0;
    for (int fd = 0; fd < 65536 && fd < int(saved.rlim_cur); ++fd)
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit low = saved;
    low.rlim_cur = rlim_t(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;  // the free numbers below the limit
    struct Restore {
        rlimit limit;
        std::vector<int>& fds;
        ~Restore() {
            for (const int fd : fds) ::close(fd);
            fds.clear();
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    } restore{saved, fillers};
    fillers.reserve(4096);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    for (auto& c : clients) {
        c->connect();
        ASSERT_TRUE(c->ok());
        c->send(report(R"({"url":"after"})"));
    }

    // Each failure pauses 100 ms; ten of them make one second and a second warning.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(clock->wait_for_pauses(bridge::accept_retry_pause));
        clock->advance(bridge::accept_retry_pause);
    }
    ASSERT_TRUE(clock->wait_for_pauses(bridge::accept_retry_pause));
    EXPECT_EQ(log.count(), 1);
    clock->advance(bridge::accept_retry_pause);
    ASSERT_TRUE(clock->wait_for_pauses(bridge::accept_retry_pause));
    EXPECT_EQ(log.count(), 2);

    // Descriptors again: the queued connections are served.
    for (const int fd : fillers) ::close(fd);
    fillers.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    clock->advance(bridge::accept_retry_pause);
    for (auto& c : clients) EXPECT_EQ(c->reply(), bridge::reply_no_content);
    EXPECT_EQ(bridge::current_url(), "after");
}

}  // namespace
