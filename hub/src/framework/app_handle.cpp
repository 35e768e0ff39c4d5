#include "framework/app_handle.hpp"

#include <system_error>

namespace device_manager::framework {

Expected<std::filesystem::path> executable_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Expected<std::filesystem::path>::failure("cannot resolve the program's path: " + ec.message());
    return exe.parent_path();
}

}  // namespace device_manager::framework
