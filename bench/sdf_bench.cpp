// links: service korva_sim
// One SDF tick of the effect store against the work it cannot avoid: one
// session holding one simulated arm with 32 effects (spheres, rounded boxes
// and capsules) whose cursor stays put, so no crossing is raised. The plain
// loop maps the cursor through each effect's inverted matrix and evaluates
// the same 32 distance functions seven times each. Allocations are counted
// on the benchmark's thread for one tick.
//
// Then a started service with two simulated arms and two clients: the second
// drives its arm in lock step over its own session while the first posts
// 5,000 effects a request over HTTP to an arm of its own session, from a
// process of its own pinned to a core apart from the service's, as an outside
// client would (the parse of its bodies and its thread then do not share the
// measured arm's cores). The second arm's force frames per second with that
// going on against the rate with the first arm already holding what the cap
// keeps of one such post (median of interleaved rounds): the kept effects
// are force the main loop sends to the first arm in both phases, so the
// figure is what the refused ones cost. And the effects the first arm kept.
// Then a flood of 50 session messages of 5,000 patches for unknown effect
// ids: the log lines and events it made, and the second client's reply p99
// with and without it. Then ten sessions set the cap's 20 effects each on the
// first arm, two of them first, and last 1,000 sessions do: the second arm's
// rate with them against the same sessions holding none, and the effects the
// first arm kept. Then, with 1,000 sessions holding the cap's 20 effects each
// on the first arm: the second client's slowest reply with no getter over its
// slowest while a process gets GET /sdf (all of them) in a loop; and the
// second arm's rate while the first client's session re-posts its own 20
// effects in a loop, the 1,000 holding theirs against holding none.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "core/log.hpp"
#include "core/math/sdf/eval.hpp"
#include "core/modules.hpp"
#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_system.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_manager.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "sim/torvik3.hpp"
#include "support/allocation_counter.hpp"
#include "support/io_thread.hpp"
#include "support/ratio_reporter.hpp"
#include "support/service_clients.hpp"
#include "support/service_host.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva;
using modules::sdf_hfx::sdf_hfx;
using service::sessions::space;
namespace sdf = core::math::sdf::sdf3;
using primitive = sdf::primitives::primitive;

constexpr int k_effects = 32;

struct rig {
    test::simulated_arm_rig arm;
    test::io_thread io;
    service::engine engine{io.context()};  // not started: its devices manager serves lookups
    std::shared_ptr<service::sessions::session> session;
    std::shared_ptr<service::sessions::torvik3> view;
    std::shared_ptr<modules::sdf_hfx::sdf_hfx_manager> store =
        std::make_shared<modules::sdf_hfx::sdf_hfx_manager>();
    std::vector<sdf_hfx> plain;  // the same effects, for the plain loop
    glm::vec3 cursor{0.f};

    bool ready() {
        if (!arm.make_ready()) return false;
        engine.devices().adopt_torvik3_for_test(arm.device);
        session = std::make_shared<service::sessions::session>(1, engine.devices());
        view = session->register_device(arm.device,
                                        std::make_shared<service::sessions::device_drive_state>());
        if (!view) return false;
        cursor = view->get_cursor_position(space::workspace);
        for (int i = 0; i < k_effects; ++i) {
            sdf_hfx e;
            e.id = "effect-" + std::to_string(i);
            const primitive kinds[] = {primitive::sphere, primitive::rounded_box,
                                       primitive::capsule};
            e.shape = {kinds[i % 3], sdf::primitives::default_parameters(kinds[i % 3])};
            auto& p = e.shape.parameters;
            p.r = 0.005f;
            if (e.shape.primitive == primitive::rounded_box) p.b = glm::vec3(0.01f);
            if (e.shape.primitive == primitive::capsule) {
                p.a = glm::vec3(0.f, 0.f, -0.01f);
                p.b = glm::vec3(0.f, 0.f, 0.01f);
            }
            e.range = 0.05f;
            e.transform.position = cursor + glm::vec3(0.02f + 0.001f * static_cast<float>(i), 0, 0);
            e.transform.rotation = glm::angleAxis(0.1f * static_cast<float>(i), glm::vec3(0, 0, 1));
            store->set(session, view, e, space::workspace);
        }
        for (const auto& [id, e] : store->get_effects(1, view->device_id())) plain.push_back(e);
        return plain.size() == k_effects;
    }
    ~rig() {
        view.reset();
        session.reset();
        engine.devices().drop_port_for_test(arm.arm.path());
    }
};

