#include "sim/smp_boot_loader.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace korva::sim {
namespace {

constexpr char digits64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The checksum by its table, a different route to the same CRC.
const std::array<std::uint16_t, 256>& crc_table() {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = static_cast<std::uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// The few CBOR shapes a host sends: one map of text keys to unsigned
// integers, byte strings, texts, booleans or null.
struct field {
    enum class type { uint, bytes, text, boolean, null } kind = type::null;
    std::uint64_t number = 0;
    bytes data;
    bool flag = false;
};
using fields = std::map<std::string, field>;

struct reader {
    const bytes& in;
    std::size_t at = 0;

    bool head(int& major, std::uint64_t& n) {
        if (at >= in.size()) return false;
        const std::uint8_t b = in[at++];
        major = b >> 5;
        const int info = b & 31;
        if (info < 24) {
            n = static_cast<std::uint64_t>(info);
            return true;
        }
        if (info > 27) return false;
        const std::size_t size = std::size_t{1} << (info - 24);
        if (in.size() - at < size) return false;
        n = 0;
        for (std::size_t k = 0; k < size; ++k) n = n << 8 | in[at++];
        return true;
    }
    bool item(field& f) {
        if (at >= in.size()) return false;
        const std::uint8_t b = in[at];
        if (b == 0xF4 || b == 0xF5) {
            ++at;
            f.kind = field::type::boolean;
            f.flag = b == 0xF5;
            return true;
        }
        if (b == 0xF6) {
            ++at;
            f.kind = field::type::null;
            return true;
        }
        int major = 0;
        std::uint64_t n = 0;
        if (!head(major, n)) return false;
        if (major == 0) {
            f.kind = field::type::uint;
            f.number = n;
            return true;
        }
        if (major == 2 || major == 3) {
            if (n > in.size() - at) return false;
            f.kind = major == 2 ? field::type::bytes : field::type::text;
            f.data.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            return true;
        }
        return false;
    }
    std::optional<fields> map() {
        int major = 0;
        std::uint64_t n = 0;
        if (!head(major, n) || major != 5) return std::nullopt;
        fields out;
        for (std::uint64_t k = 0; k < n; ++k) {
            field key, value;
            if (!item(key) || key.kind != field::type::text || !item(value)) return std::nullopt;
            out[std::string(key.data.begin(), key.data.end())] = value;
        }
        if (at != in.size()) return std::nullopt;
        return out;
    }
};

void put_head(bytes& out, int major, std::uint64_t n) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
        out.push_back(static_cast<std::uint8_t>(m | n));
    } else if (n < 0x100) {
        out.insert(out.end(), {static_cast<std::uint8_t>(m | 24), static_cast<std::uint8_t>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {static_cast<std::uint8_t>(m | 25), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        out.push_back(static_cast<std::uint8_t>(m | 26));
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    }
}
void put_text(bytes& out, std::string_view s) {
    put_head(out, 3, s.size());
    out.insert(out.end(), s.begin(), s.end());
}
void put_int(bytes& out, std::int64_t v) {
    if (v >= 0)
        put_head(out, 0, static_cast<std::uint64_t>(v));
    else
        put_head(out, 1, static_cast<std::uint64_t>(-(v + 1)));
}

bytes images_body(const std::vector<smp_boot_loader::image_entry>& images) {
    bytes out;
    put_head(out, 5, 2);
    put_text(out, "images");
    put_head(out, 4, images.size());
    for (const auto& e : images) {
        put_head(out, 5, 9);
        put_text(out, "image");
        put_head(out, 0, e.image);
        put_text(out, "slot");
        put_head(out, 0, e.slot);
        put_text(out, "version");
        put_text(out, e.version);
        put_text(out, "hash");
        put_head(out, 2, e.hash.size());
        out.insert(out.end(), e.hash.begin(), e.hash.end());
        for (const auto& [name, flag] : {std::pair{"bootable", e.bootable}, std::pair{"pending", e.pending},
                                         std::pair{"confirmed", e.confirmed}, std::pair{"active", e.active},
                                         std::pair{"permanent", e.permanent}}) {
            put_text(out, name);
            out.push_back(flag ? 0xF5 : 0xF4);
        }
    }
    // The split status by its index, as the boot loader writes it.
    put_text(out, "splitStatus");
    put_head(out, 0, 0);
    return out;
}

// The text of the console lines at the front of `input`: the size they take
// and the frame they decode to, once complete.
struct lines {
    std::size_t size = 0;
    std::optional<bytes> frame;
};

lines read_lines(std::span<const std::uint8_t> input) {
    std::string text;
    std::size_t pos = 0;
    for (bool first = true;; first = false) {
        if (input.size() - pos < 2) return {};
        const std::uint8_t m0 = first ? 0x06 : 0x04, m1 = first ? 0x09 : 0x14;
        // A wrong marker ends the message: at least its first byte goes.
        if (input[pos] != m0 || input[pos + 1] != m1) return {pos == 0 ? 1 : pos, std::nullopt};
        const auto end = std::find(input.begin() + static_cast<std::ptrdiff_t>(pos + 2), input.end(), std::uint8_t{0x0A});
        if (end == input.end()) return {};
        text.append(input.begin() + static_cast<std::ptrdiff_t>(pos + 2), end);
        pos = static_cast<std::size_t>(end - input.begin()) + 1;
        auto decoded = smp_boot_loader::unbase64(text);
        if (!decoded) return {pos, std::nullopt};
        if (decoded->size() >= 2 && decoded->size() - 2 >= static_cast<std::size_t>((*decoded)[0] << 8 | (*decoded)[1]))
            return {pos, std::move(decoded)};
    }
}

}  // namespace

smp_boot_loader::smp_boot_loader()
    : _images{image_entry{}},
      _device(&smp_boot_loader::frame, [this](std::span<const std::uint8_t> message) { return answer(message); }) {}

void smp_boot_loader::set_images(std::vector<image_entry> images) {
    std::lock_guard lock(_mutex);
    _images = std::move(images);
}

void smp_boot_loader::set_line_length(std::size_t n) {
    std::lock_guard lock(_mutex);
    _line_length = n;
}

void smp_boot_loader::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(_mutex);
    _delay = delay;
}

void smp_boot_loader::set_offset_answer(std::function<std::uint32_t(std::uint32_t, std::size_t, std::uint32_t)> answer) {
    std::lock_guard lock(_mutex);
    _offset_answer = std::move(answer);
}

void smp_boot_loader::script_fault(fault f) {
    std::lock_guard lock(_mutex);
    _faults.push_back(std::move(f));
}

bytes smp_boot_loader::image() const {
    std::lock_guard lock(_mutex);
    return _image;
}
std::vector<smp_boot_loader::upload_request> smp_boot_loader::uploads() const {
    std::lock_guard lock(_mutex);
    return _uploads;
}
std::vector<smp_boot_loader::test_request> smp_boot_loader::tests() const {
    std::lock_guard lock(_mutex);
    return _tests;
}
std::size_t smp_boot_loader::resets() const {
    std::lock_guard lock(_mutex);
    return _resets;
}
std::size_t smp_boot_loader::lists() const {
    std::lock_guard lock(_mutex);
    return _lists;
}
std::size_t smp_boot_loader::rejected() const {
    std::lock_guard lock(_mutex);
    return _rejected;
}

std::string smp_boot_loader::base64(const bytes& data) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? data[i + k] : 0);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? digits64[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::optional<bytes> smp_boot_loader::unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    bytes out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        std::size_t pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const int d = digit64(c);
            if (d < 0 || pad > 0) return std::nullopt;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        for (std::size_t k = 0; k < 3 - pad; ++k) out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * k)));
    }
    return out;
}

