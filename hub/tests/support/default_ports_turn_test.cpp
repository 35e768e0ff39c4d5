// Two test processes asking for turns on the default ports a moment apart,
// each already holding what a test process holds when its case asks: both
// get their turn, one after the other where it is to be alone, within a
// bound far below the turn's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace default_ports_turn_test {

using namespace std::chrono_literals;

constexpr auto bound = 60s;

// One probe process; its lock files in `tmp`.
class Probe {
public:
    Probe(const std::string& first, const std::string& then, const std::filesystem::path& tmp) : _then(then) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> env{"TMPDIR=" + tmp.string()};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string a = first, b = then;
        char* argv[] = {const_cast<char*>(KORVA_PORTS_TURN_PROBE), a.data(), b.data(), nullptr};
        if (::posix_spawn(&_pid, KORVA_PORTS_TURN_PROBE, &fa, nullptr, argv, envp.data()) != 0) _pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        _to = in[1];
        _from = out[0];
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() {
        release();
        if (_from >= 0) ::close(_from);
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    void go() {
        if (_to >= 0 && ::write(_to, "\n", 1) != 1) release();
    }
    // Ends its turn (and the probe).
    void release() {
        if (_to >= 0) ::close(_to);
        _to = -1;
    }
    int fd() const { return _from; }
    // Reads what is there; false once its output has ended.
    bool read_some() {
        char buf[256];
        const auto n = ::read(_from, buf, sizeof buf);
        if (n <= 0) return false;
        _said.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // The next whole line it said, or empty.
    std::string line() {
        const auto nl = _said.find('\n');
        if (nl == std::string::npos) return {};
        auto l = _said.substr(0, nl);
        _said.erase(0, nl + 1);
        return l;
    }
    const std::string& then() const { return _then; }

private:
    std::string _then;
    pid_t _pid = -1;
    int _to = -1;
    int _from = -1;
    std::string _said;
};

// Waits (bounded) for each probe's next line, in whatever order they come;
// `heard(i, line)` runs for each. Empty, or what never came.
template <class Heard>
std::string each_says(std::array<Probe*, 2> probes, Heard heard) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::array<bool, 2> done{};
    while (!done[0] || !done[1]) {
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (done[i]) continue;
            if (auto l = probes[i]->line(); !l.empty()) {
                done[i] = true;
                heard(i, l);
            }
        }
        if (done[0] && done[1]) break;
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < probes.size(); ++i)
            if (!done[i]) {
                fds.push_back({probes[i]->fd(), POLLIN, 0});
                which.push_back(i);
            }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms || ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
            std::string missing;
            for (std::size_t i = 0; i < probes.size(); ++i)
                if (!done[i]) missing += (missing.empty() ? "" : ", ") + ("probe " + std::to_string(i + 1)) + " (" +
                                         probes[i]->then() + ")";
            return "no word within " + std::to_string(bound.count()) + " s from " + missing;
        }
        for (std::size_t k = 0; k < fds.size(); ++k)
            if (fds[k].revents && !probes[which[k]]->read_some()) {
                done[which[k]] = true;
                heard(which[k], "(ended without a word)");
            }
    }
    return {};
}

TEST(DefaultPortsTurn, TwoProcessesAskingAMomentApartBothGetTheirTurn) {
    struct Case {
        const char* what;
        std::array<std::array<const char*, 2>, 2> probes;  // what each holds, then asks for
    };
    const std::vector<Case> cases{
        {"two cases that want the ports alone", {{{"share", "alone"}, {"share", "alone"}}}},
        {"two cases whose programs register a pair", {{{"share", "bridge"}, {"share", "bridge"}}}},
        {"a pair's case beside one that wants the ports alone", {{{"share", "bridge"}, {"share", "alone"}}}},
        {"a sharer coming while one wants the ports alone", {{{"share", "alone"}, {"none", "share"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hub_test::TempDir tmp;
        Probe first(c.probes[0][0], c.probes[0][1], tmp.path());
        Probe second(c.probes[1][0], c.probes[1][1], tmp.path());
        const std::array<Probe*, 2> both{&first, &second};
        std::array<std::string, 2> said;
        auto note = [&](std::size_t i, const std::string& l) { said[i] = l; };
        ASSERT_EQ(each_says(both, note), "");
        ASSERT_EQ(said, (std::array<std::string, 2>{"ready", "ready"}));
        first.go();
        second.go();
        // Whoever has its turn ends its case, and the other gets its own.
        auto release = [&](std::size_t i, const std::string& l) {
            said[i] = l;
            both[i]->release();
        };
        EXPECT_EQ(each_says(both, release), "");
        EXPECT_EQ(said, (std::array<std::string, 2>{"got", "got"}));
    }
}

}  // namespace default_ports_turn_test
