// The bridge's cells written by many connections at once while the frame
// copies them, and detectors dropped while their tasks run.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/runtime.hpp"
#include "hid/api/browser_url_receiver.hpp"
#include "hid/io/active_app_detector.hpp"
#include "hid/io/detector_stop.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace bridge = device_manager::hid::api::browser_url_receiver;

// One request, the whole reply (until the bridge closes; 20 s at most).
std::string post(std::uint16_t port, const std::string& target, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        const auto request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + body;
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[1024];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, std::size_t(n));
        }
    }
    ::close(fd);
    return reply;
}

TEST(BrowserBridgeConcurrency, ConnectionsWriteTheCellsWhileTheFrameCopiesThem) {
    device_manager::framework::Runtime runtime{2};
    bridge::stop();
    ASSERT_TRUE(bridge::start_on_port(runtime, 0));
    bridge::HID_ACTIVE = true;
    const auto port = bridge::listening_port().value_or(0);
    ASSERT_NE(port, 0);

    std::atomic<bool> done{false};
    std::size_t frames = 0;
    std::thread frame([&] {
        while (!done) {
            const auto url = bridge::current_url();
            const auto element = bridge::current_haptic_element();
            if (!url.empty() && url.rfind("https://page/", 0) != 0) ADD_FAILURE() << "torn address " << url;
            if (element && !(element->intensity >= 0.0f && element->intensity <= 1.0f)) ADD_FAILURE() << "torn element";
            ++frames;
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> served{0};
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const auto n = std::to_string(t * 25 + i);
                const bool page = i % 2 == 0;
                const auto reply = page ? post(port, "/", R"({"url":"https://page/)" + n + "\"}")
                                        : post(port, "/haptic", R"({"event":"enter","intensity":0.)" + n + "}");
                if (reply == bridge::reply_no_content) ++served;
            }
        });
    for (auto& c : clients) c.join();
    done = true;
    frame.join();
    bridge::stop();
    EXPECT_EQ(served.load(), 200);
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(bridge::current_url().rfind("https://page/", 0), 0u);
}

TEST(ActiveAppConcurrency, DetectorsDroppedWhileTheirTasksRun) {
    hub_test::SessionBus bus;
    hub_test::TempDir runtime_dir;  // for an accessibility bus the session bus may start
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    device_manager::framework::Runtime runtime{2};
    for (int round = 0; round < 20; ++round) {
        auto d = runtime.block_on(
            []() -> device_manager::framework::Task<std::unique_ptr<device_manager::hid::io::HIDActiveApplicationDetector>> {
                co_return std::make_unique<device_manager::hid::io::HIDActiveApplicationDetector>();
            }());
        d->update_active_app();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (device_manager::hid::io::RunningTask::running() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(device_manager::hid::io::RunningTask::running(), 0) << "detector tasks still running after 30 s";
}

}  // namespace
