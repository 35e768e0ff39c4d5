#include "serial_port/listing.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"

namespace serial_port {

namespace fs = std::filesystem;

namespace {

// sysfs gives at most a page; anything longer is not an attribute.
constexpr std::size_t attribute_limit = 65536;

std::optional<std::string> attribute(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    descriptors::Fd fd(descriptors::open_file(file.c_str(), O_RDONLY | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string text(attribute_limit, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const auto n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

template <class T>
std::optional<T> number(const std::optional<std::string>& text, int base) {
    if (!text) return std::nullopt;
    const std::string_view s = trimmed(*text);
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

struct UsbDevice {
    fs::path directory;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
};

// The nearest directory at or above `from`, inside the sysfs root, that
// describes a USB device.
std::optional<UsbDevice> usb_device_above(fs::path from, const fs::path& sysfs) {
    const std::string root = sysfs.string();
    for (; from.has_relative_path() && from.string().size() > root.size() &&
           from.string().compare(0, root.size(), root) == 0;
         from = from.parent_path()) {
        const auto vid = number<std::uint16_t>(attribute(from / "idVendor"), 16);
        const auto pid = number<std::uint16_t>(attribute(from / "idProduct"), 16);
        if (vid && pid) return UsbDevice{from, *vid, *pid};
    }
    return std::nullopt;
}

std::optional<UsbLocation> location_of(const UsbDevice& usb) {
    const auto bus = number<std::uint32_t>(attribute(usb.directory / "busnum"), 10);
    if (!bus) return std::nullopt;
    return UsbLocation{*bus, usb.directory.filename().string()};
}

struct Resolved {
    fs::path device;
    std::string subsystem;
};

std::optional<Resolved> resolve(const fs::path& tty_dir) {
    std::error_code ec;
    const fs::path device = fs::canonical(tty_dir / "device", ec);
    if (ec) return std::nullopt;
    Resolved r{device, {}};
    const fs::path subsystem = fs::canonical(device / "subsystem", ec);
    if (!ec) r.subsystem = subsystem.filename().string();
    return r;
}

fs::path canonical_root(const std::string& sysfs) {
    std::error_code ec;
    fs::path root = fs::canonical(sysfs, ec);
    return ec ? fs::path(sysfs) : root;
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) noexcept {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            std::size_t zi = i, zj = j;  // leading zeros do not make a number larger
            while (zi + 1 < ei && a[zi] == '0') ++zi;
            while (zj + 1 < ej && b[zj] == '0') ++zj;
            const std::string_view na = a.substr(zi, ei - zi), nb = b.substr(zj, ej - zj);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            if (ei - i != ej - j) return ei - i < ej - j;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

Result<std::vector<PortInfo>> available_ports(const ListOptions& options) {
    const fs::path sysfs = canonical_root(options.sysfs_root);
    const fs::path class_dir = sysfs / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(class_dir, ec);
    if (ec) return unexpected(Error{ErrorKind::Io, "failed to list serial ports: " + class_dir.string() + ": " + ec.message(),
                                    ec.value()});
    std::vector<PortInfo> ports;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const auto resolved = resolve(it->path());
        if (!resolved) continue;  // not backed by a device: a console or a pty
        PortInfo info;
        info.port_name = (fs::path(options.device_root) / name).string();
        const std::string& sub = resolved->subsystem;
        if (sub == "pci") {
            info.type = PortType::Pci;
        } else if (sub == "bluetooth") {
            info.type = PortType::Bluetooth;
        } else if (sub.empty() || sub == "usb" || sub == "usb-serial") {
            if (auto usb = usb_device_above(resolved->device, sysfs)) {
                info.type = PortType::Usb;
                UsbPortInfo u;
                u.vid = usb->vid;
                u.pid = usb->pid;
                u.serial_number = attribute(usb->directory / "serial");
                u.manufacturer = attribute(usb->directory / "manufacturer");
                u.product = attribute(usb->directory / "product");
                u.location = location_of(*usb);
                info.usb = std::move(u);
            }
        }
        ports.push_back(std::move(info));
    }
    if (ec)
        return unexpected(Error{ErrorKind::Io, "failed to list serial ports: " + class_dir.string() + ": " + ec.message(),
                                ec.value()});
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return natural_less(a.port_name, b.port_name); });
    return ports;
}

std::optional<UsbLocation> usb_location(const std::string& tty, const ListOptions& options) {
    const std::string name = fs::path(tty).filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const fs::path sysfs = canonical_root(options.sysfs_root);
    const auto resolved = resolve(sysfs / "class" / "tty" / name);
    if (!resolved) return std::nullopt;
    const auto usb = usb_device_above(resolved->device, sysfs);
    if (!usb) return std::nullopt;
    return location_of(*usb);
}

}  // namespace serial_port
