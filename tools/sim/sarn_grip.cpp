#include "sim/sarn_grip.hpp"

#include <algorithm>
#include <bit>

namespace korva::sim {
namespace {

void put_u16(bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_f32(bytes& out, float f) {
    const auto v = std::bit_cast<std::uint32_t>(f);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

sarn_grip::sarn_grip()
    : _device(&sarn_grip::frame,
              [this](std::span<const std::uint8_t> message) { return answer(message); }) {}

void sarn_grip::set_status(const status& s) {
    std::lock_guard lock(_mutex);
    _status = s;
}

void sarn_grip::set_info(const info& i) {
    std::lock_guard lock(_mutex);
    _info = i;
}

void sarn_grip::set_error_update(const error_update& e) {
    std::lock_guard lock(_mutex);
    _error = e;
}

void sarn_grip::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(_mutex);
    _delay = delay;
}

void sarn_grip::stay_silent() {
    std::lock_guard lock(_mutex);
    _silent = true;
}

void sarn_grip::answer_normally() {
    std::lock_guard lock(_mutex);
    _silent = false;
}

bytes sarn_grip::encode(const status& s) {
    bytes out{0xDA};
    put_u16(out, s.id);
    out.push_back(s.error);
    out.push_back(s.hall);
    for (float f : s.orientation) put_f32(out, f);
    out.push_back(s.aux_tag);
    out.insert(out.end(), s.aux_data.begin(), s.aux_data.end());
    return out;
}

bytes sarn_grip::encode(const info& i) {
    bytes out{0xD0, i.prefix};
    put_u16(out, i.id);
    out.push_back(i.model);
    out.push_back(i.hw);
    out.push_back(i.fw);
    return out;
}

bytes sarn_grip::encode(const error_update& e) {
    bytes out{0xEA};
    put_u16(out, e.value);
    out.push_back(e.extra);
    return out;
}

std::size_t sarn_grip::frame(std::span<const std::uint8_t> input) {
    if (input.empty()) return 0;
    std::size_t size = 1;
    if (input[0] == k_error) size = 3;
    if (input[0] == k_state_update) size = 5;
    return input.size() >= size ? size : 0;
}

std::size_t sarn_grip::state_updates() const {
    const auto all = _device.received();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const bytes& m) { return m.front() == k_state_update; }));
}

response sarn_grip::answer(std::span<const std::uint8_t> message) {
    std::lock_guard lock(_mutex);
    if (_silent) return {};
    bytes reply;
    switch (message[0]) {
        case k_state_update: reply = encode(_status); break;
        case k_wakeup: reply = encode(_info); break;
        case k_error: reply = encode(_error); break;
        default: return {};
    }
    // Ten bits a byte on the line, start and stop bits included.
    const unsigned set = _device.line_baud();
    const std::uint64_t baud = set != 0 ? set : 115200;
    const std::uint64_t bits = (message.size() + reply.size()) * 10;
    const std::chrono::microseconds on_the_line((bits * 1'000'000 + baud - 1) / baud);
    return {after(std::max<std::chrono::microseconds>(_delay, on_the_line), std::move(reply))};
}

}  // namespace korva::sim
