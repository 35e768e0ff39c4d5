// The korva-device-manager program on a private Xvfb, with no session bus or
// with a private one where the tests' status-notifier host shows its tray and
// their notification service takes its desktop notifications; simulated
// devices reach the service it starts through replugged port paths.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "sim/replug_port.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/default_ports_turn.hpp"
#include "support/embedded_config.hpp"
#include "support/hid_stroke.hpp"
#include "support/http_client.hpp"
#include "support/hub_devices.hpp"
#include "support/hub_run.hpp"
#include "support/page_driver.hpp"
#include "support/program_env.hpp"
#include "support/relay.hpp"
#include "support/service_host.hpp"
#include "support/session_bus.hpp"
#include "support/sim_stylus.hpp"
#include "support/sim_arm.hpp"
#include "support/stored_translations.hpp"
#include "support/stub_server.hpp"
#include "support/systemctl_stand_in.hpp"
#include "support/tcp_received.hpp"
#include "support/ws_client.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "support/ws_stub_server.hpp"
#include "support/xvfb.hpp"
#include "support/json_content.hpp"

#include "e2e/program_fixture.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_user.hpp"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace hub_program;

namespace {

// Every case here starts the program, which looks for a service on the
// default ports first: the turns on them are taken machine-wide, for the
// whole test process, shared unless a case asks for them alone.
[[maybe_unused]] const auto* const k_default_ports_turn =
    ::testing::AddGlobalTestEnvironment(new hub_test::SharedDefaultPorts);

struct Program {
    pid_t pid = -1;
    // Without a bus address the program finds no session bus (and no tray).
    std::filesystem::path logs;
    explicit Program(const hub_test::TempDir& home, std::string bus = {}, std::vector<std::string> args = {},
                     const std::vector<std::string>& more_env = {})
        : logs(data_dir(home) / "logs") {
        if (!std::filesystem::exists(data_dir(home) / "korva-torvik-service-config.json"))
            write_service_config(home, {});
        // As after a first run: the page's texts are stored, and it changes nothing.
        hub_test::seed_translations(data_dir(home));
        // Spawned, never forked: a fork's child would wait forever for a lock
        // (the allocator's, the environment's) that one of the test's own
        // threads held at that moment, a simulator's or a bus peer's.
        const std::map<std::string, std::string> own{{"XDG_DATA_HOME", (home.path() / "data").string()},
                                                     {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                                                     {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                                     {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                                     {"HOME", home.path().string()},
                                                     {"NO_AT_BRIDGE", "1"}};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            const std::string name(entry.substr(0, entry.find('=')));
            if (!own.contains(name) && name != "DBUS_SESSION_BUS_ADDRESS") env.emplace_back(entry);
        }
        for (const auto& [name, value] : own) env.push_back(name + "=" + value);
        if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        env.insert(env.end(), more_env.begin(), more_env.end());
        env = hub_test::with_program_env(std::move(env));
        std::vector<char*> envp, argv{const_cast<char*>(KORVA_HUB_PROGRAM)};
        for (auto& e : env) envp.push_back(e.data());
        for (auto& a : args) argv.push_back(a.data());
        envp.push_back(nullptr);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (home.path() / "stderr.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (::posix_spawn(&pid, KORVA_HUB_PROGRAM, &files, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // The exit status within the deadline, or nothing.
    std::optional<int> wait(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            const auto r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(20'000);
        }
        return std::nullopt;
    }
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        hub_test::expect_bridge_turn_kept(logs);
    }
};

std::set<pid_t> children_of(pid_t parent) {
    std::set<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.insert(std::stoi(name));
    }
    return out;
}

std::string command_line(pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool alive(pid_t p) { return ::kill(p, 0) == 0 && std::filesystem::exists("/proc/" + std::to_string(p)); }

using hub_test::close_window;
using hub_test::find_mapped;
using hub_test::pie_window;
using hub_test::wait_for_window;
using hub_test::window_name;

// The overlay shares the hub's title; it is narrower than the main window may be.
bool overlay_shown(Display* d) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return false;
    bool shown = false;
    for (unsigned i = 0; i < n && !shown; ++i) {
        XWindowAttributes a;
        shown = XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.width > 100 && a.width < 500 &&
                window_name(d, kids[i]) == "Korva Hub";
    }
    if (kids) XFree(kids);
    return shown;
}

}  // namespace

TEST_F(ProgramE2e, ShowsItsWindowHandsASecondLaunchOverAndEndsOnSigterm) {
    Program hub(home);
    ASSERT_TRUE(wait_for_window(display, "Korva Hub")) << "no mapped window titled Korva Hub";
    // The network process and one web process per window.
    std::set<pid_t> helpers;
    const auto end_start = std::chrono::steady_clock::now() + 60s;
    while ((helpers = children_of(hub.pid)).size() < 5 && std::chrono::steady_clock::now() < end_start) ::usleep(50'000);
    EXPECT_GE(helpers.size(), 5u);
    {
        Program second(home);
        // Generous deadlines: these are conditions, not speed targets.
        EXPECT_EQ(second.wait(60s), 0);
    }
    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (const auto p : helpers) {
        while (alive(p) && std::chrono::steady_clock::now() < end) ::usleep(20'000);
        EXPECT_FALSE(alive(p)) << "helper process " << p << " outlived the hub";
    }
}

TEST_F(ProgramE2e, ClosingMainLeavesItInTheTrayOpenHubBringsItBackAndQuitEndsIt) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    hub_test::SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    hub_test::StatusNotifierHost host(bus.address());
    ASSERT_TRUE(host.ok());
    const korva::test::host_ports ports;
    write_service_config(home, ports);
    Program hub(home, bus.address());
    const auto w = wait_for_window(display, "Korva Hub");
    ASSERT_TRUE(w) << "no mapped window titled Korva Hub";
    std::vector<std::string> labels;
    ASSERT_TRUE(eventually([&] {
        labels.clear();
        for (const auto& e : host.menu()) labels.push_back(e.label);
        return labels.size() == 5;
    })) << "the tray menu did not appear";
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Hub", "Support", "Start service", "Stop service", "Quit"}));
    ASSERT_TRUE(eventually([&] { return listening(ports.http); }));
    korva::test::http_client client(ports.http);
    EXPECT_EQ(client.get("/3.1/version").status, 200);
    std::set<pid_t> helpers;
    eventually([&] { return (helpers = children_of(hub.pid)).size() >= 5; });

    close_window(display, *w);
    ASSERT_TRUE(eventually([&] { return !find_mapped(display, DefaultRootWindow(display), "Korva Hub"); }));
    EXPECT_TRUE(hub.running()) << "closing main keeps the hub";
    ASSERT_TRUE(host.click("Open Hub"));
    EXPECT_TRUE(wait_for_window(display, "Korva Hub")) << "Open Hub brings main back";

    const auto entry = home.path() / "config" / "autostart" / "co.korva.device-manager.desktop";
    ASSERT_TRUE(std::filesystem::exists(entry)) << "the first run keeps the autostart entry";
    std::ifstream in(entry);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find(" --autostarted\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("--autostarted"), text.rfind("--autostarted"));

    ASSERT_TRUE(host.click("Stop service"));
    EXPECT_TRUE(eventually([&] { return !listening(ports.http); })) << "the embedded service stops";
    ASSERT_TRUE(host.click("Start service"));
    EXPECT_TRUE(eventually([&] { return listening(ports.http); })) << "and starts again";
    EXPECT_EQ(korva::test::http_client(ports.http).get("/3.1/version").status, 200);

    // The web process of the new main window too.
    for (const auto p : children_of(hub.pid)) helpers.insert(p);
    ASSERT_TRUE(host.click("Quit"));
    EXPECT_EQ(hub.wait(60s), 0);
    for (const auto p : helpers)
        EXPECT_TRUE(eventually([&] { return !alive(p); })) << "helper process " << p << " outlived the hub";
    EXPECT_FALSE(listening(ports.http));
    const auto last = hub_log(home);
    const auto exiting = last.find("Exiting Korva Hub");
    ASSERT_NE(exiting, std::string::npos) << last;
    EXPECT_NE(last.find("Korva Service has stopped", exiting), std::string::npos) << last;
    EXPECT_NE(last.find("privacy consent: Reset"), std::string::npos) << "a first run resets consent";
    EXPECT_NE(last.find("App started manually"), std::string::npos);
}

TEST_F(ProgramE2e, WithoutATrayItRunsOnAndASettingsFileThatIsNotJsonStopsSetup) {
    Program hub(home);
    ASSERT_TRUE(wait_for_window(display, "Korva Hub"));
    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
    EXPECT_NE(hub_log(home).find("Failed to setup tray icon: no session bus"), std::string::npos) << hub_log(home);
    EXPECT_NE(hub_log(home).find("start the hub inside a desktop session"), std::string::npos) << hub_log(home);

    std::ofstream(data_dir(home) / "settings.json") << "{not json";
    Program broken(home);
    EXPECT_EQ(broken.wait(60s), 1);
    EXPECT_NE(hub_log(home).find("setup failed: "), std::string::npos);
    std::ifstream in(data_dir(home) / "settings.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "{not json");
}

TEST_F(ProgramE2e, StartsTheEmbeddedServiceFromItsDataDirectoryAndStopsItOnExit) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    const korva::test::host_ports ports;
    write_service_config(home, ports);
    Program hub(home);
    ASSERT_TRUE(wait_for_window(display, "Korva Hub"));
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!listening(ports.http) && std::chrono::steady_clock::now() < end) ::usleep(50'000);
    korva::test::http_client client(ports.http);
    EXPECT_EQ(client.get("/3.1/version").status, 200);

    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
    // Read once the program has ended: the log file is flushed at exit.
    const auto last = hub_log(home);
    EXPECT_NE(last.find("Service ports: [10000, 10001, 10020]"), std::string::npos) << last;
    const auto beside = std::filesystem::path(KORVA_HUB_PROGRAM).parent_path() / "libkorva-service-shared.so";
    EXPECT_NE(last.find("Loading stable SDK from " + beside.string()), std::string::npos);
    EXPECT_NE(last.find("Preflight complete (version: 3.5.9-embedded)"), std::string::npos);
    const auto stream = last.rfind("Stopped event stream");
    const auto stopped = last.rfind("Korva Service has stopped");
    ASSERT_NE(stream, std::string::npos) << last;
    ASSERT_NE(stopped, std::string::npos) << last;
    EXPECT_LT(stream, stopped);
    EXPECT_FALSE(listening(ports.http));
}

TEST_F(ProgramE2e, WithConsentButNoDestinationNoReporterCopyStarts) {
    std::filesystem::create_directories(data_dir(home));
    std::ofstream(data_dir(home) / "settings.json") << R"({"privacyConsentVersion":2,"crashReports":true})";
    Program hub(home);
    ASSERT_TRUE(wait_for_window(display, "Korva Hub"));
    // The copy would be started before any window: by now it would be there.
    for (const auto p : children_of(hub.pid))
        EXPECT_EQ(command_line(p).find("--crash-reporter-server"), std::string::npos) << command_line(p);
    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
}

TEST_F(ProgramE2e, AReporterCopyWithNothingToServeEndsWithZeroAndNoWindow) {
    std::filesystem::create_directories(data_dir(home));
    std::ofstream(data_dir(home) / "settings.json") << R"({"privacyConsentVersion":2,"crashReports":true})";
    Program copy(home, {}, {"--crash-reporter-server=temp-socket-0123456789abcdef0123456789abcdef"});
    // Generous: a condition, not a speed target.
    EXPECT_EQ(copy.wait(60s), 0);
    EXPECT_FALSE(find_mapped(display, DefaultRootWindow(display), "Korva Hub"));
    EXPECT_FALSE(std::filesystem::exists(data_dir(home) / "logs")) << "it never went on to be a hub";
}

namespace {

// The program's own established connections to this loopback port, by their
// sockets' inodes (a new connection is a new socket): its sockets matched
// against the kernel's TCP table.
std::set<std::string> connections_to(pid_t pid, std::uint16_t port) {
    const auto proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::error_code closed;
        const auto target = std::filesystem::read_symlink(fd.path(), closed).string();
        if (!closed && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::set<std::string> out;
    std::ifstream table(proc + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the headings
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
        row >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "01" && peer == remote && sockets.contains(inode)) out.insert(inode);
    }
    return out;
}

// Exactly one connection, and its server has answered on it: an events
// client connected but without its 101 yet is not subscribed.
bool one_answered_connection(pid_t pid, std::uint16_t port) {
    const auto now = connections_to(pid, port);
    if (now.size() != 1) return false;
    const auto received = hub_test::tcp_bytes_received(std::stoull(*now.begin()));
    return received && *received > 0;
}

// After `before`, exactly one connection again, and not the same one.
bool one_new_connection(pid_t pid, std::uint16_t port, const std::set<std::string>& before) {
    const auto now = connections_to(pid, port);
    return now.size() == 1 && !before.contains(*now.begin());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::size_t shown(hub_test::NotificationServer& desktop, const std::string& summary, const std::string& body) {
    const auto calls = desktop.calls();
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
        return c.summary == summary && c.body == body && c.app_name == "Korva Hub";
    }));
}

// Distinct from the service's own defaults (all presets "middle"), so that
// the arm's route shows whether the hub's baseline reached it.
const Json stored_baseline = {{"schema_version", 1},
                              {"stationary_preload_safety_enabled", true},
                              {"workspace_boundary_safety_enabled", false},
                              {"workspace_auto_scaling_enabled", false},
                              {"auto_gravity_compensation_enabled", false},
                              {"risk_total_preset", "high"},
                              {"high_velocity_preset", "low"},
                              {"held_slip_preset", "low"},
                              {"held_static_velocity_preset", "high"}};

// "safety.json" with that baseline; the safety route is an experimental one.
void store_baseline(const hub_test::TempDir& home) {
    write_store(home, "settings.json", {{"experimentalApiEnabled", true}});
    const Json settings = {{"schema_version", 1}, {"global", stored_baseline}, {"session_overrides", Json::object()}};
    write_store(home, "safety.json", {{"safety", settings}});
}

}  // namespace

// The arm powers up uncalibrated, as after a cold start: its power-up
// defaults are trusted, and the service refuses it a safety configuration
// until it has calibrated (the baseline reaching a calibrated arm is the
// external service's case below).
TEST_F(ProgramE2e, AnArmAndAStylusComingAndGoingReachTheDesktopTheStoresAndTheService) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    hub_test::SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    hub_test::NotificationServer desktop(bus.address());
    hub_test::StatusNotifierHost host(bus.address());
    ASSERT_TRUE(desktop.ok() && host.ok());

    korva::test::torvik3_with_firmware arm(7, 12);  // has the safety route and reports calibration
    arm.set_calibrated(false);
    Stylus stylus;
    korva::sim::replug_port arm_port((home.path() / "unplugged").string());
    korva::sim::replug_port stylus_port((home.path() / "unplugged").string());
    const korva::test::host_ports ports;
    ASSERT_NE(ports.events, 10020);
    write_service_config(home, ports, {arm_port.path(), stylus_port.path()});
    store_baseline(home);
    // The stylus was last paired with an arm that is gone.
    write_store(home, "pairings.json", {{"devicePairings", {{"0B00", "514"}}}});

    Program hub(home, bus.address());
    ASSERT_TRUE(wait_for_window(display, "Korva Hub"));
    ASSERT_TRUE(eventually([&] { return one_answered_connection(hub.pid, ports.events); }))
        << "an events connection on the configured port, upgraded";

    arm_port.point_at(arm.path());
    stylus_port.point_at(stylus.path());
    // In the texts the page stored, their placeholders filled.
    const auto translations = hub_test::english_translations();
    const auto text = [&](const char* key) { return translations.value(key, std::string(key)); };
    const auto welcomed = [&] {
        const auto calls = desktop.calls();
        return std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
            return c.summary == text("newDevice") && c.body.ends_with(" is connected.") && c.body.size() > 14;
        });
    };
    ASSERT_TRUE(eventually([&] { return welcomed() == 2; }, 120s)) << desktop.calls().size();
    ASSERT_TRUE(eventually([&] { return shown(desktop, text("gripRepaired"), "Grip 514 is now paired with arm 0A3F.") == 1; }));
    EXPECT_TRUE(eventually([&] {
        const auto devices = read_store(home, "device-settings.json");
        return devices.is_object() && devices["devices"]["torvik3#0A3F"]["defaults"]["trusted"] == true;
    })) << read_store(home, "device-settings.json");
    EXPECT_TRUE(eventually([&] {
        return read_store(home, "pairings.json")["devicePairings"] == Json{{"0A3F", "514"}};
    })) << read_store(home, "pairings.json");
    EXPECT_TRUE(eventually([&] {
        return route_data(ports.http, "/*torvik/0A3F/config/paired_with").value("sarn_grip_id", "") == "514";
    })) << route_data(ports.http, "/*torvik/0A3F/config/paired_with");

