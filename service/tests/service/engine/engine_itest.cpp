// A whole service in this process: bootstrapper, engine and servers on free
// ports, without devices.
#include "service/engine/engine.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/lasting.hpp"
#include "core/settings.hpp"
#include "service/engine/service_bootstrapper.hpp"
#include "service/main_loop.hpp"
#include "support/log_capture.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

using test::eventually;
using test::free_port;

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}
std::size_t descriptors() { return entries("/proc/self/fd"); }
std::size_t threads() { return entries("/proc/self/task"); }

// Listens on a port of the loopback until destroyed. It binds as the
// service does: a port that only closed connections still name (another
// test process's, before this one reserved it) is free, and only a listener
// holds it.
struct occupant {
    explicit occupant(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    }
    ~occupant() { ::close(fd); }
    int fd = -1;
    bool bound = false;
};

struct ports {
    std::uint16_t http = free_port(), legacy = http, ws = free_port(), events = free_port();
};

std::string settings_of(const ports& p) {
    return test::port_settings(p.http, p.legacy, p.ws, p.events);
}

class Engine : public ::testing::Test {
protected:
    Engine() { main_loop::get_instance(); }
    test::log_capture log;
};

TEST_F(Engine, OneServerPerDistinctPort) {
    const std::uint16_t one = free_port();
    const struct {
        ports p;
        std::size_t servers;
    } cases[] = {
        {ports{}, 3},
        {ports{one, one, one, one}, 1},
    };
    for (const auto& c : cases) {
        service_bootstrapper b;
        ASSERT_TRUE(b.start(settings_of(c.p))) << c.servers;
        ASSERT_NE(engine::get_instance(), nullptr);
        EXPECT_EQ(engine::get_instance()->server_ports().size(), c.servers);
        EXPECT_EQ(log.count("[engine] server running @ 127.0.0.1:"), c.servers);
        EXPECT_NE(engine::get_instance()->get_http_manager(), nullptr);
        b.stop();
        log.clear();
    }
}

TEST_F(Engine, OccupiedPortFailsTheStartLeakingNothingAndTheHandleStartsLater) {
    ports p;
    service_bootstrapper b;
    // The handle's I/O context opens its reactor once, on its first start.
    ASSERT_TRUE(b.start(settings_of(p)));
    b.stop();
    const auto fds = descriptors();
    const auto tasks = threads();
    log.clear();
    {
        occupant busy(p.ws);
        ASSERT_TRUE(busy.bound);
        EXPECT_FALSE(b.start(settings_of(p)));
        EXPECT_EQ(log.count("[engine] failed to start @ 127.0.0.1:" + std::to_string(p.ws) +
                            " (code "),
                  1u);
        EXPECT_EQ(log.count("Korva Service is unable to start"), 1u);
        EXPECT_EQ(log.count("Check that no other instances of the service is running"), 1u);
        EXPECT_EQ(log.count("[engine] service failed to start"), 1u);
        // The ports that did open are free again.
        EXPECT_TRUE(occupant(p.http).bound);
        EXPECT_TRUE(occupant(p.events).bound);
        EXPECT_FALSE(core::settings::boot_settings_locked());
    }
    EXPECT_EQ(descriptors(), fds);
    EXPECT_TRUE(eventually([&] { return threads() == tasks; })) << threads() << " vs " << tasks;
    ASSERT_TRUE(b.start(settings_of(p)));
    b.stop();
    EXPECT_EQ(descriptors(), fds);
    EXPECT_TRUE(eventually([&] { return threads() == tasks; })) << threads() << " vs " << tasks;
}

TEST_F(Engine, BootKeysAreLockedWhileRunning) {
    ports p;
    service_bootstrapper b;
    ASSERT_TRUE(b.start(settings_of(p)));
    EXPECT_TRUE(core::settings::boot_settings_locked());
    EXPECT_FALSE(core::settings::apply_json("communication/http/port", "1234"));
    EXPECT_FALSE(core::settings::apply_json("devices/detection/scan_period_ms", "250"));
    EXPECT_TRUE(core::settings::apply_json("devices/detection/block_looping_ports", "false"));
    b.stop();
    EXPECT_FALSE(core::settings::boot_settings_locked());
    EXPECT_TRUE(core::settings::apply_json("communication/http/port", std::to_string(p.http)));
}

