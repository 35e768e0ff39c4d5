// korva-sim: simulated devices on pseudo-terminals, for running the service
// with no hardware on the desk. Runs until SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/sarn_grip.hpp"
#include "sim/start_settings.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"

namespace {

using namespace korva;

void usage(std::FILE* to) {
    std::fputs(
        "usage: korva-sim [--settings FILE --write-settings FILE] DEVICE [OPTION]... [DEVICE "
        "[OPTION]...]...\n"
        "Simulated devices on pseudo-terminals, until SIGINT or SIGTERM. Prints one line per\n"
        "device, \"KIND ID PATH\": its kind, its id as the service lists it (an arm's in\n"
        "hexadecimal, a grip's in decimal) and the pseudo-terminal to open as its port.\n"
        "\n"
        "Devices and their options:\n"
        "  arm                    a Torvik3-family arm; its cursor is a damped point mass in a\n"
        "                         box of the arm's reach, moved by the forces and positions the\n"
        "                         service sends\n"
        "    --id HEX             device id (default 0A3F, each further arm one more)\n"
        "    --model N            model byte 0-255 (default 5, a Torvik3X; 6 is a Pellan)\n"
        "    --firmware MAJOR.MINOR  firmware version, each part 0-255 (default 7.12, which has\n"
        "                         every request the service makes)\n"
        "    --hand circle|floor|still  circle: a hand moves the cursor round a level circle\n"
        "                         of 5 cm every 4 s, against the forces; floor: every 2 s a\n"
        "                         hand presses the cursor onto the floor the hub's pointing\n"
        "                         device keeps for the arm's family by default, strokes it\n"
        "                         4 cm along and back (the pointer's x) once the pen rests\n"
        "                         there, and lifts it, at once when what held it on the floor\n"
        "                         lets go halfway; the arm's box then reaches 3 cm below that\n"
        "                         floor; still: no hand (default)\n"
        "  grip                   a wired VaveRode grip, turning slowly about z and answering\n"
        "                         at the pace of its 115200-baud line\n"
        "    --id HEX             grip id (default 1234, listed as 4660; each further grip one\n"
        "                         more)\n"
        "  wireless               a wireless VaveRode transceiver and its grips, turning slowly\n"
        "    --grips N            grips linked to it, 1-16 (default 1), with the ids 2345 on\n"
        "                         (listed from 9029)\n"
        "\n"
        "Other options:\n"
        "  --write-settings FILE  writes start settings for the service that find these\n"
        "                         devices: their ports in devices/detection/additional_ports,\n"
        "                         no port of the machine enumerated\n"
        "  --settings FILE        start settings to begin from: their additional ports and\n"
        "                         their devices/detection/port_name_substring_filter stay\n"
        "  --buttons FILE         makes FILE a FIFO (or opens the FIFO there) whose lines press\n"
        "                         the buttons of every wireless grip: \"a\", \"b\" or \"c\" taps\n"
        "                         the button (down for 0.15 s), \"c down\" holds it and\n"
        "                         \"c up\" lets go; and raise or clear a safety condition of\n"
        "                         every arm, reported as the arm reports it:\n"
        "                           \"raise spring-limit\"  the spring limit reached\n"
        "                           \"raise brake\"         the emergency brake engaged: the arm\n"
        "                                                 holds still, against its hand too\n"
        "                           \"raise motor-driver\"  a motor driver latched, until\n"
        "                                                 cleared or released by the host\n"
        "                         and \"clear\" with the same name clears it\n"
        "  --help                 this text\n",
        to);
}

struct bad_usage {
    std::string message;
};

enum class kind { arm, grip, wireless };

struct device_plan {
    kind what = kind::arm;
    std::optional<std::uint16_t> id;
    std::uint8_t model = sim::torvik3::info{}.model;
    // New enough that the service polls the cursor while idle and can
    // release a latched motor driver.
    std::uint8_t fw_major = 7;
    std::uint8_t fw_minor = 12;
    sim::arm_body::hand_path hand = sim::arm_body::hand_path::still;
    int grips = 1;
};

struct plan {
    std::vector<device_plan> devices;
    std::string settings_in;
    std::string settings_out;
    std::string buttons;
};

// A whole number in [low, high] written in `base`, else nothing.
std::optional<long> number(const std::string& text, int base, long low, long high) {
    if (text.empty() || text.find_first_of(" \t+-") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, base);
    if (!end || *end || v < low || v > high) return std::nullopt;
    return v;
}

plan parse(int argc, char** argv) {
    plan p;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "arm" || a == "grip" || a == "wireless") {
            device_plan d;
            d.what = a == "arm" ? kind::arm : a == "grip" ? kind::grip : kind::wireless;
            p.devices.push_back(d);
            continue;
        }
        if (a.rfind("--", 0) != 0)
            throw bad_usage{"unknown device '" + a + "' (arm, grip or wireless)"};
        const bool known = a == "--settings" || a == "--write-settings" || a == "--buttons" ||
                           a == "--id" || a == "--model" || a == "--firmware" || a == "--hand" ||
                           a == "--grips";
        if (!known) throw bad_usage{"unknown option '" + a + "'"};
        if (i + 1 >= argc) throw bad_usage{a + " needs a value"};
        const std::string v = argv[++i];
        if (a == "--settings") {
            p.settings_in = v;
            continue;
        }
        if (a == "--write-settings") {
            p.settings_out = v;
            continue;
        }
        if (a == "--buttons") {
            p.buttons = v;
            continue;
        }
        if (p.devices.empty()) throw bad_usage{a + " belongs after the device it sets"};
        auto& d = p.devices.back();
        const char* name = d.what == kind::arm ? "arm" : d.what == kind::grip ? "grip" : "wireless";
        const bool fits = d.what == kind::arm    ? a != "--grips"
                          : d.what == kind::grip ? a == "--id"
                                                 : a == "--grips";
        if (!fits) throw bad_usage{std::string(name) + " takes no " + a};
        if (a == "--id") {
            const auto hex = v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0 ? v.substr(2) : v;
            const auto id = hex.size() <= 4 ? number(hex, 16, 0, 0xFFFF) : std::nullopt;
            if (!id) throw bad_usage{"--id takes up to four hexadecimal digits, not '" + v + "'"};
            d.id = static_cast<std::uint16_t>(*id);
        } else if (a == "--model") {
            const auto m = number(v, 10, 0, 255);
            if (!m) throw bad_usage{"--model takes a number from 0 to 255, not '" + v + "'"};
            d.model = static_cast<std::uint8_t>(*m);
        } else if (a == "--firmware") {
            const auto dot = v.find('.');
            const auto major =
                dot == std::string::npos ? std::nullopt : number(v.substr(0, dot), 10, 0, 255);
            const auto minor =
                dot == std::string::npos ? std::nullopt : number(v.substr(dot + 1), 10, 0, 255);
            if (!major || !minor)
                throw bad_usage{"--firmware takes MAJOR.MINOR, each 0 to 255, not '" + v + "'"};
            d.fw_major = static_cast<std::uint8_t>(*major);
            d.fw_minor = static_cast<std::uint8_t>(*minor);
        } else if (a == "--hand") {
            using hand = sim::arm_body::hand_path;
            if (v != "circle" && v != "floor" && v != "still")
                throw bad_usage{"--hand takes circle, floor or still, not '" + v + "'"};
            d.hand = v == "circle" ? hand::circle : v == "floor" ? hand::floor : hand::still;
        } else {
            const auto n = number(v, 10, 1, 16);
            if (!n) throw bad_usage{"--grips takes a number from 1 to 16, not '" + v + "'"};
            d.grips = static_cast<int>(*n);
        }
    }
    if (p.devices.empty()) throw bad_usage{"name at least one device: arm, grip or wireless"};
    if (!p.settings_in.empty() && p.settings_out.empty())
        throw bad_usage{"--settings is what --write-settings starts from: give both"};
    const bool takes_lines = std::any_of(p.devices.begin(), p.devices.end(),
                                         [](const device_plan& d) { return d.what != kind::grip; });
    if (!p.buttons.empty() && !takes_lines)
        throw bad_usage{
            "--buttons presses the buttons of wireless grips and raises the safety conditions of arms: "
            "name one"};
    return p;
}