    // An error-level safety condition raises the arm's overlay card.
    arm.device().send({korva::sim::after(0ms, korva::sim::torvik3::safety_notification(0x16, 0, 0xA0, 0x10))});
    ASSERT_TRUE(eventually([&] { return overlay_shown(display); })) << "the arm's card is up";

    arm.device().hang_up();
    stylus.device().hang_up();
    // Each disconnection names its device.
    EXPECT_TRUE(eventually([&] {
        const auto calls = desktop.calls();
        return std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
                   return c.summary == text("deviceDisconnected") && c.body.ends_with(" was unplugged or switched off.") &&
                          c.body.find("{{") == std::string::npos;
               }) == 2;
    }, 120s));
    EXPECT_TRUE(eventually([&] { return !overlay_shown(display); })) << "the arm's card went with it";

    // A stop and a start through the tray: one new connection on the configured port.
    const auto stream = connections_to(hub.pid, ports.events);
    ASSERT_EQ(stream.size(), 1u);
    ASSERT_TRUE(eventually([&] { return host.click("Stop service"); }));
    ASSERT_TRUE(eventually([&] { return !listening(ports.http) && connections_to(hub.pid, ports.events).empty(); }));
    ASSERT_TRUE(host.click("Start service"));
    EXPECT_TRUE(eventually([&] { return one_new_connection(hub.pid, ports.events, stream); }));

    ASSERT_TRUE(host.click("Quit"));
    EXPECT_EQ(hub.wait(60s), 0);
    const auto log = hub_log(home);
    EXPECT_NE(log.find("Safety baseline rejected (device 0A3F): HTTP 422"), std::string::npos) << log;
    EXPECT_NE(log.find("Pairing migrated after base swap: grip 514 -> torvik 0A3F (was 0B00)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Pairing asserted: torvik 0A3F <-> grip 514"), std::string::npos) << log;
    // The preflight's, the setup's notification switch's and the tray's start's.
    EXPECT_EQ(occurrences(log, "Started event stream"), 3u) << log;
    EXPECT_EQ(log.find("Failed to connect to event socket"), std::string::npos) << log;
}

// An arm already up and calibrated when the hub connects to an external
// service is given the stored baseline by the new connection; the unit
// stopped and started through the tray gets one new connection.
TEST_F(ProgramE2e, AnExternalServiceGivesItsCalibratedArmTheBaselineAndARestartOneNewConnection) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    for (const int port : {10000, 10001, 10020})
        if (listening(static_cast<std::uint16_t>(port)))
            GTEST_SKIP() << "port " << port << " is taken: the unit's stand-in serves the default ports";
    hub_test::SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    hub_test::StatusNotifierHost host(bus.address());
    ASSERT_TRUE(host.ok());
    korva::test::torvik3_with_firmware arm(7, 12);
    // The program finds no configuration of the unit: it looks for the service on the default ports.
    hub_test::SystemctlStandIn unit(home.path() / "unit",
                                    hub_test::embedded_service_config({10000, 10001, 10020}, {arm.path()}));
    ASSERT_TRUE(unit.control("start"));
    ASSERT_TRUE(eventually([&] {
        const auto arms = route_data(10000, "/3.1/devices").value("torvik3", Json::array());
        return arms.size() == 1 && arms[0].value("/status/calibrated"_json_pointer, false);
    }, 120s)) << route_data(10000, "/3.1/devices");

    store_baseline(home);
    Program hub(home, bus.address());
    ASSERT_TRUE(wait_for_window(display, "Korva Hub"));
    const std::string safety = "/*torvik/0A3F/config/safety?format=json&preview=true&experimental=true";
    EXPECT_TRUE(eventually([&] { return route_data(10000, safety) == stored_baseline; })) << route_data(10000, safety);

    std::set<std::string> stream;
    ASSERT_TRUE(eventually([&] { return (stream = connections_to(hub.pid, 10020)).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return host.click("Stop service"); }));
    ASSERT_TRUE(eventually([&] { return !listening(10000) && connections_to(hub.pid, 10020).empty(); }));
    ASSERT_TRUE(host.click("Start service"));
    EXPECT_TRUE(eventually([&] { return one_new_connection(hub.pid, 10020, stream); }, 120s));

    ASSERT_TRUE(host.click("Quit"));
    EXPECT_EQ(hub.wait(60s), 0);
    EXPECT_TRUE(listening(10000)) << "the hub leaves an external service running";
    const auto log = hub_log(home);
    EXPECT_NE(log.find("Preflight complete (version: 3.5.9-external)"), std::string::npos) << log;
    EXPECT_NE(log.find("Safety baseline applied: device 0A3F"), std::string::npos) << log;
    // The preflight's, the setup's notification switch's and the tray's start's.
    EXPECT_EQ(occurrences(log, "Started event stream"), 3u) << log;
    EXPECT_EQ(log.find("Failed to connect to event socket"), std::string::npos) << log;
}

namespace {

std::string program_stderr(const hub_test::TempDir& home) {
    std::ifstream in(home.path() / "stderr.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An external service on the default HTTP port that answers its version and
// nothing else; its events port is left to the test.
hub_test::StubServer version_only_service() {
    return hub_test::StubServer(
        [](const std::string& head, const std::string&) {
            if (head.starts_with("GET /3.1/version"))
                return hub_test::StubServer::json(
                    200, R"({"project_name":"korva","project_version":"3.5.9-stand-in","git_tag":"v3.5.9",)"
                         R"("git_hash":"0","git_describe":"v3.5.9","build_time":"0"})");
            return hub_test::StubServer::json(404, R"({"ok":false,"error":"not found"})", "Not Found");
        },
        10000);
}

bool default_ports_free() {
    return !listening(10000) && !listening(10001) && !listening(10020);
}

}  // namespace

// At start-up the notification switch restarts the events client that the
// preflight started: the stopped client ends in its wait between attempts,
// so one client makes the five attempts and gives up once.
TEST_F(ProgramE2e, TheEventsClientStoppedAtStartUpEndsAndOneClientGivesUpOnAClosedPort) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    if (!default_ports_free()) GTEST_SKIP() << "a default service port is taken: the stand-in serves them";
    const auto service = version_only_service();
    Program hub(home);
    ASSERT_TRUE(eventually([&] { return program_stderr(home).find("[WS] connect/run error") != std::string::npos; },
                           120s))
        << "the events client gives up";
    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
    const auto log = hub_log(home);
    EXPECT_EQ(occurrences(program_stderr(home), "[WS] connect/run error"), 1u) << program_stderr(home);
    EXPECT_EQ(occurrences(log, "Started event stream"), 2u) << log;
    EXPECT_NE(log.find("event socket shutting down"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "(attempt 5/5)"), 1u) << log;
    EXPECT_NE(log.find("Preflight complete (version: 3.5.9-stand-in-external)"), std::string::npos) << log;
}

// The events port opens while the restarted client is between attempts: the
// client stopped at start-up has ended by then, so one connection arrives.
TEST_F(ProgramE2e, AnEventsPortOpeningDuringTheRetriesGetsOneConnection) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    if (!default_ports_free()) GTEST_SKIP() << "a default service port is taken: the stand-in serves them";
    const auto service = version_only_service();
    hub_test::WsStubServer events(false, true, 10020);
    Program hub(home);
    // The file has each record once it is written.
    ASSERT_TRUE(eventually([&] {
        const auto log = hub_log(home);
        return log.find("event socket shutting down") != std::string::npos &&
               log.find("Failed to connect to event socket") != std::string::npos;
    }, 120s)) << "the first client ended and the second has tried";
    events.listen();
    ASSERT_TRUE(eventually([&] { return events.connections() >= 1; }, 120s)) << "the client connects";
    EXPECT_TRUE(eventually([&] { return connections_to(hub.pid, 10020).size() == 1; }));
    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
    EXPECT_EQ(events.connections(), 1);
    const auto log = hub_log(home);
    EXPECT_EQ(occurrences(log, "Started event stream"), 2u) << log;
    EXPECT_EQ(program_stderr(home).find("[WS] connect/run error"), std::string::npos) << program_stderr(home);
}

