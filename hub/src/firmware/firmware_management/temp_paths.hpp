#pragma once

// Temporary files of an update that never outlive it: a guard that removes
// a path, and a private directory (0700, files 0600 created afresh without
// following links) that goes with everything in it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "framework/expected.hpp"

namespace device_manager::firmware::firmware_management {

class TempPathCleanup {
public:
    explicit TempPathCleanup(std::filesystem::path path) : _path(std::move(path)) {}
    ~TempPathCleanup();
    TempPathCleanup(TempPathCleanup&& other) noexcept : _path(std::move(other._path)) { other._path.clear(); }
    TempPathCleanup& operator=(TempPathCleanup&&) = delete;
    TempPathCleanup(const TempPathCleanup&) = delete;
    TempPathCleanup& operator=(const TempPathCleanup&) = delete;

    const std::filesystem::path& path() const noexcept { return _path; }

private:
    std::filesystem::path _path;
};

class PrivateTempDir {
public:
    // "korva-firmware-XXXXXX" in the system's temporary directory.
    static Expected<PrivateTempDir> create();

    const std::filesystem::path& path() const noexcept { return _guard.path(); }
    // A new file of this plain name (no separators) holding the bytes; an
    // existing entry of that name, a link included, fails it.
    Expected<std::filesystem::path> write_file(const std::string& name, std::span<const std::uint8_t> bytes) const;

private:
    explicit PrivateTempDir(std::filesystem::path path) : _guard(std::move(path)) {}
    TempPathCleanup _guard;
};

}  // namespace device_manager::firmware::firmware_management
