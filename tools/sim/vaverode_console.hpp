#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/scripted_device.hpp"
#include "sim/smp_boot_loader.hpp"

namespace korva::sim {

// A grip cabled to the computer, on a pty behind a device link (the
// fixture's /dev entry) that is re-pointed at the current pty whenever the
// grip restarts. In firmware mode it answers the boot-loader entry request
// as scripted; on a request it takes, it waits for the host to let go of
// the port, hangs up and comes back after the boot delay as an MCUboot boot
// loader serving SMP under the same link. After the boot loader's reset it
// hangs up again and returns to firmware mode, running the uploaded image.
class vaverode_console {
public:
    enum class entry_reply {
        ack,         // D6 01 01 00 D8 C0, then the restart
        silent,      // nothing, then the restart
        escaped,     // D6 01 DB DC C0: an acknowledgement with an escape, then the restart
        unexpected,  // D6 C0 and no restart
    };

    // `link` is created or replaced.
    explicit vaverode_console(std::string link);
    ~vaverode_console();
    vaverode_console(const vaverode_console&) = delete;
    vaverode_console& operator=(const vaverode_console&) = delete;

    const std::string& link() const noexcept { return _link; }

    // The replies to the next entry requests, in order; past them: ack.
    void script_entry(entry_reply reply);
    void set_boot_delay(std::chrono::milliseconds delay);
    // Each of the boot loader's answers this long after its request.
    void set_reply_delay(std::chrono::milliseconds delay);
    // Leaves for the boot loader and never comes back.
    void set_never_returns(bool never);

    // Entry requests received in firmware mode, and any other bytes there.
    std::size_t entry_requests() const;
    std::size_t other_messages() const;
    bool in_boot_loader() const;
    // On its way from firmware to the boot loader (and not to stay away).
    bool leaving() const;
    // Waits until the boot loader serves SMP; false on timeout.
    bool wait_for_boot_loader(std::chrono::milliseconds timeout) const;
    // Waits until it runs firmware again after `restarts` boots into the loader.
    bool wait_for_firmware(std::size_t boots, std::chrono::milliseconds timeout) const;
    std::size_t boots() const;
    // What the last boot loader session recorded (its image, tests, resets).
    bytes image() const;
    std::vector<smp_boot_loader::test_request> tests() const;
    std::size_t resets() const;
    // The image the firmware runs: the last one uploaded before a reset.
    bytes running_image() const;

private:
    response on_firmware(std::span<const std::uint8_t> message);
    void run();
    void start_firmware();
    void start_boot_loader();
    void point_link(const std::string& target);

    std::string _link;
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::deque<entry_reply> _script;
    std::chrono::milliseconds _boot_delay{0};
    std::chrono::milliseconds _reply_delay{0};
    bool _never_returns = false;
    std::size_t _entries = 0;
    std::size_t _others = 0;
    bool _restart_pending = false;
    bool _leaving = false;
    bool _quit = false;
    std::size_t _boots = 0;
    bytes _running;
    bytes _image;
    std::vector<smp_boot_loader::test_request> _tests;
    std::size_t _resets = 0;
    std::unique_ptr<scripted_device> _firmware;
    std::unique_ptr<smp_boot_loader> _loader;
    std::thread _thread;
};

}  // namespace korva::sim
