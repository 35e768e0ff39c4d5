#include "fake_usb0.hpp"

#include <usb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>

#ifdef KORVA_FAKE_USB0_PRELOAD
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#else
#include "firmware/teensy_wrapper.h"
#endif

struct usb_dev_handle {
    int id;
};

namespace fake_usb0 {
namespace {

struct State {
    struct Entry {
        Device script;
        bool gone = false;
        bool booted = false;
        int blocks_seen = 0;
        std::map<std::uint32_t, std::vector<std::uint8_t>> blocks;
    };
    std::vector<Entry> devices;
    std::vector<Transfer> transfers;
    std::int64_t now = 0;
    std::deque<usb_bus> busses;
    std::deque<struct usb_device> listed;
    std::map<const struct usb_device*, int> ids;
    std::deque<usb_dev_handle> handles;
    std::function<void(std::int64_t)> on_delay;
#ifdef KORVA_FAKE_USB0_PRELOAD
    std::map<std::string, int> by_name;
    std::vector<std::string> names;  // by id
#endif
};

std::recursive_mutex mutex;
State& state() {
    static State s;
    return s;
}

std::uint16_t product_of(Kind k) {
    switch (k) {
        case Kind::HalfKay: return 0x0478;
        case Kind::Rebootor: return 0x0477;
        case Kind::Serial: return 0x0483;
    }
    return 0;
}

bool present(const State::Entry& e, std::int64_t now) { return !e.gone && e.script.appears_at_ms <= now; }

void bring(State& s, int from) {
    const Device& d = s.devices[static_cast<std::size_t>(from)].script;
    if (d.brings < 0) return;
    auto& target = s.devices[static_cast<std::size_t>(d.brings)];
    target.script.appears_at_ms = s.now + d.after_ms;
    target.gone = false;
}

// A block report's address and header length, by the report's layout.
std::pair<std::uint32_t, int> block_address(const std::uint8_t* b, int size) {
    const int header = (size == 1024 + 64 || size == 512 + 64) ? 64 : 2;
    const std::uint32_t addr = header == 64 ? (b[0] | (b[1] << 8) | (b[2] << 16)) : (b[0] | (b[1] << 8));
    return {addr, header};
}

void written_back(State& s, int id, const Transfer& t, bool block);
int control_body(usb_dev_handle* h, int requesttype, int request, int value, int index, char* bytes, int size,
                 int timeout);

int control(usb_dev_handle* h, int requesttype, int request, int value, int index, char* bytes, int size, int timeout) {
    std::lock_guard lock(mutex);
    const auto answered = [&](int result) {
        auto& e = state().devices[static_cast<std::size_t>(h->id)];
        written_back(state(), h->id, state().transfers.back(), e.script.kind == Kind::HalfKay && result == size);
        return result;
    };
    return answered(control_body(h, requesttype, request, value, index, bytes, size, timeout));
}

int control_body(usb_dev_handle* h, int requesttype, int request, int value, int index, char* bytes, int size,
                 int timeout) {
    State& s = state();
    Transfer t{h->id, requesttype, request, value, index, size, timeout, {}};
    if (bytes && size > 0) t.data.assign(reinterpret_cast<std::uint8_t*>(bytes), reinterpret_cast<std::uint8_t*>(bytes) + size);
    s.transfers.push_back(t);
    auto& e = s.devices[static_cast<std::size_t>(h->id)];
    if (!present(e, s.now)) return -1;
    if (e.script.transfer_failures > 0) {
        --e.script.transfer_failures;
        return -1;
    }
    switch (e.script.kind) {
        case Kind::HalfKay: {
            if (size < 3) return -1;
            const auto* b = reinterpret_cast<const std::uint8_t*>(bytes);
            if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF) {
                if (e.script.boot_fails) return -1;
                e.booted = true;
                e.gone = true;
                return size;
            }
            if (e.script.fail_block >= 0 && e.blocks_seen == e.script.fail_block) return -1;
            ++e.blocks_seen;
            const auto [addr, header] = block_address(b, size);
            e.blocks[addr].assign(b + header, b + size);
            return size;
        }
        case Kind::Rebootor:
            if (size == 6 && std::memcmp(bytes, "reboot", 6) == 0) bring(s, h->id);
            return size;
        case Kind::Serial:
            if (request == 0x20 && size >= 4) {
                const auto* b = reinterpret_cast<const std::uint8_t*>(bytes);
                if ((b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) == 134) {
                    e.gone = true;
                    bring(s, h->id);
                }
            }
            return size;
    }
    return -1;
}

#ifdef KORVA_FAKE_USB0_PRELOAD

// The control directory's layout (see control_dir.hpp of the tests): a device
// is a file devices/NAME of key=value lines, on the bus while the file is
// there; what it is sent goes to out/NAME.transfers, the blocks a boot loader
// took to out/NAME.blocks, and out/NAME.booted appears when it was started.
std::filesystem::path control_dir() {
    const char* dir = std::getenv("KORVA_FAKE_USB0_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Device read_device(const std::filesystem::path& file) {
    Device d;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        const auto number = [&] { return std::atoi(value.c_str()); };
        if (key == "kind") d.kind = value == "rebootor" ? Kind::Rebootor : value == "serial" ? Kind::Serial : Kind::HalfKay;
        else if (key == "bus") d.bus = value;
        else if (key == "filename") d.filename = value;
        else if (key == "open_fails") d.open_fails = number() != 0;
        else if (key == "driver") d.driver = value;
        else if (key == "detach_fails") d.detach_fails = number() != 0;
        else if (key == "claim_fails") d.claim_fails = number() != 0;
        else if (key == "transfer_failures") d.transfer_failures = number();
        else if (key == "fail_block") d.fail_block = number();
        else if (key == "boot_fails") d.boot_fails = number() != 0;
    }
    return d;
}

// The bus as the directory has it now: new files are plugged, gone ones
// taken away; a board that was started stays away.
void sync(State& s) {
    const auto dir = control_dir();
    if (dir.empty()) return;
    std::error_code ec;
    std::vector<std::string> present;
    for (const auto& e : std::filesystem::directory_iterator(dir / "devices", ec))
        if (e.is_regular_file()) present.push_back(e.path().filename().string());
    std::sort(present.begin(), present.end());
    for (const auto& name : present) {
        if (s.by_name.contains(name)) continue;
        State::Entry e;
        e.script = read_device(dir / "devices" / name);
        s.devices.push_back(std::move(e));
        s.by_name[name] = static_cast<int>(s.devices.size() - 1);
        s.names.push_back(name);
    }
    for (const auto& [name, id] : s.by_name) {
        auto& e = s.devices[static_cast<std::size_t>(id)];
        if (!e.booted) e.gone = !std::binary_search(present.begin(), present.end(), name);
    }
}

void written_back(State& s, int id, const Transfer& t, bool block) {
    const auto dir = control_dir();
    if (dir.empty() || id < 0 || static_cast<std::size_t>(id) >= s.names.size()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir / "out", ec);
    const std::string name = s.names[static_cast<std::size_t>(id)];
    std::ofstream(dir / "out" / (name + ".transfers"), std::ios::app)
        << t.requesttype << ' ' << t.request << ' ' << t.value << ' ' << t.index << ' ' << t.length << ' ' << t.timeout
        << ' ' << hex(t.data) << '\n';
    const auto& e = s.devices[static_cast<std::size_t>(id)];
    if (e.booted) {
        std::ofstream(dir / "out" / (name + ".booted")) << "booted\n";
        return;
    }
    if (!block) return;
    const auto at = block_address(t.data.data(), static_cast<int>(t.data.size()));
    const auto stored = e.blocks.find(at.first);
    if (stored != e.blocks.end())
        std::ofstream(dir / "out" / (name + ".blocks"), std::ios::app) << at.first << ' ' << hex(stored->second) << '\n';
}

#else

void sync(State&) {}
void written_back(State&, int, const Transfer&, bool) {}

#endif

}  // namespace