// The safety route is an experimental one, and the pages' experimental switch
// is off by default: the baseline reaches the arm all the same. The arm is up
// and calibrated before the hub connects (a freshly plugged arm reports its
// calibration only after its connect, and the service refuses it a safety
// configuration until then).
TEST_F(ProgramE2e, WithDefaultSettingsACalibratedArmGetsTheStoredBaseline) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    if (!default_ports_free()) GTEST_SKIP() << "a default service port is taken: the unit's stand-in serves them";
    korva::test::torvik3_with_firmware arm(7, 12);
    hub_test::SystemctlStandIn unit(home.path() / "unit",
                                    hub_test::embedded_service_config({10000, 10001, 10020}, {arm.path()}));
    ASSERT_TRUE(unit.control("start"));
    ASSERT_TRUE(eventually([&] {
        const auto arms = route_data(10000, "/3.1/devices").value("torvik3", Json::array());
        return arms.size() == 1 && arms[0].value("/status/calibrated"_json_pointer, false);
    }, 120s)) << route_data(10000, "/3.1/devices");
    const Json settings = {{"schema_version", 1}, {"global", stored_baseline}, {"session_overrides", Json::object()}};
    write_store(home, "safety.json", {{"safety", settings}});

    Program hub(home);
    const std::string safety = "/*torvik/0A3F/config/safety?format=json&preview=true&experimental=true";
    EXPECT_TRUE(eventually([&] { return route_data(10000, safety) == stored_baseline; })) << route_data(10000, safety);
    EXPECT_TRUE(logged(home, "Safety baseline applied: device 0A3F")) << hub_log(home);
    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
    const auto log = hub_log(home);
    EXPECT_EQ(log.find("Safety baseline rejected"), std::string::npos) << log;
    EXPECT_FALSE(read_store(home, "settings.json").contains("experimentalApiEnabled"));
    // What the start tells the user: nothing to act on, the pages' texts
    // being stored since their first run.
    std::istringstream lines(log);
    std::vector<std::string> warnings;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" warning [") != std::string::npos) warnings.push_back(line);
    EXPECT_EQ(warnings, std::vector<std::string>{}) << log;
    EXPECT_EQ(occurrences(log, "Translations not found in settings"), 0u) << log;
}

namespace {

using hub_test::press;
// The demo canvas's pixels in the cursor's orange, read from the display
// where the page has the canvas.
int orange_on_canvas(Display* d, Window w, const hub_test::PageDriver& driver) {
    const auto box = driver.run("const c = document.getElementById('demo-canvas'); c.scrollIntoView({block: 'center'});"
                                "const r = c.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round);");
    if (!box.contains("ok") || !box["ok"].is_array() || box["ok"].size() != 4) return -1;
    const auto at = [&](int i) { return box["ok"][i].get<int>(); };
    XImage* image = XGetImage(d, w, at(0), at(1), static_cast<unsigned>(at(2)), static_cast<unsigned>(at(3)), AllPlanes, ZPixmap);
    if (!image) return -1;
    int n = 0;
    for (int y = 0; y < at(3); ++y)
        for (int x = 0; x < at(2); ++x)
            if ((XGetPixel(image, x, y) & 0xffffff) == 0xff6000) ++n;
    XDestroyImage(image);
    return n;
}

bool has_demo_gel_session(std::uint16_t http) {
    return korva::test::http_client(http).get("/3.1/sessions").body.find("co.korva.hub::demo-gel") != std::string::npos;
}

// The forces read incrementally: copying the arm's whole log at every poll
// holds the simulator's lock long enough to slow the arm on a loaded machine.
using ArmForces = korva::test::cursor_force_log;

// The last force the arm was sent, once `more` have come after now.
std::optional<std::array<float, 3>> next_force(ArmForces& forces, std::size_t more = 50) {
    const auto before = forces.read().size();
    if (!eventually([&] { return forces.read().size() >= before + more; })) return std::nullopt;
    return forces.read().back();
}

// After a stop the service sends zero only until the arm idles (a fifth of
// a second), which a loaded machine can pass before the stop is seen: the
// last force the arm was sent must be zero, whether or not more come.
bool last_force_zero(ArmForces& forces) {
    return eventually([&] {
        const auto& f = forces.read();
        return !f.empty() && zero(f.back());
    });
}


// Arm positions (m) of a right-handed arm under the demo's cursor preset: far
// above the sheet, and just above its middle node, pressing into it.
constexpr korva::sim::torvik3::float3 far_from_sheet{-0.022f, -0.165f, 0.485714f};
constexpr korva::sim::torvik3::float3 in_sheet{-0.032714f, -0.175714f, 0.211429f};

}  // namespace

// The demo panel pressed as a user would: Gel starts the demo on the arm of
// the service configuration, the canvas shows the cursor, forces reach the
// arm in the sheet and none far from it, and Stop demos and a close of the
// main window each end it with the arm at zero force.
TEST_F(ProgramE2e, TheGelDemoRunsFromThePanelAndStopsOnStopDemosAndOnClosingMain) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    korva::sim::torvik3 arm;
    ArmForces forces(arm);
    const korva::test::host_ports ports;
    write_service_config(home, ports, {arm.path()});
    const hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
    Program hub(home, {}, {}, driver.env());
    const auto w = wait_for_window(display, "Korva Hub");
    ASSERT_TRUE(w);
    ASSERT_TRUE(eventually([&] { return listening(ports.http); }));
    ASSERT_TRUE(eventually([&] {
        return route_data(ports.http, "/3.1/devices").value("torvik3", Json::array()).size() == 1;
    }, 120s)) << route_data(ports.http, "/3.1/devices");
    ASSERT_EQ(make_first_arm_right_handed(ports.http), "");

    // The panel lists the arm within its second's refresh; until then a press starts nothing.
    const auto start_gel = [&] {
        return eventually([&] {
            hub_test::press_element(display, *w, driver, "demo-gel");
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < end)
                if (has_demo_gel_session(ports.http)) return true;
            return false;
        }, 120s);
    };
    ASSERT_TRUE(start_gel()) << korva::test::http_client(ports.http).get("/3.1/sessions").body;

    // Far above the sheet; then just above its middle node, pressing into it.
    korva::sim::torvik3::motion m;
    m.position = far_from_sheet;
    arm.set_motion(m);
    (void)next_force(forces);
    const auto far = next_force(forces);
    ASSERT_TRUE(far);
    EXPECT_TRUE(zero(*far));
    const auto pressed = forces.read().size();
    m.position = in_sheet;
    arm.set_motion(m);
    // The sheet gives way and swings back: a moment of contact is enough.
    EXPECT_TRUE(pushed_since(forces, pressed)) << "no force in the sheet";
    EXPECT_TRUE(eventually([&] { return orange_on_canvas(display, *w, driver) > 0; })) << "the cursor on the canvas";

    ASSERT_TRUE(hub_test::press_element(display, *w, driver, "demo-stop-demos"));
    EXPECT_TRUE(eventually([&] { return !has_demo_gel_session(ports.http); })) << "the demo's session ends";
    EXPECT_TRUE(last_force_zero(forces)) << "the stop leaves the arm at zero force";

    // Again, and then the main window closes.
    const auto restarted = forces.read().size();
    ASSERT_TRUE(start_gel());
    ASSERT_TRUE(pushed_since(forces, restarted)) << "no force in the sheet";
    close_window(display, *w);
    EXPECT_TRUE(eventually([&] { return !has_demo_gel_session(ports.http); })) << "closing main ends the demo";
    EXPECT_TRUE(last_force_zero(forces)) << "closing main leaves the arm at zero force";

    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
    const auto log = hub_log(home);
    EXPECT_EQ(occurrences(log, "[gel] Detected torvik3 (right-handed), workspaceScale=4.67"), 2u) << log;
    EXPECT_EQ(occurrences(log, "[gel] Runner stopped"), 2u) << log;
    EXPECT_NE(log.find("[gel] Stopped"), std::string::npos) << log;
    EXPECT_NE(log.find("[cube] Stopped"), std::string::npos) << log;
}

TEST_F(ProgramE2e, PieAndShortcutStoresAreSeededUpgradedAndNeverOverwrittenWhenBroken) {
    const auto text_of = [&](const std::string& file) { return hub_test::file_text(data_dir(home) / file); };
    const auto run_until_seeded = [&] {
        Program hub(home);
        ASSERT_TRUE(eventually([&] { return read_store(home, "shortcuts.json").contains("seededDefaultsVersion"); }))
            << "shortcuts.json was never seeded";
        ::kill(hub.pid, SIGTERM);
        EXPECT_EQ(hub.wait(60s), 0);
    };
    // From an empty data directory: both shipped records at 7.
    run_until_seeded();
    const auto pie = read_store(home, "pie.json");
    EXPECT_EQ(pie["seededDefaultsVersion"], 7);
    EXPECT_EQ(pie["pie"]["bindings"][0]["id"], "default-quick-actions-grip-c");
    const auto pie_text = text_of("pie.json");
    EXPECT_LT(pie_text.find("\"bindings\""), pie_text.find("\"hapticsEnabled\""));
    EXPECT_LT(pie_text.find("\"keystrokes\""), pie_text.find("\"schemaVersion\""));
    const auto shortcuts = read_store(home, "shortcuts.json");
    EXPECT_EQ(shortcuts["seededDefaultsVersion"], 7);
    ASSERT_EQ(shortcuts["shortcuts"]["shortcuts"].size(), 2u);
    EXPECT_EQ(shortcuts["shortcuts"]["shortcuts"][0]["id"], "default-clutch");
    EXPECT_EQ(shortcuts["shortcuts"]["shortcuts"][1]["id"], "default-recenter");

    // An older hub's files.
    const Json ff = Json::array({{{"type", "requiresFreeformSession"}}});
    const auto binding = [&](std::string id, Json trigger, std::string root, Json conditions) {
        return Json{{"id", std::move(id)}, {"enabled", true}, {"trigger", std::move(trigger)},
                    {"menuRootId", std::move(root)}, {"conditions", std::move(conditions)}};
    };
    const auto mine = binding("mine", {{"type", "keyboard"}, {"accelerator", "Alt+Q"}}, "tools", Json::array());
    write_store(home, "pie.json",
                {{"seededDefaultsVersion", 6},
                 {"pie",
                  {{"schemaVersion", 1},
                   {"bindings", Json::array({binding("default-scale-grip-c", {{"type", "vaveRodeButton"}, {"button", "c"}},
                                                     "workspace-scale", ff),
                                             binding("default-quick-actions-grip-b",
                                                     {{"type", "vaveRodeButton"}, {"button", "b"}}, "quick-actions", ff),
                                             mine})},
                   {"defaults", {{"defaultMenuRootId", "quick-actions"}, {"reopenBehavior", "replace"}}},
                   {"keystrokes", Json::array()}}}});
    write_store(home, "shortcuts.json",
                {{"shortcuts",
                  {{"schemaVersion", 1},
                   {"shortcuts", Json::array({{{"id", "default-clutch"}, {"enabled", true}, {"accelerator", "C"},
                                               {"action", {{"type", "workspaceClutch"}}}},
                                              {{"id", "slow"}, {"enabled", true}, {"accelerator", "Alt+S"},
                                               {"action", {{"type", "slowMotion"}}}}})}}}});
    run_until_seeded();
    const auto upgraded = read_store(home, "pie.json");
    EXPECT_EQ(upgraded["seededDefaultsVersion"], 7);
    ASSERT_EQ(upgraded["pie"]["bindings"].size(), 2u) << upgraded.dump();
    EXPECT_EQ(hub_test::content(upgraded["pie"]["bindings"][0]), hub_test::content(mine));
    EXPECT_EQ(upgraded["pie"]["bindings"][1]["id"], "default-quick-actions-grip-c");
    const auto list = read_store(home, "shortcuts.json")["shortcuts"]["shortcuts"];
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["accelerator"], "Alt+C");
    EXPECT_EQ(list[0]["action"]["type"], "clutchNavigation");
    EXPECT_EQ(list[1]["id"], "default-recenter");
    auto log = hub_log(home);
    EXPECT_NE(log.find("pie.json: merged seeded default upgrades"), std::string::npos) << log;
    EXPECT_NE(log.find("shortcuts.json: dropping 'slow' (action 'slowMotion') - action no longer selectable"),
              std::string::npos);
    EXPECT_NE(log.find("shortcuts.json: merged seeded default upgrades"), std::string::npos);

    // A hand-edited "pie.json" with a stray comma is left as it is.
    const std::string broken = R"({"pie": {"schemaVersion": 1,}, "seededDefaultsVersion": 6})";
    std::ofstream(data_dir(home) / "pie.json", std::ios::trunc) << broken;
    std::filesystem::remove(data_dir(home) / "shortcuts.json");
    run_until_seeded();
    EXPECT_EQ(text_of("pie.json"), broken);
    log = hub_log(home);
    EXPECT_NE(log.find("pie.json: failed to open store for init: "), std::string::npos) << log;
}

