#include "firmware/firmware_releases.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>


namespace device_manager::firmware::firmware_releases {

using Json = nlohmann::json;

Expected<std::vector<UnifiedFirmwareRelease>> parse_releases(std::string_view text) {
    using R = Expected<std::vector<UnifiedFirmwareRelease>>;
    const auto doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return R::failure("not a JSON array");
    std::vector<UnifiedFirmwareRelease> out;
    out.reserve(doc.size());
    for (const auto& e : doc) {
        if (!e.is_object()) return R::failure("a release is not an object");
        UnifiedFirmwareRelease r;
        for (auto [key, field] : {std::pair{"version", &r.version}, {"hash", &r.hash}, {"build_date", &r.build_date}}) {
            const auto it = e.find(key);
            if (it == e.end() || !it->is_string()) return R::failure(std::string("a release lacks its ") + key);
            *field = it->get<std::string>();
        }
        out.push_back(std::move(r));
    }
    return out;
}

FirmwareState create_firmware_state() { return FirmwareState{std::make_shared<LockedFirmwareCache>()}; }

std::optional<std::filesystem::path> cache_dir(std::string_view identifier) {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && std::filesystem::path(x).is_absolute())
        return std::filesystem::path(x) / identifier;
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".cache" / identifier;
    return std::nullopt;
}

framework::Task<void> try_load_cache_from_disk(std::optional<std::filesystem::path> dir,
                                               std::shared_ptr<LockedFirmwareCache> cache) {
    if (!dir) co_return;
    auto reading = framework::off_workers([file = *dir / cache_file_name]() -> std::optional<std::string> {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) return std::nullopt;
        return text;
    });
    const auto text = co_await std::move(reading);
    if (!text) co_return;
    auto releases = parse_releases(*text);
    if (!releases) co_return;
    auto writing = cache->lock.write();
    auto guard = co_await std::move(writing);
    cache->cache.releases = std::move(*releases);
    cache->cache.fetched_at.reset();
}

}  // namespace device_manager::firmware::firmware_releases
