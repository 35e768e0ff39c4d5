#pragma once

// The embedded asset table: the web UI's files, each one Brotli stream, sorted
// by key for exact-key lookup. Read-only, program lifetime, any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace device_manager::assets {

struct AssetEntry {
    std::string_view key;  // "/" + path below the UI root
    const unsigned char* data;
    std::size_t size;
};

class AssetTable {
public:
    AssetTable() = default;
    AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes) noexcept
        : _entries(entries), _hashes(script_hashes) {}

    // The entry with exactly this key; allocates nothing.
    const AssetEntry* find(std::string_view key) const noexcept;
    // The plain bytes, decoded afresh; nothing when absent or undecodable.
    std::optional<std::string> lookup(std::string_view key) const;
    // The page's own hashes (none here) followed by the global ones.
    std::vector<std::string_view> page_script_hashes(std::string_view page_key) const;

    std::span<const AssetEntry> entries() const noexcept { return _entries; }
    std::span<const std::string_view> script_hashes() const noexcept { return _hashes; }

private:
    std::span<const AssetEntry> _entries;
    std::span<const std::string_view> _hashes;
};

// Decodes one whole Brotli stream; false on a corrupt or truncated one.
bool brotli_decode(const unsigned char* data, std::size_t size, std::string& out);

// Generated at build time from hub/ui and hub/icons/32x32.png.
AssetTable embedded_table() noexcept;
std::span<const unsigned char, 4096> default_window_icon_rgba() noexcept;

}  // namespace device_manager::assets
