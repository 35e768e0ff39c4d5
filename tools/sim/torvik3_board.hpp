#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/replug_port.hpp"
#include "sim/torvik3.hpp"

namespace korva::sim {

// A Torvik3 arm with its board's round trip through the USB boot loader,
// behind a port path that survives it. The arm watches its line; when a host
// sets 134 baud it hangs up and `entered` runs (where a test puts the boot
// loader on its stand-in bus). From then on `booted` is polled; once it says
// the boot loader was told to start the board, the arm comes back by itself
// on a fresh pty behind the same path, answering with the firmware of
// set_next_info.
class torvik3_board {
public:
    struct hooks {
        std::function<void()> entered;
        std::function<bool()> booted;
    };

    torvik3_board(const torvik3::info& info, hooks h);
    ~torvik3_board();
    torvik3_board(const torvik3_board&) = delete;
    torvik3_board& operator=(const torvik3_board&) = delete;

    // The path the host opens, the same before and after a round trip.
    const std::string& path() const noexcept { return _port->path(); }
    // The firmware the arm answers with after its next return.
    void set_next_info(const torvik3::info& info);
    // The arm on the line now.
    std::shared_ptr<torvik3> arm() const;
    bool in_boot_loader() const;
    // Times the board left serial mode, and times it came back.
    std::size_t exits() const;
    std::size_t returns() const;
    bool wait_for_boot_loader(std::size_t exits, std::chrono::milliseconds timeout) const;
    bool wait_for_return(std::size_t returns, std::chrono::milliseconds timeout) const;

private:
    void run();

    hooks _hooks;
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    torvik3::info _next;
    std::shared_ptr<torvik3> _arm;
    // Arms that hung up stay until the end: a host may still hold their pty.
    std::vector<std::shared_ptr<torvik3>> _gone;
    std::unique_ptr<replug_port> _port;
    bool _in_boot_loader = false;
    std::size_t _exits = 0;
    std::size_t _returns = 0;
    bool _quit = false;
    std::thread _thread;
};

}  // namespace korva::sim
