#pragma once

// The two devices a grip radio pairing talks to, on ports that re-enumerate:
// the USB transceiver, which holds a network and reboots into and out of
// pairing mode, and the handle on its own cable. Each answers every request
// the way the real one does unless a test scripts another action for it.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/scripted_device.hpp"

namespace korva::sim {

// A port whose path is a stable name in a temporary directory pointing at the
// current pty slave. A reboot hangs the pty up, removes the name and creates
// it again on a fresh pty after a delay; an unplug removes it for good.
class reenumerating_port {
public:
    reenumerating_port(scripted_device::framer split, scripted_device::responder answer);
    ~reenumerating_port();
    reenumerating_port(const reenumerating_port&) = delete;
    reenumerating_port& operator=(const reenumerating_port&) = delete;

    const std::string& path() const noexcept { return _path; }
    // Whether the name exists now.
    bool present() const;
    // Once the device has hung up (a scripted step may do that), the name goes
    // and comes back after `delay`.
    void reboot_after_hang_up(std::chrono::milliseconds delay);
    // The name goes when the device hangs up, and stays away.
    void unplug_after_hang_up();
    // Hangs up now, then as set above (an unplug unless a reboot was asked).
    void hang_up();
    // Times the name came back.
    int incarnations() const;

private:
    void supervise();
    void attach_locked();

    std::filesystem::path _dir;
    std::string _path;
    scripted_device::framer _split;
    scripted_device::responder _answer;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::shared_ptr<scripted_device> _device;
    std::optional<std::chrono::milliseconds> _reboot_delay;
    int _incarnations = 0;
    bool _quit = false;
    std::thread _thread;
};

using net_bytes = std::array<std::uint8_t, 18>;

// What a scripted device does with one request instead of its normal answer.
enum class pairing_act {
    answer,        // normal behaviour
    refuse,        // a 1-byte error reply
    silent,        // nothing
    store_silent,  // takes the change, says nothing
    reboot,        // takes the change, then reboots without replying
    unplug,        // goes away for good without replying
    custom,        // replies with the given payload
};

class pairing_device_base {
public:
    virtual ~pairing_device_base() = default;
    const std::string& path() const noexcept { return _port->path(); }
    bool present() const { return _port->present(); }
    net_bytes network() const;
    void set_network(const net_bytes& n);
    // The next request of this type (and, for 0xC0, argument) gets `act`.
    void script(std::uint8_t type, pairing_act act, int argument = -1, bytes payload = {});
    // Unplugs or reboots at once, whatever the stage.
    void unplug();
    void reboot();
    std::chrono::milliseconds reboot_delay{300};

protected:
    pairing_device_base();
    void start_port();
    // Before the derived members go: the responder reads them.
    void stop_port() { _port.reset(); }
    // Under the device's lock; returns the reply payload, or nothing.
    virtual std::optional<bytes> answer(std::uint8_t type, const bytes& payload) = 0;
    // Applies what the request changes; for store_silent and reboot.
    virtual void store(std::uint8_t type, const bytes& payload) = 0;

    mutable std::mutex _mutex;
    net_bytes _network{};
    bool _reboot_after_reply = false;  // set by answer()

private:
    response respond(std::span<const std::uint8_t> message);

    std::map<int, std::deque<std::pair<pairing_act, bytes>>> _script;
    std::unique_ptr<reenumerating_port> _port;
};

class pairing_handle final : public pairing_device_base {
public:
    explicit pairing_handle(std::uint16_t id, const net_bytes& network);
    ~pairing_handle() override;
    std::uint16_t id() const noexcept { return _id; }
    // 0xD0 answers without a valid identity.
    void set_identity_valid(bool valid);

private:
    std::optional<bytes> answer(std::uint8_t type, const bytes& payload) override;
    void store(std::uint8_t type, const bytes& payload) override;
    std::uint16_t _id;
    bool _identity_valid = true;
};

class pairing_transceiver final : public pairing_device_base {
public:
    explicit pairing_transceiver(const net_bytes& network);
    ~pairing_transceiver() override;
    // A handle in pairing mode within range: answers scans while the
    // transceiver is in pairing mode and takes an over-the-air 0xD4.
    void add_handle_in_range(std::uint16_t id, const net_bytes& network);
    std::optional<net_bytes> handle_network(std::uint16_t id) const;
    bool in_pairing_mode() const;

private:
    std::optional<bytes> answer(std::uint8_t type, const bytes& payload) override;
    void store(std::uint8_t type, const bytes& payload) override;
    std::map<std::uint16_t, net_bytes> _in_range;
    bool _pairing_mode = false;
};

}  // namespace korva::sim
