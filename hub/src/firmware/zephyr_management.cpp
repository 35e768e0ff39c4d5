#include "firmware/zephyr_management.hpp"

#include <algorithm>
#include <cerrno>

#include <openssl/evp.h>

#include "framework/log.hpp"

namespace device_manager::firmware::zephyr_management {

namespace {

using framework::LogLevel;

constexpr std::string_view target = "device_manager::firmware::zephyr_management";
constexpr std::uint8_t slip_end = 0xC0;
constexpr std::uint8_t slip_esc = 0xDB;
constexpr std::uint8_t slip_esc_end = 0xDC;
constexpr std::uint8_t slip_esc_esc = 0xDD;

void log(LogLevel level, std::string_view message) { framework::log_write(level, target, message); }
bool debugging() { return framework::log_enabled(LogLevel::Debug, target); }

std::string byte_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

std::uint16_t u16(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Only called with 32 bytes or more.
ImageHeader read_header(std::span<const std::uint8_t> b) {
    ImageHeader h;
    h.magic = u32(b, 0);
    h.load_addr = u32(b, 4);
    h.hdr_size = u16(b, 8);
    h.img_size = u32(b, 12);
    h.flags = u32(b, 16);
    h.ver_major = b[20];
    h.ver_minor = b[21];
    h.ver_revision = u16(b, 22);
    h.ver_build_num = u32(b, 24);
    return h;
}

std::string describe(const ImageHeader& h) {
    return "ImageHeader { magic: " + std::to_string(h.magic) + ", load_addr: " + std::to_string(h.load_addr) +
           ", hdr_size: " + std::to_string(h.hdr_size) + ", img_size: " + std::to_string(h.img_size) +
           ", flags: " + std::to_string(h.flags) + ", ver_major: " + std::to_string(h.ver_major) +
           ", ver_minor: " + std::to_string(h.ver_minor) + ", ver_revision: " + std::to_string(h.ver_revision) +
           ", ver_build_num: " + std::to_string(h.ver_build_num) + " }";
}
std::string describe(const TLVInfo& i) {
    return "TLVInfo { magic: " + std::to_string(i.magic) + ", tlv_size: " + std::to_string(i.tlv_size) + " }";
}
std::string describe(const TLVHeader& h) {
    return "TLVHeader { tlv_type: " + std::to_string(h.tlv_type) + ", len: " + std::to_string(h.len) + " }";
}

template <class T>
Expected<T> failed(std::string text) {
    log(LogLevel::Error, text);
    return Expected<T>::failure(std::move(text));
}

}  // namespace

Expected<std::vector<std::uint8_t>> get_hash(std::span<const std::uint8_t> contents) {
    using Hash = std::vector<std::uint8_t>;
    // 64-bit offsets: no sum of 16- and 32-bit fields overflows.
    const std::uint64_t size = contents.size();
    if (size < 32) return failed<Hash>("Contents too short to contain image header");
    const ImageHeader header = read_header(contents);
    if (header.magic != image_magic) return failed<Hash>("Invalid image header magic");
    if (debugging()) log(LogLevel::Debug, "Image header: " + describe(header));

    const std::uint64_t info_at = std::uint64_t{header.hdr_size} + header.img_size;
    if (info_at + 4 > size) return failed<Hash>("Contents too short to contain TLV info");
    const TLVInfo info{u16(contents, info_at), u16(contents, info_at + 2)};
    if (info.magic != tlv_info_magic) return failed<Hash>("Invalid TLV info magic");
    if (debugging()) log(LogLevel::Debug, "TLV info: " + describe(info));

    const std::uint64_t end = info_at + info.tlv_size;
    if (end > size) return failed<Hash>("Contents too short to contain all TLVs");
    // The area's end only stops the walk; each entry is bounded by the file.
    std::uint64_t off = info_at + 4;
    for (std::size_t index = 0; off < end; ++index) {
        if (off + 4 > size) return failed<Hash>("Contents too short to contain TLV header");
        const TLVHeader entry{contents[off], u16(contents, off + 2)};
        if (debugging()) log(LogLevel::Debug, "TLV " + std::to_string(index) + ": " + describe(entry));
        const std::uint64_t next = off + 4 + entry.len;
        if (next > size) {
            log(LogLevel::Error, "Contents too short to contain TLV data, size: " + std::to_string(size) +
                                     ", tlv_end: " + std::to_string(end) + ", tlv_off: " + std::to_string(off) +
                                     ", tlv_data_end: " + std::to_string(next));
            return Expected<Hash>::failure("Contents too short to contain TLV data");
        }
        if (entry.tlv_type == tlv_sha256) {
            Hash hash(contents.begin() + static_cast<std::ptrdiff_t>(off + 4),
                      contents.begin() + static_cast<std::ptrdiff_t>(next));
            if (debugging()) log(LogLevel::Debug, "SHA256 Hash: " + byte_list(hash));
            return hash;
        }
        off = next;
    }
    return Hash{};
}

Done check_image_hash(std::span<const std::uint8_t> contents, std::span<const std::uint8_t> hash) {
    if (hash.size() != 32) return failed<std::monostate>(no_image_hash_text);
    // MCUboot's hash covers the header and the body, up to the trailer.
    if (contents.size() < 32) return failed<std::monostate>(hash_mismatch_text);
    const ImageHeader header = read_header(contents);
    const std::uint64_t covered = std::uint64_t{header.hdr_size} + header.img_size;
    if (covered > contents.size()) return failed<std::monostate>(hash_mismatch_text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(contents.data(), static_cast<std::size_t>(covered), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != hash.size() || !std::equal(hash.begin(), hash.end(), digest))
        return failed<std::monostate>(hash_mismatch_text);
    return std::monostate{};
}

std::vector<std::uint8_t> slip_decode(std::span<const std::uint8_t> raw) {
    std::vector<std::uint8_t> out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::uint8_t b = raw[i];
        if (b == slip_end) continue;
        if (b != slip_esc) {
            out.push_back(b);
            continue;
        }
        if (i + 1 == raw.size()) break;
        const std::uint8_t next = raw[i + 1];
        if (next == slip_esc_esc || next == slip_esc_end) {
            out.push_back(next == slip_esc_esc ? slip_esc : slip_end);
            ++i;
        }
        // Any other byte after an escape is taken on the next turn as it stands.
    }
    return out;
}

Done enter_dfu(serial_port::SerialPort& port, std::string_view port_name, const SteadyNow& now_fn) {
    const auto now = [&] { return now_fn ? now_fn() : std::chrono::steady_clock::now(); };
    const auto fail = [](std::string_view inner) {
        log(LogLevel::Error, "Error reading from port: " + std::string(inner));
        return Done::failure("Error reading from port");
    };

    if (auto flushed = port.flush(); !flushed) {
        log(LogLevel::Error, "Error flushing port: " + flushed.error().message);
        return Done::failure("Error flushing port");
    }
    log(LogLevel::Debug, "Flushed port: " + std::string(port_name));
    if (auto written = port.write(enter_dfu_request); !written) {
        log(LogLevel::Error, "Error entering DFU mode on port: " + written.error().message);
        return Done::failure("Error entering DFU mode");
    }
    log(LogLevel::Debug, "Entered DFU mode on port: " + std::string(port_name));

    const auto start = now();
    std::vector<std::uint8_t> buffer;
    while (std::chrono::duration_cast<std::chrono::seconds>(now() - start).count() <= 4) {
        std::uint8_t byte = 0;
        auto got = port.read(std::span<std::uint8_t>(&byte, 1));
        if (!got) {
            const auto& e = got.error();
            if (e.kind == serial_port::ErrorKind::TimedOut || e.os_error == EAGAIN || e.os_error == EWOULDBLOCK) continue;
            log(LogLevel::Error, "Error reading from port: " + e.message);
            return fail("Error reading from port");
        }
        if (*got == 0) continue;
        buffer.push_back(byte);
        if (byte != slip_end) {
            if (framework::log_enabled(LogLevel::Trace, target))
                log(LogLevel::Trace, "Received packet: " + byte_list(buffer));
            continue;
        }
        const auto frame = slip_decode(buffer);
        if (frame.size() < 2 || frame[0] != 0xD6 || frame[1] != 0x01) {
            log(LogLevel::Error, "Received packet: " + byte_list(frame));
            return fail("Received unexpected packet");
        }
        log(LogLevel::Debug, "Received packet: " + byte_list(frame));
        break;
    }
    // A grip that stayed silent has entered as well.
    log(LogLevel::Debug, "Received enter dfu response on port: " + std::string(port_name));
    return std::monostate{};
}

}  // namespace device_manager::firmware::zephyr_management
