#pragma once

// Unpacking a firmware archive (zip: stored, deflate, bzip2, LZMA, xz and
// zstd entries) into a directory: names that would leave it are refused,
// links and special entries become plain files of their content, no modes
// or times are applied, and the total unpacked is bounded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/expected.hpp"

namespace device_manager::firmware::archive {

inline constexpr std::uint64_t max_unpacked_bytes = std::uint64_t{512} << 20;
inline constexpr std::string_view escapes_text = "archive entry escapes extraction directory";

// The stored name as a relative path with "." and ".." worked out; nothing
// when it holds a NUL, is absolute, or climbs above its start. Empty for
// a name that ends where it began ("a/..").
std::optional<std::filesystem::path> enclosed_name(std::string_view stored);

struct Unpacked {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
};
// Unpacks the zip file `zip` into the existing directory `dir`, in the
// order of its central directory. An error text on the first failure; what
// was written stays for the caller to remove.
Expected<Unpacked> unpack_zip(const std::filesystem::path& zip, const std::filesystem::path& dir,
                              std::uint64_t max_bytes = max_unpacked_bytes);

}  // namespace device_manager::firmware::archive
