#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sarn_grip.hpp"
#include "sim/torvik3.hpp"
#include "support/service_host.hpp"

namespace korva::test {
namespace {

service_host host_with(const std::vector<std::string>& ports, host_ports p = {}) {
    return service_host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, ports, p);
}

TEST(ServiceHost, WiredGripConnectsLoopsAndTheHostStopsCleanly) {
    sim::sarn_grip grip;
    auto host = host_with({grip.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    const std::string port = grip.path();
    for (std::size_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(host.wait_for("ready edge on port(" + port + ") -> device_connected_event enqueued",
                                  round))
            << host.log();
        grip.stay_silent();
        ASSERT_TRUE(host.wait_for("disconnected from port(" + port +
                                      ") while ready -> device_disconnected_event",
                                  round))
            << host.log();
        grip.answer_normally();
    }
    EXPECT_TRUE(host.wait_for("Detected device connection loop on port(" + port +
                              ") [sarn_grip] (3 disconnects in 60000 ms). "))
        << host.log();
    host.terminate();
    EXPECT_TRUE(host.wait_for("Korva Service has stopped")) << host.log();
    EXPECT_EQ(host.wait_exit(), 0);
}

// An idle service polls a wired grip strictly: each poll once the grip has
// answered the one before, so that it goes at the pace of the grip's answers
// (one exchange in 2.7 ms on a real grip's line). A poll sent ahead of the
// answer would wake the main loop at the pty's pace instead.
TEST(ServiceHost, AWiredGripIsPolledOnlyOnceItAnsweredTheLastPoll) {
    sim::sarn_grip grip;
    // Longer than the line takes, so that a poll ahead of the answer shows.
    constexpr auto reply_delay = std::chrono::milliseconds(10);
    grip.set_reply_delay(reply_delay);
    auto host = host_with({grip.path()});
    ASSERT_TRUE(host.wait_for("first status_update on port(" + grip.path() + ") -> ready"))
        << host.log();
    const auto from = grip.device().received_count();
    ASSERT_TRUE(grip.device().wait_for_received(from + 100, std::chrono::seconds(60)))
        << "the grip's polls stopped\n"
        << host.log();
    std::vector<sim::bytes> messages;
    std::vector<std::chrono::steady_clock::time_point> at;
    grip.device().received_since(from, messages, at);
    std::optional<std::chrono::steady_clock::time_point> last;
    std::size_t polls = 0, early = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].front() != sim::sarn_grip::k_state_update) continue;
        ++polls;
        // The grip answers `reply_delay` after a poll arrives, not sooner.
        if (last && at[i] - *last < reply_delay) ++early;
        last = at[i];
    }
    EXPECT_GE(polls, 90u) << "the grip got other messages than polls";
    EXPECT_EQ(early, 0u) << early << " of " << polls << " polls came before the grip had answered the one before";
    host.terminate();
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST(ServiceHost, ArmGetsReadyAndItsHangUpIsADisconnect) {
    sim::torvik3 arm;
    auto host = host_with({arm.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected -> device_connected_event enqueued",
                              1, std::chrono::seconds(60)))
        << host.log();
    arm.device().hang_up();
    EXPECT_TRUE(host.wait_for("[torvik3 #0A3F] disconnected from port(" + arm.path() +
                              ") while ready -> device_disconnected_event"))
        << host.log();
    host.terminate();
    EXPECT_TRUE(host.wait_for("Korva Service has stopped")) << host.log();
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST(ServiceHost, StartedByHandWritesNothingBelowInfoAndOnlyWholeLines) {
    service_host host(service_host::by_hand{}, KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY);
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    host.terminate();
    EXPECT_EQ(host.wait_exit(), 0);
    ASSERT_TRUE(host.wait_for_end()) << "the host's output did not end\n" << host.log();
    EXPECT_EQ(host.count("Korva Service has stopped"), 1u) << host.log();
    // Its standard output and error, the library's own prints at load and at
    // exit included, in the lines as they came: each one a whole record.
    const auto log = host.log();
    std::size_t lines = 0;
    for (std::size_t at = 0, next; at < log.size(); at = next + 1) {
        next = log.find('\n', at);
        const auto line = log.substr(at, next - at);
        ++lines;
        const bool whole = line.starts_with("INFO ") || line.starts_with("WARNING ") ||
                           line.starts_with("ERROR ") || line.starts_with("FATAL ");
        EXPECT_TRUE(whole) << line;
    }
    EXPECT_GT(lines, 2u);
    EXPECT_EQ(host.count("Registered setting"), 0u);
}

TEST(ServiceHost, AnOccupiedPortFailsTheStart) {
    // The kernel picks the port held: a free port chosen first could be
    // taken by a test running beside this one before the bind.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t size = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
    host_ports p;
    p.ws = ntohs(a.sin_port);
    auto host = host_with({}, p);
    EXPECT_EQ(host.wait_exit(), 1);
    host.wait_for("Korva Service stopped gracefully");
    const auto log = host.log();
    EXPECT_NE(log.find("[engine] failed to start @ 127.0.0.1:" + std::to_string(p.ws) + " (code"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("): the port is already in use by another program"), std::string::npos) << log;
    EXPECT_NE(log.find("Korva Service is unable to start"), std::string::npos) << log;
    EXPECT_NE(log.find("Check that no other instances of the service is running"), std::string::npos);
    ::close(fd);
}

}  // namespace
}  // namespace korva::test