void reset() {
    std::lock_guard lock(mutex);
    state() = State{};
}

int add(Device d) {
    std::lock_guard lock(mutex);
    State::Entry e;
    e.script = std::move(d);
    state().devices.push_back(std::move(e));
    return static_cast<int>(state().devices.size() - 1);
}

Device& device(int id) {
    std::lock_guard lock(mutex);
    return state().devices.at(static_cast<std::size_t>(id)).script;
}

bool gone(int id) {
    std::lock_guard lock(mutex);
    return state().devices.at(static_cast<std::size_t>(id)).gone;
}

void take_away(int id) {
    std::lock_guard lock(mutex);
    state().devices.at(static_cast<std::size_t>(id)).gone = true;
}

std::int64_t now_ms() {
    std::lock_guard lock(mutex);
    return state().now;
}

void on_delay(std::function<void(std::int64_t now_ms)> hook) {
    std::lock_guard lock(mutex);
    state().on_delay = std::move(hook);
}

std::vector<Transfer> transfers() {
    std::lock_guard lock(mutex);
    return state().transfers;
}

std::vector<Transfer> transfers_to(int id) {
    std::vector<Transfer> out;
    for (auto& t : transfers())
        if (t.device == id) out.push_back(t);
    return out;
}

std::map<std::uint32_t, std::vector<std::uint8_t>> blocks(int id) {
    std::lock_guard lock(mutex);
    return state().devices.at(static_cast<std::size_t>(id)).blocks;
}

