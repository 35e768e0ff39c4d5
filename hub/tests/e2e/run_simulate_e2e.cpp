// scripts/run --simulate arm,grip with a display, over the programs already
// built: it runs the hub, whose embedded service finds the simulated devices,
// and Ctrl-C ends the hub, its service and the simulators.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/default_ports_turn.hpp"
#include "support/http_client.hpp"
#include "support/hub_run.hpp"
#include "support/page_driver.hpp"
#include "support/program_env.hpp"
#include "support/service_host.hpp"
#include "support/started_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace run_simulate_e2e {
namespace {

using namespace std::chrono_literals;

template <class F>
bool within(std::chrono::seconds bound, F&& done) {
    for (const auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The hub's single-instance socket under `runtime` (its XDG_RUNTIME_DIR),
// bound and not listening; -1 when it cannot be.
int instance_socket(const hub_test::TempDir& runtime) {
    const auto path = runtime.path() / "co.korva.device-manager" / "instance.sock";
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::strncpy(u.sun_path, path.c_str(), sizeof u.sun_path - 1);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool answers(std::uint16_t port) {
    try {
        return korva::test::http_client(port).get("/version").status != 0;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(RunSimulateHub, TheHubsServiceListsTheSimulatedDevicesAndCtrlCLeavesNoProcess) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    hub_test::Xvfb xvfb;
    if (!xvfb.ok()) GTEST_SKIP() << xvfb.reason();
    hub_test::TempDir home;
    const auto run_dir = home.path() / "run";
    std::filesystem::create_directories(run_dir);
    ::chmod(run_dir.c_str(), 0700);
    // No session bus (no tray), its own runtime directory (no other hub's
    // single instance), its temporary directory in the test's.
    korva::test::service_host run({KORVA_RUN_SCRIPT, "--simulate", "arm,grip"},
                                  hub_test::with_program_env(
                                      {std::string("KORVA_RUN_BUILD_DIR=") + KORVA_BUILD_DIR, "DISPLAY=" + xvfb.display(),
                                       "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "NO_AT_BRIDGE=1",
                                       "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + run_dir.string(),
                                       "TMPDIR=" + home.path().string()}),
                                  {10000, 10001, 10020}, true);

    ASSERT_TRUE(run.wait_for("simulated: grip 4660 /dev/pts/")) << run.log();
    const auto said = run.log();
    const auto first = said.substr(0, said.find('\n'));
    EXPECT_NE(first.find("starting the hub (korva-device-manager)"), std::string::npos) << first;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first, m, std::regex("the simulated arm, grip .*its data in ([^ )]+)"))) << first;
    const std::filesystem::path data = m[1].str();
    EXPECT_EQ(data.parent_path(), home.path()) << "a private directory of the run";
    EXPECT_NE(said.find("simulated: arm 0A3F /dev/pts/"), std::string::npos) << said;

    korva::test::http_client http(10000);
    std::string devices;
    const bool listed = within(120s, [&] {
        try {
            devices = http.get("/devices").body;
        } catch (const std::exception&) {
            return false;  // not listening yet
        }
        return devices.find("\"device_id\":\"0A3F\"") != std::string::npos &&
               devices.find("\"device_id\":\"4660\"") != std::string::npos;
    });
    ASSERT_TRUE(listed) << devices << "\n" << run.log();
    // Nothing of the run's own, the simulators' FIFO among it, is left for
    // what the hub starts to inherit.
    const auto started = korva::test::child_named(run.pid(), "korva-device-manager");
    ASSERT_NE(started, 0) << "no hub among the run's children";
    EXPECT_EQ(korva::test::inherited_files_in(started, data), std::vector<std::string>{});

    const auto logs = data / "data" / "co.korva.device-manager" / "logs";
    EXPECT_TRUE(within(60s, [&] {
        const auto log = hub_test::folder_text(logs);
        return log.find("[torvik3x #0A3F] ready edge detected -> device_connected_event") != std::string::npos &&
               log.find("captured power-up defaults for torvik3x#0A3F") != std::string::npos;
    })) << hub_test::folder_text(logs);

    run.interrupt_group();
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
    EXPECT_TRUE(within(60s, [&] { return !run.group_alive(); })) << "a process of the run is left";
    EXPECT_FALSE(std::filesystem::exists(data)) << "the run's directory is removed";
    EXPECT_FALSE(answers(10000)) << "the service still answers";
}

TEST(RunSimulateHub, AServiceAlreadyOnTheHubsPortIsRefusedBeforeAnythingStarts) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    // The hub would use it, and the simulated devices would reach nothing.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(10000);
    const int one = 1;
    ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 10000 is taken";
    ASSERT_EQ(::listen(held, 4), 0);
    hub_test::TempDir home;
    // What a killed hub leaves behind: its instance socket, with no listener.
    const hub_test::TempDir runtime;
    const int stale = instance_socket(runtime);
    ASSERT_GE(stale, 0) << runtime.path();
    ::close(stale);
    {
        korva::test::service_host run({KORVA_RUN_SCRIPT, "--simulate", "arm"},
                                      {std::string("KORVA_RUN_BUILD_DIR=") + KORVA_BUILD_DIR, "DISPLAY=:0",
                                       "XDG_RUNTIME_DIR=" + runtime.path().string(), "TMPDIR=" + home.path().string()},
                                      {10000, 10001, 10020}, true);
        EXPECT_EQ(run.wait_exit(), 1) << run.log();
        const auto said = run.said();
        EXPECT_EQ(said.rfind("scripts/run: a service already answers on 127.0.0.1:10000", 0), 0) << said;
        EXPECT_EQ(said.find("simulated:"), std::string::npos) << said;
        EXPECT_TRUE(within(60s, [&] { return !run.group_alive(); }));
    }
    ::close(held);
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "the run's directory is removed";
}

// The user's hub already runs, with its service on the default ports: a run
// of the hub says so first, and one with simulated devices stops there, as
// its hub would hand over to the running one and the devices reach nothing.
TEST(RunSimulateHub, TheUsersRunningHubIsNamedBeforeARunIsAnnounced) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    hub_test::Xvfb xvfb;
    if (!xvfb.ok()) GTEST_SKIP() << xvfb.reason();
    hub_test::TempDir home;
    const hub_test::PageDriver driver(home.path() / "run" / "page-driver.sock");
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(within(120s, [] { return answers(10000); })) << "the running hub's service never answered";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string then;  // a later line of the run
    };
    const std::vector<Case> cases{
        {{"--simulate", "arm"}, 1, "quit it"},
        {{}, 0, "Korva Hub is already running: its window was brought forward."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{KORVA_RUN_SCRIPT};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.size() > 1 ? args[1] + " " + args[2] : std::string("no arguments"));
        korva::test::service_host run(args,
                                      hub_test::with_program_env(
                                          {std::string("KORVA_RUN_BUILD_DIR=") + KORVA_BUILD_DIR, "DISPLAY=" + xvfb.display(),
                                           "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "NO_AT_BRIDGE=1",
                                           "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                                           "TMPDIR=" + home.path().string()}),
                                      {10000, 10001, 10020}, true);
        EXPECT_EQ(run.wait_exit(), c.status) << run.log();
        EXPECT_TRUE(within(60s, [&] { return !run.group_alive(); }));
        const auto said = run.said();
        const auto first = said.substr(0, said.find('\n'));
        EXPECT_NE(first.find("the hub (korva-device-manager) is already running"), std::string::npos) << said;
        EXPECT_EQ(said.find("starting the hub"), std::string::npos) << said;
        EXPECT_EQ(said.find("simulated:"), std::string::npos) << said;
        EXPECT_NE(said.find(c.then), std::string::npos) << said;
        EXPECT_EQ(said.find("tray menu"), std::string::npos) << "no tray host runs here: " << said;
    }
    EXPECT_EQ(hub.end(), 0) << "the running hub was left as it was";
}

// A hub's single-instance socket listening while other sockets come and go,
// as the page processes of a running hub open and close theirs: every run
// names the running hub, none takes it for gone.
TEST(RunScript, NamesARunningHubWhileOtherSocketsComeAndGo) {
    hub_test::TempDir home;
    const hub_test::TempDir runtime;
    const int listener = instance_socket(runtime);
    ASSERT_GE(listener, 0) << runtime.path();
    ASSERT_EQ(::listen(listener, 8), 0);
    // As the hub does: it reads a line, finds no hand-over in it and closes.
    std::thread hub([listener] {
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            char ch = 0;
            for (pollfd p{c, POLLIN, 0}; ch != '\n' && ::poll(&p, 1, 10'000) > 0 && ::read(c, &ch, 1) == 1;) {
            }
            ::close(c);
        }
    });
    std::atomic<bool> stop{false};
    std::thread others([&stop] {
        std::vector<int> kept;
        for (int i = 0; i < 200; ++i) kept.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        while (!stop) {
            std::vector<int> brief;
            for (int i = 0; i < 50; ++i) brief.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            for (const int fd : brief) ::close(fd);
        }
        for (const int fd : kept) ::close(fd);
    });
    int named = 0;
    std::string missed;
    constexpr int runs = 20;
    for (int i = 0; i < runs; ++i) {
        korva::test::service_host run({KORVA_RUN_SCRIPT, "--simulate", "arm"},
                                      // A display nobody serves: a run that missed the hub starts nothing.
                                      {std::string("KORVA_RUN_BUILD_DIR=") + KORVA_BUILD_DIR, "DISPLAY=:65535",
                                       "XDG_RUNTIME_DIR=" + runtime.path().string(), "TMPDIR=" + home.path().string()},
                                      {10000, 10001, 10020}, true);
        EXPECT_EQ(run.wait_exit(), 1) << run.log();
        const auto said = run.said();
        if (said.rfind("scripts/run: the hub (korva-device-manager) is already running", 0) == 0)
            ++named;
        else if (missed.empty())
            missed = said;
    }
    stop = true;
    others.join();
    ::shutdown(listener, SHUT_RDWR);
    hub.join();
    ::close(listener);
    EXPECT_EQ(named, runs) << "a run said instead:\n" << missed;
}

}  // namespace
}  // namespace run_simulate_e2e
