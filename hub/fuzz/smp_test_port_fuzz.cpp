// Any writes to the in-memory boot loader: an invalid-data error that queues
// nothing, or a queued reply that the transport's reader takes apart.
#include <cstdlib>

#include "smp_client/test_serial_port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    smp_client::TestSerialPort port;
    port.set_pacing(false);
    // Inputs are cut into writes at each 0xFF, so that one run can hold a
    // first upload and its later chunks.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0xFF) continue;
        const std::size_t before = port.replies().size();
        auto r = port.write(std::span<const std::uint8_t>(data + start, i - start));
        if (!r && (r.error().kind != serial_port::ErrorKind::InvalidData || port.replies().size() != before))
            std::abort();
        if (r && *r != i - start) std::abort();
        start = i + 1;
    }
    return 0;
}