bool booted(int id) {
    std::lock_guard lock(mutex);
    return state().devices.at(static_cast<std::size_t>(id)).booted;
}

}  // namespace fake_usb0

using fake_usb0::mutex;
using fake_usb0::state;

// Declared by the header outside its C block.
struct usb_bus* usb_busses = nullptr;

extern "C" {

#ifndef KORVA_FAKE_USB0_PRELOAD
void teensy_delay(double seconds) {
    std::function<void(std::int64_t)> hook;
    std::int64_t now = 0;
    {
        std::lock_guard lock(mutex);
        if (seconds > 0) state().now += std::llround(seconds * 1000.0);
        hook = state().on_delay;
        now = state().now;
    }
    if (hook) hook(now);
}
#endif

void usb_init(void) {}

int usb_find_busses(void) {
    std::lock_guard lock(mutex);
    return static_cast<int>(state().busses.size());
}

int usb_find_devices(void) {
    std::lock_guard lock(mutex);
    auto& s = state();
    fake_usb0::sync(s);
    s.busses.clear();
    s.listed.clear();
    s.ids.clear();
    std::map<std::string, usb_bus*> by_name;
    int changes = 0;
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        const auto& e = s.devices[i];
        if (!fake_usb0::present(e, s.now)) continue;
        usb_bus*& bus = by_name[e.script.bus];
        if (!bus) {
            s.busses.push_back(usb_bus{});
            bus = &s.busses.back();
            std::snprintf(bus->dirname, sizeof bus->dirname, "%s", e.script.bus.c_str());
            if (s.busses.size() > 1) {
                usb_bus* prev = &s.busses[s.busses.size() - 2];
                prev->next = bus;
                bus->prev = prev;
            }
        }
        s.listed.push_back(std::remove_reference_t<decltype(s.listed.back())>{});
        struct usb_device* dev = &s.listed.back();
        std::snprintf(dev->filename, sizeof dev->filename, "%s", e.script.filename.c_str());
        dev->bus = bus;
        dev->descriptor.idVendor = 0x16C0;
        dev->descriptor.idProduct = fake_usb0::product_of(e.script.kind);
        // Appended at the tail of its bus's list.
        struct usb_device** tail = &bus->devices;
        while (*tail) tail = &(*tail)->next;
        *tail = dev;
        s.ids[dev] = static_cast<int>(i);
        ++changes;
    }
    usb_busses = s.busses.empty() ? nullptr : &s.busses.front();
    return changes;
}

struct usb_bus* usb_get_busses(void) {
    std::lock_guard lock(mutex);
    return usb_busses;
}

usb_dev_handle* usb_open(struct usb_device* dev) {
    std::lock_guard lock(mutex);
    auto& s = state();
    const auto it = s.ids.find(dev);
    if (it == s.ids.end()) return nullptr;
    const auto& e = s.devices[static_cast<std::size_t>(it->second)];
    if (e.script.open_fails || !fake_usb0::present(e, s.now)) return nullptr;
    s.handles.push_back(usb_dev_handle{it->second});
    return &s.handles.back();
}

int usb_close(usb_dev_handle*) { return 0; }

int usb_get_driver_np(usb_dev_handle* h, int, char* name, unsigned int namelen) {
    std::lock_guard lock(mutex);
    const auto& d = state().devices[static_cast<std::size_t>(h->id)].script;
    if (d.driver.empty()) return -1;
    // As the kernel fills it: no terminating NUL when the name is as long.
    std::memcpy(name, d.driver.data(), std::min<std::size_t>(d.driver.size(), namelen));
    return 0;
}

int usb_detach_kernel_driver_np(usb_dev_handle* h, int) {
    std::lock_guard lock(mutex);
    return state().devices[static_cast<std::size_t>(h->id)].script.detach_fails ? -1 : 0;
}

int usb_claim_interface(usb_dev_handle* h, int) {
    std::lock_guard lock(mutex);
    return state().devices[static_cast<std::size_t>(h->id)].script.claim_fails ? -1 : 0;
}

int usb_release_interface(usb_dev_handle*, int) { return 0; }

int usb_control_msg(usb_dev_handle* h, int requesttype, int request, int value, int index, char* bytes, int size,
                    int timeout) {
    return fake_usb0::control(h, requesttype, request, value, index, bytes, size, timeout);
}

char* usb_strerror(void) {
    static char text[] = "fake bus error";
    return text;
}

}  // extern "C"
