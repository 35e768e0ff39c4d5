#pragma once
// A small zip writer for the tests: entries stored or packed with deflate,
// bzip2, LZMA, xz or zstd, with any name bytes, a link's mode, or the
// encrypted flag.

#include <cstdint>
#include <string>
#include <vector>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace hub_test {

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Lzma = 14, Zstd = 93, Xz = 95 };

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

inline std::string bzip2(const std::string& in) {
    auto size = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
    std::string out(size, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9, 0, 0);
    out.resize(size);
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

inline void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}
}  // namespace zip_detail

// With `zip64`, every size, offset and count is given only in zip64 records
// (the 32-bit fields say 0xFFFFFFFF), as archivers write them for archives
// past 4 GiB or 65,535 entries.
inline std::string zip_archive(const std::vector<ZipEntry>& entries, bool zip64 = false) {
    using namespace zip_detail;
    std::string out, central;
    for (const auto& e : entries) {
        std::string packed;
        switch (e.method) {
        case ZipMethod::Stored: packed = e.data; break;
        case ZipMethod::Deflate: packed = deflate_raw(e.data); break;
        case ZipMethod::Bzip2: packed = bzip2(e.data); break;
        case ZipMethod::Lzma: packed = lzma1(e.data); break;
        case ZipMethod::Zstd: packed = zstd(e.data); break;
        case ZipMethod::Xz: packed = xz(e.data); break;
        }
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        unsigned flags = e.encrypted ? 1u : 0u;
        if (e.method == ZipMethod::Lzma) flags |= 2u;  // the end marker is there
        const unsigned needed = e.method == ZipMethod::Stored || e.method == ZipMethod::Deflate ? (zip64 ? 45 : 20)
                                : e.method == ZipMethod::Bzip2                                ? 46
                                                                                              : 63;
        const std::uint64_t offset = out.size();
        // The zip64 extra field: the sizes, and in the central directory the offset.
        const auto extra = [&](bool with_offset) {
            std::string x;
            if (!zip64) return x;
            put16(x, 0x0001);
            put16(x, with_offset ? 24 : 16);
            put64(x, e.data.size());
            put64(x, packed.size());
            if (with_offset) put64(x, offset);
            return x;
        };
        const auto head = [&](const std::string& x) {
            std::string h;
            put16(h, needed);
            put16(h, flags);
            put16(h, static_cast<unsigned>(e.method));
            put16(h, 0);     // time
            put16(h, 0x21);  // 1980-01-01
            put32(h, crc);
            put32(h, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(packed.size()));
            put32(h, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.data.size()));
            put16(h, static_cast<unsigned>(e.name.size()));
            put16(h, static_cast<unsigned>(x.size()));
            return h;
        };
        const auto local_extra = extra(false), central_extra = extra(true);
        put32(out, 0x04034b50);
        out += head(local_extra) + e.name + local_extra + packed;

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 63u);  // made on Unix
        central += head(central_extra);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        const std::uint32_t mode = e.symlink ? 0120777u : (e.name.ends_with('/') ? 040755u : 0100644u);
        put32(central, mode << 16);
        put32(central, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
        central += e.name + central_extra;
    }
    const std::uint64_t central_offset = out.size();
    out += central;
    if (zip64) {
        const std::uint64_t record_offset = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);  // the record's size after this field
        put16(out, (3u << 8) | 63u);
        put16(out, 45);
        put32(out, 0);  // this disk
        put32(out, 0);  // the central directory's disk
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, central.size());
        put64(out, central_offset);
        put32(out, 0x07064b50);  // the locator
        put32(out, 0);
        put64(out, record_offset);
        put32(out, 1);  // disks
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xFFFFu : static_cast<unsigned>(entries.size()));
    put16(out, zip64 ? 0xFFFFu : static_cast<unsigned>(entries.size()));
    put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(central_offset));
    put16(out, 0);
    return out;
}

}  // namespace hub_test
