// The hub starts other programs (pkexec, systemctl, xdg-open and the browser
// it opens) while its service runs: none of them may keep the service's serial
// ports, sockets or files open.

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sarn_grip.hpp"
#include "sim/torvik3.hpp"
#include "support/forked_host.hpp"
#include "support/service_host.hpp"

extern char** environ;

namespace korva::test {
namespace {

enum class host_outcome { clean, not_loaded, not_started, devices_not_ready, not_spawned, no_reply };

// Between the program's listing and what the host holds afterwards.
constexpr std::string_view still_held_marker = "--- still held by the host";

std::atomic<int> g_arms_ready{0};
std::atomic<int> g_grips_ready{0};

void count_ready(int32_t, const char* message) {
    if (std::strstr(message, "ready edge detected -> device_connected_event enqueued")) ++g_arms_ready;
    if (std::strstr(message, "] first status_update on port(")) ++g_grips_ready;
}

// A client's connection to the HTTP port, kept open once its request was
// answered: the service then holds the connection it accepted.
int answered_connection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
    const std::string request = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    pollfd reply{fd, POLLIN, 0};
    char chunk[256];
    if (::poll(&reply, 1, 10'000) != 1 || ::read(fd, chunk, sizeof chunk) <= 0) return -1;
    return fd;
}

// Whatever the child holds but its standard streams and `report` goes: the
// descriptors a program it starts holds are then the library's alone.
void keep_only_standard_streams_and(int report) {
    std::vector<int> others;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd > 2 && fd != report) others.push_back(fd);
    }
    for (const int fd : others) ::close(fd);
}

// In a child: a host with two simulated arms and a wired grip, all three
// ready, and a client connected, starts a program that lists its own open
// descriptors into `report`.
// The devices are simulated in the child: a thread the parent had just
// started when it forked may hold a lock the child's threads then wait for.
[[noreturn]] void host_that_starts_a_program(int report) {
    keep_only_standard_streams_and(report);
    sim::torvik3 arm_a, arm_b;
    sim::torvik3::info other;
    other.id = 0x0B40;
    arm_b.set_info(other);
    sim::sarn_grip grip;
    service_library lib;
    if (!lib.bind(::dlopen(KORVA_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL)))
        _exit(static_cast<int>(host_outcome::not_loaded));
    const host_ports ports;
    const auto settings = port_settings(
        ports.http, ports.http, ports.ws, ports.events,
        ",\"devices/detection/additional_ports\":[\"" + arm_a.path() + "\",\"" + arm_b.path() +
            "\",\"" + grip.path() + "\"],\"devices/detection/scan_period_ms\":100");
    lib.register_log(count_ready);
    KorvaService* service = lib.create();
    if (!service || !lib.start(service, settings.c_str()))
        _exit(static_cast<int>(host_outcome::not_started));
    if (!eventually([] { return g_arms_ready.load() >= 2 && g_grips_ready.load() >= 1; },
                    std::chrono::seconds(60)))
        _exit(static_cast<int>(host_outcome::devices_not_ready));
    if (answered_connection(ports.http) < 0) _exit(static_cast<int>(host_outcome::no_reply));
    // The shell lists its own descriptors through a program of its own.
    std::string program = "/bin/sh", script = "ls -l /proc/$$/fd; true";
    std::string dash_c = "-c";
    char* argv[] = {program.data(), dash_c.data(), script.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report, STDOUT_FILENO);
    pid_t shell = -1;
    const int spawned = posix_spawn(&shell, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) _exit(static_cast<int>(host_outcome::not_spawned));
    std::string how;
    const auto code = wait_child(shell, how, std::chrono::seconds(30));
    // What the host itself still holds, once the program has listed its own.
    std::string held = std::string(still_held_marker) + "\n";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        held += std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
    }
    (void)!::write(report, held.data(), held.size());
    lib.stop(service);
    lib.destroy(service);
    _exit(static_cast<int>(code == 0 ? host_outcome::clean : host_outcome::not_spawned));
}

// The descriptor numbers of an `ls -l /proc/PID/fd` listing, less those the
// host no longer held once the program had listed them, when they are pipes:
// the sanitizers' runtime probes memory through a pipe it opens without
// close-on-exec and closes at once, and a program started meanwhile inherits
// both its ends. What the library opens it keeps, so it is still held.
std::set<int> descriptors_listed(const std::string& report) {
    const auto marker = report.find(still_held_marker);
    const std::string listing = report.substr(0, marker);
    std::set<std::string> held;
    if (marker != std::string::npos) {
        std::istringstream targets(report.substr(marker + still_held_marker.size()));
        for (std::string target; std::getline(targets, target);) held.insert(target);
    }
    std::set<int> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto number = line.rfind(' ', arrow - 1);
        const int fd = std::stoi(line.substr(number + 1, arrow - number - 1));
        const auto target = line.substr(arrow + 4);
        if (fd > 2 && target.starts_with("pipe:[") && !held.contains(target)) continue;
        fds.insert(fd);
    }
    return fds;
}

TEST(ProgramsAHostStarts, HoldOnlyTheirStandardStreams) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        host_that_starts_a_program(report[1]);
    }
    ::close(report[1]);
    std::string how;
    const auto code = wait_child(child, how);
    // A program left behind by a killed child must not hold the read up.
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    std::string listing;
    char chunk[4096];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
        listing.append(chunk, static_cast<std::size_t>(n));
    ::close(report[0]);
    ASSERT_GE(code, 0) << how;
    const char* const meaning[] = {"clean", "the library or its entry points did not load",
                                   "the service did not start",
                                   "the arms and the grip did not all get ready",
                                   "the program could not be started",
                                   "the service did not answer a client"};
    ASSERT_EQ(code, 0) << (code < 6 ? meaning[code] : "unknown exit code");
    EXPECT_EQ(descriptors_listed(listing), (std::set<int>{0, 1, 2})) << listing;
}

}  // namespace
}  // namespace korva::test
