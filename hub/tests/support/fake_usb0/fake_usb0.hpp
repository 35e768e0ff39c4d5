#pragma once

// A scripted USB bus behind libusb-0.1's functions, and the virtual clock
// the board loader's pauses advance: boot loaders that store what they are
// sent, a rebootor, boards in serial mode, and every control transfer kept.
// Linked into the tests in place of libusb-0.1.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake_usb0 {

enum class Kind { HalfKay, Rebootor, Serial };

struct Device {
    Kind kind = Kind::HalfKay;
    std::string bus = "001";       // libusb's bus directory name
    std::string filename = "001";  // and device file name
    bool open_fails = false;
    std::string driver;  // bound to interface 0; empty: none
    bool detach_fails = false;
    bool claim_fails = false;
    int transfer_failures = 0;  // the next N transfers fail, then they pass
    int fail_block = -1;        // the write of this block (0-based) always fails
    bool boot_fails = false;
    std::int64_t appears_at_ms = 0;  // on the virtual clock
    // A rebootor's "reboot" or a serial board's 134-baud line coding brings
    // this device on the bus `after_ms` later (-1: none).
    int brings = -1;
    std::int64_t after_ms = 0;
};

struct Transfer {
    int device = -1;
    int requesttype = 0, request = 0, value = 0, index = 0, length = 0, timeout = 0;
    std::vector<std::uint8_t> data;
};

void reset();
int add(Device device);
Device& device(int id);
// Gone from the bus: booted, rebooted or taken away.
bool gone(int id);
void take_away(int id);

std::int64_t now_ms();
// Runs at each of the loader's pauses, after the clock moved, outside the
// bus's lock; none by default.
void on_delay(std::function<void(std::int64_t now_ms)> hook);
std::vector<Transfer> transfers();
std::vector<Transfer> transfers_to(int id);
// What a boot loader holds, by block address.
std::map<std::uint32_t, std::vector<std::uint8_t>> blocks(int id);
bool booted(int id);

}  // namespace fake_usb0
