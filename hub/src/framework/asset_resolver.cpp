#include "framework/asset_resolver.hpp"

#include <array>
#include <cstring>

namespace device_manager::framework {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes, then replaces every byte that is not part of valid UTF-8.
std::string decode(std::string_view s) {
    std::string raw;
    raw.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            raw.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            raw.push_back(s[i]);
        }
    }
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = n > 0 && i + n <= raw.size();
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto cc = static_cast<unsigned char>(raw[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(raw, i, n);
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

bool starts(std::string_view c, std::string_view magic, std::size_t at = 0) {
    return c.size() >= at + magic.size() && c.substr(at, magic.size()) == magic;
}

std::string_view sniff(std::string_view c) {
    using namespace std::string_view_literals;
    if (starts(c, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts(c, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts(c, "GIF87a") || starts(c, "GIF89a")) return "image/gif";
    if (starts(c, "RIFF") && starts(c, "WEBP", 8)) return "image/webp";
    if (starts(c, "RIFF") && starts(c, "WAVE", 8)) return "audio/wav";
    if (starts(c, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
    if (starts(c, "wOF2")) return "font/woff2";
    if (starts(c, "wOFF")) return "font/woff";
    if (starts(c, "\x00" "asm"sv)) return "application/wasm";
    if (starts(c, "OggS")) return "audio/ogg";
    if (starts(c, "ID3")) return "audio/mpeg";
    if (starts(c, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
    if (starts(c, "ftyp", 4)) return starts(c, "qt  ", 8) ? "video/quicktime" : "video/mp4";
    if (starts(c, "glTF")) return "model/gltf-binary";
    if (starts(c, "%PDF-")) return "application/pdf";
    if (starts(c, "<?xml")) return "application/xml";
    return {};
}

}  // namespace

std::string mime_type(std::string_view path, std::string_view content) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    const std::string_view ext = dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)
                                     ? std::string_view{}
                                     : path.substr(dot);
    if (ext == ".svg") return "image/svg+xml";
    if (const auto s = sniff(content); !s.empty()) return std::string(s);
    static constexpr std::pair<std::string_view, std::string_view> by_ext[] = {
        {".js", "text/javascript"}, {".css", "text/css"},      {".html", "text/html"},
        {".json", "application/json"}, {".txt", "text/plain"}, {".ico", "image/vnd.microsoft.icon"},
        {".bin", "application/octet-stream"}};
    for (const auto& [e, m] : by_ext)
        if (e == ext) return std::string(m);
    return "text/html";
}

std::string request_key_path(std::string_view p) {
    if (const auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
    if (p.ends_with('/')) p.remove_suffix(1);
    auto path = decode(p);
    if (path.empty()) return "index.html";
    if (path.front() == '/') path.erase(0, 1);
    return path;
}

AssetResponse resolve_asset(const assets::AssetTable& table, std::string_view uri_path) {
    const auto path = request_key_path(uri_path);
    AssetResponse r;
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        const auto* e = table.find(key);
        if (!e || !assets::brotli_decode(e->data, e->size, r.body)) continue;
        r.key = key;
        r.mime = mime_type(path, r.body);
        return r;
    }
    r.status = 500;
    r.mime = "text/plain";
    r.body = "asset /index.html could not be decoded";
    r.body.shrink_to_fit();
    return r;
}

}  // namespace device_manager::framework
