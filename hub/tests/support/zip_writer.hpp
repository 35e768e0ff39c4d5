#pragma once
// A small zip writer for the tests: entries stored or packed with deflate,
// LZMA, xz or zstd, with any name bytes, a link's mode, or the encrypted flag.

#include <cstdint>
#include <string>
#include <vector>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace hub_test {

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Lzma = 14, Zstd = 93, Xz = 95 };

struct ZipEntry {
    std::string name;
    std::string data;
    ZipMethod method = ZipMethod::Deflate;
    bool symlink = false;    // a Unix link whose target is `data`
    bool encrypted = false;  // the flag only; the data stays as it is
};

namespace zip_detail {
inline void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

inline std::string deflate_raw(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string xz(const std::string& in) {
    std::string out(lzma_stream_buffer_bound(in.size()), '\0');
    std::size_t pos = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
    out.resize(pos);
    return out;
}

// Zip's LZMA: version, the properties' size and the properties, then a raw
// LZMA1 stream ending in its end marker.
inline std::string lzma1(const std::string& in) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t props[5] = {};
    lzma_properties_encode(filters, props);
    std::string out(in.size() + in.size() / 2 + 1024, '\0');
    std::size_t pos = 0;
    lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                           reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
    out.resize(pos);
    std::string head;
    head += static_cast<char>(9);
    head += static_cast<char>(20);
    put16(head, 5);
    head.append(reinterpret_cast<const char*>(props), 5);
    return head + out;
}

inline std::string zstd(const std::string& in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}
}  // namespace zip_detail

inline std::string zip_archive(const std::vector<ZipEntry>& entries) {
    using namespace zip_detail;
    std::string out, central;
    for (const auto& e : entries) {
        std::string packed;
        switch (e.method) {
        case ZipMethod::Stored: packed = e.data; break;
        case ZipMethod::Deflate: packed = deflate_raw(e.data); break;
        case ZipMethod::Lzma: packed = lzma1(e.data); break;
        case ZipMethod::Zstd: packed = zstd(e.data); break;
        case ZipMethod::Xz: packed = xz(e.data); break;
        }
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        unsigned flags = e.encrypted ? 1u : 0u;
        if (e.method == ZipMethod::Lzma) flags |= 2u;  // the end marker is there
        const unsigned needed = e.method == ZipMethod::Stored || e.method == ZipMethod::Deflate ? 20 : 63;
        const auto offset = static_cast<std::uint32_t>(out.size());
        std::string head;
        put16(head, needed);
        put16(head, flags);
        put16(head, static_cast<unsigned>(e.method));
        put16(head, 0);  // time
        put16(head, 0x21);  // 1980-01-01
        put32(head, crc);
        put32(head, static_cast<std::uint32_t>(packed.size()));
        put32(head, static_cast<std::uint32_t>(e.data.size()));
        put16(head, static_cast<unsigned>(e.name.size()));
        put16(head, 0);
        put32(out, 0x04034b50);
        out += head + e.name + packed;

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 63u);  // made on Unix
        central += head;
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        const std::uint32_t mode = e.symlink ? 0120777u : (e.name.ends_with('/') ? 040755u : 0100644u);
        put32(central, mode << 16);
        put32(central, offset);
        central += e.name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<unsigned>(entries.size()));
    put16(out, static_cast<unsigned>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

}  // namespace hub_test
