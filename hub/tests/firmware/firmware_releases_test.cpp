#include "firmware/firmware_releases.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "framework/runtime.hpp"
#include "support/firmware_server.hpp"
#include "support/stub_server.hpp"
#include "support/temp_dir.hpp"

namespace fr = device_manager::firmware::firmware_releases;
namespace fs = std::filesystem;
using hub_test::FirmwareServer;
using Releases = std::vector<fr::UnifiedFirmwareRelease>;

namespace {

std::string reply(const std::string& releases) { return R"({"data":[{"id":3,"releases":[)" + releases + "]}],\"meta\":{}}"; }
std::string release(const std::string& version, const std::string& sha, const std::string& date = "2026-01-02") {
    return R"({"id":1,"version":")" + version + R"(","gl_ci_commit_sha":")" + sha + R"(","createdAt":")" + date + "\"}";
}

TEST(CatalogueReply, ReadsOneProductsReleasesStrictly) {
    const std::string sha40 = "0123456789abcdef0123456789abcdef01234567";
    const auto one = fr::parse_catalogue_reply(reply(release("7.1", "abc") + "," + release("7.0", sha40)));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, (Releases{{"7.1", "ABC", "2026-01-02"}, {"7.0", "0123456789ABCDEF0123456789ABCDEF", "2026-01-02"}}));
    // Characters, not bytes: a two-byte character at the 32nd place stays whole.
    const auto wide = fr::parse_catalogue_reply(reply(release("1", std::string(31, 'a') + "\xc3\xa9" + "bb")));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->front().hash, std::string(31, 'A') + "\xc3\xa9");

    const std::pair<std::string, std::size_t> lists[] = {
        {R"({"data":[]})", 0},
        {R"({"data":[{"releases":[]},{"releases":[]}]})", 0},
        {R"({"data":[{"releases":[{"version":"1","createdAt":"d","gl_ci_commit_sha":"a","x":[1]}]}]})", 1},
    };
    for (const auto& [text, size] : lists) {
        const auto r = fr::parse_catalogue_reply(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(r->size(), size) << text;
    }
    const std::string refused[] = {
        R"({"data":[{"releases":[{"version":"1","gl_ci_commit_sha":"a"}]}]})",
        R"({"data":[{"releases":[{"version":null,"createdAt":"d","gl_ci_commit_sha":"a"}]}]})",
        R"({"data":[{"releases":[{"version":7,"createdAt":"d","gl_ci_commit_sha":"a"}]}]})",
        R"({"data":[],"data":[]})",
        R"({"data":[{"releases":{}}]})",
        R"({"data":[]} x)",
        R"({"data":[{"releases":[{"version":"1)",
        std::string(10000, '[') + std::string(10000, ']'),
        "",
    };
    for (const auto& text : refused) EXPECT_FALSE(fr::parse_catalogue_reply(text)) << text.substr(0, 80);
}

TEST(CacheFile, WrittenCompactInKeyOrderAndReadBackStrictly) {
    const Releases two{{"7.1", "ABC", "2026-01-02"}, {"7.0", "D\"E", "2025"}};
    const auto text = fr::releases_text(two);
    EXPECT_EQ(text, R"([{"version":"7.1","hash":"ABC","build_date":"2026-01-02"},{"version":"7.0","hash":"D\"E","build_date":"2025"}])");
    EXPECT_EQ(fr::releases_text({}), "[]");
    const auto back = fr::parse_releases(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, two);
    for (const std::string bad : {"", "\xef\xbb\xbf[]", R"([{"version":"1","hash":"a"}])",
                                  R"([{"version":"1","version":"2","hash":"a","build_date":"b"}])", "[{\"version\":\"1\""})
        EXPECT_FALSE(fr::parse_releases(bad)) << bad;
    EXPECT_TRUE(fr::parse_releases(R"([{"version":"1","hash":"a","build_date":"b","extra":0}])"));
}

// The catalogue on a loopback HTTPS server, the cache file in a private
// directory, and a clock the test moves.
class Listing : public ::testing::Test {
protected:
    Listing()
        : server(
              [this](const std::string& target) -> FirmwareServer::Answer {
                  (void)target;
                  std::lock_guard lock(mutex);
                  if (status == 0) return {"", true};
                  return FirmwareServer::reply(status, body);
              },
              &pki) {
        pki.write_ca(dir.path() / "ca.pem");
        auto built = fr::create_firmware_state(
            fr::CatalogueClient{"127.0.0.1", server.port, (dir.path() / "ca.pem").string(), std::chrono::milliseconds(3000)},
            dir.path() / "cache");
        state = std::move(*built);
        state.now = [this] { return std::chrono::steady_clock::time_point(elapsed); };
    }
    std::string list() {
        auto r = runtime.block_on(text(fr::get_firmware_releases(state)));
        return r;
    }
    static device_manager::framework::Task<std::string> text(device_manager::framework::Task<device_manager::Expected<Releases>> t) {
        const auto r = co_await std::move(t);
        co_return r ? fr::releases_text(*r) : "error: " + r.error();
    }
    std::string file() { return hub_test::file_text(dir.path() / "cache" / fr::cache_file_name); }

