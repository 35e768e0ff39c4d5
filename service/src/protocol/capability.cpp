#include "protocol/capability.hpp"

namespace korva::protocol {
namespace {

// A later major supports everything of an earlier one, whatever the minors.
bool meets(fw_version device, fw_version required) noexcept {
    if (device.major == required.major) return device.minor >= required.minor;
    return device.major >= required.major;
}

}  // namespace

std::string_view protocol_scope_name(protocol_scope scope) noexcept {
    const auto index = static_cast<std::uint32_t>(scope);
    return index < k_protocol_scope_names.size() ? k_protocol_scope_names[index]
                                                 : std::string_view{};
}

const capability_requirement* find_capability(capability c) noexcept {
    const auto index = static_cast<std::size_t>(c);
    return index < k_registry.size() ? &k_registry[index] : nullptr;
}

bool is_supported(capability c, fw_version device) noexcept {
    const auto* row = find_capability(c);
    return !row || meets(device, row->min_version);
}

bool check_supported(capability c, fw_version device, std::string& reason) {
    if (const auto* row = find_capability(c)) return check_supported(*row, device, reason);
    reason.clear();
    return true;
}

bool check_supported(const capability_requirement& row, fw_version device, std::string& reason) {
    if (meets(device, row.min_version)) {
        reason.clear();
        return true;
    }
    reason = device.is_known() ? fmt::format("{} requires firmware >= {}, device reports {}",
                                             row.name, row.min_version, device)
                               : fmt::format("{}: device firmware version not yet known", row.name);
    return false;
}

std::string runtime_unsupported_message(const capability_requirement& row) {
    return fmt::format("{} not supported by the device firmware", row.name);
}

}  // namespace korva::protocol
