#pragma once
// What the program's end-to-end cases share: the program on a private Xvfb
// with its data directory in a temporary home, the embedded service's
// configuration and stores there, the service's routes read back, a stylus on
// its transceiver, and the program with a simulated arm and stylus whose pair
// the main page registers as the desktop's pointing device.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "sim/torvik3.hpp"
#include "support/default_ports_turn.hpp"
#include "support/embedded_config.hpp"
#include "support/hid_stroke.hpp"
#include "support/http_client.hpp"
#include "support/hub_run.hpp"
#include "support/page_driver.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/sim_stylus.hpp"
#include "support/temp_dir.hpp"
#include "support/x_pointer.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace hub_program {

using namespace std::chrono_literals;

using Json = device_manager::ordered_json;

// The embedded service's configuration in the program's data directory: free
// ports, no port of the machine scanned but the given devices'.
inline std::filesystem::path data_dir(const hub_test::TempDir& home) { return home.path() / "data" / "co.korva.device-manager"; }

inline void write_store(const hub_test::TempDir& home, const std::string& file, const Json& content) {
    std::filesystem::create_directories(data_dir(home));
    std::ofstream(data_dir(home) / file) << content.dump();
}

inline void write_service_config(const hub_test::TempDir& home, const korva::test::host_ports& p,
                                 const std::vector<std::string>& devices = {}) {
    std::filesystem::create_directories(data_dir(home));
    std::ofstream(data_dir(home) / "korva-torvik-service-config.json") << hub_test::embedded_service_config(p, devices);
}

// A store file as it is now: null while it is missing or half written.
inline Json read_store(const hub_test::TempDir& home, const std::string& file) {
    std::ifstream in(data_dir(home) / file);
    if (!in) return nullptr;
    auto j = Json::parse(in, nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
}

inline std::string hub_log(const hub_test::TempDir& home) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir(home) / "logs", ec)) {
        std::ifstream in(e.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

inline bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A tenth of a second between two reads: most reads ask the page, the
// program or the service, and each costs all three some work.
template <class F>
inline bool eventually(F&& f, std::chrono::seconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!f()) {
        if (std::chrono::steady_clock::now() >= end) return f();
        ::usleep(100'000);
    }
    return true;
}

// A line the hub writes after an effect the test can see first.
inline bool logged(const hub_test::TempDir& home, const std::string& line, std::chrono::seconds within = 60s) {
    return eventually([&] { return hub_log(home).find(line) != std::string::npos; }, within);
}

// The page records each of `events` the program emits to it, in order: the
// event's name, and after a space the profile of the session it is about.
inline bool record_page_events(const hub_test::PageDriver& driver, const std::vector<std::string>& events) {
    const auto r = driver.run("window.__recorded = []; for (const e of " + Json(events).dump() +
                              ") await window.__KORVA__.event.listen(e, (p) => window.__recorded.push("
                              "p && p.data && p.data.profile ? `${e} ${p.data.profile}` : e)); return true;");
    return r == Json({{"ok", true}});
}
inline Json recorded_page_events(const hub_test::PageDriver& driver) {
    const auto r = driver.run("return window.__recorded;");
    return r.contains("ok") ? r["ok"] : r;
}
inline std::size_t recorded_count(const hub_test::PageDriver& driver, const std::string& entry) {
    const auto all = recorded_page_events(driver);
    return all.is_array() ? static_cast<std::size_t>(std::count(all.begin(), all.end(), Json(entry))) : 0;
}

// Whether a force the arm was sent is zero.
inline bool zero(const std::array<float, 3>& f) { return f[0] == 0 && f[1] == 0 && f[2] == 0; }

// Whether the hub listens to the service's events since it last started its
// event stream. The main page starts it again once it has stored its texts
// (a first start's page always does), and what the service says in between
// reaches no one: a case that raises something waits for this after the page
// is ready.
inline bool events_heard(const std::string& log) {
    const auto started = log.rfind("Started event stream");
    return started != std::string::npos && log.find("Listening to the service's events at", started) != std::string::npos;
}

// Where the overlay's card lies in its window, in pixels: left, top, width,
// height and the room left below it; null while the overlay shows none.
inline Json overlay_card_box(const hub_test::PageDriver& driver) {
    const auto r = driver.run_in("/windows/overlay/index.html", R"JS(
      const c = document.getElementById('overlay-card');
      if (!c || !c.getClientRects().length) return null;
      const b = c.getBoundingClientRect();
      return [b.left, b.top, b.width, b.height, innerHeight - b.bottom].map(Math.round);)JS");
    const auto box = r.value("ok", Json());
    return box.is_array() && box.size() == 5 ? box : Json();
}

// The program makes and destroys windows while the test walks the tree, so a
// window can vanish between two requests; Xlib's default handler would end
// the test process for that.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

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
            // A program that was killed has written out its warnings and errors.
            std::cerr << "the program's log:\n" << hub_log(home) << "\n";
        }
    }
    hub_test::Xvfb xvfb;
    hub_test::TempDir home;
    Display* display = nullptr;
};

// The data of a route's envelope, else the whole reply (its text when it is not JSON).
inline Json route_data(std::uint16_t http_port, const std::string& path) {
    const auto reply = korva::test::http_client(http_port).get(path);
    auto j = Json::parse(reply.body, nullptr, false);
    if (j.is_discarded()) return reply.body;
    return j.is_object() && j.contains("data") ? j["data"] : j;
}

