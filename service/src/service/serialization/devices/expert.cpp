#include "service/serialization/devices/expert.hpp"

#include <algorithm>

namespace korva::serialization::expert::v3_1 {

serial_io_response to_serial_io_response(const protocol::serial_io_snapshot& copy,
                                         std::uint64_t since, bool armed) {
    static constexpr char digits[] = "0123456789abcdef";
    serial_io_response out;
    out.next_seq = copy.next_seq;
    out.oldest_seq = copy.oldest_seq;
    out.dropped = since > 0 && since < copy.oldest_seq;
    out.armed = armed;
    out.frames.reserve(copy.records.size());
    for (const auto& rec : copy.records) {
        auto& f = out.frames.emplace_back();
        f.seq = rec.seq;
        f.dir = rec.dir == 0 ? "tx" : "rx";
        f.t_us = rec.t_us;
        f.code = rec.code;
        const std::size_t n = std::min<std::size_t>(rec.len, rec.data.size());
        f.hex.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            f.hex[2 * i] = digits[rec.data[i] >> 4];
            f.hex[2 * i + 1] = digits[rec.data[i] & 0x0F];
        }
    }
    return out;
}

serial_io_response to_serial_io_arm_response(std::uint64_t next_seq, bool armed) {
    serial_io_response out;
    out.next_seq = next_seq;
    out.armed = armed;
    return out;
}

}  // namespace korva::serialization::expert::v3_1
