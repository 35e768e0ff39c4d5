// Any bytes as a grip's answer to the boot-loader entry request: the call
// succeeds or fails "Error reading from port", exactly as the first frame
// ended by END decides, and reads nothing past that frame.
#include <cstdlib>
#include <deque>
#include <vector>

#include "firmware/zephyr_management.hpp"
#include "support/scripted_port.hpp"

namespace zm = device_manager::firmware::zephyr_management;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // Bytes never make the time pass: only waiting for more does, a second
    // per read that finds none.
    hub_test::ScriptedPort port({std::vector<std::uint8_t>(data, data + size)});
    std::chrono::steady_clock::time_point t{};
    const auto now = [&] {
        if (port.reads > size) t += std::chrono::seconds(1);
        return t;
    };
    const auto got = zm::enter_dfu(port, "fuzz", now);
    if (!got && got.error() != "Error reading from port") std::abort();

    std::size_t end = 0;
    while (end < size && data[end] != 0xC0) ++end;
    bool ok = true;
    if (end < size) {
        const auto frame = zm::slip_decode(std::span<const std::uint8_t>(data, end + 1));
        ok = frame.size() >= 2 && frame[0] == 0xD6 && frame[1] == 0x01;
        if (port.reads != end + 1) std::abort();
    }
    if (bool(got) != ok) std::abort();
    return 0;
}
