#pragma once

// The firmware release cache: the releases last loaded or fetched, behind an
// asynchronous readers-writer lock, and its start-up load from the
// application cache directory.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"

namespace device_manager::firmware::firmware_releases {

inline constexpr const char* cache_file_name = "firmware_releases_cache.json";

struct UnifiedFirmwareRelease {
    std::string version;
    std::string hash;
    std::string build_date;
    bool operator==(const UnifiedFirmwareRelease&) const = default;
};
// A JSON array of {version, hash, build_date}; anything else is refused.
Expected<std::vector<UnifiedFirmwareRelease>> parse_releases(std::string_view text);

struct FirmwareCache {
    std::optional<std::vector<UnifiedFirmwareRelease>> releases;
    // Unset: the list, if any, never counts as freshly fetched.
    std::optional<std::chrono::steady_clock::time_point> fetched_at;
};

struct LockedFirmwareCache {
    framework::AsyncRwLock lock;
    FirmwareCache cache;
};

// Managed state: one per process.
struct FirmwareState {
    std::shared_ptr<LockedFirmwareCache> cache;
};

FirmwareState create_firmware_state();

// The application cache directory: XDG_CACHE_HOME when absolute, else
// HOME/.cache; plus the identifier.
std::optional<std::filesystem::path> cache_dir(std::string_view identifier);

// Reads the cache file (off the runtime's workers) into the cache; gives up
// silently at the first failure, leaving the cache and the file as they are.
framework::Task<void> try_load_cache_from_disk(std::optional<std::filesystem::path> dir,
                                               std::shared_ptr<LockedFirmwareCache> cache);

}  // namespace device_manager::firmware::firmware_releases
