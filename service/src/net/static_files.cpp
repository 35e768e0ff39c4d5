#include "net/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "descriptors/descriptors.hpp"
#include "net/url.hpp"

namespace korva::net {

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

// A regular file named below the directory `dir`, "index.html" for a
// directory (`name` then says so); closed when it cannot be opened there.
descriptors::Fd open_served(int dir, const char* path, std::string_view& name) {
    constexpr int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;  // a FIFO must not block the open
    descriptors::Fd file(descriptors::open_beneath(dir, path, flags));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
        name = "index.html";
        file.reset(descriptors::open_beneath(file.get(), "index.html", flags));
        if (!file || ::fstat(file.get(), &st) != 0) return {};
    }
    if (!S_ISREG(st.st_mode)) return {};
    return file;
}

// False when the file cannot be read through.
bool read_file(int file, std::string& out) {
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        const ssize_t n = ::read(file, chunk.data(), chunk.size());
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

    // Decided on what is opened: the kernel walks the path from the root's
    // descriptor and refuses a link that leads out of it.
    const std::string root_path(root);
    const descriptors::Fd base(descriptors::open_file(root_path.c_str(), O_PATH | O_DIRECTORY));
    if (!base) return out;
    const std::string relative = decoded->size() > 1 ? decoded->substr(1) : std::string(".");
    if (relative.find('\0') != std::string::npos) return out;
    std::string_view name = *decoded;
    name.remove_prefix(name.rfind('/') + 1);
    const auto file = open_served(base.get(), relative.c_str(), name);
    if (!file || !read_file(file.get(), out.body)) {
        out.body.clear();
        return out;
    }
    out.status = 200;
    out.content_type = std::string(content_type_for(name));
    return out;
}

}  // namespace korva::net
