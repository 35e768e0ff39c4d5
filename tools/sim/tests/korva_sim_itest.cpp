// The korva-sim command through its process: its lines, its ports as the
// service opens them, its options and its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

// What a pipe end gave within the time, appended to `out`; false at its end.
bool read_some(int fd, std::string& out, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

class sim_process {
public:
    explicit sim_process(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        std::vector<std::string> all{KORVA_SIM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&_pid, KORVA_SIM_PROGRAM, &fa, nullptr, argv.data(), environ) != 0)
            _pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        _out = out[0];
        _err = err[0];
    }
    ~sim_process() {
        if (_pid > 0 && !_exited) {
            ::kill(_pid, SIGKILL);
            wait_exit();
        }
        ::close(_out);
        ::close(_err);
    }

    // The first `count` lines of its output; fewer when it ended first.
    std::vector<std::string> lines(std::size_t count) {
        const auto deadline = clock_type::now() + 30s;
        while (std::count(_stdout.begin(), _stdout.end(), '\n') < static_cast<long>(count) &&
               clock_type::now() < deadline && read_some(_out, _stdout, 100ms)) {
        }
        std::vector<std::string> out;
        std::istringstream text(_stdout);
        for (std::string l; out.size() < count && std::getline(text, l);) out.push_back(l);
        return out;
    }
    // Whether it has written `text` to standard error, within `bound`: a
    // line sent through the FIFO is handled some time after the write.
    bool said(const std::string& text, std::chrono::seconds bound = 60s) {
        for (const auto deadline = clock_type::now() + bound; _stderr.find(text) == std::string::npos;) {
            if (clock_type::now() >= deadline) return false;
            read_some(_err, _stderr, 100ms);
        }
        return true;
    }
    // Everything it wrote to standard error, once it has exited.
    std::string errors() {
        while (read_some(_err, _stderr, 30s)) {
        }
        return _stderr;
    }
    void terminate() { ::kill(_pid, SIGTERM); }
    int wait_exit() {
        int status = 0;
        if (::waitpid(_pid, &status, 0) != _pid) return -1;
        _exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t _pid = -1;
    bool _exited = false;
    int _out = -1;
    int _err = -1;
    std::string _stdout;
    std::string _stderr;
};

// A port opened and set as the service sets a serial device.
class port {
public:
    explicit port(const std::string& path) : _fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        termios t{};
        if (_fd < 0 || ::tcgetattr(_fd, &t) != 0) return;
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(_fd, TCSANOW, &t);
    }
    ~port() {
        if (_fd >= 0) ::close(_fd);
    }
    bool is_open() const { return _fd >= 0; }
    void write(const bytes& b) {
        ASSERT_EQ(::write(_fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // Reads until `done` holds for what came, the port ends or the time is up.
    template <class Done>
    bytes read_until(Done&& done, std::chrono::seconds timeout = 20s) {
        const auto deadline = clock_type::now() + timeout;
        while (!done(_in) && clock_type::now() < deadline) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::uint8_t buf[512];
            const auto n = ::read(_fd, buf, sizeof buf);
            if (n <= 0) {
                _ended = true;
                break;
            }
            _in.insert(_in.end(), buf, buf + n);
        }
        return _in;
    }
    // The answer to `request`, once `size` bytes of it are in.
    bytes ask(const bytes& request, std::size_t size) {
        _in.clear();
        write(request);
        return read_until([&](const bytes& b) { return b.size() >= size; });
    }
    // The device side is gone: reads end.
    bool hung_up() {
        read_until([](const bytes&) { return false; }, 20s);
        return _ended;
    }

private:
    int _fd;
    bytes _in;
    bool _ended = false;
};

float float_at(const bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
    return std::bit_cast<float>(v);
}

// `count` floats from `at`; none when the answer is short.
std::vector<float> floats(const bytes& b, std::size_t at, std::size_t count) {
    std::vector<float> out;
    for (std::size_t i = 0; i < count && at + 4 * i + 4 <= b.size(); ++i)
        out.push_back(float_at(b, at + 4 * i));
    return out.size() == count ? out : std::vector<float>{};
}

// Whether what `read` gives changes from its first, complete, value.
template <class Read>
bool changes(Read&& read) {
    const auto first = read();
    if (first.empty()) return false;
    for (const auto deadline = clock_type::now() + 30s; clock_type::now() < deadline;) {
        const auto now = read();
        if (!now.empty() && now != first) return true;
    }
    return false;
}

struct device_line {
    std::string kind;
    std::string id;
    std::string path;
};

std::vector<device_line> parse(const std::vector<std::string>& lines) {
    std::vector<device_line> out;
    const std::regex form(R"(^(arm|grip|wireless) ([0-9A-F]+) (/dev/pts/[0-9]+)$)");
    for (const auto& l : lines) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, form)) << l;
        if (!m.empty()) out.push_back({m[1], m[2], m[3]});
    }
    return out;
}

