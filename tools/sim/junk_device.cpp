#include "sim/junk_device.hpp"

#include "sim/wireless_sarn_grip.hpp"

namespace korva::sim {

junk_device::junk_device()
    : _device([](std::span<const std::uint8_t> in) { return in.empty() ? 0 : std::size_t{1}; },
              [](std::span<const std::uint8_t> message) -> response {
                  if (message[0] != 0x0A) return {};
                  bytes out{k_wrong_code};
                  const auto junk = junk_stream();
                  out.insert(out.end(), junk.begin(), junk.end());
                  return {after({}, std::move(out))};
              }) {}

bytes junk_device::junk_stream() {
    bytes out = slip(wireless_transceiver::status_frame({}, wireless_transceiver::variant::base,
                                                        true));
    const auto other = slip(wireless_transceiver::transceiver_info_frame(1, 0));
    out.insert(out.end(), other.begin(), other.end());
    // Three buffers' worth of bytes that never end a frame.
    for (int i = 0; i < 800; ++i) out.push_back(static_cast<std::uint8_t>(0x20 + i % 64));
    return out;
}

}  // namespace korva::sim
