#pragma once

// The firmware release catalogue and its cache: the releases last loaded or
// fetched, behind an asynchronous readers-writer lock, kept 6 hours and in a
// file of the application cache directory; the start-up load and the two
// page commands.

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/commands.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "firmware/release_records.hpp"

namespace device_manager::firmware::firmware_releases {

inline constexpr const char* cache_file_name = "firmware_releases_cache.json";

inline constexpr std::string_view releases_target =
    "/products?filters[slug][$eq]=/vez&fields[0]=id&populate[releases][sort][0][createdAt]=desc"
    "&populate[releases][fields][0]=version&populate[releases][fields][1]=gl_ci_commit_sha";

// Where the catalogue is; an empty host makes no request.
struct CatalogueClient {
    std::string host;
    std::uint16_t port = 443;
    std::string ca_file;  // empty: the system's roots
    std::chrono::milliseconds timeout{3000};  // connect, send and the whole reply
};

struct FirmwareCache {
    std::optional<std::vector<UnifiedFirmwareRelease>> releases;
    // Unset: the list, if any, never counts as freshly fetched.
    std::optional<std::chrono::steady_clock::time_point> fetched_at;
};

struct LockedFirmwareCache {
    framework::AsyncRwLock lock;
    FirmwareCache cache;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Managed state: one per process.
struct FirmwareState {
    std::shared_ptr<LockedFirmwareCache> cache;
    CatalogueClient client;
    std::chrono::seconds cache_ttl{6 * 3600};
    SteadyNow now = [] { return std::chrono::steady_clock::now(); };
    std::optional<std::filesystem::path> dir;  // the cache file's directory
};

// The build's catalogue (the service manager's), the user's cache directory.
FirmwareState create_firmware_state();
// Fails when the client cannot be built: a CA file that cannot be read.
Expected<FirmwareState> create_firmware_state(CatalogueClient client, std::optional<std::filesystem::path> dir);

// One catalogue query: "network error: ...", "http error: STATUS" or "json error: ...".
framework::Task<Expected<std::vector<UnifiedFirmwareRelease>>> fetch_firmware_releases(CatalogueClient client);
// Fresh within the lifetime, else queried; after a failed query the cached
// list, whatever its age, or the error.
framework::Task<Expected<std::vector<UnifiedFirmwareRelease>>> get_firmware_releases(const FirmwareState& state);
framework::Task<framework::Done> clear_firmware_cache(const FirmwareState& state);
// Replaces the file as a whole; gives nothing and never fails.
void save_cache_to_disk(const std::optional<std::filesystem::path>& dir, const std::vector<UnifiedFirmwareRelease>& releases);

// "get_firmware_releases" and "clear_firmware_cache" on the managed state.
void register_release_commands(framework::Commands& commands, framework::AppHandle& app);

// The application cache directory: XDG_CACHE_HOME when absolute, else
// HOME/.cache; plus the identifier.
std::optional<std::filesystem::path> cache_dir(std::string_view identifier);

// Reads the cache file (off the runtime's workers) into the cache; gives up
// silently at the first failure, leaving the cache and the file as they are.
framework::Task<void> try_load_cache_from_disk(std::optional<std::filesystem::path> dir,
                                               std::shared_ptr<LockedFirmwareCache> cache);

}  // namespace device_manager::firmware::firmware_releases