using hub_test::Stylus;

// Whether the arm has been sent a force other than zero since `from` of the
// forces in its log, within `wait`. A demo's body gives way under the
// cursor: its push can last a moment, which a loaded machine's reads of the
// log's last force can miss.
inline bool pushed_since(korva::test::cursor_force_log& forces, std::size_t from,
                         std::chrono::seconds wait = std::chrono::seconds(120)) {
    return eventually([&] {
        const auto& f = forces.read();
        return std::any_of(f.begin() + static_cast<std::ptrdiff_t>(std::min(from, f.size())), f.end(),
                           [](const auto& v) { return v[0] != 0 || v[1] != 0 || v[2] != 0; });
    }, wait);
}

// Empty once the first arm reads right-handed; else what it reads. The
// simulated arm starts left-handed, and the service answers the change before
// the arm has taken it: a demo started in between sees a left-handed arm.
inline std::string make_first_arm_right_handed(std::uint16_t http_port) {
    const auto posted = korva::test::http_client(http_port).request("POST", "/*torvik/0/config/handedness", "\"right\"");
    if (posted.status != 200) return "the handedness post answered " + std::to_string(posted.status) + " " + posted.body;
    Json devices;
    if (eventually([&] {
            devices = route_data(http_port, "/3.1/devices");
            return devices.dump().find("\"handedness\":\"right\"") != std::string::npos;
        }, 120s))
        return {};
    return "the arm never read right-handed: " + devices.dump();
}

// Empty once the embedded service listens and lists one arm and one wireless
// grip (in `devices`); else what did not come.
inline std::string arm_and_grip_listed(std::uint16_t http_port, Json& devices) {
    if (!eventually([&] { return listening(http_port); }, 120s)) return "the service never listened";
    if (!eventually([&] {
            devices = route_data(http_port, "/3.1/devices");
            return devices.is_object() && devices.value("torvik3", Json::array()).size() == 1 &&
                   devices.value("wireless_sarn_grip", Json::array()).size() == 1;
        }, 120s))
        return "the devices never showed: " + devices.dump();
    return {};
}

// The program with a simulated arm and wireless grip on its embedded service,
// the pair registered from its main page as the desktop's pointing device.
class PointingProgram {
public:
    // The arm's firmware and identity, when given, before the service sees it.
    explicit PointingProgram(const hub_test::TempDir& home, std::optional<korva::sim::torvik3::info> arm_info = {})
        : driver(home.path() / "run" / "page-driver.sock") {
        if (arm_info) arm.set_info(*arm_info);
        write_service_config(home, ports, {arm.path(), grip.path()});
        hub.emplace(home, driver);
    }
    // Empty once "register_hid_pair_and_run" has answered null; else why not.
    std::string register_pair() {
        if (!hub->started()) return "the program did not start";
        if (const auto turn = hub_test::browser_bridge_port(); !turn) return turn.message();
        Json devices;
        if (const auto missing = arm_and_grip_listed(ports.http, devices); !missing.empty()) return missing;
        pair = {{"haptic_device", {{"id", devices["torvik3"][0]["device_id"]}, {"kind", "torvik3"}}},
                {"pointer_device", {{"id", devices["wireless_sarn_grip"][0]["device_id"]}, {"kind", "wireless_sarn_grip"}}}};
        const auto answer = driver.invoke("register_hid_pair_and_run",
                                          {{"hapticDevice", pair["haptic_device"]}, {"pointerDevice", pair["pointer_device"]}});
        return answer.is_null() ? std::string() : "the registration answered " + answer.dump();
    }
    Json debug_state() const { return driver.invoke("get_hid_debug_state"); }
    std::string gesture() const {
        const auto state = debug_state();
        return state.is_object() ? state.value("sm_gesture", std::string()) : std::string();
    }
    void press_a(bool down) {
        korva::sim::wireless_transceiver::status s;
        s.handle_id = 0x0202;
        s.buttons = down ? 1 : 0;
        grip.set_stream_status(s, korva::sim::wireless_transceiver::variant::base);
    }

    korva::sim::torvik3 arm;
    Stylus grip;
    const korva::test::host_ports ports;
    hub_test::PageDriver driver;
    std::optional<hub_test::HubRun> hub;
    Json pair;
};

// The pen stroked along the floor of the running pointing device's arm: the
// X pointer moves right by what the stroke's millimetres are worth, and the
// floor pushes back on the pen.
inline void expect_the_floor_stroke_moves_the_pointer(korva::sim::torvik3& arm, std::uint16_t http_port,
                                                      const hub_test::PageDriver& driver) {
    hub_test::XPointer pointer;
    ASSERT_TRUE(pointer.ok());
    ASSERT_TRUE(pointer.warp(640, 512));
    const auto stroke = hub_test::floor_stroke(arm, http_port, pointer, [&] {
        const auto state = driver.invoke("get_hid_debug_state");
        return state.is_object() ? state.value("sm_gesture", std::string()) : std::string();
    });
    ASSERT_TRUE(stroke.error.empty()) << stroke.error;
    EXPECT_TRUE(stroke.moved_between(pointer, 100, 135))
        << "the pointer is at " << pointer.where().value_or(hub_test::XPointer::Position{-1, -1}).first;
    float most = 0;
    for (const auto& f : stroke.floor_forces) most = std::max(most, f[2]);
    EXPECT_GE(most, 1.5f) << "the floor never pushed the pen up";
}

}  // namespace hub_program
