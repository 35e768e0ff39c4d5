#include "core/os.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "descriptors/descriptors.hpp"

namespace korva::core::os {

namespace {

// A file to read with stdio, close-on-exec like every descriptor we open.
std::FILE* open_for_reading(const char* path) {
    descriptors::Fd file(descriptors::open_file(path, O_RDONLY));
    if (!file) return nullptr;
    std::FILE* stream = ::fdopen(file.get(), "r");
    if (stream) file.release();
    return stream;
}

constexpr std::size_t path_capacity = 4096;  // terminator included
constexpr int max_examined_directories = 10;

static_assert(PATH_MAX == path_capacity);
static_assert(USBDEVFS_RESET == 0x5514);

using path_buffer = std::array<char, path_capacity>;

// False with ENAMETOOLONG when the path and its terminator do not fit.
template <class... Args>
bool format_path(path_buffer& out, fmt::format_string<Args...> pattern, Args&&... args) {
    const auto result =
        fmt::format_to_n(out.data(), out.size() - 1, pattern, std::forward<Args>(args)...);
    if (result.size >= out.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    *result.out = '\0';
    return true;
}

bool has_file(std::string_view directory, const char* name) {
    path_buffer path;
    if (!format_path(path, "{}/{}", directory, name)) return false;
    struct stat status;
    return ::lstat(path.data(), &status) == 0;
}

// Reads one decimal integer the way "%d" does (leading whitespace, optional
// sign); 0, or -1 with errno and `out` untouched.
int read_int_file_at(std::string_view directory, const char* name, int& out) {
    path_buffer path;
    if (!format_path(path, "{}/{}", directory, name)) return -1;
    std::FILE* file = open_for_reading(path.data());
    if (!file) return -1;

    errno = 0;
    int c = std::getc(file);
    while (c != EOF && std::isspace(c)) c = std::getc(file);
    const bool blank = c == EOF;
    const bool negative = c == '-';
    if (c == '+' || c == '-') c = std::getc(file);
    long long value = 0;
    bool digits = false;
    for (; c != EOF && std::isdigit(c); c = std::getc(file)) {
        digits = true;
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    const bool overflow = value > INT_MAX || value < INT_MIN;
    const int read_errno = std::ferror(file) ? errno : 0;
    std::fclose(file);

    if (digits && !overflow) {
        out = static_cast<int>(value);
        return 0;
    }
    if (overflow) {
        errno = ERANGE;
    } else if (blank && read_errno != 0) {
        errno = read_errno;
    } else {
        // Also for an empty file, which would otherwise fail with errno 0.
        errno = EINVAL;
    }
    return -1;
}

std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::string_view parent_of(std::string_view path) {
    path = without_trailing_slashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool is_usb_device(std::string_view directory) {
    const std::string_view trimmed = without_trailing_slashes(directory);
    const auto slash = trimmed.rfind('/');
    const std::string_view own_name =
        slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    // Root hubs (usb1, usb2, ...) carry the same attributes but are never
    // the device behind a port.
    if (own_name.starts_with("usb")) return false;
    return has_file(directory, "idVendor") && has_file(directory, "idProduct") &&
           has_file(directory, "busnum") && has_file(directory, "devnum");
}

// The sysfs directory of the USB device that carries the tty `name` (a bare
// tty name), in `resolved`; -1 with errno when there is none.
int usb_device_of_tty(std::string_view name, const usb_roots& roots, path_buffer& resolved,
                      std::string_view& directory) {
    // Only a bare tty name: ".." or a '/' would lead the sysfs lookup to some
    // other device.
    if (name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    path_buffer link;
    if (!format_path(link, "{}/class/tty/{}/device", roots.sys, name)) return -1;
    if (::realpath(link.data(), resolved.data()) == nullptr) return -1;

    directory = resolved.data();
    for (int examined = 1; !is_usb_device(directory); ++examined) {
        const std::string_view parent = parent_of(directory);
        if (examined == max_examined_directories || parent == directory) {
            errno = ENOENT;
            return -1;
        }
        directory = parent;
    }
    return 0;
}

int usbfs_reset_from_tty(const char* tty_name, const usb_roots& roots) {
    if (tty_name == nullptr || *tty_name == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string_view name = tty_name;
    if (name.starts_with("/dev/")) name.remove_prefix(5);
    path_buffer resolved;
    std::string_view directory;
    if (usb_device_of_tty(name, roots, resolved, directory) != 0) return -1;

    int bus = 0;
    int device = 0;
    if (read_int_file_at(directory, "busnum", bus) != 0) return -1;
    if (read_int_file_at(directory, "devnum", device) != 0) return -1;

    path_buffer node;
    if (!format_path(node, "{}/bus/usb/{:03d}/{:03d}", roots.dev, bus, device)) return -1;
    struct stat status;
    if (::stat(node.data(), &status) != 0) return -1;
    if (!S_ISCHR(status.st_mode)) {
        errno = ENOTTY;
        return -1;
    }

    const int fd = descriptors::open_file(node.data(), O_WRONLY);
    if (fd < 0) return -1;
    const int result = ::ioctl(fd, USBDEVFS_RESET);
    const int reset_errno = errno;
    ::close(fd);
    if (result == 0) return 0;
    errno = reset_errno;
    return -1;
}

}  // namespace

bool flush_serial_io(int fd) noexcept {
    return ::tcflush(fd, TCIOFLUSH) == 0;
}

std::int32_t usb_io_port_reset(const char* tty_name, const usb_roots& roots) noexcept {
    return usbfs_reset_from_tty(tty_name, roots) == 0 ? usb_reset_done : usb_reset_failed;
}

std::string usb_product_of_port(std::string_view port, const usb_roots& roots) {
    const auto slash = port.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? port : port.substr(slash + 1);
    path_buffer resolved;
    std::string_view directory;
    if (usb_device_of_tty(name, roots, resolved, directory) != 0) return {};
    path_buffer path;
    if (!format_path(path, "{}/product", directory)) return {};
    std::FILE* file = open_for_reading(path.data());
    if (!file) return {};
    // sysfs gives one line; a descriptor string is at most 126 UTF-16 units.
    std::array<char, 512> text{};
    const std::size_t n = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::string out(text.data(), n);
    if (const auto end = out.find('\n'); end != std::string::npos) out.resize(end);
    return out;
}

}  // namespace korva::core::os