std::string hex4(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

// Grips turn about z at this rate, so that a client sees their orientation live.
constexpr double k_turn_deg_per_s = 10.0;
// The model byte of a Pellan; every other model is of the Torvik family.
constexpr std::uint8_t k_pellan_model = 6;
// How long a tap holds a grip button down: a few of the hub's samples.
constexpr auto k_tap = std::chrono::milliseconds(150);

std::array<double, 4> turned(double seconds) {
    const double half = k_turn_deg_per_s * seconds * std::numbers::pi / 360.0;
    return {std::cos(half), 0.0, 0.0, std::sin(half)};  // w, x, y, z
}

class simulation {
public:
    explicit simulation(const plan& p) {
        std::uint16_t next_arm = sim::torvik3::info{}.id;
        std::uint16_t next_grip = sim::sarn_grip::info{}.id;
        std::uint16_t next_handle = 0x2345;
        for (const auto& d : p.devices) {
            if (d.what == kind::arm) {
                auto arm = std::make_unique<sim::torvik3>();
                sim::torvik3::info info;
                info.id = d.id.value_or(next_arm++);
                info.model = d.model;
                info.fw_major = d.fw_major;
                info.fw_minor = d.fw_minor;
                info.uuid[15] = static_cast<std::uint8_t>(info.uuid[15] + _arms.size());
                arm->set_info(info);
                sim::arm_body::options body;
                body.hand = d.hand;
                if (d.hand == sim::arm_body::hand_path::floor) {
                    body.reach = sim::arm_body::k_torvik3_reach_to_floor;
                    body.floor = d.model == k_pellan_model ? sim::arm_body::k_pellan_floor
                                                           : sim::arm_body::k_torvik_floor;
                }
                arm->give_body(body);
                _lines.push_back("arm " + hex4(info.id) + " " + arm->path());
                _arms.push_back(std::move(arm));
            } else if (d.what == kind::grip) {
                auto grip = std::make_unique<sim::sarn_grip>();
                sim::sarn_grip::info info;
                info.id = d.id.value_or(next_grip++);
                sim::sarn_grip::status status;
                status.id = info.id;
                grip->set_info(info);
                grip->set_status(status);
                _lines.push_back("grip " + std::to_string(info.id) + " " + grip->path());
                _grips.push_back({std::move(grip), status});
            } else {
                radio w{std::make_unique<sim::wireless_transceiver>(), {}};
                w.transceiver->answer_wakeup(true);
                for (int i = 0; i < d.grips; ++i) {
                    sim::wireless_transceiver::handle h;
                    h.id = next_handle++;
                    h.device_type = 0x01;  // a stylus
                    w.transceiver->add_handle(h);
                    sim::wireless_transceiver::status s;
                    s.index = static_cast<std::uint8_t>(i);
                    s.handle_id = h.id;
                    w.grips.push_back(s);
                    _lines.push_back("wireless " + std::to_string(h.id) + " " +
                                     w.transceiver->path());
                }
                _wireless.push_back(std::move(w));
            }
        }
        _turning = std::thread([this] { turn(); });
    }

    ~simulation() {
        {
            std::lock_guard lock(_mutex);
            _quit = true;
        }
        _changed.notify_all();
        _turning.join();
    }

    std::vector<std::string> ports() const {
        std::vector<std::string> out;
        for (const auto& a : _arms) out.push_back(a->path());
        for (const auto& g : _grips) out.push_back(g.device->path());
        for (const auto& w : _wireless) out.push_back(w.transceiver->path());
        return out;
    }
    const std::vector<std::string>& lines() const { return _lines; }

    // A line of the FIFO: a button of every wireless grip or a safety
    // condition of every arm. What is wrong with it, empty once done.
    std::string take(std::string line) {
        const auto first = line.find_first_not_of(" \t\r");
        const auto last = line.find_last_not_of(" \t\r");
        line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        if (report(line)) return _arms.empty() ? "no arm to raise '" + line + "' on" : std::string();
        if (press(line)) return _wireless.empty() ? "no wireless grip to press '" + line + "' on" : std::string();
        return "no button in '" + line +
               "' (a, b or c; then down or up to hold it) and no safety condition (raise or clear, then "
               "spring-limit, brake or motor-driver)";
    }

private:
    // "raise NAME" or "clear NAME" reports that safety condition on every
    // arm. False, and nothing reported, for any other line.
    bool report(const std::string& line) {
        using c = sim::torvik3::condition;
        const auto space = line.find(' ');
        if (space == std::string::npos) return false;
        const std::string verb = line.substr(0, space), name = line.substr(space + 1);
        if (verb != "raise" && verb != "clear") return false;
        c what;
        if (name == "spring-limit") what = c::spring_limit;
        else if (name == "brake") what = c::brake;
        else if (name == "motor-driver") what = c::motor_driver;
        else return false;
        for (auto& arm : _arms) arm->report(what, verb == "raise");
        return true;
    }

    // "a", "b" or "c" taps that button of every wireless grip, "c down" and
    // "c up" hold and let go of it. False, and nothing pressed, for any
    // other line.
    bool press(const std::string& line) {
        if (line.empty() || line[0] < 'a' || line[0] > 'c') return false;
        const std::string rest = line.substr(1);
        const auto bit = static_cast<std::uint8_t>(1u << (line[0] - 'a'));
        std::lock_guard lock(_mutex);
        if (rest.empty()) {
            _tapped_until[line[0] - 'a'] = std::chrono::steady_clock::now() + k_tap;
        } else if (rest == " down") {
            _held = static_cast<std::uint8_t>(_held | bit);
        } else if (rest == " up") {
            _held = static_cast<std::uint8_t>(_held & ~bit);
            _tapped_until[line[0] - 'a'] = {};
        } else {
            return false;
        }
        return true;
    }

    struct wired {
        std::unique_ptr<sim::sarn_grip> device;
        sim::sarn_grip::status status;
    };
    struct radio {
        std::unique_ptr<sim::wireless_transceiver> transceiver;
        std::vector<sim::wireless_transceiver::status> grips;
    };

    // Every 10 ms: the wired grips' next answers and a status frame of each
    // wireless grip, all turned to the time since start.
    void turn() {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(_mutex);
        while (!_changed.wait_for(lock, std::chrono::milliseconds(10), [this] { return _quit; })) {
            const auto now = std::chrono::steady_clock::now();
            const auto q = turned(std::chrono::duration<double>(now - start).count());
            std::uint8_t buttons = _held;
            for (std::size_t i = 0; i < _tapped_until.size(); ++i)
                if (now < _tapped_until[i]) buttons = static_cast<std::uint8_t>(buttons | 1u << i);
            for (auto& g : _grips) {
                for (std::size_t i = 0; i < 4; ++i) g.status.orientation[i] = static_cast<float>(q[i]);
                g.device->set_status(g.status);
            }
            for (auto& w : _wireless) {
                // Frames nobody reads are dropped, not queued, as the
                // transceiver does.
                if (!w.transceiver->device().wait_until_idle(std::chrono::milliseconds(0)))
                    continue;
                std::vector<sim::bytes> frames;
                for (auto& s : w.grips) {
                    s.buttons = buttons;
                    for (std::size_t i = 0; i < 4; ++i)
                        s.quaternion[i] = static_cast<std::int16_t>(std::lround(q[i] * 32767.0));
                    frames.push_back(sim::wireless_transceiver::status_frame(
                        s, sim::wireless_transceiver::variant::base));
                }
                w.transceiver->stream(frames);
            }
        }
    }

    std::vector<std::unique_ptr<sim::torvik3>> _arms;
    std::vector<wired> _grips;
    std::vector<radio> _wireless;
    std::vector<std::string> _lines;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _quit = false;
    std::uint8_t _held = 0;  // bit 0 "a", 1 "b", 2 "c"
    std::array<std::chrono::steady_clock::time_point, 3> _tapped_until{};
    std::thread _turning;
};

// A FIFO whose lines go to `line`, from a thread of its own until the
// object goes; a FIFO it made goes with it.
class line_fifo {
public:
    line_fifo(std::string path, std::function<void(const std::string&)> line)
        : _path(std::move(path)), _line(std::move(line)) {
        struct stat st {};
        if (::stat(_path.c_str(), &st) == 0) {
            if (!S_ISFIFO(st.st_mode)) throw std::runtime_error(_path + " is there and is no FIFO");
        } else if (::mkfifo(_path.c_str(), 0600) == 0) {
            _made = true;
        } else {
            throw std::runtime_error("cannot make the FIFO " + _path + ": " + std::strerror(errno));
        }
        // Open for writing too, so that a writer closing it never ends the reads.
        _fd = ::open(_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (_fd < 0 || ::pipe2(_stop, O_CLOEXEC) != 0) {
            const std::string why = std::strerror(errno);
            if (_fd >= 0) ::close(_fd);
            if (_made) ::unlink(_path.c_str());
            throw std::runtime_error("cannot open the FIFO " + _path + ": " + why);
        }
        _reading = std::thread([this] { read(); });
    }
    ~line_fifo() {
        const char quit = 0;
        [[maybe_unused]] const auto written = ::write(_stop[1], &quit, 1);
        _reading.join();
        ::close(_fd);
        ::close(_stop[0]);
        ::close(_stop[1]);
        if (_made) ::unlink(_path.c_str());
    }
    line_fifo(const line_fifo&) = delete;
    line_fifo& operator=(const line_fifo&) = delete;

private:
    void read() {
        std::string pending;
        for (;;) {
            pollfd polled[2] = {{_fd, POLLIN, 0}, {_stop[0], POLLIN, 0}};
            if (::poll(polled, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (polled[1].revents) return;
            char buf[512];
            const auto n = ::read(_fd, buf, sizeof buf);
            if (n <= 0) continue;
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                _line(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }

    std::string _path;
    std::function<void(const std::string&)> _line;
    bool _made = false;
    int _fd = -1;
    int _stop[2] = {-1, -1};
    std::thread _reading;
};

bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Whole or not at all: the reader never sees half a file.
bool write_text(const std::string& path, const std::string& text) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        if (!(out << text << '\n')) return false;
    }
    std::error_code ec;
    std::filesystem::rename(partial, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help") {
            usage(stdout);
            return 0;
        }
    }
    plan p;
    try {
        p = parse(argc, argv);
    } catch (const bad_usage& e) {
        std::fprintf(stderr, "korva-sim: %s\nTry 'korva-sim --help'.\n", e.message.c_str());
        return 2;
    }
    std::string user_settings;
    if (!p.settings_in.empty() && !read_text(p.settings_in, user_settings)) {
        std::fprintf(stderr, "korva-sim: cannot read %s\n", p.settings_in.c_str());
        return 2;
    }

    // The devices' threads inherit the mask, so the signals reach only sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<simulation> devices;
    try {
        devices = std::make_unique<simulation>(p);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korva-sim: %s\n", e.what());
        return 1;
    }
    if (!p.settings_out.empty()) {
        const auto settings = sim::with_simulated_ports(user_settings, devices->ports());
        if (!settings.error.empty()) {
            std::fprintf(stderr, "korva-sim: %s: %s\n", p.settings_in.c_str(),
                         settings.error.c_str());
            return 2;
        }
        if (!write_text(p.settings_out, settings.text)) {
            std::fprintf(stderr, "korva-sim: cannot write %s\n", p.settings_out.c_str());
            return 1;
        }
    }
    std::unique_ptr<line_fifo> buttons;
    if (!p.buttons.empty()) {
        try {
            buttons = std::make_unique<line_fifo>(p.buttons, [&devices](const std::string& line) {
                if (const auto wrong = devices->take(line); !wrong.empty())
                    std::fprintf(stderr, "korva-sim: buttons: %s\n", wrong.c_str());
            });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "korva-sim: %s\n", e.what());
            return 1;
        }
    }
    for (const auto& line : devices->lines()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    buttons.reset();
    devices.reset();
    return 0;
}