std::uint16_t smp_boot_loader::crc(const bytes& data, std::size_t from, std::size_t to) {
    std::uint16_t c = 0;
    for (std::size_t i = from; i < to; ++i) c = static_cast<std::uint16_t>(c << 8 ^ crc_table()[(c >> 8 ^ data[i]) & 0xFF]);
    return c;
}

std::size_t smp_boot_loader::frame(std::span<const std::uint8_t> input) {
    if (input.empty()) return 0;
    if (input[0] != 0x06) {
        // Noise before a request: up to its line's end.
        const auto end = std::find(input.begin(), input.end(), std::uint8_t{0x0A});
        return end == input.end() ? input.size() : static_cast<std::size_t>(end - input.begin()) + 1;
    }
    return read_lines(input).size;
}

bytes smp_boot_loader::reply_lines(const bytes& frame) const {
    const std::string text = base64(frame);
    const std::size_t piece = _line_length > 4 ? _line_length - 4 : 4;
    bytes out;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        out.push_back(at == 0 ? 0x06 : 0x04);
        out.push_back(at == 0 ? 0x09 : 0x14);
        const std::size_t n = std::min(piece, text.size() - at);
        out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   text.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(0x0A);
    }
    return out;
}

response smp_boot_loader::answer(std::span<const std::uint8_t> message) {
    std::lock_guard lock(_mutex);
    const lines l = read_lines(message);
    if (!l.frame || l.frame->size() < 12) {
        ++_rejected;
        return {};
    }
    const bytes& in = *l.frame;
    const std::size_t length = static_cast<std::size_t>(in[0] << 8 | in[1]);
    if (length != in.size() - 2 || crc(in, 2, in.size() - 2) != static_cast<std::uint16_t>(in[in.size() - 2] << 8 | in[in.size() - 1])) {
        ++_rejected;
        return {};
    }
    const std::uint8_t op = in[2];
    const std::uint16_t group = static_cast<std::uint16_t>(in[6] << 8 | in[7]);
    std::uint8_t seq = in[8];
    const std::uint8_t id = in[9];
    const bytes body_in(in.begin() + 10, in.end() - 2);
    reader r{body_in};
    const auto request = r.map();
    if (!request) {
        // The reset's body is empty; anything else must be a map.
        if (!(group == 0 && id == 5 && body_in.empty())) {
            ++_rejected;
            return {};
        }
    }

    std::optional<fault> f;
    if (!_faults.empty()) {
        f = std::move(_faults.front());
        _faults.pop_front();
    }

    bytes body;
    if (group == 1 && id == 0 && op == 0) {
        ++_lists;
        body = images_body(_images);
    } else if (group == 1 && id == 0 && op == 2) {
        test_request t;
        if (auto h = request->find("hash"); h != request->end()) t.hash = h->second.data;
        if (auto c = request->find("confirm"); c != request->end() && c->second.kind == field::type::boolean)
            t.confirm = c->second.flag;
        _tests.push_back(std::move(t));
        body = images_body(_images);
    } else if (group == 1 && id == 1 && op == 2) {
        upload_request u;
        const auto get = [&](const char* key) -> const field* {
            auto it = request->find(key);
            return it == request->end() ? nullptr : &it->second;
        };
        const field* data = get("data");
        if (const field* off = get("off")) u.off = static_cast<std::uint32_t>(off->number);
        if (const field* len = get("len")) u.len = static_cast<std::uint32_t>(len->number);
        if (const field* sha = get("sha")) u.sha = sha->data;
        if (const field* image = get("image")) u.image = static_cast<std::uint32_t>(image->number);
        u.data_size = data ? data->data.size() : 0;
        _uploads.push_back(u);
        if (u.off == 0 && u.len) {
            _total = *u.len;
            _image.clear();
        }
        const std::uint32_t next =
            _offset_answer ? _offset_answer(u.off, u.data_size, _total)
                           : std::min<std::uint32_t>(u.off + static_cast<std::uint32_t>(u.data_size), _total);
        // What lies before the offset answered is kept; past the end of what
        // is held, only what arrived in order.
        if (data && next > u.off && u.off <= _image.size()) {
            const std::size_t keep = std::min<std::size_t>(next - u.off, data->data.size());
            if (_image.size() < u.off + keep) _image.resize(u.off + keep);
            std::copy_n(data->data.begin(), keep, _image.begin() + u.off);
        }
        put_head(body, 5, 2);
        put_text(body, "rc");
        put_head(body, 0, 0);
        put_text(body, "off");
        put_head(body, 0, next);
    } else if (group == 0 && id == 5 && op == 2) {
        ++_resets;
        put_head(body, 5, 0);
    } else {
        put_head(body, 5, 1);
        put_text(body, "rc");
        put_head(body, 0, 8);
    }

    std::uint8_t reply_op = static_cast<std::uint8_t>(op | 1);
    std::uint16_t reply_group = group;
    if (f) {
        switch (f->what) {
            case fault::kind::drop: return {};
            case fault::kind::wrong_seq: ++seq; break;
            case fault::kind::wrong_op: reply_op = reply_op == 3 ? 1 : 3; break;
            case fault::kind::wrong_group: reply_group = static_cast<std::uint16_t>(group == 1 ? 0 : 1); break;
            case fault::kind::rc:
                body.clear();
                put_head(body, 5, 1);
                put_text(body, "rc");
                put_int(body, f->code);
                break;
            case fault::kind::endless_line: {
                bytes out{0x06, 0x09};
                out.resize(2 + f->count, 'A');
                return {after(_delay, std::move(out))};
            }
            case fault::kind::custom: return {after(_delay, f->bytes_for(seq))};
            default: break;
        }
    }
    // The first two bytes are the length, filled in once the checksum is on.
    bytes out_frame{0,
                    0,
                    reply_op,
                    0,
                    static_cast<std::uint8_t>(body.size() >> 8),
                    static_cast<std::uint8_t>(body.size()),
                    static_cast<std::uint8_t>(reply_group >> 8),
                    static_cast<std::uint8_t>(reply_group),
                    seq,
                    id};
    out_frame.reserve(out_frame.size() + body.size() + 2);
    out_frame.insert(out_frame.end(), body.begin(), body.end());
    std::uint16_t c = crc(out_frame, 2, out_frame.size());
    if (f && f->what == fault::kind::corrupt_checksum) c ^= 0x0001;
    out_frame.push_back(static_cast<std::uint8_t>(c >> 8));
    out_frame.push_back(static_cast<std::uint8_t>(c));
    std::size_t count = out_frame.size() - 2;
    if (f && f->what == fault::kind::corrupt_length) --count;
    out_frame[0] = static_cast<std::uint8_t>(count >> 8);
    out_frame[1] = static_cast<std::uint8_t>(count);
    bytes out = reply_lines(out_frame);
    if (f && f->what == fault::kind::left_over) {
        const bytes stray{0x06, 0x09, 'A', 'A', 'A', 'A', 0x0A};
        out.insert(out.end(), stray.begin(), stray.end());
    }
    return {after(_delay, std::move(out))};
}

}  // namespace korva::sim