// Cube and Gamepad pressed on the panel: the cube's own session, a force
// that pushes the cursor out of the cube and none far from it, the cube and
// the cursor on the canvas, zero after Stop demos; the gamepad, which has no
// pad on this platform, logs why at error level and sends no force.
TEST_F(ProgramE2e, TheCubeDemoRunsFromThePanelAndTheGamepadSaysWhyItCannot) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    korva::sim::torvik3 arm;
    ArmForces forces(arm);
    const korva::test::host_ports ports;
    write_service_config(home, ports, {arm.path()});
    const hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
    Program hub(home, {}, {}, driver.env());
    const auto w = wait_for_window(display, "Korva Hub");
    ASSERT_TRUE(w);
    ASSERT_TRUE(eventually([&] { return listening(ports.http); }));
    ASSERT_TRUE(eventually([&] {
        return route_data(ports.http, "/3.1/devices").value("torvik3", Json::array()).size() == 1;
    }, 120s)) << route_data(ports.http, "/3.1/devices");
    ASSERT_EQ(make_first_arm_right_handed(ports.http), "");
    const auto has_session = [&](const char* profile) {
        return korva::test::http_client(ports.http).get("/3.1/sessions").body.find(profile) != std::string::npos;
    };

    // Far from the cube first: a contact lasts until the cursor leaves the face it touches.
    korva::sim::torvik3::motion m;
    m.position = far_from_sheet;
    arm.set_motion(m);
    ASSERT_TRUE(eventually([&] {
        hub_test::press_element(display, *w, driver, "demo-cube");
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end)
            if (has_session("co.korva.hub::demo-cube")) return true;
        return false;
    }, 120s)) << korva::test::http_client(ports.http).get("/3.1/sessions").body;
    (void)next_force(forces);
    const auto far = next_force(forces);
    ASSERT_TRUE(far);
    EXPECT_TRUE(zero(*far));
    // The arm's spot of the gel's middle node lies inside the cube.
    const auto pressed = forces.read().size();
    m.position = in_sheet;
    arm.set_motion(m);
    EXPECT_TRUE(pushed_since(forces, pressed)) << "no force in the cube";
    EXPECT_TRUE(eventually([&] { return orange_on_canvas(display, *w, driver) > 0; })) << "the cursor on the canvas";

    ASSERT_TRUE(hub_test::press_element(display, *w, driver, "demo-stop-demos"));
    EXPECT_TRUE(eventually([&] { return !has_session("co.korva.hub::demo-cube"); })) << "the demo's session ends";
    EXPECT_TRUE(last_force_zero(forces)) << "the stop leaves the arm at zero force";

    // The panel does not offer what cannot run here, and says why beside it.
    const std::string why = "Xbox controller emulation is only supported on Windows (requires the ViGEmBus driver).";
    EXPECT_EQ(driver.run("return document.getElementById('demo-gamepad').disabled;"), (Json{{"ok", true}}));
    EXPECT_EQ(driver.run("return document.getElementById('demo-gamepad-why').textContent;"), (Json{{"ok", why}}));
    // Started all the same, as the page would have: the runner's own word reaches the panel.
    const auto forces_before_gamepad = forces.read().size();
    const auto arm_id = driver.run("return document.getElementById('demo-arm').value;");
    ASSERT_TRUE(arm_id.contains("ok") && arm_id["ok"].is_string()) << arm_id;
    const auto started = driver.run("return await window.__KORVA__.invoke('gamepad_start', {deviceId: " + arm_id["ok"].dump() +
                                    ", params: {deadzone: 0.1, cursorRange: 0.05, gripRangeDeg: 45, leftStickX: {source: 'cursorX'},"
                                    " leftStickY: {source: 'cursorZ'}, rightStickX: {source: 'gripYaw'}, rightStickY: {source: 'gripPitch'},"
                                    " leftTrigger: {source: 'none'}, rightTrigger: {source: 'gripRoll'}, buttonA: 'a', buttonB: 'b',"
                                    " buttonC: 'start', rumbleEnabled: true, rumbleGain: 2}});");
    EXPECT_EQ(started, (Json{{"ok", nullptr}}));
    EXPECT_TRUE(eventually([&] {
        return driver.run("return document.getElementById('demo-status').textContent;") == Json{{"ok", why}};
    }, 120s)) << driver.run("return document.getElementById('demo-status').textContent;") << hub_log(home);
    const auto& sent = forces.read();
    for (std::size_t i = forces_before_gamepad; i < sent.size(); ++i) EXPECT_TRUE(zero(sent[i])) << i;

    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
    const auto log = hub_log(home);
    EXPECT_NE(log.find("[cube] Detected torvik3 (right-handed), workspaceScale=4.67"), std::string::npos) << log;
    EXPECT_NE(log.find("[cube] Runner stopped"), std::string::npos) << log;
    EXPECT_NE(log.find("[cube] Stopped"), std::string::npos) << log;
    EXPECT_NE(log.find(" error [device_manager::demos] [gamepad] Xbox controller emulation is only supported on "
                       "Windows (requires the ViGEmBus driver)."),
              std::string::npos)
        << log;
}

namespace {

// The main page as a user meets it: its controls pressed and typed into
// through XTest, what it shows read back through the page driver.
class MainPage : public ProgramE2e {
protected:
    hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};

    Json page(const std::string& body) const {
        const auto r = driver.run(body);
        return r.contains("ok") ? r["ok"] : Json("page error: " + r.value("err", r.dump()));
    }
    std::string text_of(const std::string& id) const {
        const auto v = page("const e = document.getElementById(" + Json(id).dump() + "); return e ? e.textContent : null;");
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    // The middle of a control in window pixels, scrolled into view first.
    std::optional<std::pair<int, int>> spot(const std::string& id) const {
        const auto v = page("const e = document.getElementById(" + Json(id).dump() +
                            "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                            "const r = e.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                            "Math.round(r.top + r.height / 2)];");
        if (!v.is_array() || v.size() != 2) return std::nullopt;
        return std::pair{v[0].get<int>(), v[1].get<int>()};
    }
    bool click(Window w, const std::string& id) const {
        const auto at = spot(id);
        if (!at) return false;
        press(display, w, at->first, at->second);
        return true;
    }
    void key(KeySym sym, KeySym modifier = NoSymbol) const {
        const auto mod = modifier == NoSymbol ? 0 : XKeysymToKeycode(display, modifier);
        if (mod) XTestFakeKeyEvent(display, mod, True, CurrentTime);
        const auto code = XKeysymToKeycode(display, sym);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (mod) XTestFakeKeyEvent(display, mod, False, CurrentTime);
        XFlush(display);
    }
    void type(const std::string& number) const {
        for (const char c : number) key(c == '.' ? XK_period : c == '-' ? XK_minus : XK_0 + (c - '0'));
    }
    // A control's text replaced by `number`, typed as a user would.
    bool retype(Window w, const std::string& id, const std::string& number) const {
        if (!click(w, id) || !eventually([&] { return page("return document.activeElement.id;") == id; })) return false;
        key(XK_a, XK_Control_L);
        type(number);
        return eventually([&] { return page("return document.activeElement.value;") == number; });
    }
    // Waits for an element's text to be `want`; the last text seen otherwise.
    std::string wait_text(const std::string& id, const std::string& want) const {
        std::string seen;
        eventually([&] { return (seen = text_of(id)) == want; }, 120s);
        return seen;
    }
};

struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
    std::size_t colours(int top) const {
        std::set<std::uint32_t> seen;
        for (std::size_t i = static_cast<std::size_t>(std::max(top, 0)) * width; i < pixels.size(); ++i) seen.insert(pixels[i]);
        return seen.size();
    }
};

// The window's pixels as the display has them now.
Shot grab(Display* d, Window w) {
    Shot s;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return s;
    XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return s;
    s.width = a.width;
    s.height = a.height;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) s.pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return s;
}

// The window once the page has painted what its script changed: two reads a
// moment apart alike, more than one colour below the heading (a loaded
// machine can leave the window blank for longer than the moment), and its top
// band unlike `before`'s when given. Kept as a PPM beside the tests.
Shot screenshot(Display* d, Window w, const std::string& name, const Shot* before = nullptr) {
    const auto band_differs = [&](const Shot& s) {
        const auto n = static_cast<std::size_t>(80 * s.width);
        return !before || s.pixels.size() < n || before->pixels.size() < n ||
               !std::equal(s.pixels.begin(), s.pixels.begin() + static_cast<std::ptrdiff_t>(n), before->pixels.begin());
    };
    Shot last = grab(d, w);
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        ::usleep(250'000);
        Shot now = grab(d, w);
        const bool settled = now.pixels == last.pixels && now.colours(80) > 1 && band_differs(now);
        last = std::move(now);
        if (settled || std::chrono::steady_clock::now() >= end) break;
    }
    std::filesystem::create_directories(KORVA_HUB_SCREENSHOT_DIR);
    std::ofstream out(std::filesystem::path(KORVA_HUB_SCREENSHOT_DIR) / name, std::ios::binary);
    out << "P6\n" << last.width << " " << last.height << "\n255\n";
    for (const auto p : last.pixels) out.put(char(p >> 16)).put(char((p >> 8) & 0xff)).put(char(p & 0xff));
    return last;
}

}  // namespace

namespace {

// Alt+C pressed or released as a user would, through the tests' own XTest connection.
void alt_c(Display* d, bool press) {
    const auto alt = XKeysymToKeycode(d, XK_Alt_L), c = XKeysymToKeycode(d, XK_c);
    if (press) XTestFakeKeyEvent(d, alt, True, CurrentTime);
    XTestFakeKeyEvent(d, c, press ? True : False, CurrentTime);
    if (!press) XTestFakeKeyEvent(d, alt, False, CurrentTime);
    XSync(d, False);
}

// The service's answer to GET of a session's navigation: status and body.
std::pair<unsigned, std::string> navigation_of(const std::string& session) {
    const auto reply =
        korva::test::http_client(10000).get("/*torvik/0/config/navigation?session=" + session + "&preview=true&experimental=true");
    return {reply.status, reply.body};
}

}  // namespace