TEST(KorvaSim, EachDevicePrintsItsLineAndAnswersItsWakeupOnThatPort) {
    const auto settings = std::filesystem::temp_directory_path() /
                          ("korva-sim-itest-" + std::to_string(::getpid()) + ".json");
    sim_process sim({"arm", "--id", "1A2B", "grip", "wireless", "--grips", "2", "--write-settings",
                     settings.string()});
    const auto devices = parse(sim.lines(4));
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].kind, "arm");
    EXPECT_EQ(devices[0].id, "1A2B");
    EXPECT_EQ(devices[1].kind, "grip");
    EXPECT_EQ(devices[2].kind, "wireless");
    EXPECT_EQ(devices[3].kind, "wireless");
    EXPECT_EQ(devices[2].path, devices[3].path) << "two grips behind one transceiver";
    EXPECT_NE(devices[2].id, devices[3].id);

    std::ifstream written(settings);
    std::stringstream text;
    text << written.rdbuf();
    for (const auto& d : devices)
        EXPECT_NE(text.str().find('"' + d.path + '"'), std::string::npos) << text.str();
    std::filesystem::remove(settings);

    port arm(devices[0].path);
    ASSERT_TRUE(arm.is_open());
    const auto info = arm.ask({10}, 22);
    ASSERT_GE(info.size(), 22u);
    EXPECT_EQ(info[0], 11);
    EXPECT_EQ(info[1] | info[2] << 8, 0x1A2B);

    port grip(devices[1].path);
    ASSERT_TRUE(grip.is_open());
    const auto grip_info = grip.ask({0x0A}, 7);
    ASSERT_GE(grip_info.size(), 7u);
    EXPECT_EQ(grip_info[0], 0xD0);
    EXPECT_EQ(std::to_string(grip_info[2] | grip_info[3] << 8), devices[1].id);

    // Raw status frames of both grips arrive on the transceiver's port,
    // between the END bytes: type, index, length, then the handle's id at 2.
    port transceiver(devices[2].path);
    ASSERT_TRUE(transceiver.is_open());
    transceiver.write({0x0A});
    std::set<std::string> seen;
    transceiver.read_until([&](const bytes& b) {
        seen.clear();
        bytes frame;
        for (auto byte : b) {
            if (byte != 0xC0) {
                frame.push_back(byte);
                continue;
            }
            if (frame.size() > 6 && frame[0] == 0xDA)
                seen.insert(std::to_string(frame[5] | frame[6] << 8));
            frame.clear();
        }
        return seen.contains(devices[2].id) && seen.contains(devices[3].id);
    });
    EXPECT_TRUE(seen.contains(devices[2].id) && seen.contains(devices[3].id));
}

