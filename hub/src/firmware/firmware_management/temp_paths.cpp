#include "firmware/firmware_management/temp_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "descriptors/descriptors.hpp"

namespace device_manager::firmware::firmware_management {

namespace fs = std::filesystem;

TempPathCleanup::~TempPathCleanup() {
    if (_path.empty()) return;
    std::error_code ec;
    const auto status = fs::symlink_status(_path, ec);
    if (ec) return;
    if (fs::is_directory(status))
        fs::remove_all(_path, ec);
    else
        fs::remove(_path, ec);
}

Expected<PrivateTempDir> PrivateTempDir::create() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return Expected<PrivateTempDir>::failure("no temporary directory: " + ec.message());
    std::string pattern = (base / "korva-firmware-XXXXXX").string();
    // mkdtemp makes it 0700 under a name no one could have planted.
    if (::mkdtemp(pattern.data()) == nullptr)
        return Expected<PrivateTempDir>::failure("cannot create a temporary directory: " + std::string(std::strerror(errno)));
    return PrivateTempDir(fs::path(pattern));
}

Expected<fs::path> PrivateTempDir::write_file(const std::string& name, std::span<const std::uint8_t> bytes) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return Expected<fs::path>::failure("not a plain file name: " + name);
    const fs::path file = path() / name;
    const int fd = descriptors::open_file(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return Expected<fs::path>::failure(file.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            return Expected<fs::path>::failure(file.string() + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return Expected<fs::path>::failure(file.string() + ": " + std::strerror(errno));
    return file;
}

}  // namespace device_manager::firmware::firmware_management