rig* g_rig = nullptr;

// ---- the started service ----

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::uint8_t k_cursor_force = 42;
constexpr int k_posted = 5000;

// A client driving one arm in lock step on its own thread, its reply times
// kept while `keeping` is set.
class lock_step_client {
public:
    lock_step_client(std::uint16_t port, const std::string& arm)
        : _message(R"({"torvik3":[{"device_id":")" + arm +
                   R"(","commands":{"set_cursor_force":{"vector":{"x":0.01,"y":0,"z":0}}}}]})"),
          _session(port) {
        _thread = std::thread([this] { run(); });
    }
    ~lock_step_client() {
        _stop = true;
        _thread.join();
    }
    void keep(bool on) {
        if (on) {
            std::lock_guard lock(_mutex);
            _times_us.clear();
        }
        _keeping = on;
    }
    double p99_ms() {
        std::lock_guard lock(_mutex);
        if (_times_us.empty()) return 0;
        auto t = _times_us;
        const auto at = t.begin() + static_cast<std::ptrdiff_t>((t.size() - 1) * 99 / 100);
        std::nth_element(t.begin(), at, t.end());
        return static_cast<double>(*at) / 1000.0;
    }
    double slowest_ms() {
        std::lock_guard lock(_mutex);
        if (_times_us.empty()) return 0;
        return static_cast<double>(*std::max_element(_times_us.begin(), _times_us.end())) / 1000.0;
    }

private:
    void run() {
        while (!_stop) {
            const auto sent = clock_type::now();
            _session.exchange(_message);
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - sent)
                    .count();
            if (_keeping) {
                std::lock_guard lock(_mutex);
                _times_us.push_back(us);
            }
        }
    }

    std::string _message;
    bench::ws_session _session;
    std::atomic<bool> _stop{false}, _keeping{false};
    std::mutex _mutex;
    std::vector<std::int64_t> _times_us;
    std::thread _thread;
};

