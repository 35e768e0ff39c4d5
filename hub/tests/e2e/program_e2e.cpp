// The korva-device-manager program on a private Xvfb, with no session bus or
// with a private one where the tests' status-notifier host shows its tray.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/session_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

// The embedded service's configuration in the program's data directory: free
// ports in the service's own keys, no port of the machine scanned.
std::filesystem::path data_dir(const hub_test::TempDir& home) { return home.path() / "data" / "co.korva.device-manager"; }

void write_service_config(const hub_test::TempDir& home, const korva::test::host_ports& p) {
    std::filesystem::create_directories(data_dir(home));
    std::ofstream(data_dir(home) / "korva-torvik-service-config.json")
        << korva::test::port_settings(p.http, p.http, p.ws, p.events);
}

std::string hub_log(const hub_test::TempDir& home) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir(home) / "logs", ec)) {
        std::ifstream in(e.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

struct Program {
    pid_t pid = -1;
    // Without a bus address the program finds no session bus (and no tray).
    explicit Program(const hub_test::TempDir& home, std::string bus = {}, std::vector<std::string> args = {}) {
        if (!std::filesystem::exists(data_dir(home) / "korva-torvik-service-config.json"))
            write_service_config(home, {});
        pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
            ::setenv("HOME", home.path().c_str(), 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            if (bus.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            else ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
            const int err = ::open((home.path() / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) ::dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(KORVA_HUB_PROGRAM)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(KORVA_HUB_PROGRAM, argv.data());
            ::_exit(127);
        }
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

std::string window_name(Display* d, Window w) {
    Atom net = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False), type;
    int format;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, net, 0, 1024, False, utf8, &type, &format, &n, &rest, &data) == Success && data) {
        name.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return name;
}

// A mapped top-level window with this title, searched through the whole tree.
std::optional<Window> find_mapped(Display* d, Window w, const std::string& title) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && window_name(d, w) == title && a.width > 100)
        return w;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_mapped(d, kids[i], title);
    if (kids) XFree(kids);
    return found;
}

std::optional<Window> wait_for_window(Display* d, const std::string& title) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        if (auto w = find_mapped(d, DefaultRootWindow(d), title)) return w;
        ::usleep(50'000);
    }
    return std::nullopt;
}

// The program makes and destroys windows while the test walks the tree, so a
// window can vanish between two requests; Xlib's default handler would end
// the test process for that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class ProgramE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "no display: " << xvfb.reason();
        XSetErrorHandler(ignore_x_error);
        display = XOpenDisplay(xvfb.display().c_str());
        if (!display) GTEST_SKIP() << "cannot open " << xvfb.display();
        std::filesystem::create_directory(home.path() / "run");
        std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
        if (HasFailure()) {
            std::ifstream in(home.path() / "stderr.log");
            std::cerr << "the program's standard error:\n" << in.rdbuf() << "\n";
        }
    }
    hub_test::Xvfb xvfb;
    hub_test::TempDir home;
    Display* display = nullptr;
};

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

void close_window(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

template <class F>
bool eventually(F&& f, std::chrono::seconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!f()) {
        if (std::chrono::steady_clock::now() >= end) return f();
        ::usleep(20'000);
    }
    return true;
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
