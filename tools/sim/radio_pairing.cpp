#include "sim/radio_pairing.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include "sim/wireless_sarn_grip.hpp"

namespace korva::sim {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- reenumerating_port ----

reenumerating_port::reenumerating_port(scripted_device::framer split,
                                       scripted_device::responder answer)
    : _split(std::move(split)), _answer(std::move(answer)) {
    std::string pattern = (fs::temp_directory_path() / "korva-port-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _dir = pattern;
    _path = (_dir / "ttyACM0").string();
    {
        std::lock_guard lock(_mutex);
        attach_locked();
    }
    _thread = std::thread([this] { supervise(); });
}

reenumerating_port::~reenumerating_port() {
    {
        std::lock_guard lock(_mutex);
        _quit = true;
    }
    _changed.notify_all();
    _thread.join();
    _device.reset();
    std::error_code ignored;
    fs::remove_all(_dir, ignored);
}

void reenumerating_port::attach_locked() {
    _device = std::make_shared<scripted_device>(_split, _answer);
    std::error_code ignored;
    fs::remove(_path, ignored);
    fs::create_symlink(_device->path(), _path);
    ++_incarnations;
}

bool reenumerating_port::present() const {
    struct stat status;
    return ::stat(_path.c_str(), &status) == 0;
}

void reenumerating_port::reboot_after_hang_up(std::chrono::milliseconds delay) {
    std::lock_guard lock(_mutex);
    _reboot_delay = delay;
}

void reenumerating_port::unplug_after_hang_up() {
    std::lock_guard lock(_mutex);
    _reboot_delay.reset();
}

void reenumerating_port::hang_up() {
    std::shared_ptr<scripted_device> device;
    {
        std::lock_guard lock(_mutex);
        device = _device;
    }
    if (device) device->hang_up();
}

int reenumerating_port::incarnations() const {
    std::lock_guard lock(_mutex);
    return _incarnations;
}

// Watches the current pty; a responder never calls in here beyond setting
// what follows a hang-up, so no lock is held while the device is asked.
void reenumerating_port::supervise() {
    std::unique_lock lock(_mutex);
    while (!_quit) {
        const auto device = _device;
        lock.unlock();
        const bool gone = device && device->is_hung_up();
        lock.lock();
        if (gone) {
            std::error_code ignored;
            fs::remove(_path, ignored);
            const auto delay = _reboot_delay;
            _reboot_delay.reset();
            auto old = std::move(_device);
            lock.unlock();
            old.reset();
            lock.lock();
            if (delay) {
                if (_changed.wait_for(lock, *delay, [this] { return _quit; })) break;
                attach_locked();
            }
        }
        _changed.wait_for(lock, 2ms, [this] { return _quit; });
    }
}

// ---- the devices ----

namespace {

constexpr std::uint8_t k_mode = 0xC0, k_store = 0xC3, k_read = 0xC4, k_scan = 0xC5;
constexpr std::uint8_t k_identity = 0xD0, k_write = 0xD4, k_read_handle = 0xD5;

bytes to_bytes(const net_bytes& n) { return {n.begin(), n.end()}; }

std::optional<net_bytes> as_net(const bytes& payload) {
    if (payload.size() != 18) return std::nullopt;
    net_bytes n;
    std::copy(payload.begin(), payload.end(), n.begin());
    return n;
}

bytes id_reply(std::uint8_t status, std::uint16_t id) {
    return {status, 0, static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
}

int key_of(std::uint8_t type, int argument) { return type << 8 | (argument < 0 ? 0xFF : argument); }

}  // namespace

pairing_device_base::pairing_device_base() = default;

void pairing_device_base::start_port() {
    _port = std::make_unique<reenumerating_port>(
        &slip_frame, [this](std::span<const std::uint8_t> m) { return respond(m); });
}

net_bytes pairing_device_base::network() const {
    std::lock_guard lock(_mutex);
    return _network;
}

void pairing_device_base::set_network(const net_bytes& n) {
    std::lock_guard lock(_mutex);
    _network = n;
}

void pairing_device_base::script(std::uint8_t type, pairing_act act, int argument, bytes payload) {
    std::lock_guard lock(_mutex);
    _script[key_of(type, argument)].emplace_back(act, std::move(payload));
}

void pairing_device_base::unplug() {
    _port->unplug_after_hang_up();
    _port->hang_up();
}

void pairing_device_base::reboot() {
    _port->reboot_after_hang_up(reboot_delay);
    _port->hang_up();
}

response pairing_device_base::respond(std::span<const std::uint8_t> message) {
    const auto raw = unslip(message);
    if (!raw || raw->size() < 4 || (*raw)[2] != raw->size() - 4) return {};
    const std::uint8_t type = (*raw)[0];
    const std::uint8_t index = (*raw)[1];
    const bytes payload(raw->begin() + 3, raw->end() - 1);
    const int argument = type == k_mode && payload.size() == 1 ? payload[0] : -1;

    std::lock_guard lock(_mutex);
    auto act = pairing_act::answer;
    bytes custom;
    for (const int key : {key_of(type, argument), key_of(type, -1)}) {
        auto it = _script.find(key);
        if (it != _script.end() && !it->second.empty()) {
            std::tie(act, custom) = std::move(it->second.front());
            it->second.pop_front();
            break;
        }
    }
    const auto reply = [&](const bytes& p) { return after(0ms, slip(checksummed(type, index, p))); };
    _reboot_after_reply = false;
    switch (act) {
    case pairing_act::answer: {
        const auto r = answer(type, payload);
        response out;
        if (r) out.push_back(reply(*r));
        if (_reboot_after_reply) {
            _port->reboot_after_hang_up(reboot_delay);
            out.push_back(hang_up_step(20ms));
        }
        return out;
    }
    case pairing_act::refuse: return {reply({1})};
    case pairing_act::custom: return {reply(custom)};
    case pairing_act::silent: return {};
    case pairing_act::store_silent: store(type, payload); return {};
    case pairing_act::reboot:
        store(type, payload);
        _port->reboot_after_hang_up(reboot_delay);
        return {hang_up_step()};
    case pairing_act::unplug:
        _port->unplug_after_hang_up();
        return {hang_up_step()};
    }
    return {};
}

pairing_handle::pairing_handle(std::uint16_t id, const net_bytes& network) : _id(id) {
    _network = network;
    start_port();
}

pairing_handle::~pairing_handle() { stop_port(); }

void pairing_handle::set_identity_valid(bool valid) {
    std::lock_guard lock(_mutex);
    _identity_valid = valid;
}

void pairing_handle::store(std::uint8_t type, const bytes& payload) {
    if (type == k_write)
        if (const auto n = as_net(payload)) _network = *n;
}

std::optional<bytes> pairing_handle::answer(std::uint8_t type, const bytes& payload) {
    switch (type) {
    case k_identity: {
        auto r = id_reply(_identity_valid ? 0 : 1, _id);
        r.insert(r.end(), {2, 1, 3});
        return r;
    }
    case k_read_handle: return to_bytes(_network);
    case k_write:
        if (!as_net(payload)) return bytes{1};
        store(type, payload);
        return bytes{0};
    default: return std::nullopt;
    }
}

pairing_transceiver::pairing_transceiver(const net_bytes& network) {
    _network = network;
    start_port();
}

pairing_transceiver::~pairing_transceiver() { stop_port(); }

void pairing_transceiver::add_handle_in_range(std::uint16_t id, const net_bytes& network) {
    std::lock_guard lock(_mutex);
    _in_range[id] = network;
}

std::optional<net_bytes> pairing_transceiver::handle_network(std::uint16_t id) const {
    std::lock_guard lock(_mutex);
    const auto it = _in_range.find(id);
    if (it == _in_range.end()) return std::nullopt;
    return it->second;
}

bool pairing_transceiver::in_pairing_mode() const {
    std::lock_guard lock(_mutex);
    return _pairing_mode;
}

void pairing_transceiver::store(std::uint8_t type, const bytes& payload) {
    const auto n = as_net(payload);
    if (type == k_store && n) _network = *n;
    if (type == k_write && n && !_in_range.empty()) _in_range.begin()->second = *n;
    if (type == k_mode && payload.size() == 1) _pairing_mode = payload[0] == 1;
}

std::optional<bytes> pairing_transceiver::answer(std::uint8_t type, const bytes& payload) {
    switch (type) {
    case k_read: return to_bytes(_network);
    case k_mode:
        if (payload.size() != 1) return std::nullopt;
        // Accepted, then the reboot into (or out of) pairing mode.
        store(type, payload);
        _reboot_after_reply = true;
        return bytes{0};
    case k_scan:
        if (!_pairing_mode || _in_range.empty()) return bytes{1, 0, 0, 0};
        return id_reply(0, _in_range.begin()->first);
    case k_write:
        if (!_pairing_mode || _in_range.empty() || !as_net(payload)) return bytes{1};
        store(type, payload);
        return id_reply(0, _in_range.begin()->first);
    case k_store:
        if (!as_net(payload)) return bytes{1};
        store(type, payload);
        return bytes{0};
    default: return std::nullopt;
    }
}

}  // namespace korva::sim
