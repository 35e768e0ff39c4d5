#include "firmware/release_records.hpp"

#include "framework/ordered_json.hpp"

#include "service/json_record.hpp"

namespace device_manager::firmware::firmware_releases {

// The catalogue's reply as read: only the keys listed, each required; in a
// named namespace, as clang takes the records' constants of anonymous types for unused.
namespace reply {

struct ReleaseData {
    std::string version;
    std::string created_at;
    std::string commit;
};
struct ProductData {
    std::vector<ReleaseData> releases;
};
struct ProductReleasesResponse {
    std::vector<ProductData> data;
};

}  // namespace reply

}  // namespace device_manager::firmware::firmware_releases

namespace device_manager::json {

namespace fr = firmware::firmware_releases;

template <>
struct Record<fr::UnifiedFirmwareRelease> {
    using R = fr::UnifiedFirmwareRelease;
    static constexpr const char* name = "UnifiedFirmwareRelease";
    static constexpr bool absent_as_null = false;
    static constexpr auto fields = std::make_tuple(Field<R, std::string>{"version", &R::version, Presence::Required},
                                                   Field<R, std::string>{"hash", &R::hash, Presence::Required},
                                                   Field<R, std::string>{"build_date", &R::build_date, Presence::Required});
};
template <>
struct Record<fr::reply::ReleaseData> {
    using R = fr::reply::ReleaseData;
    static constexpr const char* name = "ReleaseData";
    static constexpr bool absent_as_null = false;
    static constexpr auto fields =
        std::make_tuple(Field<R, std::string>{"version", &R::version, Presence::Required},
                        Field<R, std::string>{"createdAt", &R::created_at, Presence::Required},
                        Field<R, std::string>{"gl_ci_commit_sha", &R::commit, Presence::Required});
};
template <>
struct Record<fr::reply::ProductData> {
    using R = fr::reply::ProductData;
    static constexpr const char* name = "ProductData";
    static constexpr bool absent_as_null = false;
    static constexpr auto fields =
        std::make_tuple(Field<R, std::vector<fr::reply::ReleaseData>>{"releases", &R::releases, Presence::Required});
};
template <>
struct Record<fr::reply::ProductReleasesResponse> {
    using R = fr::reply::ProductReleasesResponse;
    static constexpr const char* name = "ProductReleasesResponse";
    static constexpr bool absent_as_null = false;
    static constexpr auto fields =
        std::make_tuple(Field<R, std::vector<fr::reply::ProductData>>{"data", &R::data, Presence::Required});
};

}  // namespace device_manager::json

namespace device_manager::firmware::firmware_releases {

using Json = device_manager::ordered_json;
using Releases = std::vector<UnifiedFirmwareRelease>;
using ReleasesResult = Expected<Releases>;

Expected<std::vector<UnifiedFirmwareRelease>> parse_releases(std::string_view text) {
    // The file is ours and never starts with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) return ReleasesResult::failure("the cache file starts with a byte-order mark");
    return json::read_text_as<Releases>(text);
}

std::string releases_text(const std::vector<UnifiedFirmwareRelease>& releases) {
    std::string out = "[";
    for (const auto& r : releases) {
        if (out.size() > 1) out += ',';
        out += R"({"version":)" + Json(r.version).dump() + R"(,"hash":)" + Json(r.hash).dump() + R"(,"build_date":)" +
               Json(r.build_date).dump() + "}";
    }
    return out + "]";
}

namespace {

// The first 32 characters (not bytes) of the commit, upper-cased.
std::string release_hash(std::string_view commit) {
    std::size_t at = 0;
    for (int chars = 0; at < commit.size() && chars < 32; ++chars) {
        ++at;
        while (at < commit.size() && (static_cast<unsigned char>(commit[at]) & 0xC0) == 0x80) ++at;
    }
    std::string out(commit.substr(0, at));
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

Expected<std::vector<UnifiedFirmwareRelease>> parse_catalogue_reply(std::string_view text) {
    auto reply = json::read_text_as<reply::ProductReleasesResponse>(text);
    if (!reply) return ReleasesResult::failure(reply.error());
    Releases out;
    if (reply->data.size() != 1) return out;
    for (const auto& r : reply->data.front().releases) out.push_back({r.version, release_hash(r.commit), r.created_at});
    return out;
}

}  // namespace device_manager::firmware::firmware_releases