TEST(KorvaSim, GripsTurnAndACircleHandMovesTheArmWithNoCommand) {
    sim_process sim({"grip", "arm", "--hand", "circle"});
    const auto devices = parse(sim.lines(2));
    ASSERT_EQ(devices.size(), 2u);

    // A state update is answered by a status with the orientation at 5.
    port grip(devices[0].path);
    ASSERT_TRUE(grip.is_open());
    EXPECT_TRUE(changes([&] { return floats(grip.ask({0xDB, 0, 0, 0, 0}, 25), 5, 4); }));

    // The motion-state answer holds the cursor position at 26.
    port arm(devices[1].path);
    ASSERT_TRUE(arm.is_open());
    EXPECT_TRUE(changes([&] { return floats(arm.ask({174, 1}, 50), 26, 3); }));
}

// The floor hand of an arm of each family, read back from the arm's
// motion answers: it comes down 1 cm into the family's floor, lifts to 2 cm
// above it and strokes 4 cm along the family's axis, leaving the other be.
TEST(KorvaSim, AFloorHandStrokesOnTheFloorOfTheArmsFamily) {
    struct row {
        const char* model;
        float floor;  // m
        int along;    // the axis of the strokes
    };
    const std::vector<row> rows = {{"5", -0.02f, 1}, {"6", 0.0f, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("model ") + r.model);
        sim_process sim({"arm", "--model", r.model, "--hand", "floor"});
        const auto devices = parse(sim.lines(1));
        ASSERT_EQ(devices.size(), 1u);
        port arm(devices[0].path);
        ASSERT_TRUE(arm.is_open());
        float low = 1, high = -1, least = 1, most = -1, across_low = 1, across_high = -1;
        const int across = 1 - r.along;
        const auto deadline = clock_type::now() + 30s;
        while (clock_type::now() < deadline &&
               !(low < r.floor - 0.008f && high > r.floor + 0.015f && most - least > 0.03f)) {
            const auto p = floats(arm.ask({174, 1}, 50), 26, 3);
            if (p.empty()) continue;
            low = std::min(low, p[2]);
            high = std::max(high, p[2]);
            if (p[2] < r.floor) {
                least = std::min(least, p[r.along]);
                most = std::max(most, p[r.along]);
                across_low = std::min(across_low, p[across]);
                across_high = std::max(across_high, p[across]);
            }
        }
        EXPECT_LT(low, r.floor - 0.008f);
        EXPECT_GT(high, r.floor + 0.015f);
        EXPECT_GT(most - least, 0.03f) << "the stroke along the floor";
        EXPECT_LT(across_high - across_low, 1e-3f) << "across it";
    }
}

