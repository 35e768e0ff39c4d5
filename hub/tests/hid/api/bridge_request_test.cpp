#include "hid/api/bridge_request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace device_manager::hid::api::browser_url_receiver;
using Haptic = RequestOutcome::Haptic;

std::string post(const std::string& target, const std::string& body, const std::string& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:10002\r\nContent-Type: application/json\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string inactive_reply = reply_ok(body_inactive);
const std::string outdated_reply = reply_ok(R"({"outdated":true,"min_version":"1.0.0"})");

TEST(VersionIsOk, ParsesPiecesAsTheExtensionWritesThem) {
    struct Case {
        const char* text;
        VersionIsOk::Version want;
    };
    const Case cases[] = {
        {"1.0.0", {1, 0, 0}},       {"2", {2, 0, 0}},           {"1.2", {1, 2, 0}},
        {"1.x.3", {1, 0, 3}},       {"1.2.3.4", {1, 2, 0}},     {"+1.0.0", {1, 0, 0}},
        {"", {0, 0, 0}},            {" 1.0.0", {0, 0, 0}},      {"v1.2.0", {0, 2, 0}},
        {"1.0.0-beta", {1, 0, 0}},  {"++1.0.0", {0, 0, 0}},     {"-1.0.0", {0, 0, 0}},
        {"4294967295.1.1", {4294967295u, 1, 1}},                {"4294967296.1.1", {0, 1, 1}},
        {"99999999999999999999.2.3", {0, 2, 3}},                {"1..3", {1, 0, 3}},
        {"1.2.", {1, 2, 0}},        {"+", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionIsOk::parse(c.text), c.want) << '"' << c.text << '"';
}

TEST(VersionIsOk, ComparesNumbersNotTexts) {
    EXPECT_TRUE(version_is_ok("1.0.10", "1.0.9"));
    EXPECT_FALSE(version_is_ok("0.9.9", "1.0.0"));
    EXPECT_TRUE(version_is_ok("1.0.0", "1.0.0"));
    EXPECT_TRUE(version_is_ok("1.0", "1.0.0"));
    EXPECT_TRUE(version_is_ok("2", "1.9.9"));
    EXPECT_FALSE(version_is_ok("1.0.9", "1.1.0"));
}

TEST(BridgeRequest, RepliesAreExactlyTheFixedForms) {
    EXPECT_EQ(reply_no_content.size(), 167u);
    EXPECT_EQ(outdated_body().size(), 39u);
    EXPECT_EQ(outdated_reply,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
              "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n\r\n{\"outdated\":true,\"min_version\":\"1.0.0\"}");
    EXPECT_NE(inactive_reply.find("Content-Length: 20\r\n"), std::string::npos);
}

TEST(BridgeRequest, PageReportsStoreTheAddressUnlessTheExtensionIsTooOld) {
    struct Case {
        std::string request;
        bool active;
        std::optional<std::string> url;
        std::string reply;
    };
    const std::string page = R"({"url":"https://example.org/a","version":"1.2.0"})";
    const Case cases[] = {
        {post("/", page), true, "https://example.org/a", std::string(reply_no_content)},
        {post("/", page), false, "https://example.org/a", inactive_reply},
        {"GET / HTTP/1.1\r\n\r\n" + page, true, "https://example.org/a", std::string(reply_no_content)},
        {post("/", R"({"url":"u","version":"0.9.5"})"), true, std::nullopt, outdated_reply},
        {post("/", R"({"url":"u","version":"v1.2.0"})"), true, std::nullopt, outdated_reply},
        {post("/", R"({"url":"u","version":"+1.0.0"})"), true, "u", std::string(reply_no_content)},
        {post("/", R"({"url":"u","version":" 1.0.0"})"), true, std::nullopt, outdated_reply},
        {post("/", R"({"url":"u","version":"1.0"})"), true, "u", std::string(reply_no_content)},
        {post("/", R"({"url":"u","version":"1.99999999999999999999.0"})"), true, "u", std::string(reply_no_content)},
        {post("/", R"({"url":"u","version":"0.99999999999999999999.0"})"), true, std::nullopt, outdated_reply},
        {post("/", R"({"url":"u"})"), true, "u", std::string(reply_no_content)},
        {post("/", R"({"url":"u","version":1})"), true, "u", std::string(reply_no_content)},
        {post("/", R"({"url":""})"), true, "", std::string(reply_no_content)},
        {post("/", R"({"url":7})"), true, std::nullopt, std::string(reply_no_content)},
        {post("/", R"(["url","u"])"), false, std::nullopt, inactive_reply},
        {post("/", R"({"url":"u"} x)"), false, std::nullopt, inactive_reply},
        {post("/", "  {\"url\":\"u\"}\n "), true, "u", std::string(reply_no_content)},
        {post("/", R"({"url":"u)"), false, std::nullopt, inactive_reply},
        {post("/", std::string("{\"url\":\"u\"}\0", 12)), false, std::nullopt, inactive_reply},
        {post("/haptic/", R"({"url":"h"})"), true, "h", std::string(reply_no_content)},
        {post("/haptic?x=1", R"({"url":"q"})"), true, "q", std::string(reply_no_content)},
        // Without the blank line the body is never read.
        {"POST / HTTP/1.1\r\nContent-Length: 11\r\n", false, std::nullopt, inactive_reply},
        {"POST / HTTP/1.1\nHost: 127.0.0.1\n\n{\"url\":\"u\"}", true, std::nullopt, std::string(reply_no_content)},
        {"x", false, std::nullopt, inactive_reply},
        {std::string("POST / HTTP/1.1\r\n\r\n{\"url\":\"\xff\"}"), false, std::nullopt, inactive_reply},
        // Lower case is no preflight: a page report without a body.
        {"options / HTTP/1.1\r\n\r\n", true, std::nullopt, std::string(reply_no_content)},
    };
    for (const auto& c : cases) {
        const auto out = judge_request(c.request, c.active);
        EXPECT_EQ(out.url, c.url) << c.request;
        EXPECT_EQ(out.reply, c.reply) << c.request;
        EXPECT_EQ(out.haptic, Haptic::Keep) << c.request;
    }
    EXPECT_EQ(judge_request(post("/", R"({"url":"u","version":"0.9.5"})"), true).outdated, "0.9.5");
}

TEST(BridgeRequest, OversizedRequestsAreJudgedOnTheirFirstRead) {
    const auto big = post("/", R"({"url":")" + std::string(5000, 'a') + "\"}");
    const auto out = judge_request(std::string_view(big).substr(0, request_buffer_bytes), true);
    EXPECT_FALSE(out.url);
    EXPECT_EQ(out.reply, reply_no_content);
    // A target so long that the headers never end within the read leaves the sender unknown.
    const auto long_target = post("/" + std::string(4000, 'p'), "{}", "Origin: https://example.org\r\n");
    EXPECT_EQ(judge_request(std::string_view(long_target).substr(0, request_buffer_bytes), true).reply, reply_forbidden);
    // 4,000 characters of target still fit.
    const auto fits = post("/" + std::string(3800, 'p'), R"({"url":"t"})");
    ASSERT_LT(fits.size(), request_buffer_bytes);
    EXPECT_EQ(judge_request(fits, true).url, "t");
}

TEST(BridgeRequest, PreflightsAnswerNoContentWhateverTheEngine) {
    for (const bool active : {true, false}) {
        for (const std::string r : {"OPTIONS /haptic HTTP/1.1\r\nOrigin: https://example.org\r\n\r\n", "OPTIONS",
                                    "OPTIONS / HTTP/1.1\r\nOrigin: chrome-extension://abc\r\n\r\n"}) {
            const auto out = judge_request(r, active);
            EXPECT_EQ(out.reply, reply_no_content) << r;
            EXPECT_FALSE(out.url);
        }
    }
    EXPECT_EQ(judge_request("OPTION", false).reply, inactive_reply);
}

TEST(BridgeRequest, OnlyTheExtensionMayDriveOrReadTheBridge) {
    const std::string page = R"({"url":"u"})";
    const std::string haptic = R"({"event":"enter"})";
    for (const std::string origin : {"https://example.org", "http://127.0.0.1:8000", "file://", "null", "",
                                     "https://chrome-extension://x"}) {
        for (const auto& header : {"Origin: " + origin + "\r\n", "origin:" + origin + "\r\n"}) {
            for (const auto& r : {post("/", page, header), post("/haptic", haptic, header),
                                  post("/", "\xff", header), "GET / HTTP/1.1\r\n" + header}) {
                const auto out = judge_request(r, true);
                EXPECT_EQ(out.reply, reply_forbidden) << r;
                EXPECT_FALSE(out.url);
                EXPECT_EQ(out.haptic, Haptic::Keep);
            }
        }
    }
    for (const std::string origin : {"moz-extension://8f0a", "chrome-extension://abcdef", "safari-web-extension://x"}) {
        const auto out = judge_request(post("/", page, "Origin: " + origin + "\r\n"), true);
        EXPECT_EQ(out.url, "u") << origin;
        EXPECT_EQ(out.reply, reply_no_content);
    }
    // A page that reached us through a name rebound to the loopback address.
    for (const std::string host : {"evil.example:10002", "127.0.0.1.evil.example", "localhost:x"}) {
        const auto r = "POST / HTTP/1.1\r\nHost: " + host + "\r\n\r\n" + page;
        EXPECT_EQ(judge_request(r, true).reply, reply_forbidden) << host;
    }
    for (const std::string host : {"127.0.0.1:10002", "localhost", "[::1]:10002"}) {
        const auto r = "POST / HTTP/1.1\r\nHost: " + host + "\r\n\r\n" + page;
        EXPECT_EQ(judge_request(r, true).url, "u") << host;
    }
}

TEST(BridgeRequest, HapticReportsSetOrClearTheElement) {
    struct Case {
        std::string body;
        Haptic haptic;
        HapticElementState element;
    };
    const Case cases[] = {
        {R"({"event":"enter"})", Haptic::Set, {"bump", 1.0f, 80.0f}},
        {R"({"event":"enter","haptic_type":"click","intensity":0.25,"duration_ms":120})", Haptic::Set, {"click", 0.25f, 120.0f}},
        {R"({"event":"enter","haptic_type":"","intensity":2.5})", Haptic::Set, {"", 1.0f, 80.0f}},
        {R"({"event":"enter","intensity":-1,"duration_ms":5})", Haptic::Set, {"bump", 0.0f, 20.0f}},
        {R"({"event":"enter","duration_ms":10000})", Haptic::Set, {"bump", 1.0f, 500.0f}},
        {R"({"event":"enter","intensity":"0.5","haptic_type":3})", Haptic::Set, {"bump", 1.0f, 80.0f}},
        {R"({"event":"enter","intensity":1e39,"duration_ms":-1e39})", Haptic::Set, {"bump", 1.0f, 20.0f}},
        {R"({"event":"enter","intensity":1e400})", Haptic::Keep, {}},  // beyond any double: no JSON of ours
        {R"({"event":"leave"})", Haptic::Clear, {}},
        {R"({"event":"Enter"})", Haptic::Keep, {}},
        {R"({"event":"LEAVE"})", Haptic::Keep, {}},
        {R"({"event":1})", Haptic::Keep, {}},
        {R"({})", Haptic::Keep, {}},
        {R"(["enter"])", Haptic::Keep, {}},
        {"not json", Haptic::Keep, {}},
        {"", Haptic::Keep, {}},
    };
    for (const bool active : {true, false}) {
        for (const auto& c : cases) {
            const auto out = judge_request(post("/haptic", c.body), active);
            EXPECT_EQ(out.reply, reply_no_content) << c.body;
            EXPECT_EQ(out.haptic, c.haptic) << c.body;
            if (c.haptic == Haptic::Set) EXPECT_EQ(out.element, c.element) << c.body;
            EXPECT_FALSE(out.url);
        }
    }
    // Too old an extension may still report elements.
    EXPECT_EQ(judge_request(post("/haptic", R"({"event":"leave","version":"0.1.0"})"), true).haptic, Haptic::Clear);
}

}  // namespace
