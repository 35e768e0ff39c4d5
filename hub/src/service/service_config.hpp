#pragma once

// The pure readings of the service host: release-channel names, the preview
// bundle, and the ports in a service configuration text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

namespace device_manager::service::service_manager {

using Ports = std::array<std::uint16_t, 3>;  // HTTP, WebSocket, events
inline constexpr Ports default_ports{10000, 10001, 10020};

struct PreviewEntry {
    std::string name;
    std::string version;
    bool operator==(const PreviewEntry&) const = default;
};

// ---- pure parts -----------------------------------------------------------

bool is_valid_channel_name(std::string_view name) noexcept;
std::vector<PreviewEntry> parse_preview_bundle(std::optional<std::string_view> text);
std::string resolve_channel(std::string_view name, const std::vector<PreviewEntry>& entries);
// From "networking" (three places), then the service's own
// "communication/.../port" keys (flat or nested), then the default.
Ports find_service_ports(const std::optional<std::string>& config);
std::optional<std::uint16_t> get_new_schema_port(const device_manager::ordered_json& config, std::string_view name);
std::string ports_text(const Ports& ports);  // "[10000, 10001, 10020]"
// The member `key` of obj; null when obj is no object or has none.
const device_manager::ordered_json* member(const device_manager::ordered_json& obj, std::string_view key);

}  // namespace device_manager::service::service_manager
