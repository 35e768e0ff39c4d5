#include "firmware/firmware_releases.hpp"

#include <cstdlib>

#include "descriptors/descriptors.hpp"
#include "framework/store.hpp"
#include "service/service_manager.hpp"
#include "util/http.hpp"

namespace device_manager::firmware::firmware_releases {

using Json = device_manager::ordered_json;
using Releases = std::vector<UnifiedFirmwareRelease>;
using ReleasesResult = Expected<Releases>;

FirmwareState create_firmware_state() {
    const auto options = service::service_manager::default_options();
    FirmwareState s;
    s.cache = std::make_shared<LockedFirmwareCache>();
    s.client = CatalogueClient{options.catalogue_host, options.catalogue_port, options.catalogue_ca};
    return s;
}

Expected<FirmwareState> create_firmware_state(CatalogueClient client, std::optional<std::filesystem::path> dir) {
    if (!client.ca_file.empty() && !descriptors::read_whole(client.ca_file))
        return Expected<FirmwareState>::failure("cannot read the catalogue's CA file " + client.ca_file);
    FirmwareState s;
    s.cache = std::make_shared<LockedFirmwareCache>();
    s.client = std::move(client);
    s.dir = std::move(dir);
    return s;
}

std::optional<std::filesystem::path> cache_dir(std::string_view identifier) {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && std::filesystem::path(x).is_absolute())
        return std::filesystem::path(x) / identifier;
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".cache" / identifier;
    return std::nullopt;
}

framework::Task<Expected<std::vector<UnifiedFirmwareRelease>>> fetch_firmware_releases(CatalogueClient client) {
    if (client.host.empty()) co_return ReleasesResult::failure("network error: no product catalogue configured");
    util::http::Request request;
    request.method = "GET";
    request.host = client.host;
    request.port = client.port;
    request.target = std::string(releases_target);
    request.user_agent = false;
    auto fetching = util::http::fetch_tls(std::move(request), client.ca_file, client.timeout);
    const auto reply = co_await std::move(fetching);
    if (!reply) co_return ReleasesResult::failure("network error: " + reply.error());
    // An error page is a failed query, never an empty list.
    if (!reply->success()) co_return ReleasesResult::failure("http error: " + std::to_string(reply->status));
    auto releases = parse_catalogue_reply(reply->body);
    if (!releases) co_return ReleasesResult::failure("json error: " + releases.error());
    co_return releases;
}

void save_cache_to_disk(const std::optional<std::filesystem::path>& dir, const std::vector<UnifiedFirmwareRelease>& releases) {
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    // Replaced whole: a write cut short leaves the last good list.
    (void)framework::write_file_atomically(*dir / cache_file_name, releases_text(releases));
}

framework::Task<Expected<std::vector<UnifiedFirmwareRelease>>> get_firmware_releases(const FirmwareState& state) {
    const auto cache = state.cache;
    {
        auto reading = cache->lock.read();
        auto guard = co_await std::move(reading);
        const auto& c = cache->cache;
        if (c.fetched_at && c.releases && state.now() - *c.fetched_at < state.cache_ttl) co_return *c.releases;
    }
    auto querying = fetch_firmware_releases(state.client);
    auto queried = co_await std::move(querying);
    if (queried) {
        auto writing = cache->lock.write();
        auto guard = co_await std::move(writing);
        cache->cache.releases = *queried;
        cache->cache.fetched_at = state.now();
        auto saving = framework::off_workers([dir = state.dir, list = *queried] {
            save_cache_to_disk(dir, list);
            return true;
        });
        (void)co_await std::move(saving);
        co_return queried;
    }
    auto reading = cache->lock.read();
    auto guard = co_await std::move(reading);
    if (cache->cache.releases) co_return *cache->cache.releases;
    co_return queried;
}

framework::Task<framework::Done> clear_firmware_cache(const FirmwareState& state) {
    if (!state.dir) co_return framework::Done::failure("no cache directory: neither XDG_CACHE_HOME nor HOME is set");
    auto removing = framework::off_workers([file = *state.dir / cache_file_name]() -> std::string {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return ec ? ec.message() : std::string();
    });
    const auto removed = co_await std::move(removing);
    if (!removed.empty()) co_return framework::Done::failure(removed);
    auto writing = state.cache->lock.write();
    auto guard = co_await std::move(writing);
    state.cache->cache = FirmwareCache{};
    co_return std::monostate{};
}

framework::Task<void> try_load_cache_from_disk(std::optional<std::filesystem::path> dir,
                                               std::shared_ptr<LockedFirmwareCache> cache) {
    if (!dir) co_return;
    auto reading = framework::off_workers([file = *dir / cache_file_name]() -> std::optional<std::string> {
        return descriptors::read_whole(file);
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

void register_release_commands(framework::Commands& commands, framework::AppHandle& app) {
    using framework::Answer;
    commands.add_async("get_firmware_releases", [&app](framework::Args, framework::Invocation) -> framework::Task<Answer> {
        const auto state = app.state().get<FirmwareState>();
        if (!state) co_return Answer::failure("firmware state is not managed");
        auto listing = get_firmware_releases(*state);
        const auto list = co_await std::move(listing);
        if (!list) co_return Answer::failure(list.error());
        co_return Json::parse(releases_text(*list));
    });
    commands.add_async("clear_firmware_cache", [&app](framework::Args, framework::Invocation) -> framework::Task<Answer> {
        const auto state = app.state().get<FirmwareState>();
        if (!state) co_return Answer::failure("firmware state is not managed");
        auto clearing = clear_firmware_cache(*state);
        const auto done = co_await std::move(clearing);
        if (!done) co_return Answer::failure(done.error());
        co_return Json(nullptr);
    });
}

}  // namespace device_manager::firmware::firmware_releases