TEST_F(Engine, StartAndStopLinesInOrder) {
    service_bootstrapper b;
    ASSERT_TRUE(b.start(settings_of(ports{})));
    b.stop();
    const std::vector<std::string> order = {
        "[engine] start: begin",
        "[engine] applying bulk settings...",
        "[engine] boot settings locked",
        "[engine] constructing http_manager...",
        "[engine] scheduling detection timer (",
        "[engine] creating modules...",
        "[engine] modules created",
        "[engine] starting HTTP & WS servers:",
        "[engine] starting modules...",
        "[engine] starting server @ 127.0.0.1:",
        "[engine] server running @ 127.0.0.1:",
        "[engine] starting main_loop lower-bound ticker...",
        "[engine] main_loop lower-bound ticker started",
        "[engine] starting detection timer...",
        "[engine] service started",
        "Korva Service started gracefully",
        "[engine] stop: begin",
        "[engine] stopping server @ 127.0.0.1:",
        "[engine] stopping main_loop lower-bound ticker...",
        "[engine] stopping detection timer...",
        "[engine] resetting http_manager...",
        "[engine] quiescing main_loop...",
        "[engine] deleting modules...",
        "[engine] service stopped",
        "Korva Service has stopped",
    };
    const auto messages = log.messages();
    std::size_t at = 0;
    for (const auto& line : order) {
        while (at < messages.size() && messages[at].find(line) == std::string::npos) ++at;
        ASSERT_LT(at, messages.size()) << "missing or out of order: " << line;
    }
}

TEST_F(Engine, DrainWaitsInSlicesThenForcesTheStop) {
    service_bootstrapper b;
    b.set_drain_slice_for_test(std::chrono::milliseconds(5));
    ASSERT_TRUE(b.start(settings_of(ports{})));
    std::promise<void> release;
    auto released = release.get_future().share();
    boost::asio::post(b.io(), [released] { released.wait(); });
    std::thread releaser([&] {
        // Released once the forced stop is logged: the handler then ends.
        eventually([&] { return log.count("forcing io_service stop") == 1; },
                   std::chrono::seconds(60));
        release.set_value();
    });
    b.stop();
    releaser.join();
    for (int s = 1; s <= 5; ++s)
        EXPECT_EQ(log.count("Korva Service io thread still draining (" + std::to_string(s) +
                            " s)..."),
                  1u)
            << s;
    EXPECT_EQ(log.count("Korva Service io thread did not drain within 5 s: forcing io_service "
                        "stop; remaining handlers are stranded"),
              1u);
    EXPECT_EQ(log.count("Korva Service has stopped"), 1u);
}

// What a process that ends now would read: whether a service counts as
// alive, as a seam saw it.
std::atomic<int> g_seen_alive{-1};
void note_alive() { g_seen_alive = core::any_service_alive() ? 1 : 0; }

// A service counts as alive to the end of every thread of its own, so that a
// process ending meanwhile leaves what they reach (the settings, the log's
// sinks): here, from inside its engine's construction, the engine's threads
// already running; the worker of a stop below.
TEST_F(Engine, AnEngineCountsAsAliveFromInsideItsConstruction) {
    engine::set_construction_seam_for_test(&note_alive);
    {
        boost::asio::io_context io;
        engine e(io);
    }
    engine::set_construction_seam_for_test(nullptr);
    EXPECT_EQ(g_seen_alive.load(), 1) << "not counted inside the engine's construction";
    EXPECT_FALSE(core::any_service_alive());
}

// The worker counts the service alive to its last line, once the engine it
// tore down has stopped counting.
TEST_F(Engine, StopFromTheLogCallbackOnTheIoThreadCompletesOnAWorker) {
    service_bootstrapper::set_worker_seam_for_test(&note_alive);
    service_bootstrapper b;
    std::atomic<bool> asked{false};
    log.on_record([&](const test::log_record& r) {
        if (r.message == "stop me" && !asked.exchange(true)) b.stop();
    });
    ASSERT_TRUE(b.start(settings_of(ports{})));
    boost::asio::post(b.io(), [] { KORVA_INFO("stop me"); });
    ASSERT_TRUE(eventually([&] {
        return log.count("Korva Service has stopped (teardown completed on a worker thread)") == 1;
    }));
    EXPECT_EQ(log.count("Korva Service stop requested from a service thread: completing "
                        "asynchronously on a worker"),
              1u);
    EXPECT_EQ(engine::get_instance(), nullptr);
    service_bootstrapper::set_worker_seam_for_test(nullptr);
    EXPECT_EQ(g_seen_alive.load(), 1) << "not counted on the worker once the engine had gone";
}

}  // namespace
}  // namespace korva::service
