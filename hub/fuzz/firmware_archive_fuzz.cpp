// Any bytes as a firmware archive: whatever is written stays inside the
// extraction directory and within the bound, or the unpacking fails.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "firmware/archive.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "korva-fuzz-archive-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    const auto zip = root / "in.zip";
    const auto out = root / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    std::ofstream(zip, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    constexpr std::uint64_t bound = 1u << 20;
    (void)device_manager::firmware::archive::unpack_zip(zip, out, bound);
    std::uintmax_t total = 0;
    const auto inside = fs::canonical(out).string() + "/";
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.is_symlink()) std::abort();
        if (!fs::canonical(e.path()).string().starts_with(inside)) std::abort();
        if (e.is_regular_file()) total += e.file_size();
    }
    for (const auto& e : fs::directory_iterator(root))
        if (e.path() != zip && e.path() != out) std::abort();
    if (total > bound) std::abort();
    return 0;
}