// An arm and a wireless grip plugged in while the page is up: their names on
// the page; the pair used as the pointing device, the pen's floor stroke
// moving the X pointer until it is stopped; a safety baseline saved
// that the arm then has; an out-of-range tool weight refused beside its
// control; the service stopped and started from the page.
TEST_F(MainPage, ShowsThePluggedDevicesAndDrivesTheirFlowsFromItsControls) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    korva::test::torvik3_with_firmware arm(7, 12);
    Stylus stylus;
    korva::sim::replug_port arm_port((home.path() / "unplugged").string());
    korva::sim::replug_port stylus_port((home.path() / "unplugged").string());
    const korva::test::host_ports ports;
    write_service_config(home, ports, {arm_port.path(), stylus_port.path()});
    Program hub(home, {}, {}, driver.env());
    const auto w = wait_for_window(display, "Korva Hub");
    ASSERT_TRUE(w);
    ASSERT_TRUE(eventually([&] { return text_of("service-state").starts_with("Online"); }, 120s)) << text_of("service-state");

    arm_port.point_at(arm.path());
    stylus_port.point_at(stylus.path());
    const auto plugged = std::chrono::steady_clock::now();
    const std::string rows = "return [...document.querySelectorAll('#device-list tr.arm, #device-list tr.grip')]"
                             ".map(r => [...r.cells].map(c => c.textContent));";
    ASSERT_TRUE(eventually([&] { return page(rows).size() == 2; }, 120s)) << page(rows);
    std::cout << "the arm and the grip listed on the page "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - plugged).count()
              << " ms after they were plugged in\n";
    // Each under the display name the hub gives it, with its type, id and state.
    const auto extras = hub_test::named_devices(driver, 1, 1);
    ASSERT_TRUE(extras.is_object()) << extras;
    const auto& a = extras["devices"][0];
    const auto& g = extras["grips"][0];
    const Json listed{{a["name"], "Torvik3", "0A3F", "connected"}, {g["name"], "Wireless VaveRode", "514", "connected"}};
    EXPECT_TRUE(eventually([&] { return page(rows) == listed; })) << page(rows);
    EXPECT_NE(a["name"], "torvik3");
    EXPECT_EQ(g["name"], "VaveRode Stylus");

    // The window drawn, not one flat colour below the heading: at the top with
    // the demo panel's arm, and with the devices in view.
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('demo-arm').value;") == "0A3F"; }));
    const auto top_shot = screenshot(display, *w, "main-page-top.ppm");
    EXPECT_GT(top_shot.colours(80), 8u);
    page("document.getElementById('devices').scrollIntoView(); return true;");
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('devices').getBoundingClientRect().top < 100;") == true; }));
    const auto devices_shot = screenshot(display, *w, "main-page-devices.ppm", &top_shot);
    EXPECT_GT(devices_shot.colours(80), 8u);
    EXPECT_NE(devices_shot.pixels, top_shot.pixels);
    EXPECT_EQ(page("const r = document.querySelector('#device-list tr.arm').getBoundingClientRect();"
                   "return r.bottom > 0 && r.top < innerHeight;"), true) << "the arm's row is in the picture";

    // At one and a half times the text size nothing runs off the window's side.
    page("document.body.style.fontSize = '24px'; document.getElementById('devices').scrollIntoView(); return true;");
    ASSERT_TRUE(eventually([&] { return page("return getComputedStyle(document.getElementById('device-list')).fontSize;") == "24px"; }));
    const auto large_shot = screenshot(display, *w, "main-page-text-1.5.ppm", &top_shot);
    EXPECT_GT(large_shot.colours(80), 8u);
    EXPECT_EQ(page("return document.documentElement.scrollWidth <= document.documentElement.clientWidth;"), true)
        << page("return [document.documentElement.scrollWidth, document.documentElement.clientWidth];");
    page("document.body.style.fontSize = ''; scrollTo(0, 0); return true;");

    // The stores' configurations listed, a reset answered beside its button,
    // and the service's events in the activity log.
    EXPECT_TRUE(eventually([&] { return text_of("pie-bindings").starts_with("Quick actions menu — grip button C"); }))
        << text_of("pie-bindings");
    EXPECT_TRUE(eventually([&] { return text_of("shortcut-list").starts_with("Clutch navigation — keys Alt+C"); }))
        << text_of("shortcut-list");
    ASSERT_TRUE(click(*w, "shortcuts-reset"));
    EXPECT_EQ(wait_text("shortcuts-answer", "reset"), "reset");
    EXPECT_TRUE(eventually([&] { return text_of("activity-list").find("VaveRode Stylus (514) connected") != std::string::npos; }))
        << text_of("activity-list");

    // The pair used as the pointing device, through the page's button.
    ASSERT_TRUE(eventually([&] { return page("return document.getElementById('hid-grip').value;") == "514"; }));
    ASSERT_TRUE(hub_test::browser_bridge_port());
    ASSERT_TRUE(click(*w, "hid-use"));
    EXPECT_EQ(wait_text("hid-answer", "in use"), "in use");
    EXPECT_EQ(hub_test::content(driver.invoke("get_registered_hid_pair")),
              hub_test::content((Json{{"haptic_device", {{"id", "0A3F"}, {"kind", "torvik3"}}},
                    {"pointer_device", {{"id", "514"}, {"kind", "wireless_sarn_grip"}}}})));
    EXPECT_TRUE(eventually([&] { return text_of("hid-pair") == "In use: arm " + a["name"].get<std::string>() + " (0A3F) with grip VaveRode Stylus (514)"; }))
        << text_of("hid-pair");
    // The running pair's state, as the pointing device reports it.
    EXPECT_TRUE(eventually([&] { return text_of("hid-state").starts_with("Pointer at "); })) << text_of("hid-state");
    expect_the_floor_stroke_moves_the_pointer(arm, ports.http, driver);
    if (HasFatalFailure()) return;
    const auto hid_session = [&] {
        return korva::test::http_client(ports.http).get("/3.1/sessions").body.find("co.korva.hub::hid") != std::string::npos;
    };
    EXPECT_TRUE(hid_session());
    ASSERT_TRUE(click(*w, "hid-stop"));
    EXPECT_EQ(wait_text("hid-answer", "stopped"), "stopped");
    EXPECT_EQ(driver.invoke("get_registered_hid_pair"), Json());
    EXPECT_TRUE(eventually([&] { return !hid_session(); })) << korva::test::http_client(ports.http).get("/3.1/sessions").body;

    // A pointing-device setting typed and saved; one past its range refused
    // beside its field, and nothing saved.
    ASSERT_TRUE(eventually([&] { return page("return !!document.getElementById('hid-mousefloorPosition');") == true; }));
    ASSERT_TRUE(retype(*w, "hid-mousefloorPosition", "0.05"));
    ASSERT_TRUE(click(*w, "hid-save"));
    EXPECT_EQ(wait_text("hid-settings-answer", "saved"), "saved");
    EXPECT_EQ(driver.invoke("load_hid_settings", {{"kind", "torvik"}}).value("mousefloorPosition", Json()), 0.05);
    ASSERT_TRUE(retype(*w, "hid-mousefloorPosition", "5"));
    ASSERT_TRUE(click(*w, "hid-save"));
    const std::string past = "Mousefloor position: out of range (-0.02 to 0.1 m)";
    EXPECT_EQ(wait_text("hid-mousefloorPosition-answer", past), past);
    EXPECT_EQ(text_of("hid-settings-answer"), past);
    EXPECT_EQ(driver.invoke("load_hid_settings", {{"kind", "torvik"}}).value("mousefloorPosition", Json()), 0.05);

    // Two switches of the safety baseline flipped and saved: the arm has the baseline.
    ASSERT_TRUE(eventually([&] {
        const auto arms = route_data(ports.http, "/3.1/devices").value("torvik3", Json::array());
        return arms.size() == 1 && arms[0].value("/status/calibrated"_json_pointer, false);
    }, 120s));
    auto baseline = driver.invoke("get_safety_settings").value("global", Json());
    ASSERT_TRUE(baseline.is_object()) << baseline;
    // A session's override stored after the form was filled is kept by its save.
    const Json overrides = {{"co.example::app", {{"risk_total_preset", "low"}}}};
    ASSERT_EQ(driver.invoke("save_safety_settings",
                            {{"settings", {{"schema_version", 1}, {"global", baseline}, {"session_overrides", overrides}}}}),
              Json());
    for (const auto* k : {"stationary_preload_safety_enabled", "workspace_boundary_safety_enabled"}) {
        ASSERT_TRUE(click(*w, std::string("safety-") + k));
        baseline[k] = !baseline[k].get<bool>();
        ASSERT_TRUE(eventually([&] { return page(std::string("return document.getElementById('safety-") + k + "').checked;") == baseline[k]; }));
    }
    ASSERT_TRUE(click(*w, "safety-save"));
    EXPECT_EQ(wait_text("safety-answer", "saved"), "saved");
    EXPECT_EQ(hub_test::content(driver.invoke("get_safety_settings")),
              hub_test::content((Json{{"schema_version", 1}, {"global", baseline}, {"session_overrides", overrides}})));
    const std::string safety = "/*torvik/0A3F/config/safety?format=json&preview=true&experimental=true";
    EXPECT_TRUE(eventually([&] { return hub_test::content(route_data(ports.http, safety)) == hub_test::content(baseline); })) << route_data(ports.http, safety);

    // A tool weight past what the arm carries, typed and sent from the keyboard.
    ASSERT_EQ(page("return document.getElementById('arm-choice').value;"), "0A3F");
    ASSERT_TRUE(retype(*w, "arm-tool-weight", "1500")) << page("return document.activeElement.value;");
    key(XK_Tab);
    ASSERT_TRUE(eventually([&] { return page("return document.activeElement.id;") == "arm-gravity"; }))
        << page("return document.activeElement.id;");
    key(XK_space);
    const std::string refused = "Tool weight must be between 0 and 1000 g";
    EXPECT_EQ(wait_text("arm-gravity-answer", refused), refused);
    EXPECT_EQ(page("return document.getElementById('arm-gravity-answer').className;"), "answer failed");

    // Stopped and started from the page.
    ASSERT_TRUE(click(*w, "service-stop"));
    EXPECT_TRUE(eventually([&] { return text_of("service-state").starts_with("Offline"); }, 120s)) << text_of("service-state");
    EXPECT_TRUE(eventually([&] { return !listening(ports.http); }));
    ASSERT_TRUE(click(*w, "service-start"));
    EXPECT_TRUE(eventually([&] { return text_of("service-state").starts_with("Online"); }, 120s)) << text_of("service-state");
    EXPECT_TRUE(listening(ports.http));
    // The service's own word of its start can reach the page before the press's answer.
    EXPECT_EQ(wait_text("service-answer", "done"), "done");

    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
}

// The shipped clutch shortcut on an external service with a Zuvarave session
// open: the program's events client opens the gate, the held chord arms
// clutch navigation on that session and its release disarms it; quitting
// while it is held leaves no navigation behind.
TEST_F(ProgramE2e, TheWholeTriggerPathArmsTheZuvaraveSessionWhileAltCIsHeld) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    for (const int port : {10000, 10001, 10020})
        if (listening(static_cast<std::uint16_t>(port)))
            GTEST_SKIP() << "port " << port << " is taken: the unit's stand-in serves the default ports";
    korva::test::torvik3_with_firmware arm(7, 12);
    hub_test::SystemctlStandIn unit(home.path() / "unit",
                                    hub_test::embedded_service_config({10000, 10001, 10020}, {arm.path()}));
    ASSERT_TRUE(unit.control("start"));
    ASSERT_TRUE(eventually([&] { return route_data(10000, "/3.1/devices").value("torvik3", Json::array()).size() == 1; }, 120s))
        << route_data(10000, "/3.1/devices");
    korva::test::ws_client zuvarave(10001, "/?preview=true&profile=com.geomagic.freeform");
    ASSERT_TRUE(zuvarave.upgraded());
    const auto id = korva::test::receive_session_hello(zuvarave).id;
    ASSERT_FALSE(id.empty());

    write_store(home, "settings.json", {{"experimentalUiVisible", true}});
    Program hub(home);
    ASSERT_TRUE(wait_for_window(display, "Korva Hub"));
    // Start-up's reload, the gate opening and the latch's: the chord is grabbed for good.
    ASSERT_TRUE(eventually([&] { return occurrences(hub_log(home), "[triggers] reloaded:") >= 3; })) << hub_log(home);
    EXPECT_NE(hub_log(home).find("[triggers] freeform session started - opening gated bindings"), std::string::npos);
    EXPECT_EQ(read_store(home, "settings.json").value("freeformUnlocked", false), true);
    ASSERT_EQ(navigation_of(id).first, 404u) << navigation_of(id).second;

    alt_c(display, true);
    ASSERT_TRUE(eventually([&] { return navigation_of(id).first == 200; })) << navigation_of(id).second << hub_log(home);
    EXPECT_NE(navigation_of(id).second.find("\"components\":\"position\""), std::string::npos) << navigation_of(id).second;
    alt_c(display, false);
    EXPECT_TRUE(eventually([&] { return navigation_of(id).first == 404; })) << navigation_of(id).second;

    alt_c(display, true);
    ASSERT_TRUE(eventually([&] { return navigation_of(id).first == 200; })) << hub_log(home);
    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
    alt_c(display, false);
    EXPECT_EQ(navigation_of(id).first, 404u) << navigation_of(id).second;
}

