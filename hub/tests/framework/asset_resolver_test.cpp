#include "framework/asset_resolver.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

using namespace device_manager;
using framework::resolve_asset;

namespace {

std::string compress(std::string_view plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t n = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                          &n, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

// A small table of our own, sorted by key, to reach the corrupt cases.
struct Fixture {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<assets::AssetEntry> entries;
    std::vector<std::string_view> hashes;

    explicit Fixture(std::vector<std::pair<std::string, std::string>> f) : files(std::move(f)) {
        std::sort(files.begin(), files.end());
        for (const auto& [k, v] : files)
            entries.push_back({k, reinterpret_cast<const unsigned char*>(v.data()), v.size()});
    }
    assets::AssetTable table() const { return {entries, hashes}; }
};

}  // namespace

TEST(AssetResolver, RequestStepsOnTheEmbeddedTable) {
    const auto t = assets::embedded_table();
    struct Case {
        std::string_view path, key, mime;
    } cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/windows/logs", "/windows/logs/index.html", "text/html"},
        {"/windows/logs/", "/windows/logs/index.html", "text/html"},
        {"/assets/main.js?v=1#x", "/assets/main.js", "text/javascript"},
        {"/assets/style.css", "/assets/style.css", "text/css"},
        {"/devices/abc", "/index.html", "text/html"},
        {"/Assets/main.js", "/index.html", "text/javascript"},  // typed by the path asked for
        {"/assets/../index.html", "/index.html", "text/html"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
        {"/assets/main.js%00", "/index.html", "text/html"},
        {"/%ff%fe", "/index.html", "text/html"},
        {"/%zz%", "/index.html", "text/html"},
        {"/assets/ma%69n.js", "/assets/main.js", "text/javascript"},
    };
    for (const auto& c : cases) {
        const auto r = resolve_asset(t, c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.key, c.key) << c.path;
        EXPECT_EQ(r.mime, c.mime) << c.path;
    }
    const auto long_path = "/" + std::string(64 * 1024, 'a');
    EXPECT_EQ(resolve_asset(t, long_path).key, "/index.html");
}

TEST(AssetResolver, DecodesSpacesAndTypesBySignatureThenExtension) {
    const Fixture f({{"/a b.txt", compress("hello")},
                     {"/index.html", compress("<p>main</p>")},
                     {"/img.bin", compress("\x89PNG\r\n\x1a\nrest")},
                     {"/pic.svg", compress("<?xml version='1.0'?><svg/>")},
                     {"/m.js.map", compress("{}")}});
    const auto t = f.table();
    EXPECT_EQ(resolve_asset(t, "/a%20b.txt").body, "hello");
    EXPECT_EQ(resolve_asset(t, "/a%20b.txt").mime, "text/plain");
    EXPECT_EQ(resolve_asset(t, "/img.bin").mime, "image/png");
    EXPECT_EQ(resolve_asset(t, "/pic.svg").mime, "image/svg+xml");
    EXPECT_EQ(resolve_asset(t, "/m.js.map").mime, "text/html");
}

TEST(AssetResolver, CorruptStreamsFallBackAndACorruptMainPageIs500) {
    auto good = compress("<p>main</p>");
    auto truncated = compress(std::string(5000, 'x'));
    truncated.resize(truncated.size() / 2);
    const Fixture f({{"/index.html", good}, {"/broken.js", truncated}, {"/junk", "not brotli at all"}});
    for (const auto* p : {"/broken.js", "/junk"}) {
        const auto r = resolve_asset(f.table(), p);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "<p>main</p>") << p;
    }
    const Fixture bad({{"/index.html", truncated}});
    const auto r = resolve_asset(bad.table(), "/anything");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.mime, "text/plain");
    EXPECT_FALSE(r.body.empty());
}