// Force frames the arm receives per second over `window`.
double force_rate(const sim::torvik3& arm, std::chrono::milliseconds window) {
    const auto before = arm.received(k_cursor_force);
    const auto start = clock_type::now();
    std::this_thread::sleep_for(window);
    const std::chrono::duration<double> took = clock_type::now() - start;
    return static_cast<double>(arm.received(k_cursor_force) - before) / took.count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

constexpr std::size_t k_sessions = 1000;

// The cap's 20 effects as an "objects" list: spheres of a millimetre half a
// metre from the cursor, whose range never reaches it.
std::string capped_objects() {
    std::string objects = R"({"objects":[)";
    for (int i = 0; i < 20; ++i) {
        objects += i ? R"(,{"id":"c)" : R"({"id":"c)";
        objects += std::to_string(i);
        objects += R"(","shape":{"primitive":"sphere","parameters":{"r":0.001}},)"
                   R"("transform":{"position":{"x":0.5,"y":0.5,"z":0.5}},"range":0.001})";
    }
    return objects + "]}";
}

// One session's command setting them on `arm`.
std::string capped_effects(const std::string& arm) {
    return R"({"torvik3":[{"device_id":")" + arm + R"(","commands":{"sdf":)" + capped_objects() +
           "}}]}";
}

// The first client's flat post: 5,000 spheres on its own arm.
std::string posted_effects(const std::string& arm) {
    std::string posted = R"({"objects":[)";
    for (int i = 0; i < k_posted; ++i) {
        posted += i ? R"(,{"id":"e)" : R"({"id":"e)";
        posted += std::to_string(i);
        posted += R"(","devices":[")";
        posted += arm;
        posted += R"("],"shape":{"primitive":"sphere","parameters":{"r":0.01}},)"
                  R"("transform":{"position":{"x":0.05}},"range":0.02})";
    }
    posted += "]}";
    return posted;
}

// The CPUs this process may use.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

bool pin(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Every thread of this process onto `cpus`; threads started later inherit
// it from the threads that start them.
void pin_process(const std::vector<int>& cpus) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        pin(static_cast<pid_t>(std::stol(task.path().filename().string())), cpus);
}

volatile std::sig_atomic_t g_stop_posting = 0;

// What a poster process sends: the 5,000 effects the cap refuses to an arm
// (409), a get (200), or the cap's 20 effects to a session's own arm (200).
enum class poster_kind { refused_post, get, repost };

// The poster's own process (this program run with --post-sdf PORT TARGET
// ARM, --get PORT TARGET or --repost PORT TARGET): sends its request until
// SIGTERM, after telling its parent on standard output that the first one
// was answered as expected.
int post_sdf(std::uint16_t port, const std::string& target, poster_kind kind,
             const std::string& arm = {}) {
    std::signal(SIGTERM, [](int) { g_stop_posting = 1; });
    const auto verb = kind == poster_kind::get ? boost::beast::http::verb::get
                                               : boost::beast::http::verb::post;
    const auto body = kind == poster_kind::refused_post ? posted_effects(arm)
                      : kind == poster_kind::repost     ? capped_objects()
                                                        : std::string();
    const unsigned answer = kind == poster_kind::refused_post ? 409 : 200;
    bench::http_connection h(port);
    bool told = false;
    while (!g_stop_posting) {
        if (h.request(verb, target, body).status != answer) return 2;
        if (!told) {
            told = ::write(STDOUT_FILENO, "1", 1) == 1;
            if (!told) return 3;
        }
    }
    return 0;
}

// The poster's process, on `cpu` when given; without `arm`, a getter.
class poster_process {
public:
    poster_process(std::uint16_t port, const std::string& target,
                   const std::optional<std::string>& arm, std::optional<int> cpu)
        : poster_process(port, target, arm ? poster_kind::refused_post : poster_kind::get,
                         arm.value_or(std::string()), cpu) {}
    poster_process(std::uint16_t port, const std::string& target, poster_kind kind,
                   const std::string& arm, std::optional<int> cpu) {
        int out[2];
        if (::pipe(out) != 0) return;
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string port_text = std::to_string(port);
        const char* flag = kind == poster_kind::refused_post ? "--post-sdf"
                           : kind == poster_kind::repost     ? "--repost"
                                                             : "--get";
        std::vector<std::string> args{exe, flag, port_text, target};
        if (kind == poster_kind::refused_post) args.push_back(arm);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const bool spawned = posix_spawn(&_pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        _ready_fd = out[0];
        if (!spawned) _pid = -1;
        if (_pid > 0 && cpu) pin(_pid, {*cpu});
    }
    ~poster_process() {
        stop();
        if (_ready_fd >= 0) ::close(_ready_fd);
    }
    // Until its first post is answered (a minute at most).
    bool ready() {
        if (_pid <= 0) return false;
        pollfd p{_ready_fd, POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, 60'000) == 1 && ::read(_ready_fd, &c, 1) == 1;
    }
    // Ends it (killed if it has not ended within ten seconds); true when it
    // ended on its own signal, every answer as expected.
    bool stop() {
        if (_pid <= 0) return false;
        ::kill(_pid, SIGTERM);
        int status = 0;
        const auto deadline = clock_type::now() + 10s;
        while (::waitpid(_pid, &status, WNOHANG) == 0) {
            if (clock_type::now() > deadline) {
                std::fprintf(stderr, "sdf bench: the poster did not end within 10 s: killed\n");
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                _pid = -1;
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        _pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t _pid = -1;
    int _ready_fd = -1;
};

// The effects the arm holds across every session.
std::size_t kept_on(const modules::sdf_hfx::sdf_hfx_manager& store, const std::string& arm) {
    std::size_t kept = 0;
    for (const auto& [session_id, arms_held] : store.get_effects())
        if (const auto held = arms_held.find(arm); held != arms_held.end())
            kept += held->second.size();
    return kept;
}

struct service_figures {
    double starved_ratio = 0, getter_ratio = 0, sessions_ratio = 0, shared_ratio = 0;
    std::size_t sessions_kept = 0, shared_kept = 0;
    double listing_reply_ratio = 0, repost_ratio = 0;
    std::size_t kept = 0;
    std::uint64_t flood_lines = 0, flood_events = 0;
    double p99_alone_ms = 0, p99_flood_ms = 0;
};

std::atomic<std::uint64_t> g_log_lines{0};

// With 1,000 sessions holding the cap's effects on `own`: the second
// client's slowest reply without a getter of GET /sdf over its slowest with
// one, and the other arm's rate while the first client's session re-posts
// its own 20 effects, the sessions holding theirs against holding none
// (medians of interleaved rounds).
bool beside_held(std::uint16_t http_port, std::uint16_t ws_port, const std::string& own,
                 bench::http_connection& http, bench::ws_session& first,
                 lock_step_client& second, const sim::torvik3& other,
                 std::optional<int> poster_cpu, service_figures& out) {
    std::vector<std::unique_ptr<bench::ws_session>> sessions;
    sessions.reserve(k_sessions);
    for (std::size_t i = 0; i < k_sessions; ++i)
        sessions.push_back(std::make_unique<bench::ws_session>(ws_port));
    const auto effects = capped_effects(own);
    const auto hold = [&](bool held) {
        if (http.request(boost::beast::http::verb::delete_, "/sdf?session=*").status != 200)
            return false;
        if (held)
            for (auto& s : sessions) s->exchange(effects);
        std::this_thread::sleep_for(200ms);
        return true;
    };
    std::vector<double> alone, listed;
    if (!hold(true)) return false;
    for (int round = 0; round < 5; ++round) {
        second.keep(true);
        std::this_thread::sleep_for(2s);
        alone.push_back(second.slowest_ms());
        second.keep(false);
        poster_process getter(http_port, "/sdf", poster_kind::get, {}, poster_cpu);
        if (!getter.ready()) {
            std::fprintf(stderr, "sdf bench: the getter's first listing was not answered\n");
            return false;
        }
        second.keep(true);
        std::this_thread::sleep_for(2s);
        listed.push_back(second.slowest_ms());
        second.keep(false);
        if (!getter.stop()) {
            std::fprintf(stderr, "sdf bench: the getter failed\n");
            return false;
        }
    }
    const double slowest_listed = median(listed);
    out.listing_reply_ratio = slowest_listed > 0 ? median(alone) / slowest_listed : 0;

    const auto target = "/torvik3/" + own + "/sdf?session=%23" + first.id();
    std::vector<double> none, beside;
    for (int round = 0; round < 5; ++round)
        for (const bool held : {false, true}) {
            if (!hold(held)) return false;
            poster_process poster(http_port, target, poster_kind::repost, {}, poster_cpu);
            if (!poster.ready()) {
                std::fprintf(stderr, "sdf bench: the re-poster's first set was not answered\n");
                return false;
            }
            std::this_thread::sleep_for(500ms);
            (held ? beside : none).push_back(force_rate(other, 2s));
            if (!poster.stop()) {
                std::fprintf(stderr, "sdf bench: the re-poster failed\n");
                return false;
            }
        }
    const double rate_none = median(none);
    out.repost_ratio = rate_none > 0 ? median(beside) / rate_none : 0;
    return true;
}

bool run_service(service_figures& out) {
    // The last CPU is the poster's, the others the service's and its
    // clients', for the whole run (the rounds without the poster too). With
    // a single CPU nothing is pinned.
    std::optional<int> poster_cpu;
    if (const auto cpus = allowed_cpus(); cpus.size() > 1) {
        pin_process(std::vector<int>(cpus.begin(), cpus.end() - 1));
        poster_cpu = cpus.back();
    }
    sim::torvik3 arms[2];
    for (int i = 0; i < 2; ++i) {
        sim::torvik3::info info;
        info.id = static_cast<std::uint16_t>(0x1A2B + i);
        arms[i].set_info(info);
    }
    test::io_thread io;
    service::engine engine(io.context());
    const auto http_port = test::free_port(), ws_port = test::free_port();
    const auto settings = test::port_settings(
        http_port, http_port, ws_port, test::free_port(),
        R"(,"devices/detection/additional_ports":[")" + arms[0].path() + R"(",")" +
            arms[1].path() + R"("],"devices/detection/scan_period_ms":100)");
    if (!engine.start(settings)) return false;
    if (!test::eventually([&] { return engine.devices().torvik3_ids(true).size() == 2; }, 60s))
        return false;
    std::string own, driven;  // the first client's arm, the second's
    for (const auto& id : engine.devices().torvik3_ids(true))
        (id.find("1A2B") != std::string::npos ? own : driven) = id;
    if (own.empty() || driven.empty()) return false;

    bench::ws_session first(ws_port);
    const auto session = first.id();
    bench::http_connection http(http_port);
    const std::string flat = "/sdf?session=%23" + session;

    auto driving = std::make_unique<lock_step_client>(ws_port, driven);
    auto& second = *driving;
    std::this_thread::sleep_for(500ms);
    // The arm's rate while a poster runs, against the rate just before it;
    // a poster of effects has its first request made alone before that.
    const auto ratio_with = [&](const std::optional<std::string>& arm,
                                const std::string& target) -> std::optional<double> {
        if (http.request(boost::beast::http::verb::delete_, flat).status != 200) return {};
        // What the cap keeps goes in; the rest is refused.
        if (arm && http.request(boost::beast::http::verb::post, target, posted_effects(*arm))
                           .status != 409)
            return {};
        std::this_thread::sleep_for(200ms);
        const double none = force_rate(arms[1], 2s);
        poster_process poster(http_port, target, arm, poster_cpu);
        if (!poster.ready()) {
            std::fprintf(stderr, "sdf bench: the poster's first request was not answered\n");
            return {};
        }
        std::this_thread::sleep_for(500ms);
        const double with = force_rate(arms[1], 2s);
        if (!poster.stop()) {
            std::fprintf(stderr, "sdf bench: the poster failed\n");
            return {};
        }
        return none > 0 ? with / none : 0;
    };
    auto& store = core::modules::get_by_type<modules::sdf_hfx::sdf_hfx_module>()->store();
    const auto session_id = static_cast<std::uint32_t>(std::stoul(session));
    // Any busy client of the HTTP port costs the other arm something: the
    // same rounds with a getter of the version give the floor to read the
    // posted effects' figure against.
    std::vector<double> ratios, getter_ratios;
    for (int round = 0; round < 5; ++round) {
        const auto posted = ratio_with(own, flat);
        // Before the getter's round clears them.
        const auto effects = store.try_get_effects(session_id);
        out.kept = effects && effects->contains(own) ? effects->at(own).size() : 0;
        const auto got = ratio_with(std::nullopt, "/version");
        if (!posted || !got) return false;
        ratios.push_back(*posted);
        getter_ratios.push_back(*got);
    }
    out.starved_ratio = median(ratios);
    out.getter_ratio = median(getter_ratios);

    // The flood: 50 messages of 5,000 patches for ids the arm does not hold.
    std::string flood = R"({"torvik3":[{"device_id":")" + own +
                        R"(","commands":{"sdf":{"mode":"update","objects":[)";
    for (int i = 0; i < k_posted; ++i) {
        flood += i ? R"(,{"id":"u)" : R"({"id":"u)";
        flood += std::to_string(i);
        flood += R"("})";
    }
    flood += "]}}}]}";
    http.request(boost::beast::http::verb::delete_, flat);
    std::this_thread::sleep_for(200ms);
    second.keep(true);
    std::this_thread::sleep_for(2s);
    out.p99_alone_ms = second.p99_ms();
    std::atomic<std::uint64_t> events{0};
    {
        const auto counted = service::events::event_bus::instance().subscribe_any(
            [&](const service::events::base_event&) { ++events; });
        const auto lines_before = g_log_lines.load();
        second.keep(true);
        for (int m = 0; m < 50; ++m) first.exchange(flood);
        out.p99_flood_ms = second.p99_ms();
        second.keep(false);
        std::this_thread::sleep_for(500ms);  // the last messages' events dispatched
        out.flood_lines = g_log_lines.load() - lines_before;
        out.flood_events = events.load();
    }
    // Sessions that each set the cap's effects on the first arm from a
    // session of its own, in order, tiny spheres far from the cursor that
    // give no force: the second arm's rate with them against the rate with
    // the same sessions open and none set (median of interleaved rounds),
    // and what the first arm kept. Ten sessions, two of them first, then
    // 1,000.
    const auto setting = [&](std::size_t count, double& ratio, std::size_t& kept) {
        std::vector<std::unique_ptr<bench::ws_session>> sessions;
        sessions.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            sessions.push_back(std::make_unique<bench::ws_session>(ws_port));
        const auto effects = capped_effects(own);
        std::vector<double> with, none;
        for (int round = 0; round < 5; ++round) {
            if (http.request(boost::beast::http::verb::delete_, "/sdf?session=*").status != 200)
                return false;
            std::this_thread::sleep_for(200ms);
            none.push_back(force_rate(arms[1], 2s));
            for (auto& s : sessions) s->exchange(effects);
            kept = kept_on(store, own);
            std::this_thread::sleep_for(200ms);
            with.push_back(force_rate(arms[1], 2s));
        }
        const double rate_none = median(none);
        ratio = rate_none > 0 ? median(with) / rate_none : 0;
        return true;
    };
    if (!setting(10, out.shared_ratio, out.shared_kept) ||
        !setting(k_sessions, out.sessions_ratio, out.sessions_kept))
        return false;
    if (!beside_held(http_port, ws_port, own, http, first, second, arms[1], poster_cpu, out))
        return false;
    driving.reset();
    engine.stop();
    return true;
}

void BM_SdfTick(benchmark::State& state) {
    bench::run_counted(state, [] { g_rig->store->tick(); });
}
BENCHMARK(BM_SdfTick);

void BM_PlainDistanceLoop(benchmark::State& state) {
    bench::run_counted(state, [] {
        float sum = 0.f;
        const auto c = g_rig->view->get_cursor_position(space::workspace);
        for (const auto& e : g_rig->plain) {
            const glm::vec3 p = glm::vec3(glm::inverse(e.transform.get_matrix()) * glm::vec4(c, 1.f));
            const sdf::eval::cached_sdf f(*e.distance_fn);
            sum += f(p);
            benchmark::DoNotOptimize(sdf::eval::estimate_normal(f, p, 0.001f));
        }
        benchmark::DoNotOptimize(sum);
    });
}
BENCHMARK(BM_PlainDistanceLoop);

}  // namespace

int main(int argc, char** argv) {
    const auto port_of = [&] { return static_cast<std::uint16_t>(std::stoul(argv[2])); };
    if (argc == 5 && std::strcmp(argv[1], "--post-sdf") == 0)
        return post_sdf(port_of(), argv[3], poster_kind::refused_post, argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "--get") == 0)
        return post_sdf(port_of(), argv[3], poster_kind::get);
    if (argc == 4 && std::strcmp(argv[1], "--repost") == 0)
        return post_sdf(port_of(), argv[3], poster_kind::repost);
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    // The tick's 32 effects on one arm, past the default limit of 20.
    if (!core::settings::apply_json("features/sdf/max_count", "32")) return 1;
    service::main_loop::get_instance();
    auto owned = std::make_unique<rig>();
    if (!owned->ready()) {
        std::fprintf(stderr, "sdf bench: the simulated arm or its session did not get ready\n");
        return 1;
    }
    g_rig = owned.get();
    // Checked once, untimed: every effect is evaluated and the arm gets a
    // force; the first tick's crossings are behind us.
    g_rig->store->tick();
    if (g_rig->store->last_contexts().size() != 1) {
        std::fprintf(stderr, "sdf bench: the tick did not reach the arm\n");
        return 1;
    }
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::printf("sdf tick vs plain distance loop (32 effects): %.2f\n",
                reporter.time_ratio("BM_SdfTick", "BM_PlainDistanceLoop"));
    std::printf("sdf allocations per tick: %.3g\n", reporter.allocations("BM_SdfTick"));
    g_rig = nullptr;
    owned.reset();

    // Every record counted, none printed; the module's reports from INFO on.
    core::log::set_logger_callback(
        [](core::log::severity, std::string_view, std::string_view, std::uint64_t,
           std::string_view, void*) { ++g_log_lines; },
        nullptr);
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::INFO));
    service_figures figures;
    if (!core::settings::apply_json("features/sdf/max_count", "20")) return 1;  // the default
    if (!run_service(figures)) {
        std::fprintf(stderr, "sdf bench: the service or its simulated arms did not get ready\n");
        return 1;
    }
    std::printf("arm force rate with 5000 effects refused on another arm vs none: %.2f\n",
                figures.starved_ratio);
    std::printf("arm force rate with a getter of the version on the HTTP port vs none: %.2f\n",
                figures.getter_ratio);
    std::printf("sdf effects kept after 5000 posted: %zu\n", figures.kept);
    std::printf("arm force rate with 1000 sessions' capped effects on another arm vs none: %.2f\n",
                figures.sessions_ratio);
    std::printf("sdf effects kept on one arm after 1000 sessions set 20 each: %zu\n",
                figures.sessions_kept);
    std::printf("arm force rate while 2 sessions hold 20 effects each and 8 more sessions set "
                "theirs vs none: %.2f\n",
                figures.shared_ratio);
    std::printf("sdf effects kept on one arm while 2 sessions hold 20 each and 8 more set theirs: "
                "%zu\n",
                figures.shared_kept);
    std::printf("sdf flood of 50x5000 unknown-id patches: %llu log lines, %llu events; second "
                "client's reply p99 %.2f ms with it, %.2f ms without\n",
                static_cast<unsigned long long>(figures.flood_lines),
                static_cast<unsigned long long>(figures.flood_events), figures.p99_flood_ms,
                figures.p99_alone_ms);
    std::printf("slowest force reply during GET /sdf of 1000 sessions' 20 effects each vs none: "
                "%.2f\n",
                figures.listing_reply_ratio);
    std::printf("arm force rate while a session re-posts its 20 effects beside 1000 sessions' 20 "
                "each vs none: %.2f\n",
                figures.repost_ratio);
    return 0;
}