namespace {

// The unit's stand-in serving the default ports with one arm, an application
// session open on it, and the program driven through its main page.
class ExternalQuit : public ProgramE2e {
protected:
    void SetUp() override {
        ProgramE2e::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(hub_test::default_ports_alone());
        if (!default_ports_free()) GTEST_SKIP() << "a default service port is taken: the unit's stand-in serves them";
        unit.emplace(home.path() / "unit", hub_test::embedded_service_config({unit_http, 10001, 10020}, {arm.path()}));
        ASSERT_TRUE(unit->control("start"));
        ASSERT_TRUE(eventually([&] {
            return route_data(unit_http, "/3.1/devices").value("torvik3", Json::array()).size() == 1;
        }, 120s)) << route_data(unit_http, "/3.1/devices");
        session.emplace(10001, "/?preview=true&profile=app.x");
        ASSERT_TRUE(session->upgraded());
        id = korva::test::receive_session_hello(*session).id;
        ASSERT_FALSE(id.empty());
    }
    std::string navigation_route() const { return "/*torvik/0/config/navigation?session=" + id; }
    std::string gain_route() const {
        return "/*torvik/0/config/filters/force_scale?preview=true&experimental=true&session=" + id;
    }
    // The session's navigation as the service answers it: status and body.
    std::pair<int, std::string> navigation() const {
        const auto reply = korva::test::http_client(10000).get(navigation_route());
        return {reply.status, reply.body};
    }
    bool no_navigation() const {
        const auto [status, body] = navigation();
        return status == 404 && body.find("No active navigation found") != std::string::npos;
    }
    Json gain() const { return route_data(10000, gain_route()).value("gain", Json()); }
    // The program's commands reach the service once its preflight found it.
    bool found_the_service() const {
        return logged(home, "Preflight complete", 120s);
    }
    // SIGTERM, and the program's exit status within the bound.
    std::optional<int> terminate(Program& hub) {
        ::kill(hub.pid, SIGTERM);
        return hub.wait(60s);
    }

    // The unit's HTTP port: a fixture that serves the default one itself sets another.
    std::uint16_t unit_http = 10000;
    korva::sim::torvik3 arm;
    std::optional<hub_test::SystemctlStandIn> unit;
    std::optional<korva::test::ws_client> session;
    std::string id;
    hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
};

}  // namespace

// The clutch latched from the page's hold toggle (an experiment) on an
// external service's session: a SIGTERM ends the hub with 0 and the service
// holds no navigation after it.
TEST_F(ExternalQuit, SigtermWithTheClutchArmedLeavesTheExternalServiceNoNavigation) {
    write_store(home, "settings.json", {{"experimentalUiVisible", true}, {"experimentalApiEnabled", true}});
    ASSERT_TRUE(no_navigation()) << navigation().second;
    Program hub(home, {}, {}, driver.env());
    ASSERT_TRUE(found_the_service()) << hub_log(home);
    ASSERT_EQ(driver.invoke("position_hold_toggle"), true);
    ASSERT_EQ(navigation().first, 200) << navigation().second;

    EXPECT_EQ(terminate(hub), 0);
    EXPECT_TRUE(no_navigation()) << navigation().second;
    EXPECT_TRUE(listening(10000)) << "the hub leaves an external service running";
    const auto log = hub_log(home);
    EXPECT_EQ(log.find("still armed at exit"), std::string::npos) << log;
}

// The quick actions shown from the page with the experimental API on: the
// freeze and the duck land on the external service, and a SIGTERM ends the
// hub with 0 after giving back the session's gain and deleting the freeze.
TEST_F(ExternalQuit, SigtermWithTheQuickActionsOpenGivesTheGainBackAndReleasesTheFreeze) {
    write_store(home, "settings.json", {{"experimentalApiEnabled", true}});
    ASSERT_EQ(korva::test::http_client(10000)
                  .request("POST", gain_route(), R"({"gain":0.6})", {{"Content-Type", "application/json"}})
                  .status,
              200);
    ASSERT_EQ(gain(), 0.6);
    Program hub(home, {}, {}, driver.env());
    const Json context = {{"menuRootIds", {"quick-actions"}},  {"source", "keyboard"},
                          {"placement", "center"},             {"devices", Json::array()},
                          {"freeformGatedRootIds", Json::array()}, {"isFreeformSession", false},
                          {"supportsWorkspacePivot", false},   {"capabilities", Json::array()},
                          {"hapticsEnabled", true},            {"keystrokes", Json::array()},
                          {"schemaVersion", 1}};
    ASSERT_TRUE(found_the_service()) << hub_log(home);
    ASSERT_EQ(driver.invoke("show_pie", {{"context", context}}), Json());
    EXPECT_TRUE(eventually([&] { return gain() == 0; })) << gain();
    EXPECT_TRUE(eventually([&] { return navigation().first == 200; })) << navigation().second;
    const auto frozen = Json::parse(navigation().second, nullptr, false);
    EXPECT_EQ(frozen.value("/data/clutch/engaged"_json_pointer, Json()), true) << frozen;

    EXPECT_EQ(terminate(hub), 0);
    EXPECT_EQ(gain(), 0.6);
    EXPECT_TRUE(no_navigation()) << navigation().second;
    const auto log = hub_log(home);
    EXPECT_EQ(log.find("still ducked at exit"), std::string::npos) << log;
    EXPECT_EQ(log.find("still clutched at exit"), std::string::npos) << log;
}

namespace {

// A page address reported to the browser bridge as the extension posts it,
// with `origin` as its Origin header unless empty; the reply's status.
int report_to_bridge(const std::string& url, const std::string& origin = {}) {
    const auto body = Json{{"url", url}}.dump();
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:10002\r\nContent-Type: application/json\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    korva::test::raw_connection c(10002);
    if (!c.write(request)) return 0;
    return korva::test::status_of(c.read_all());
}

}  // namespace

// While the pointing device runs, the bridge takes reports from the browser
// extension and refuses web pages, whose Origin a page cannot leave out.
TEST_F(ProgramE2e, TheBrowserBridgeAnswersTheExtensionAndRefusesWebPages) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    if (listening(10002)) GTEST_SKIP() << "port 10002 is taken: the program's browser bridge could not listen";
    PointingProgram program(home);
    const auto registered = program.register_pair();
    ASSERT_TRUE(registered.empty()) << registered;
    ASSERT_TRUE(eventually([] { return listening(10002); }, 60s));
    const struct {
        const char* origin;
        int status;
    } cases[] = {
        {"", 204},
        {"chrome-extension://abcdefghijklmnop", 204},
        {"https://example.org", 403},
        {"null", 403},
    };
    for (const auto& c : cases) EXPECT_EQ(report_to_bridge("https://example.org/page", c.origin), c.status) << c.origin;
    EXPECT_EQ(program.hub->end(), 0);
}

// Another application's session on the service takes the arm from the
// pointing device, which comes back once that session closes.
TEST_F(ProgramE2e, AnotherApplicationsSessionStopsThePointingDeviceUntilItCloses) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    PointingProgram program(home);
    const auto registered = program.register_pair();
    ASSERT_TRUE(registered.empty()) << registered;
    ASSERT_TRUE(record_page_events(program.driver, {"hid-auto-stopped", "hid-auto-resumed"}));
    auto session = std::make_optional<korva::test::ws_client>(program.ports.ws, "/?profile=app.x");
    ASSERT_TRUE(session->upgraded());
    ASSERT_FALSE(korva::test::receive_session_hello(*session).id.empty());
    // The profile as a client of this service version names it.
    ASSERT_TRUE(session->send(R"({"session":{"configure":{"profile":{"name":"app.x"}}}})"));
    EXPECT_TRUE(eventually([&] { return recorded_page_events(program.driver) == Json{"hid-auto-stopped"}; }, 60s))
        << recorded_page_events(program.driver);
    EXPECT_EQ(program.driver.invoke("get_registered_hid_pair"), Json());
    session->close();
    session.reset();
    EXPECT_TRUE(eventually([&] {
        return recorded_page_events(program.driver) == Json{"hid-auto-stopped", "hid-auto-resumed"};
    }, 60s)) << recorded_page_events(program.driver);
    EXPECT_EQ(hub_test::content(program.driver.invoke("get_registered_hid_pair")), hub_test::content(program.pair));
    EXPECT_EQ(program.hub->end(), 0);
}

// In Onshape (as the browser extension reports it) grip button a pans: Shift
// and the middle button held on the desktop until the program ends, which
// lets both go on its way out.
TEST_F(ProgramE2e, GripButtonAPansInOnshapeAndTheProgramsEndLetsGoOfShiftAndTheMiddleButton) {
    ASSERT_TRUE(hub_test::default_ports_alone());
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    if (listening(10002)) GTEST_SKIP() << "port 10002 is taken: the program's browser bridge could not listen";
    PointingProgram program(home);
    hub_test::XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    constexpr std::uint16_t held = std::uint16_t{XCB_MOD_MASK_SHIFT} | std::uint16_t{XCB_BUTTON_MASK_2};
    ASSERT_EQ(pointer.mask().value_or(held) & held, 0);
    korva::sim::torvik3::motion above;
    above.position = {0, 0, 0.05f};
    program.arm.set_motion(above);
    const auto registered = program.register_pair();
    ASSERT_TRUE(registered.empty()) << registered;
    ASSERT_TRUE(eventually([] { return listening(10002); }, 60s));
    ASSERT_EQ(report_to_bridge("https://cad.onshape.com/x"), 204);
    ASSERT_TRUE(eventually([&] { return !program.gesture().empty(); }, 60s));
    program.press_a(true);
    EXPECT_TRUE(eventually([&] {
        const auto state = program.debug_state();
        return state.is_object() && state.value("dsl_gestures", Json::array()) == Json{"Pan in Onshape"};
    }, 60s)) << program.debug_state();
    ASSERT_TRUE(pointer.mask_until([&](std::uint16_t m) { return (m & held) == held; }, 60s))
        << "mask " << pointer.mask().value_or(0);
    EXPECT_EQ(program.hub->end(), 0);
    EXPECT_TRUE(pointer.ok());
    EXPECT_EQ(pointer.mask().value_or(held) & held, 0) << "mask " << pointer.mask().value_or(0);
}

namespace {

// The unit's service behind a relay on the default HTTP port that reports
// the version `version()` names, with slow motion bound to Alt+S (an
// experiment) and the application's session at mount scale 1.5 under a
// family gain of 0.8.
class SlowMotionQuit : public ExternalQuit {
protected:
    SlowMotionQuit() { unit_http = korva::test::free_port(); }
    virtual std::string version() const = 0;
    void SetUp() override {
        ExternalQuit::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        relay.emplace(unit_http, 10000);
        relay->rewrite("GET", "/version", [v = version()](const std::string& body) {
            auto j = Json::parse(body, nullptr, false);
            if (j.is_object()) j["project_version"] = v;
            return j.dump();
        });
        ASSERT_EQ(route_data(10000, "/version").value("project_version", ""), version());
        ASSERT_EQ(post(family_gain_route, "0.8"), 200);
        ASSERT_EQ(family_gain(), 0.8);
        const Json mount = {{"transform", {{"scale", {{"x", 1.5}, {"y", 1.5}, {"z", 1.5}}}}}};
        ASSERT_EQ(post("/*torvik/0/config/mount?session=" + id, mount.dump()), 200);
        write_store(home, "settings.json", {{"experimentalUiVisible", true}});
        write_store(home, "shortcuts.json",
                    {{"seededDefaultsVersion", 7},
                     {"shortcuts",
                      {{"schemaVersion", 1},
                       {"shortcuts", Json::array({{{"id", "slow"}, {"enabled", true}, {"accelerator", "Alt+S"},
                                                   {"action", {{"type", "slowMotion"}}}}})}}}});
    }
    static constexpr const char* family_gain_route = "/settings/devices/*torvik/filters/force_scale/gain";
    int post(const std::string& route, const std::string& body) const {
        return korva::test::http_client(unit_http).request("POST", route, body, {{"Content-Type", "application/json"}}).status;
    }
    // The settings route answers the value as text.
    double family_gain() const {
        const auto v = route_data(unit_http, family_gain_route);
        return v.is_string() ? std::stod(v.get<std::string>()) : v.is_number() ? v.get<double>() : -1;
    }
    double workspace_scale() const {
        const auto v = route_data(unit_http, "/*torvik/0/state/transform?session=" + id)["transform"]["scale"]["x"];
        return v.is_number() ? v.get<double>() : -1;
    }
    // The program up with the binding grabbed.
    bool shortcut_active(Program& hub) {
        if (!found_the_service()) return false;
        return eventually([&] {
            const auto statuses = driver.invoke("triggers_registration_status");
            if (!statuses.is_array()) return false;
            return std::any_of(statuses.begin(), statuses.end(), [](const Json& s) {
                return s.value("bindingId", "") == "slow" && s.value("state", "") == "active";
            });
        }, 120s) && hub.running();
    }
    // Alt+S pressed or released as a user would.
    void alt_s(bool press) {
        const auto alt = XKeysymToKeycode(display, XK_Alt_L), s = XKeysymToKeycode(display, XK_s);
        if (press) XTestFakeKeyEvent(display, alt, True, CurrentTime);
        XTestFakeKeyEvent(display, s, press ? True : False, CurrentTime);
        if (!press) XTestFakeKeyEvent(display, alt, False, CurrentTime);
        XSync(display, False);
    }

