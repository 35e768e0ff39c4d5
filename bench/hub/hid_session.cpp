// Snapshots answered per second by the pointing device's session loop on the
// service's session port, against a bare lock-step Beast client answering
// each snapshot of the same port with one fixed force command: interleaved
// rounds of one second each, after a warm-up, in one run.
#include "hid_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <unistd.h>

#include "framework/lockstep_strand.hpp"
#include "hid/api/handle.hpp"
#include "hid/manager/hid_manager.hpp"
#include "hid/manager/session_loop.hpp"
#include "service/cursor_force.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/bench_app.hpp"
#include "support/http_client.hpp"
#include "support/service_clients.hpp"
#include "support/service_host.hpp"

namespace {

namespace api = device_manager::hid::api;
namespace hm = device_manager::hid::manager;
namespace hio = device_manager::hid::io;
namespace fw = device_manager::framework;
using Clock = std::chrono::steady_clock;
using device_manager::service::commands::WireFormat;
using namespace std::chrono_literals;

constexpr int rounds = 5;
constexpr auto window = 1s;
constexpr std::uint64_t warm_frames = 50;
const std::string session_target = "/?profile=co.korva.hub::hid&preview=true";

// The desktop left alone: the loop's input goes nowhere.
class NoDesktop final : public hio::OutputDriver {
public:
    void move_mouse(std::int32_t, std::int32_t, hio::CoordinateMode) override {}
    void button(hio::MouseButton, hio::InputDirection) override {}
    void key(hio::KeyCode, hio::InputDirection) override {}
    void scroll(std::int32_t, hio::ScrollAxis) override {}
    std::optional<hio::Position> location() override { return std::nullopt; }
    std::string debug() const override { return "NoDesktop"; }
};
struct NoApplication final : hm::ActiveApplication {
    void update_active_app() override {}
    void current_app_name(std::string& out) const override { out.clear(); }
};
// The frame asks for the browser's haptic element once per snapshot it
// answers: the count of frames.
struct CountedFrames final : hm::BrowserCells {
    mutable std::atomic<std::uint64_t> frames{0};
    void current_url(std::string& out) const override { out.clear(); }
    std::optional<hm::HapticElement> current_haptic_element() const override {
        frames.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
};

struct Rig {
    Rig() : host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path(), grip_path()}) {
        std::filesystem::create_directories(gestures);
    }
    ~Rig() { std::filesystem::remove_all(gestures); }
    std::string grip_path() {
        transceiver.add_handle({0x0201, 0x01, 3, 3, 1});
        transceiver.answer_wakeup(true);
        korva::sim::wireless_transceiver::status s;
        s.handle_id = 0x0201;
        transceiver.start_status_stream(s, korva::sim::wireless_transceiver::variant::base, 10ms);
        return transceiver.path();
    }
    // Until the service lists both devices (a minute at most).
    bool ready() {
        if (!host.wait_for("server running @ 127.0.0.1:" + std::to_string(host.ports.http), 1, 60s)) return false;
        korva::test::http_client http(host.ports.http);
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const auto body = http.get("/3.1/devices").body;
            if (body.find("\"device_id\":\"0A3F\"") != std::string::npos &&
                body.find("\"device_id\":\"513\"") != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    korva::sim::torvik3 arm;
    korva::sim::wireless_transceiver transceiver;
    korva::test::service_host host;
    korva::bench::BenchApp app{2};
    std::filesystem::path gestures =
        std::filesystem::temp_directory_path() / ("korva-bench-hid-gestures-" + std::to_string(::getpid()));
    std::shared_ptr<api::SettingsCell> settings = std::make_shared<api::SettingsCell>(api::HIDSettings{});
};

// Until `n` reaches `target` (a minute at most).
bool reach(const std::atomic<std::uint64_t>& n, std::uint64_t target) {
    const auto deadline = Clock::now() + 60s;
    while (n.load(std::memory_order_relaxed) < target)
        if (Clock::now() > deadline) return false;
        else std::this_thread::sleep_for(100us);
    return true;
}

// Frames per second over one window, or a negative number.
double loop_rate(Rig& rig) {
    auto counted = std::make_shared<CountedFrames>();
    auto cancel = std::make_shared<fw::OneShot>();
    hm::SessionServices services;
    services.ws_url = [port = rig.host.ports.ws]() -> fw::Task<std::string> {
        co_return "ws://127.0.0.1:" + std::to_string(port) + "/";
    };
    services.service_version = []() -> fw::Task<std::string> { co_return std::string("3.6.0"); };
    services.with_preview = [](fw::AppHandle&, std::string url) { return url + "&preview=true"; };
    services.monitors = [](fw::AppHandle&) {
        return std::vector<fw::MonitorInfo>{{std::nullopt, 0, 0, 1920, 1080, 1, true}};
    };
    services.open_input = []() -> device_manager::Expected<hm::InputParts> {
        hm::InputParts parts;
        parts.driver = std::make_unique<NoDesktop>();
        return parts;
    };
    services.clock = device_manager::service::session_socket::Clock::steady();
    hm::Collaborators c;
    c.application = std::make_shared<NoApplication>();
    c.browser = counted;
    c.clock = hm::system_steady_clock();
    api::SessionStart start{&rig.app, "0A3F", "torvik3", cancel, api::SettingsReceiver(rig.settings), {},
                            rig.gestures.string(), std::make_shared<api::GestureQueue>()};
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    auto body = [](fw::Task<api::RunEnd> t, std::shared_ptr<std::promise<void>> p) -> fw::Task<void> {
        (void)co_await std::move(t);
        p->set_value();
    };
    boost::asio::co_spawn(fw::lockstep_strand(rig.app.runtime().lockstep()),
                          body(hm::run_session_task(std::move(start), std::move(services), std::move(c)), ended),
                          boost::asio::detached);
    double rate = -1;
    if (reach(counted->frames, warm_frames)) {
        const auto n0 = counted->frames.load();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(window);
        const auto n1 = counted->frames.load();
        rate = static_cast<double>(n1 - n0) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    cancel->fire();
    if (done.wait_for(60s) != std::future_status::ready) return -1;
    return rate;
}

double bare_rate(Rig& rig) {
    std::string force;
    WireFormat::vector().write_cursor_force(force, "0A3F", 0, 0, 0);
    korva::bench::ws_session session(rig.host.ports.ws, session_target);
    for (std::uint64_t i = 0; i < warm_frames; ++i) (void)session.exchange(force);
    std::uint64_t n = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + window;
    while (Clock::now() < end) {
        (void)session.exchange(force);
        ++n;
    }
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int run_session_benchmark() {
    Rig rig;
    if (!rig.ready()) {
        std::fprintf(stderr, "the service or its simulated devices did not come up\n");
        return 1;
    }
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double ours = loop_rate(rig), bare = bare_rate(rig);
        if (ours <= 0 || bare <= 0) {
            std::fprintf(stderr, "a session round answered nothing\n");
            return 1;
        }
        ratios.push_back(ours / bare);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("hid session loop vs bare lock-step client: %.2f\n", ratios[ratios.size() / 2]);
    return 0;
}