    hub_test::TempDir dir;
    hub_test::TestPki pki;
    void answer(unsigned new_status, std::string new_body = reply(release("7.1", "abc"))) {
        std::lock_guard lock(mutex);
        status = new_status;
        body = std::move(new_body);
    }
    std::size_t requests() { return server.targets().size(); }

    std::mutex mutex;
    unsigned status = 200;
    std::string body = reply(release("7.1", "abc"));
    FirmwareServer server;
    fr::FirmwareState state;
    std::chrono::seconds elapsed{1};
    device_manager::framework::Runtime runtime;
};

const std::string listed = R"([{"version":"7.1","hash":"ABC","build_date":"2026-01-02"}])";

TEST_F(Listing, QueriesOnceInSixHoursAndKeepsTheFile) {
    EXPECT_EQ(list(), listed);
    EXPECT_EQ(server.targets(), std::vector<std::string>{std::string(fr::releases_target)});
    EXPECT_EQ(file(), listed);
    elapsed += std::chrono::hours(6) - std::chrono::seconds(1);
    EXPECT_EQ(list(), listed);
    EXPECT_EQ(requests(), 1u);
    elapsed += std::chrono::seconds(1);
    answer(200, reply(""));
    EXPECT_EQ(list(), "[]");
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(file(), "[]");
}

TEST_F(Listing, AFailedQueryAnswersTheLastListAndChangesNothing) {
    answer(500);
    EXPECT_EQ(list(), "error: http error: 500");
    EXPECT_FALSE(fs::exists(dir.path() / "cache" / fr::cache_file_name));
    answer(200);
    EXPECT_EQ(list(), listed);
    elapsed += std::chrono::hours(7);
    for (const unsigned failing : {500u, 404u}) {
        answer(failing);
        EXPECT_EQ(list(), listed);
        EXPECT_EQ(file(), listed);
    }
    EXPECT_EQ(requests(), 4u);
    answer(200, "{\"data\":");
    EXPECT_EQ(list(), listed);
    EXPECT_EQ(file(), listed);
}

TEST_F(Listing, TheStartUpLoadAnswersWhileTheCatalogueIsAway) {
    fs::create_directories(dir.path() / "cache");
    std::ofstream(dir.path() / "cache" / fr::cache_file_name) << R"([{"version":"6","hash":"F","build_date":"x"}])";
    runtime.block_on(fr::try_load_cache_from_disk(state.dir, state.cache));
    state.client.port = hub_test::closed_port();
    EXPECT_EQ(list(), R"([{"version":"6","hash":"F","build_date":"x"}])");
    state.client.host.clear();
    state.cache->cache = {};
    EXPECT_EQ(list(), "error: network error: no product catalogue configured");
}

TEST_F(Listing, ASilentCatalogueIsANetworkErrorWithinItsBound) {
    answer(0);
    state.client.timeout = std::chrono::milliseconds(300);
    const auto r = list();
    EXPECT_TRUE(r.starts_with("error: network error: ")) << r;
}

TEST_F(Listing, ClearingForgetsTheListAndTheFile) {
    EXPECT_TRUE(runtime.block_on([](fr::FirmwareState& s) -> device_manager::framework::Task<bool> {
        auto clearing = fr::clear_firmware_cache(s);
        co_return static_cast<bool>(co_await std::move(clearing));
    }(state)));
    EXPECT_EQ(list(), listed);
    EXPECT_TRUE(runtime.block_on([](fr::FirmwareState& s) -> device_manager::framework::Task<bool> {
        auto clearing = fr::clear_firmware_cache(s);
        co_return static_cast<bool>(co_await std::move(clearing));
    }(state)));
    EXPECT_FALSE(fs::exists(dir.path() / "cache" / fr::cache_file_name));
    EXPECT_FALSE(state.cache->cache.releases);
    EXPECT_EQ(list(), listed);
    EXPECT_EQ(requests(), 2u);
}

TEST(CatalogueClient, AnUnreadableCaStopsTheState) {
    EXPECT_FALSE(fr::create_firmware_state(fr::CatalogueClient{"h", 443, "/nonexistent/ca.pem"}, std::nullopt));
}

}  // namespace