    std::optional<hub_test::Relay> relay;
};

class LegacySlowMotionQuit : public SlowMotionQuit {
    std::string version() const override { return "3.5.2"; }
};
class ClutchSlowMotionQuit : public SlowMotionQuit {
    std::string version() const override { return "3.5.3"; }
};

}  // namespace

// Below 3.5.3 slow motion rescales the session's workspace and lowers the
// gain while Alt+S is held; a SIGTERM meanwhile ends the hub with 0 and the
// external service has both back.
TEST_F(LegacySlowMotionQuit, SigtermWhileAltSHoldsSlowMotionGivesTheScalesAndTheGainBack) {
    ASSERT_EQ(workspace_scale(), 1.0);
    Program hub(home, {}, {}, driver.env());
    ASSERT_TRUE(shortcut_active(hub)) << hub_log(home);

    alt_s(true);
    ASSERT_TRUE(eventually([&] { return std::abs(workspace_scale() - 0.1) < 1e-9; })) << workspace_scale() << hub_log(home);
    EXPECT_TRUE(eventually([&] { return std::abs(family_gain() - 0.112) < 1e-9; })) << family_gain();
    EXPECT_NE(hub_log(home).find("[slow-motion] session " + id + " effective 1.500 → 0.150 (ws 1.000 → 0.100); force 0.800 → 0.112"),
              std::string::npos)
        << hub_log(home);

    EXPECT_EQ(terminate(hub), 0);
    alt_s(false);
    EXPECT_EQ(workspace_scale(), 1.0);
    EXPECT_EQ(family_gain(), 0.8);
    const auto log = hub_log(home);
    EXPECT_EQ(log.find("[slow-motion] clutch arm failed"), std::string::npos) << "an older service goes legacy at once";
    EXPECT_EQ(log.find("not restored at exit"), std::string::npos) << log;
}

// From 3.5.3 with experiments on slow motion arms the clutch's full body and
// leaves the scales and the gain alone: released with the key, and disarmed
// by a SIGTERM that comes while it is held.
TEST_F(ClutchSlowMotionQuit, AltSArmsTheClutchUntilReleasedAndASigtermWhileHeldLeavesNoNavigation) {
    ASSERT_TRUE(no_navigation()) << navigation().second;
    Program hub(home, {}, {}, driver.env());
    ASSERT_TRUE(shortcut_active(hub)) << hub_log(home);

    alt_s(true);
    ASSERT_TRUE(eventually([&] { return navigation().first == 200; })) << navigation().second << hub_log(home);
    // The hub logs the arming once the service has answered, which can be after the test sees it.
    EXPECT_TRUE(logged(home, "[clutch-arm] session " + id + " armed - grip b holds, grip a slow motion")) << hub_log(home);
    EXPECT_EQ(workspace_scale(), 1.0);
    EXPECT_EQ(family_gain(), 0.8);
    alt_s(false);
    EXPECT_TRUE(eventually([&] { return no_navigation(); })) << navigation().second;

    alt_s(true);
    ASSERT_TRUE(eventually([&] { return navigation().first == 200; })) << hub_log(home);
    EXPECT_EQ(terminate(hub), 0);
    alt_s(false);
    EXPECT_TRUE(no_navigation()) << navigation().second;
    EXPECT_EQ(family_gain(), 0.8);
    const auto log = hub_log(home);
    EXPECT_EQ(log.find("still armed at exit"), std::string::npos) << log;
}

namespace {

// The main page's record of one event's payloads, in order.
Json heard_on_page(const hub_test::PageDriver& driver, const std::string& event) {
    const auto r = driver.run("await window.korvaPage.ready; return window.korvaPage.heard.filter(e => e.name === " +
                              Json(event).dump() + ").map(e => e.payload);");
    return r.contains("ok") ? r["ok"] : r;
}

}  // namespace

// An arm and a stylus paired on the embedded service, an application's
// session, the hold toggle latched from the page (an experiment): the
// stylus's b engages the clutch in the service and the page hears it go and
// come; the recording panel's save bakes and shows its notification with
// desktop notifications switched off.
TEST_F(ProgramE2e, TheStylusBEngagesTheLatchedClutchAndThePanelsSaveNotifiesWithNotificationsOff) {
    if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
    hub_test::SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    hub_test::NotificationServer desktop(bus.address());
    ASSERT_TRUE(desktop.ok());
    korva::sim::torvik3 arm;
    Stylus stylus;
    const korva::test::host_ports ports;
    write_service_config(home, ports, {arm.path(), stylus.path()});
    write_store(home, "settings.json", {{"experimentalUiVisible", true}, {"notifications", false}});
    write_store(home, "pairings.json", {{"devicePairings", {{"0A3F", "514"}}}});
    hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
    Program hub(home, bus.address(), {}, driver.env());
    ASSERT_TRUE(logged(home, "Preflight complete", 120s)) << hub_log(home);
    ASSERT_TRUE(eventually([&] {
        return route_data(ports.http, "/*torvik/0A3F/config/paired_with").value("sarn_grip_id", "") == "514";
    }, 120s)) << route_data(ports.http, "/*torvik/0A3F/config/paired_with");
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    ASSERT_TRUE(session.upgraded());
    const auto id = korva::test::receive_session_hello(session).id;
    ASSERT_FALSE(id.empty());
    // The service says in its log, which the hub's takes in, when its clutch holds and lets go.
    const auto holds = [&] { return occurrences(hub_log(home), "][clutch] engaged ("); };
    const auto lets_go = [&] { return occurrences(hub_log(home), "][clutch] disengaged"); };
    const auto b = [&](bool down) {
        korva::sim::wireless_transceiver::status s;
        s.handle_id = 0x0202;
        s.buttons = down ? 2 : 0;
        stylus.set_stream_status(s, korva::sim::wireless_transceiver::variant::base);
    };

    ASSERT_EQ(driver.invoke("position_hold_toggle"), true) << hub_log(home);
    ASSERT_EQ(holds(), 0u) << "the toggle's arming waits for b";
    b(true);
    EXPECT_TRUE(eventually([&] { return holds() == 1; })) << hub_log(home);
    EXPECT_TRUE(eventually([&] { return heard_on_page(driver, "clutch-engaged-changed") == Json{true}; }))
        << heard_on_page(driver, "clutch-engaged-changed");
    b(false);
    EXPECT_TRUE(eventually([&] { return lets_go() == 1; })) << hub_log(home);
    EXPECT_TRUE(eventually([&] { return heard_on_page(driver, "clutch-engaged-changed") == Json{true, false}; }))
        << heard_on_page(driver, "clutch-engaged-changed");
    ASSERT_EQ(driver.invoke("position_hold_toggle"), false);

    ASSERT_EQ(driver.invoke("clutch_record_start"), Json());
    EXPECT_TRUE(eventually([&] { return holds() == 2; })) << "the panel's arming holds without b";
    const auto saved = driver.invoke("clutch_record_save", {{"profile", "app.x"}, {"devicePath", "torvik3#0A3F"}});
    EXPECT_TRUE(saved.is_object() && saved.contains("status")) << saved;
    EXPECT_NE(route_data(ports.http, "/*torvik/0/config/navigation?session=" + id).value("error", "")
                  .find("No active navigation found"),
              std::string::npos)
        << "the save let the panel go";
    EXPECT_TRUE(eventually([&] { return desktop.calls().size() == 1; })) << desktop.calls().size();
    const auto calls = desktop.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Save as defaults");
    EXPECT_NE(hub_log(home).find("[mount-bake] " + calls[0].body), std::string::npos) << calls[0].body << hub_log(home);

    ::kill(hub.pid, SIGTERM);
    EXPECT_EQ(hub.wait(60s), 0);
}

namespace {

// The program on its embedded service with a simulated arm and a stylus on
// its transceiver, and an application's session open on that arm: what the
// grip's buttons do is read back from the service.
class GripProgram : public ProgramE2e {
protected:
    void SetUp() override {
        ProgramE2e::SetUp();
        if (IsSkipped()) return;
        if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
        write_service_config(home, ports, {arm.path(), grip.path()});
    }
    // The program started and its service up with both devices and the
    // application's session; empty, or what did not come.
    std::string start() {
        hub.emplace(home);
        Json devices;
        if (const auto missing = arm_and_grip_listed(ports.http, devices); !missing.empty()) return missing;
        session.emplace(ports.ws, "/?preview=true&profile=app.x");
        if (!session->upgraded()) return "the application's session was refused";
        id = korva::test::receive_session_hello(*session).id;
        return id.empty() ? "the application's session has no id" : std::string();
    }
    // The ids of the sessions the service lists under this profile.
    std::set<std::string> sessions_of(const std::string& profile) const {
        const auto body = Json::parse(korva::test::http_client(ports.http).get("/3.1/sessions").body, nullptr, false);
        std::set<std::string> out;
        if (body.is_discarded()) return out;
        for (const auto& s : body.value("/data/sessions"_json_pointer, Json::array()))
            if (s.value("/config/profile/name"_json_pointer, Json()) == profile) out.insert(s.value("session_id", Json()).dump());
        return out;
    }
    std::set<std::string> grip_streams() const { return sessions_of("co.korva.hub::pie-grip-stream"); }
    bool grip_stream_listed() const { return !grip_streams().empty(); }
    // The grip's buttons as the transceiver streams them from now on (bit 2 is c).
    void hold(std::uint8_t buttons) {
        korva::sim::wireless_transceiver::status s;
        s.handle_id = 0x0202;
        s.buttons = buttons;
        grip.set_stream_status(s, korva::sim::wireless_transceiver::variant::base);
    }
    // One tap of c as a hand makes it: each state held for about three of
    // the hub's grip snapshots.
    void tap_c() {
        hold(0b100);
        ::usleep(100'000);
        hold(0);
        ::usleep(100'000);
    }
    // `taps` taps of c, again until `done` holds (three times at the most).
    // The hub reads the grip's state, not its edges: a tap that a stalled
    // machine held in no snapshot (or that came before the grip stream's
    // first) is missed as a hand's would be, and the hand taps again.
    template <class F>
    bool tap_c_until(F&& done, int taps = 1) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (int tap = 0; tap < taps; ++tap) tap_c();
            if (eventually(done, 20s)) return true;
        }
        return false;
    }
    // A double tap of c, likewise: the taps' window also runs on the hub's
    // clock, so a machine stalled past it has missed the gesture too.
    // Recentering twice lands in the same place.
    template <class F>
    bool double_tap_c_until(F&& done) {
        return tap_c_until(std::forward<F>(done), 2);
    }
    Json state_transform(const std::string& session) const {
        return route_data(ports.http, "/*torvik/0/state/transform?session=" + session);
    }
    // A session's navigation as the service answers it: status and data.
    std::pair<unsigned, Json> navigation(const std::string& session) const {
        const auto reply = korva::test::http_client(ports.http)
                               .get("/*torvik/0/config/navigation?session=" + session + "&preview=true&experimental=true");
        const auto body = Json::parse(reply.body, nullptr, false);
        return {reply.status, body.is_discarded() ? Json(reply.body) : body.value("data", body)};
    }
    Json gain(const std::string& session) const {
        return route_data(ports.http, "/*torvik/0/config/filters/force_scale?preview=true&experimental=true&session=" + session)
            .value("gain", Json());
    }
    // Empty once a Zuvarave session is open beside the application's and the
    // grip stream of the reload its start made is the only one listed (the
    // grip is heard from then on); else what did not come.
    std::string open_zuvarave() {
        const auto before = grip_streams();
        if (before.empty()) return "no grip stream before the Zuvarave session";
        zuvarave.emplace(ports.ws, "/?preview=true&profile=com.geomagic.freeform");
        if (!zuvarave->upgraded()) return "the Zuvarave session was refused";
        zid = korva::test::receive_session_hello(*zuvarave).id;
        if (zid.empty()) return "the Zuvarave session has no id";
        if (!eventually([&] {
                return hub_log(home).find("[triggers] freeform session started - opening gated bindings") !=
                       std::string::npos;
            }))
            return "the hub never heard of the Zuvarave session";
        if (!eventually([&] {
                const auto now = grip_streams();
                return now.size() == 1 && !before.contains(*now.begin());
            }, 120s))
            return "no new grip stream: " + korva::test::http_client(ports.http).get("/3.1/sessions").body;
        return {};
    }
    // Moves a session's workspace off its centre and scales it by 2.
    std::string move_workspace(const std::string& session) {
        const Json moved = {{"transform",
                             {{"position", {{"x", 0.1}, {"y", 0}, {"z", 0}}}, {"scale", {{"x", 2}, {"y", 2}, {"z", 2}}}}}};
        const auto reply = korva::test::http_client(ports.http)
                               .request("PATCH", "/*torvik/0/state/transform?session=" + session, moved.dump(),
                                        {{"Content-Type", "application/json"}});
        if (reply.status != 200) return "the workspace did not move: " + reply.body;
        const auto now = state_transform(session);
        return now.value("/transform/position/x"_json_pointer, Json()) == 0.1 ? std::string() : "it reads " + now.dump();
    }
    void press_c_over_the_quick_actions(const std::string& frozen, const std::string& ducked);
    std::optional<int> terminate() {
        ::kill(hub->pid, SIGTERM);
        return hub->wait(60s);
    }

