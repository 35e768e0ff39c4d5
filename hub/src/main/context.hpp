#pragma once

// The hub's built-in application context: identity, window table, security,
// updater and packaging settings, the asset table, the default window icon
// and the permission set. Built once before the framework starts.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/permissions.hpp"
#include "framework/window_config.hpp"
#include "main/assets.hpp"

namespace device_manager::context {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};
std::optional<SemVer> parse_semver(std::string_view text);

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a two-line minisign public-key file
    std::string windows_install_mode = "passive";
};

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool asset_protocol = false;
    bool freeze_prototype = false;
    std::string pattern = "brownfield";  // no isolation page
};

struct BuildConfig {
    std::string dev_url = "http://localhost:5100/";  // development builds only, unused here
    bool bundle_active = true;
    std::string bundle_targets = "all";
    std::vector<std::string> icons;
    std::string eula = "target/installer/license-eula.txt";
    bool create_updater_artifacts = false;
};

struct AppConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::vector<framework::WindowConfig> windows;
    SecurityConfig security;
    bool with_global_api = true;
    bool macos_private_api = true;
    bool enable_gtk_app_id = false;
    UpdaterConfig updater;
    BuildConfig build;

    // The entry with this label, or nothing.
    const framework::WindowConfig* window(std::string_view label) const noexcept;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct Icon {
    std::uint32_t width = 0, height = 0;
    std::span<const unsigned char> rgba;  // borrowed constant data
};

struct AppContext {
    AppConfig config;
    assets::AssetTable assets;
    std::optional<Icon> default_window_icon;
    std::optional<Icon> app_icon;
    std::optional<Icon> tray_icon;  // the shell builds the tray at run time
    PackageInfo package;
    std::string pattern = "brownfield";
    framework::PermissionSet permissions;
    std::vector<std::string> plugin_scripts;
};

AppConfig app_config();
framework::PermissionSet permission_set();
// Builds the whole context from the asset table the entry hands in.
AppContext build(assets::AssetTable table);

// The hub's window labels, by which the shell and the grants address windows.
inline constexpr std::array<std::string_view, 5> window_labels{"hid-debug", "logs", "main", "overlay", "pie"};

}  // namespace device_manager::context
