#include "sim/vaverode_console.hpp"

#include <algorithm>
#include <filesystem>

namespace korva::sim {

namespace {

const bytes request = {0xD6, 0x01, 0x01, 0x02, 0xDA, 0xC0};
constexpr std::chrono::milliseconds tick{5};
// However slow the host is to let go of its port, the grip restarts after this.
constexpr std::chrono::seconds release_limit{30};

// The grip's own frames end with END; SMP console lines with a newline.
std::size_t firmware_frame(std::span<const std::uint8_t> input) {
    for (std::size_t i = 0; i < input.size(); ++i)
        if (input[i] == 0xC0 || input[i] == '\n') return i + 1;
    return input.size() > 4096 ? input.size() : 0;
}

bytes reply_for(vaverode_console::entry_reply reply) {
    switch (reply) {
        case vaverode_console::entry_reply::ack: return {0xD6, 0x01, 0x01, 0x00, 0xD8, 0xC0};
        case vaverode_console::entry_reply::escaped: return {0xD6, 0x01, 0xDB, 0xDC, 0xC0};
        case vaverode_console::entry_reply::unexpected: return {0xD6, 0xC0};
        case vaverode_console::entry_reply::silent: break;
    }
    return {};
}

// Until the host's open port is closed (or it has waited long enough).
template <class Device>
void wait_for_release(const Device& device) {
    const auto limit = std::chrono::steady_clock::now() + release_limit;
    while (device.client_locked() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(tick);
}

}  // namespace

vaverode_console::vaverode_console(std::string link) : _link(std::move(link)) {
    start_firmware();
    _thread = std::thread([this] { run(); });
}

vaverode_console::~vaverode_console() {
    {
        std::lock_guard l(_mutex);
        _quit = true;
    }
    _changed.notify_all();
    _thread.join();
}

void vaverode_console::point_link(const std::string& target) {
    namespace fs = std::filesystem;
    const fs::path link(_link);
    const fs::path fresh = link.parent_path() / (std::string(".").append(link.filename().string()) + ".next");
    std::error_code ec;
    fs::remove(fresh, ec);
    fs::create_symlink(target, fresh);
    fs::rename(fresh, link);
}

void vaverode_console::start_firmware() {
    auto device = std::make_unique<scripted_device>(
        &firmware_frame, [this](std::span<const std::uint8_t> message) { return on_firmware(message); });
    point_link(device->path());
    std::lock_guard l(_mutex);
    _firmware = std::move(device);
}

void vaverode_console::start_boot_loader() {
    auto loader = std::make_unique<smp_boot_loader>();
    std::lock_guard l(_mutex);
    loader->set_reply_delay(_reply_delay);
    point_link(loader->path());
    _loader = std::move(loader);
    _leaving = false;
    ++_boots;
}

response vaverode_console::on_firmware(std::span<const std::uint8_t> message) {
    std::lock_guard l(_mutex);
    if (!std::equal(message.begin(), message.end(), request.begin(), request.end())) {
        ++_others;
        // A host already looking for the boot loader: the grip is on its way.
        if (_restart_pending) return {hang_up_step()};
        return {};
    }
    ++_entries;
    entry_reply reply = entry_reply::ack;
    if (!_script.empty()) {
        reply = _script.front();
        _script.pop_front();
    }
    if (reply != entry_reply::unexpected) {
        _restart_pending = true;
        _leaving = !_never_returns;
    }
    _changed.notify_all();
    bytes data = reply_for(reply);
    if (data.empty()) return {};
    return {after(std::chrono::milliseconds(0), std::move(data))};
}

void vaverode_console::run() {
    std::unique_lock l(_mutex);
    while (!_quit) {
        _changed.wait_for(l, tick);
        if (_quit) break;
        if (_firmware && _restart_pending) {
            scripted_device* firmware = _firmware.get();
            l.unlock();
            wait_for_release(*firmware);
            firmware->hang_up();
            l.lock();
            _restart_pending = false;
            if (_never_returns) continue;
            if (_changed.wait_for(l, _boot_delay, [&] { return _quit; })) break;
            // The old pty stays held until the link points past it.
            auto old = std::move(_firmware);
            l.unlock();
            start_boot_loader();
            old.reset();
            l.lock();
            _changed.notify_all();
        } else if (_loader && _loader->resets() > 0) {
            smp_boot_loader* loader = _loader.get();
            l.unlock();
            wait_for_release(loader->device());
            loader->device().hang_up();
            l.lock();
            _image = loader->image();
            _tests = loader->tests();
            _resets = loader->resets();
            _running = _image;
            auto old = std::move(_loader);
            l.unlock();
            start_firmware();
            old.reset();
            l.lock();
            _changed.notify_all();
        }
    }
    auto firmware = std::move(_firmware);
    auto loader = std::move(_loader);
    l.unlock();
}

void vaverode_console::script_entry(entry_reply reply) {
    std::lock_guard l(_mutex);
    _script.push_back(reply);
}
void vaverode_console::set_boot_delay(std::chrono::milliseconds delay) {
    std::lock_guard l(_mutex);
    _boot_delay = delay;
}
void vaverode_console::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard l(_mutex);
    _reply_delay = delay;
}
void vaverode_console::set_never_returns(bool never) {
    std::lock_guard l(_mutex);
    _never_returns = never;
}
std::size_t vaverode_console::entry_requests() const {
    std::lock_guard l(_mutex);
    return _entries;
}
std::size_t vaverode_console::other_messages() const {
    std::lock_guard l(_mutex);
    return _others;
}
bool vaverode_console::in_boot_loader() const {
    std::lock_guard l(_mutex);
    return _loader != nullptr;
}
bool vaverode_console::leaving() const {
    std::lock_guard l(_mutex);
    return _leaving;
}
bool vaverode_console::wait_for_boot_loader(std::chrono::milliseconds timeout) const {
    std::unique_lock l(_mutex);
    return _changed.wait_for(l, timeout, [&] { return _loader != nullptr; });
}
bool vaverode_console::wait_for_firmware(std::size_t boots, std::chrono::milliseconds timeout) const {
    std::unique_lock l(_mutex);
    return _changed.wait_for(l, timeout, [&] { return _boots >= boots && _firmware != nullptr; });
}
std::size_t vaverode_console::boots() const {
    std::lock_guard l(_mutex);
    return _boots;
}
bytes vaverode_console::image() const {
    std::lock_guard l(_mutex);
    return _loader ? _loader->image() : _image;
}
std::vector<smp_boot_loader::test_request> vaverode_console::tests() const {
    std::lock_guard l(_mutex);
    return _loader ? _loader->tests() : _tests;
}
std::size_t vaverode_console::resets() const {
    std::lock_guard l(_mutex);
    return _loader ? _loader->resets() : _resets;
}
bytes vaverode_console::running_image() const {
    std::lock_guard l(_mutex);
    return _running;
}

}  // namespace korva::sim