// Lines written to the FIFO press the buttons of both grips behind a
// transceiver, read back from their status frames; a line naming no button
// is said on standard error, and the FIFO goes with the simulator.
TEST(KorvaSim, TheButtonsFifoPressesTheWirelessGripsButtons) {
    const auto fifo = std::filesystem::temp_directory_path() /
                      ("korva-sim-buttons-" + std::to_string(::getpid()));
    sim_process sim({"wireless", "--grips", "2", "--buttons", fifo.string()});
    const auto devices = parse(sim.lines(2));
    ASSERT_EQ(devices.size(), 2u);
    ASSERT_TRUE(std::filesystem::is_fifo(fifo));
    port transceiver(devices[0].path);
    ASSERT_TRUE(transceiver.is_open());
    transceiver.write({0x0A});
    // The buttons of each grip in its status frames from byte `from` of what
    // came on: bits 5 to 7 of the byte before the handle's id.
    std::size_t from = 0;
    const auto buttons = [&](const bytes& b) {
        std::map<std::string, std::vector<unsigned>> seen;
        bytes frame;
        for (std::size_t i = from; i < b.size(); ++i) {
            if (b[i] != 0xC0) {
                frame.push_back(b[i]);
                continue;
            }
            const auto id = frame.size() > 6 ? std::to_string(frame[5] | frame[6] << 8) : "";
            if (!id.empty() && frame[0] == 0xDA && (id == devices[0].id || id == devices[1].id))
                seen[id].push_back(frame[4] >> 5);
            frame.clear();
        }
        return seen;
    };
    // Whether both grips' newest frames carry `want`; or, `ever`, any of their frames.
    const auto both = [&](unsigned want, bool ever = false) {
        const auto held = [&](const bytes& b) {
            const auto seen = buttons(b);
            return seen.size() == 2 && std::all_of(seen.begin(), seen.end(), [&](const auto& grip) {
                       const auto& v = grip.second;
                       return ever ? std::find(v.begin(), v.end(), want) != v.end() : v.back() == want;
                   });
        };
        return held(transceiver.read_until(held));
    };
    const auto send = [&](const std::string& line) {
        from = transceiver.read_until([](const bytes&) { return true; }).size();
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    };
    EXPECT_TRUE(both(0));
    send("c down\n");
    EXPECT_TRUE(both(0b100)) << "c held";
    send("c up\nwave\n");
    EXPECT_TRUE(both(0)) << "c let go";
    send("a\n");
    EXPECT_TRUE(both(0b001, true)) << "a tapped";
    EXPECT_TRUE(both(0)) << "and let go again";
    sim.terminate();
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_NE(sim.errors().find("korva-sim: buttons: no button in 'wave'"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(fifo));
}

// Lines written to the FIFO raise and clear the arm's safety conditions,
// read back from its port as the arm reports them: the spring limit and the
// motor driver as safety notifications, the latch answered to the host's
// query until cleared, the emergency brake as a change of its control state;
// lines for what the simulation lacks are said on standard error.
TEST(KorvaSim, TheFifoRaisesAndClearsTheArmsSafetyConditions) {
    const auto fifo = std::filesystem::temp_directory_path() /
                      ("korva-sim-conditions-" + std::to_string(::getpid()));
    sim_process sim({"arm", "--buttons", fifo.string()});
    const auto devices = parse(sim.lines(1));
    ASSERT_EQ(devices.size(), 1u);
    port arm(devices[0].path);
    ASSERT_TRUE(arm.is_open());
    const auto send = [&](const std::string& line) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    };
    const bytes query = {14, 215, 0};
    struct row {
        const char* line;
        bytes notice;
        bytes latch;  // the answer to the latch query after it
    };
    const std::vector<row> rows = {
        {"raise spring-limit", {187, 0x16, 0, 0xA0, 0x10}, {14, 215, 0, 0, 0, 0, 0}},
        {"clear spring-limit", {187, 0x16, 0, 0x10, 0xA0}, {14, 215, 0, 0, 0, 0, 0}},
        {"raise brake", {186, 0x11, 2, 0x70, 0x40}, {14, 215, 0, 0, 0, 0, 0}},
        {"clear brake", {186, 0x11, 2, 0x40, 0x70}, {14, 215, 0, 0, 0, 0, 0}},
        {"raise motor-driver", {187, 0x18, 0, 0xD0, 0x10}, {14, 215, 0, 0b001, 3, 0, 0}},
        {"clear motor-driver", {187, 0x18, 0, 0x10, 0xD0}, {14, 215, 0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        const auto from = arm.read_until([](const bytes&) { return true; }, 0s).size();
        send(std::string(r.line) + "\n");
        const auto holds = [&](const bytes& b) {
            return std::search(b.begin() + static_cast<std::ptrdiff_t>(std::min(from, b.size())), b.end(),
                               r.notice.begin(), r.notice.end()) != b.end();
        };
        EXPECT_TRUE(holds(arm.read_until(holds))) << "no notice";
        EXPECT_EQ(arm.ask(query, r.latch.size()), r.latch);
    }
    send("a\nraise wave\n");
    EXPECT_TRUE(sim.said("korva-sim: buttons: no button in 'raise wave'")) << "the FIFO's last line was never handled";
    sim.terminate();
    EXPECT_EQ(sim.wait_exit(), 0);
    const auto errors = sim.errors();
    EXPECT_NE(errors.find("korva-sim: buttons: no wireless grip to press 'a' on"), std::string::npos) << errors;
    EXPECT_NE(errors.find("korva-sim: buttons: no button in 'raise wave'"), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(fifo));
}

// A grip is polled as fast as it answers: it answers at the pace of its
// line, 31 bytes an exchange at 115200 baud, not at the pty's.
TEST(KorvaSim, AGripAnswersNoFasterThanItsLineCarries) {
    sim_process sim({"grip"});
    const auto devices = parse(sim.lines(1));
    ASSERT_EQ(devices.size(), 1u);
    port grip(devices[0].path);
    ASSERT_TRUE(grip.is_open());
    constexpr int exchanges = 50;
    const auto start = clock_type::now();
    for (int i = 0; i < exchanges; ++i)
        ASSERT_EQ(grip.ask({0xDB, 0, 0, 0, 0}, 26).size(), 26u) << "exchange " << i;
    const std::chrono::duration<double> took = clock_type::now() - start;
    EXPECT_GE(took.count(), exchanges * 31 * 10 / 115200.0);
}

TEST(KorvaSim, SigtermClosesItsPorts) {
    sim_process sim({"arm", "grip"});
    const auto devices = parse(sim.lines(2));
    ASSERT_EQ(devices.size(), 2u);
    // Held open: once closed, another process may get a pty of the same number.
    port arm(devices[0].path);
    port grip(devices[1].path);
    ASSERT_TRUE(arm.is_open() && grip.is_open());
    sim.terminate();
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_TRUE(arm.hung_up());
    EXPECT_TRUE(grip.hung_up());
    EXPECT_EQ(sim.errors(), "");
}

TEST(KorvaSim, BadOptionsAreClearErrorsWithStatusTwo) {
    struct row {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<row> rows = {
        {{}, "name at least one device"},
        {{"pen"}, "unknown device 'pen'"},
        {{"arm", "--colour", "red"}, "unknown option '--colour'"},
        {{"--id", "12", "arm"}, "--id belongs after the device"},
        {{"arm", "--id"}, "--id needs a value"},
        {{"arm", "--id", "12345"}, "--id takes up to four hexadecimal digits"},
        {{"arm", "--model", "256"}, "--model takes a number from 0 to 255"},
        {{"arm", "--firmware", "7"}, "--firmware takes MAJOR.MINOR"},
        {{"arm", "--hand", "wave"}, "--hand takes circle, floor or still"},
        {{"grip", "--buttons", "/tmp/x"}, "--buttons presses the buttons of wireless grips"},
        {{"arm", "--grips", "2"}, "arm takes no --grips"},
        {{"grip", "--model", "5"}, "grip takes no --model"},
        {{"wireless", "--grips", "0"}, "--grips takes a number from 1 to 16"},
        {{"--settings", "/nonexistent", "arm"}, "--settings is what --write-settings starts from"},
        {{"--settings", "/nonexistent", "--write-settings", "/tmp/x", "arm"},
         "cannot read /nonexistent"},
    };
    for (const auto& r : rows) {
        std::string joined;
        for (const auto& a : r.args) joined += a + " ";
        SCOPED_TRACE(joined);
        sim_process sim(r.args);
        EXPECT_EQ(sim.wait_exit(), 2);
        const auto errors = sim.errors();
        EXPECT_NE(errors.find("korva-sim: " + r.says), std::string::npos) << errors;
        EXPECT_TRUE(sim.lines(1).empty()) << "no device started";
    }
}

TEST(KorvaSim, HelpNamesEveryOption) {
    sim_process sim({"--help"});
    const auto help = sim.lines(60);
    EXPECT_EQ(sim.wait_exit(), 0);
    std::string text;
    for (const auto& l : help) text += l + "\n";
    for (const char* option :
         {"arm", "grip", "wireless", "--id HEX", "--model N", "--firmware MAJOR.MINOR",
          "--hand circle|floor|still", "--grips N", "--settings FILE", "--write-settings FILE",
          "--buttons FILE", "--help", "\"raise spring-limit\"", "\"raise brake\"", "\"raise motor-driver\"",
          "\"clear\""})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace
