#include "firmware/archive.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include "descriptors/descriptors.hpp"

namespace device_manager::firmware::archive {

namespace fs = std::filesystem;

std::optional<fs::path> enclosed_name(std::string_view stored) {
    if (stored.find('\0') != std::string_view::npos || stored.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> parts;
    while (!stored.empty()) {
        const auto slash = stored.find('/');
        const auto part = stored.substr(0, slash);
        stored = slash == std::string_view::npos ? std::string_view{} : stored.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    fs::path out;
    for (const auto part : parts) out /= fs::path(std::string(part));
    return out;
}

namespace {

using R = Expected<Unpacked>;

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return _fd; }
    // The close's own error counts: a full disk may show only there.
    int close() noexcept { return ::close(std::exchange(_fd, -1)); }

private:
    int _fd;
};

std::string errno_text(const std::string& what, int e) { return what + ": " + std::strerror(e); }

std::string archive_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? text : "archive error";
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string too_large(std::uint64_t max_bytes) {
    if (max_bytes % (std::uint64_t{1} << 20) == 0) return "archive unpacks to more than " + std::to_string(max_bytes >> 20) + " MiB";
    return "archive unpacks to more than " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

Expected<Unpacked> unpack_zip(const fs::path& zip, const fs::path& dir, std::uint64_t max_bytes) {
    std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
    if (!a) return R::failure("cannot start the archive reader");
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK) return R::failure(archive_text(a.get()));
    Unpacked out;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning (a name outside the locale's character set) still gives the entry.
        if (r < ARCHIVE_WARN) return R::failure(archive_text(a.get()));
        ++out.entries;
        const char* stored_c = archive_entry_pathname(entry);
        const std::string stored = stored_c ? stored_c : "";
        const auto name = enclosed_name(stored);
        if (!name) return R::failure(std::string(escapes_text));
        const auto target = dir / *name;
        std::error_code ec;
        if (stored.ends_with('/') || archive_entry_filetype(entry) == AE_IFDIR) {
            fs::create_directories(target, ec);
            if (ec) return R::failure(errno_text("cannot create " + name->string(), ec.value()));
            continue;
        }
        if (name->empty()) return R::failure("archive entry " + stored + " names no file");
        fs::create_directories(target.parent_path(), ec);
        if (ec) return R::failure(errno_text("cannot create " + name->parent_path().string(), ec.value()));
        Fd fd(descriptors::open_file(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return R::failure(errno_text("cannot create " + name->string(), errno));
        const auto take = [&](const char* data, std::size_t size) -> std::optional<std::string> {
            if (size > max_bytes - out.bytes) return too_large(max_bytes);
            out.bytes += size;
            if (!write_all(fd.get(), data, size)) return errno_text("cannot write " + name->string(), errno);
            return std::nullopt;
        };
        // A link is never made: what it points at is its content.
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            if (link) {
                if (auto failed = take(link, std::strlen(link))) return R::failure(*failed);
            }
        }
        for (;;) {
            const auto n = archive_read_data(a.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) return R::failure(archive_text(a.get()));
            if (auto failed = take(buffer.data(), static_cast<std::size_t>(n))) return R::failure(*failed);
        }
        if (fd.close() != 0) return R::failure(errno_text("cannot write " + name->string(), errno));
    }
    return out;
}

}  // namespace device_manager::firmware::archive