    korva::sim::torvik3 arm;
    Stylus grip;
    const korva::test::host_ports ports{};
    std::optional<Program> hub;
    std::optional<korva::test::ws_client> session;
    std::string id;
    std::optional<korva::test::ws_client> zuvarave;
    std::string zid;
};

}  // namespace

// With the settings a new user has, the shipped double tap of the grip's c
// recenters the workspace of the session the hub navigates: the service's
// transform of that session moves back and keeps its scale. First the
// application's; with a Zuvarave session beside it, the Zuvarave session's,
// and the application's stays. The hub's grip stream is a session of its
// own beside the application's.
TEST_F(GripProgram, WithDefaultSettingsADoubleTapOfCRecentersTheNavigatedWorkspace) {
    const auto started = start();
    ASSERT_TRUE(started.empty()) << started << hub_log(home);
    ASSERT_TRUE(eventually([&] { return grip_stream_listed(); }, 120s)) << korva::test::http_client(ports.http).get("/3.1/sessions").body;
    EXPECT_EQ(sessions_of("app.x"), std::set<std::string>{id}) << korva::test::http_client(ports.http).get("/3.1/sessions").body;

    const auto recenters = [&](const std::string& session) {
        SCOPED_TRACE("session " + session);
        const auto moved = move_workspace(session);
        ASSERT_TRUE(moved.empty()) << moved;
        const auto before = state_transform(session);
        ASSERT_TRUE(double_tap_c_until([&] {
            return state_transform(session).value("/transform/position"_json_pointer, Json()) !=
                   before["transform"]["position"];
        })) << "the workspace never moved: " << state_transform(session) << hub_log(home);
        const auto after = state_transform(session);
        for (const char* axis : {"x", "y", "z"}) EXPECT_EQ(after["transform"]["scale"][axis], 2) << after;
        EXPECT_TRUE(logged(home, "session " + session + " recentered at scale 2")) << hub_log(home);
    };
    recenters(id);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(grip_stream_listed());
    EXPECT_EQ(sessions_of("app.x"), std::set<std::string>{id});

    const auto moved = move_workspace(id);
    ASSERT_TRUE(moved.empty()) << moved;
    const auto application = state_transform(id);
    const auto opened = open_zuvarave();
    ASSERT_TRUE(opened.empty()) << opened << hub_log(home);
    recenters(zid);
    EXPECT_EQ(state_transform(id), application);

    EXPECT_EQ(terminate(), 0);
}

namespace {

// The share of a rectangle of `w` in the ring's blue, read back from the X server.
double blue_share(Display* d, Window w, int x, int y, unsigned width, unsigned height) {
    XSync(d, False);
    XImage* image = XGetImage(d, w, x, y, width, height, AllPlanes, ZPixmap);
    if (!image) return 0;
    std::size_t blue = 0;
    for (unsigned row = 0; row < height; ++row)
        for (unsigned col = 0; col < width; ++col) {
            const unsigned long p = XGetPixel(image, int(col), int(row));
            const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (std::abs(r - 0x1e) <= 4 && std::abs(g - 0x6f) <= 4 && std::abs(b - 0xd9) <= 4) ++blue;
        }
    XDestroyImage(image);
    return double(blue) / (double(width) * height);
}

// Where the pie window's top-left corner is when it is centred on the screen.
std::pair<int, int> pie_corner(Display* d) {
    return {(DisplayWidth(d, DefaultScreen(d)) - 600) / 2, (DisplayHeight(d, DefaultScreen(d)) - 600) / 2};
}

// Empty once the hub's quick actions show at the screen's centre with the
// ring's blue over at least a tenth of the window; else what is not so.
std::string quick_actions_at_centre(Display* d) {
    std::optional<Window> pie;
    if (!eventually([&] { return (pie = pie_window(d)).has_value(); })) return "no pie window mapped";
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, *pie, &a)) return "the pie window went";
    if (std::make_pair(a.x, a.y) != pie_corner(d))
        return "the pie window's corner is at " + std::to_string(a.x) + "," + std::to_string(a.y);
    // Painted once its page has drawn a frame: read until the ring shows.
    double ring = 0;
    if (!eventually([&] { return (ring = blue_share(d, *pie, 0, 0, 600, 600)) >= 0.1; }))
        return "the ring's blue covers " + std::to_string(ring) + " of the window";
    return {};
}

// The clutch of a session's navigation, and that of the frozen cursor.
Json clutch_of(const Json& navigation) {
    Json out = Json::object();
    for (const char* key : {"engaged", "motion_scale", "force_scale", "components"})
        out[key] = navigation.value("/clutch"_json_pointer / key, Json());
    return out;
}
const Json frozen_clutch = {{"engaged", true}, {"motion_scale", 0}, {"force_scale", 0}, {"components", "position"}};

}  // namespace

// A press of c shows the quick actions at the screen's centre, and while
// they show `frozen`'s cursor is frozen and `ducked`'s forces are at 0; the
// next press closes them and gives both back.
void GripProgram::press_c_over_the_quick_actions(const std::string& frozen, const std::string& ducked) {
    const auto gain_before = gain(ducked);
    ASSERT_TRUE(gain_before.is_number() && gain_before != 0) << gain_before;
    ASSERT_EQ(navigation(frozen).first, 404u) << navigation(frozen).second;

    ASSERT_TRUE(tap_c_until([&] { return pie_window(display).has_value(); })) << "no pie window mapped\n" << hub_log(home);
    const auto shown = quick_actions_at_centre(display);
    EXPECT_TRUE(shown.empty()) << shown << "\n" << hub_log(home);
    EXPECT_TRUE(eventually([&] { return navigation(frozen).first == 200; })) << navigation(frozen).second << hub_log(home);
    EXPECT_EQ(clutch_of(navigation(frozen).second), frozen_clutch) << navigation(frozen).second;
    EXPECT_TRUE(eventually([&] { return gain(ducked) == 0; })) << gain(ducked);

    EXPECT_TRUE(tap_c_until([&] { return !pie_window(display); })) << "the pie window stays\n" << hub_log(home);
    EXPECT_TRUE(eventually([&] { return navigation(frozen).first == 404; })) << navigation(frozen).second;
    EXPECT_TRUE(eventually([&] { return gain(ducked) == gain_before; })) << gain(ducked) << " for " << gain_before;
}

// The quick actions bound to a press of the grip's c (beside the shipped
// double tap on the same button), with the experiments and the experimental
// API on: one press shows the pie window centred on the screen with its ring
// drawn, and meanwhile the application's cursor is frozen (its clutch
// engaged) and its forces ducked to 0; the next press closes the window and
// gives both back.
TEST_F(GripProgram, APressOfCShowsTheQuickActionsWhichFreezeAndDuckTheApplicationUntilTheNextPress) {
    write_store(home, "settings.json", {{"experimentalUiVisible", true}, {"experimentalApiEnabled", true}});
    const Json keystrokes = Json::array(
        {{{"id", "keystroke-copy"}, {"accelerator", "Control+c"}, {"label", "Copy"}, {"icon", "copy"}},
         {{"id", "keystroke-paste"}, {"accelerator", "Control+v"}, {"label", "Paste"}, {"icon", "clipboard-paste"}}});
    write_store(home, "pie.json",
                {{"seededDefaultsVersion", 7},
                 {"pie",
                  {{"schemaVersion", 1},
                   {"hapticsEnabled", true},
                   {"bindings", Json::array({{{"id", "quick-actions-on-c"},
                                              {"enabled", true},
                                              {"trigger", {{"type", "vaveRodeButton"}, {"button", "c"}}},
                                              {"menuRootId", "quick-actions"},
                                              {"conditions", Json::array()}}})},
                   {"defaults", {{"defaultMenuRootId", "quick-actions"}, {"reopenBehavior", "replace"}}},
                   {"keystrokes", keystrokes}}}});
    const auto started = start();
    ASSERT_TRUE(started.empty()) << started << hub_log(home);
    ASSERT_TRUE(eventually([&] { return grip_stream_listed(); }, 120s)) << korva::test::http_client(ports.http).get("/3.1/sessions").body;
    ASSERT_TRUE(wait_for_window(display, "Korva Hub")) << "no main window";
    const auto [x, y] = pie_corner(display);
    EXPECT_LT(blue_share(display, DefaultRootWindow(display), x, y, 600, 600), 0.1) << "the blue is there before the pie";
    press_c_over_the_quick_actions(id, id);

    EXPECT_EQ(terminate(), 0);
    const auto log = hub_log(home);
    EXPECT_EQ(occurrences(log, "[PIE] showing [\"quick-actions\"] (1 device(s), placement Center)"), 1u) << log;
    EXPECT_EQ(occurrences(log, "[PIE] quick actions summoned while open; closing"), 1u) << log;
    EXPECT_EQ(occurrences(log, "recentered at scale"), 0u) << "the two presses were taken for a double tap\n" << log;
}

// The shipped bindings with the experiments on, and a Zuvarave session opened
// beside the application's once the hub runs: a press of c shows the quick
// actions (the shipped binding asks for a Zuvarave session), freezing the
// Zuvarave cursor and ducking the application's forces, and the next press
// gives both back.
TEST_F(GripProgram, WithTheExperimentsOnTheShippedQuickActionsFreezeTheZuvaraveSessionAndDuckTheApplication) {
    // The latch already set: the Zuvarave session's start reloads the bindings once.
    write_store(home, "settings.json", {{"experimentalUiVisible", true}, {"freeformUnlocked", true}});
    const auto started = start();
    ASSERT_TRUE(started.empty()) << started << hub_log(home);
    ASSERT_TRUE(eventually([&] { return grip_stream_listed(); }, 120s)) << korva::test::http_client(ports.http).get("/3.1/sessions").body;
    const auto opened = open_zuvarave();
    ASSERT_TRUE(opened.empty()) << opened << hub_log(home);

    press_c_over_the_quick_actions(zid, id);

    EXPECT_EQ(terminate(), 0);
    const auto log = hub_log(home);
    EXPECT_EQ(occurrences(log, "[PIE] showing [\"quick-actions\"]"), 1u) << log;
}
