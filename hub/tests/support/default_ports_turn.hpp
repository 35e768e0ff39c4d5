#pragma once
// The machine's default ports, taken in turns by the test processes of every
// checkout. Each start of the program asks 127.0.0.1:10000 for an external
// service before it starts its own, and puts its browser bridge on 10002 once
// a pointing device pair is registered. A test that serves the default ports
// itself (the system unit's stand-in) or talks to the bridge there has them
// alone; a test whose program registers a pair has the bridge's port to
// itself; every other test that starts the program only needs nobody serving
// them, and shares its turn with its like.
//
// Lock files held for the rest of the process: the ports' (shared or
// exclusive), a gate that whoever wants the ports alone holds from its first
// wait on, so that sharers coming and going cannot keep it waiting, and the
// bridge port's, taken by a sharer. No process waits for a lock while it
// holds one that the holder of that lock could be waiting for: the gate is
// asked for with nothing held, and the ports exclusively with the gate only;
// the bridge's holder waits for nothing more. All close on exec: no program a
// test starts keeps the turn after the test.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace hub_test {

class DefaultPortsTurn {
public:
    // Longer than any one case runs, shorter than the time-out ctest gives it.
    static constexpr std::chrono::seconds bound{240};

    // The process's one turn.
    static DefaultPortsTurn& process() {
        static DefaultPortsTurn turn;
        return turn;
    }

    // Empty, or what was waited for in vain.
    std::string share() {
        if (const auto why = unopened(); !why.empty()) return why;
        if (_mode != Mode::none) return {};
        const auto end = std::chrono::steady_clock::now() + bound;
        if (!wait(_gate, LOCK_EX, end)) return "another test held the default ports alone for " + seconds();
        const bool got = wait(_ports, LOCK_SH, end);
        ::flock(_gate, LOCK_UN);
        if (!got) return "another test held the default ports alone for " + seconds();
        _mode = Mode::shared;
        return {};
    }

    // Asked for before the case starts anything on the ports: a shared turn
    // is let go first, so that a sharer queued behind this one's gate never
    // waits for a lock this process holds.
    std::string take_alone() {
        if (const auto why = unopened(); !why.empty()) return why;
        if (_mode == Mode::alone) return {};
        ::flock(_bridge, LOCK_UN);
        _bridge_held = false;
        ::flock(_ports, LOCK_UN);
        _mode = Mode::none;
        const auto end = std::chrono::steady_clock::now() + bound;
        if (!wait(_gate, LOCK_EX, end)) return "another test held the default ports alone for " + seconds();
        if (!wait(_ports, LOCK_EX, end)) return "other tests kept the default ports for " + seconds();
        _mode = Mode::alone;
        return {};
    }

    // The bridge's port, beside a shared turn (taken first when missing).
    std::string take_bridge() {
        if (const auto why = unopened(); !why.empty()) return why;
        if (_mode == Mode::alone || _bridge_held) return {};
        if (auto why = share(); !why.empty()) return why;
        if (!wait(_bridge, LOCK_EX, std::chrono::steady_clock::now() + bound))
            return "another test kept the browser bridge's port for " + seconds();
        _bridge_held = true;
        return {};
    }

    // Whether nobody else's program can be on the bridge's port now.
    bool holds_bridge() const { return _mode == Mode::alone || _bridge_held; }

    DefaultPortsTurn(const DefaultPortsTurn&) = delete;
    DefaultPortsTurn& operator=(const DefaultPortsTurn&) = delete;

private:
    enum class Mode { none, shared, alone };

    DefaultPortsTurn()
        : _ports(open_lock("korva-default-service-ports.lock")),
          _gate(open_lock("korva-default-service-ports.gate")),
          _bridge(open_lock("korva-browser-bridge-port.lock")) {}
    ~DefaultPortsTurn() {
        for (const int fd : {_ports, _gate, _bridge})
            if (fd >= 0) ::close(fd);
    }

    std::string unopened() const {
        if (_ports < 0 || _gate < 0 || _bridge < 0)
            return "cannot open the default ports' lock files in " + dir().string();
        return {};
    }
    static std::filesystem::path dir() { return std::filesystem::temp_directory_path(); }
    static int open_lock(const char* name) { return ::open((dir() / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); }
    static std::string seconds() { return std::to_string(bound.count()) + " s"; }
    // Queued in the kernel, where a request already waiting would win every
    // race against a poller (another checkout's suite waits that way). On
    // time-out the waiting thread is left behind: the test fails, and the
    // process that ends with it ends the wait too.
    static bool wait(int fd, int mode, std::chrono::steady_clock::time_point end) {
        if (::flock(fd, mode | LOCK_NB) == 0) return true;
        struct Outcome {
            std::mutex mutex;
            std::condition_variable changed;
            bool done = false;
            bool got = false;
        };
        const auto outcome = std::make_shared<Outcome>();
        std::thread([fd, mode, outcome] {
            int r;
            while ((r = ::flock(fd, mode)) != 0 && errno == EINTR) {
            }
            const std::lock_guard lock(outcome->mutex);
            outcome->done = true;
            outcome->got = r == 0;
            outcome->changed.notify_all();
        }).detach();
        std::unique_lock lock(outcome->mutex);
        outcome->changed.wait_until(lock, end, [&] { return outcome->done; });
        return outcome->got;
    }

    int _ports;
    int _gate;
    int _bridge;
    Mode _mode = Mode::none;
    bool _bridge_held = false;
};

inline ::testing::AssertionResult turn_taken(const std::string& why) {
    if (why.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

// For a case that serves the default ports or talks to the bridge on 10002:
// ASSERT_TRUE(hub_test::default_ports_alone()) first, before anything starts.
inline ::testing::AssertionResult default_ports_alone() { return turn_taken(DefaultPortsTurn::process().take_alone()); }

// For a case whose program registers a pointing device pair, and so puts its
// bridge on 10002: ASSERT_TRUE(hub_test::browser_bridge_port()) before the
// registration.
inline ::testing::AssertionResult browser_bridge_port() { return turn_taken(DefaultPortsTurn::process().take_bridge()); }

// Once a program has run with its log in `logs`: a failure when it put its
// bridge on 10002, or tried to, while this process had no turn on that port.
inline void expect_bridge_turn_kept(const std::filesystem::path& logs) {
    if (DefaultPortsTurn::process().holds_bridge()) return;
    // The program's own files only: a case may have put links and folders there.
    std::string log;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec))
        if (e.is_regular_file(ec) && !e.is_symlink(ec)) log += file_text(e.path());
    if (log.find("[BrowserURL] Listening on 127.0.0.1:10002") == std::string::npos &&
        log.find("[BrowserURL] Failed to bind 127.0.0.1:10002") == std::string::npos)
        return;
    ADD_FAILURE() << "the program put its browser bridge on 10002 without a turn on that port: "
                     "ASSERT_TRUE(hub_test::browser_bridge_port()) before it registers a pair";
}

// Every test process of the program's suite holds a shared turn from its start.
class SharedDefaultPorts final : public ::testing::Environment {
public:
    void SetUp() override {
        const auto why = DefaultPortsTurn::process().share();
        if (why.empty()) return;
        // A failure here would skip every case, and ctest would count the
        // process as skipped: it ends failed instead, saying why.
        std::fprintf(stderr, "no turn on the default ports: %s\n", why.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
};

}  // namespace hub_test
