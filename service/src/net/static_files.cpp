#include "net/static_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/descriptors.hpp"
#include "net/url.hpp"

namespace korva::net {

namespace fs = std::filesystem;

namespace {

struct type_row {
    std::string_view extension;
    std::string_view type;
};

constexpr type_row k_types[] = {
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "application/javascript"},
    {"mp3", "audio/mpeg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml"},
};

bool within(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (q == p.end() || *q != *r) return false;
    }
    return true;
}

// False when the file cannot be opened or read through.
bool read_file(const fs::path& path, std::string& out) {
    const core::fd::unique_fd file(core::fd::open_file(path.c_str(), O_RDONLY));
    if (!file) return false;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) noexcept {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(file_name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& row : k_types)
        if (row.extension == ext) return row.type;
    return "application/octet-stream";
}

static_file load_static_file(std::string_view root, std::string_view raw_path) {
    static_file out;
    const auto decoded = percent_decode(raw_path);
    if (!decoded || !static_path_allowed(*decoded)) {
        out.status = 400;
        return out;
    }
    if (root.empty()) return out;

    std::error_code ec;
    const fs::path base = fs::canonical(fs::path(root), ec);
    if (ec) return out;
    fs::path file = base / fs::path(decoded->substr(1));
    if (fs::is_directory(file, ec)) file /= "index.html";
    const fs::path real = fs::canonical(file, ec);
    if (ec || !within(base, real) || !fs::is_regular_file(real, ec)) return out;

    if (!read_file(real, out.body)) {
        out.body.clear();
        return out;
    }
    out.status = 200;
    out.content_type = std::string(content_type_for(real.filename().string()));
    return out;
}

}  // namespace korva::net
