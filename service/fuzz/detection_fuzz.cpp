// links: protocol
// Feeds arbitrary bytes to the two detection steps the probes drive: the
// passive scan's cutting, in 20-byte blocks as the probe reads them, and the
// handshake reply, in the pieces the probe asks for.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/log.hpp"
#include "protocol/firmware/wired_detector.hpp"
#include "protocol/firmware/wireless_detector.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korva::protocol;
    korva::core::log::set_min_severity(5);
    const std::span<const std::uint8_t> input(data, size);

    slip_scan scan("/dev/fuzz", 3);
    for (std::size_t at = 0; at + 20 <= input.size(); at += 20) {
        const auto o = scan.feed(input.subspan(at, 20));
        check(scan.overflows() <= 3);
        if (o != slip_scan::outcome::scanning) break;
    }

    handshake_reply reply("/dev/fuzz");
    auto rest = input;
    auto outcome = handshake_reply::outcome::need_more;
    while (!rest.empty() && outcome == handshake_reply::outcome::need_more) {
        const auto wanted = reply.wanted();
        check(wanted > 0);
        const auto n = std::min(wanted, rest.size());
        outcome = reply.feed(rest.first(n));
        rest = rest.subspan(n);
    }
    if (outcome == handshake_reply::outcome::failed)
        check(reply.code() != handshake_reply::k_torvik3_code &&
              reply.code() != handshake_reply::k_sarn_grip_code &&
              reply.code() != handshake_reply::k_wireless_code);
    return 0;
}
