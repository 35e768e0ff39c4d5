#pragma once
// The machine's default ports, taken in turns by the test processes of every
// checkout. Each start of the program asks 127.0.0.1:10000 for an external
// service before it starts its own, and puts its browser bridge on 10002. A
// test that serves the default ports itself (the system unit's stand-in) or
// talks to the bridge there has them alone; every other test that starts the
// program only needs nobody serving them, and shares its turn with its like.
//
// A lock file held shared or exclusive for the rest of the process, and a
// gate that whoever wants the ports alone holds from its first wait on, so
// that sharers coming and going cannot keep it waiting. Both close on exec:
// no program a test starts keeps the turn after the test.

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
        if (_ports < 0 || _gate < 0) return "cannot open the default ports' lock files in " + dir().string();
        if (_mode != 0) return {};
        const auto end = std::chrono::steady_clock::now() + bound;
        if (!wait(_gate, LOCK_EX, end)) return "another test held the default ports alone for " + seconds();
        const bool got = wait(_ports, LOCK_SH, end);
        ::flock(_gate, LOCK_UN);
        if (!got) return "another test held the default ports alone for " + seconds();
        _mode = LOCK_SH;
        return {};
    }

    std::string take_alone() {
        if (_ports < 0 || _gate < 0) return "cannot open the default ports' lock files in " + dir().string();
        if (_mode == LOCK_EX) return {};
        const auto end = std::chrono::steady_clock::now() + bound;
        if (!wait(_gate, LOCK_EX, end)) return "another test held the default ports alone for " + seconds();
        // Let go of a shared turn first: a conversion that would block gives
        // the old lock up anyway.
        ::flock(_ports, LOCK_UN);
        _mode = 0;
        if (!wait(_ports, LOCK_EX, end)) return "other tests kept the default ports for " + seconds();
        _mode = LOCK_EX;
        return {};
    }

    DefaultPortsTurn(const DefaultPortsTurn&) = delete;
    DefaultPortsTurn& operator=(const DefaultPortsTurn&) = delete;

private:
    DefaultPortsTurn()
        : _ports(open_lock("korva-default-service-ports.lock")), _gate(open_lock("korva-default-service-ports.gate")) {}
    ~DefaultPortsTurn() {
        if (_ports >= 0) ::close(_ports);
        if (_gate >= 0) ::close(_gate);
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
    int _mode = 0;
};

// For a case that serves the default ports or talks to the bridge on 10002:
// ASSERT_TRUE(hub_test::default_ports_alone()) first.
inline ::testing::AssertionResult default_ports_alone() {
    const auto why = DefaultPortsTurn::process().take_alone();
    if (why.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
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
