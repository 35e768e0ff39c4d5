// links: core protocol
// Cuts pairing frames out of arbitrary bytes fed in chunks the input chooses,
// and runs every reply decoder on each frame. Checks: no crash, frames within
// the length byte, and each frame re-encoded decodes to itself.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/firmware/wireless_sarn_grip/pairing_frames.hpp"

using namespace korva::protocol::wsg_pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the chunk size (1..256) of the feed.
    const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    frame_reader reader;
    while (!rest.empty()) {
        const auto n = std::min(chunk, rest.size());
        for (const auto& f : reader.feed(rest.first(n))) {
            if (f.payload.size() > 255) std::abort();
            (void)is_ok_reply(f);
            (void)is_error_reply(f);
            if (const auto cfg = parse_net_cfg(f)) {
                (void)is_factory_default_net(*cfg);
                (void)is_valid_net_cfg(*cfg);
                if (net_cfg_bytes(*cfg).size() != 18) std::abort();
            }
            (void)parse_handle_in_pairing(f);
            (void)parse_handle_id(f);
            const auto wire = encode_frame(f.type, f.index, f.payload);
            frame_reader again;
            const auto back = again.feed(wire);
            if (back.size() != 1 || back[0] != f) std::abort();
        }
        rest = rest.subspan(n);
    }
    return 0;
}
