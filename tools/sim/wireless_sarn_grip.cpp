#include "sim/wireless_sarn_grip.hpp"

#include <algorithm>

namespace korva::sim {
namespace {

constexpr std::uint8_t k_end = 0xC0;
constexpr std::uint8_t k_esc = 0xDB;

void put_u16(bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_i16(bytes& out, std::int16_t v) { put_u16(out, static_cast<std::uint16_t>(v)); }

}  // namespace

bytes checksummed(std::uint8_t type, std::uint8_t index, const bytes& payload, bool corrupt) {
    // Byte by byte: a range insert into this vector draws a false
    // -Warray-bounds from gcc 12 at -O3.
    bytes out;
    out.reserve(payload.size() + 4);
    out.push_back(type);
    out.push_back(index);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    for (const auto b : payload) out.push_back(b);
    unsigned sum = 0;
    for (auto b : out) sum += b;
    out.push_back(static_cast<std::uint8_t>(sum + (corrupt ? 1 : 0)));
    return out;
}

bytes slip(const bytes& raw) {
    bytes out;
    for (auto b : raw) {
        if (b == k_end) {
            out.insert(out.end(), {k_esc, 0xDC});
        } else if (b == k_esc) {
            out.insert(out.end(), {k_esc, 0xDD});
        } else {
            out.push_back(b);
        }
    }
    out.push_back(k_end);
    return out;
}

std::optional<bytes> unslip(std::span<const std::uint8_t> wire) {
    bytes out;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == k_end) continue;
        if (wire[i] != k_esc) {
            out.push_back(wire[i]);
            continue;
        }
        if (i + 1 >= wire.size()) return std::nullopt;
        const auto next = wire[++i];
        if (next == 0xDC) {
            out.push_back(k_end);
        } else if (next == 0xDD) {
            out.push_back(k_esc);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::size_t slip_frame(std::span<const std::uint8_t> input) {
    const auto end = std::find(input.begin(), input.end(), k_end);
    return end == input.end() ? 0 : static_cast<std::size_t>(end - input.begin()) + 1;
}

std::size_t wakeup_or_slip_frame(std::span<const std::uint8_t> input) {
    if (!input.empty() && input.front() == 0x0A) return 1;
    return slip_frame(input);
}

wireless_transceiver::wireless_transceiver()
    : _device(&wakeup_or_slip_frame,
              [this](std::span<const std::uint8_t> message) { return answer(message); }) {}

bytes wireless_transceiver::status_frame(const status& s, variant v, bool corrupt) {
    bytes p;
    p.push_back(0);  // not interpreted
    p.push_back(static_cast<std::uint8_t>((s.hall & 0x1F) | (s.buttons << 5)));
    put_u16(p, s.handle_id);
    put_u16(p, 0);  // not interpreted
    for (auto q : s.quaternion) put_i16(p, q);
    p.push_back(s.battery);
    const auto motion = [&] {
        for (auto a : s.acceleration) put_i16(p, a);
        put_u16(p, s.angular_rate);
    };
    switch (v) {
        case variant::base: break;
        case variant::v2: motion(); break;
        case variant::extended: p.insert(p.end(), s.extension.begin(), s.extension.end()); break;
        case variant::v3:
            p.insert(p.end(), s.extension.begin(), s.extension.begin() + 7);
            motion();
            break;
    }
    return checksummed(k_status, s.index, p, corrupt);
}

bytes wireless_transceiver::handle_info_frame(const handle& h, std::uint8_t result,
                                              std::uint8_t slot) {
    bytes p{result, slot};
    put_u16(p, h.id);
    for (const auto b : {h.device_type, h.hardware, h.firmware_major, h.firmware_minor}) p.push_back(b);
    return checksummed(k_handle_info, 0, p);
}

bytes wireless_transceiver::transceiver_info_frame(std::uint8_t major, std::uint8_t minor) {
    return checksummed(k_transceiver_info, 0, {0, major, minor});
}

bytes wireless_transceiver::short_reply(std::uint8_t type, std::uint8_t status,
                                        std::uint8_t index) {
    return checksummed(type, index, {status});
}

wireless_transceiver::~wireless_transceiver() { stop_status_stream(); }

void wireless_transceiver::answer_parameter_sets(bool answer) {
    std::lock_guard lock(_mutex);
    _answer_parameter_sets = answer;
}

void wireless_transceiver::send_parameter_reply(std::uint8_t status) {
    _device.send({after({}, slip(short_reply(k_parameter_set, status)))});
}

void wireless_transceiver::lose_transceiver_info_replies(std::size_t n) {
    std::lock_guard lock(_mutex);
    _lose_transceiver_info = n;
}

void wireless_transceiver::start_status_stream(const status& s, variant v,
                                               std::chrono::milliseconds interval) {
    stop_status_stream();
    std::lock_guard lock(_mutex);
    _stream_status = s;
    _stream_variant = v;
    _stream_interval = interval;
    _streaming = true;
    _stream = std::thread([this] {
        std::unique_lock lock(_mutex);
        while (_streaming) {
            const auto frame = slip(status_frame(_stream_status, _stream_variant));
            ++_streamed;
            lock.unlock();
            _device.send({after({}, frame)});
            lock.lock();
            _stream_changed.wait_for(lock, _stream_interval, [this] { return !_streaming; });
        }
    });
}

void wireless_transceiver::set_stream_status(const status& s, variant v) {
    std::lock_guard lock(_mutex);
    _stream_status = s;
    _stream_variant = v;
}

void wireless_transceiver::stop_status_stream() {
    {
        std::lock_guard lock(_mutex);
        _streaming = false;
    }
    _stream_changed.notify_all();
    if (_stream.joinable()) _stream.join();
}

std::size_t wireless_transceiver::streamed() const {
    std::lock_guard lock(_mutex);
    return _streamed;
}

void wireless_transceiver::add_handle(const handle& h) {
    std::lock_guard lock(_mutex);
    _handles[h.id] = h;
}

void wireless_transceiver::set_firmware(std::uint8_t major, std::uint8_t minor) {
    std::lock_guard lock(_mutex);
    _major = major;
    _minor = minor;
}

void wireless_transceiver::set_parameter_status(std::uint8_t status) {
    std::lock_guard lock(_mutex);
    _parameter_status = status;
}

void wireless_transceiver::set_handle_info_result(std::uint8_t result, std::uint8_t slot) {
    std::lock_guard lock(_mutex);
    _info_result = result;
    _info_slot = slot;
}

void wireless_transceiver::stay_silent() {
    std::lock_guard lock(_mutex);
    _silent = true;
}

void wireless_transceiver::answer_wakeup(bool on) {
    std::lock_guard lock(_mutex);
    _answer_wakeup = on;
}

void wireless_transceiver::answer_normally() {
    std::lock_guard lock(_mutex);
    _silent = false;
}

void wireless_transceiver::stream(const std::vector<bytes>& raw_frames,
                                  std::chrono::milliseconds interval) {
    response r;
    for (const auto& f : raw_frames) r.push_back(after(interval, slip(f)));
    _device.send(std::move(r));
}

void wireless_transceiver::send_split(const bytes& wire, std::size_t piece,
                                      std::chrono::milliseconds gap) {
    response r;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
        const auto end = std::min(wire.size(), at + piece);
        r.push_back(after(at == 0 ? std::chrono::milliseconds(0) : gap,
                          bytes(wire.begin() + static_cast<std::ptrdiff_t>(at),
                                wire.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    _device.send(std::move(r));
}

std::vector<bytes> wireless_transceiver::requests() const {
    std::vector<bytes> out;
    for (const auto& m : _device.received()) {
        if (m.size() == 1 && m[0] == 0x0A) continue;  // a wakeup, not a request
        if (auto raw = unslip(m)) out.push_back(std::move(*raw));
    }
    return out;
}

response wireless_transceiver::answer(std::span<const std::uint8_t> message) {
    if (message.size() == 1 && message[0] == 0x0A) {
        std::lock_guard lock(_mutex);
        if (!_answer_wakeup || _silent) return {};
        return {after({}, slip(status_frame(status{}, variant::base)))};
    }
    const auto raw = unslip(message);
    if (!raw || raw->size() < 4) return {};
    std::lock_guard lock(_mutex);
    if (_silent) return {};
    const auto& m = *raw;
    switch (m[0]) {
        case k_transceiver_info:
            if (_lose_transceiver_info > 0) {
                --_lose_transceiver_info;
                return {};
            }
            return {after({}, slip(transceiver_info_frame(_major, _minor)))};
        case k_handle_info: {
            if (m.size() < 6) return {};
            const auto id = static_cast<std::uint16_t>(m[3] | (m[4] << 8));
            const auto known = _handles.find(id);
            if (known == _handles.end()) return {after({}, slip(short_reply(k_handle_info, 1)))};
            return {after({}, slip(handle_info_frame(known->second, _info_result, _info_slot)))};
        }
        case k_parameter_set:
            if (!_answer_parameter_sets) return {};
            return {after({}, slip(short_reply(k_parameter_set, _parameter_status)))};
        default: return {};  // extension data goes unanswered
    }
}

pairing_port::pairing_port()
    : _handler([](const frame& f) { return std::vector<frame>{{f.type, f.index, {0}}}; }),
      _device(&slip_frame,
              [this](std::span<const std::uint8_t> message) { return answer(message); }) {}

bytes pairing_port::encode(const frame& f) {
    return slip(checksummed(f.type, f.index, f.payload));
}

void pairing_port::set_handler(handler h) {
    std::lock_guard lock(_mutex);
    _handler = std::move(h);
}

std::vector<pairing_port::frame> pairing_port::frames() const {
    std::lock_guard lock(_mutex);
    return _frames;
}

response pairing_port::answer(std::span<const std::uint8_t> message) {
    const auto raw = unslip(message);
    if (!raw || raw->size() < 4 || raw->size() != std::size_t{(*raw)[2]} + 4) return {};
    const auto& m = *raw;
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < m.size(); ++i) sum += m[i];
    if (static_cast<std::uint8_t>(sum) != m.back()) return {};
    frame f{m[0], m[1], bytes(m.begin() + 3, m.end() - 1)};
    std::lock_guard lock(_mutex);
    _frames.push_back(f);
    // Replies go out in one write, so they can arrive in one read.
    bytes out;
    if (_handler)
        for (const auto& reply : _handler(f)) {
            const auto wire = encode(reply);
            out.insert(out.end(), wire.begin(), wire.end());
        }
    if (out.empty()) return {};
    return {after({}, std::move(out))};
}

}  // namespace korva::sim
