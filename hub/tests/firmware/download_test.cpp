#include "firmware/download.hpp"

#include <gtest/gtest.h>

#include "framework/runtime.hpp"
#include "support/firmware_server.hpp"
#include "support/stub_server.hpp"
#include "support/temp_dir.hpp"

namespace dl = device_manager::firmware::download;
using hub_test::FirmwareServer;

namespace {

TEST(FirmwareUrl, SchemeIsAddedUnlessGivenInLowerCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://fw.example/a.zip", "https://fw.example/a.zip"},
        {"http://127.0.0.1:8080/a.zip", "http://127.0.0.1:8080/a.zip"},
        {"fw.example/a.zip", "https://fw.example/a.zip"},
        {"HTTPS://x", "https://HTTPS://x"},
        {"", "https://"},
    };
    for (const auto& [location, url] : cases) EXPECT_EQ(dl::firmware_url(location), url) << location;
}

TEST(FirmwareUrl, ParsesWhatTheClientMaySend) {
    struct Case {
        const char* url;
        dl::Url parsed;
    };
    const Case cases[] = {
        {"https://fw.example/a.zip", {true, "fw.example", 443, "/a.zip"}},
        {"https://fw.example:8443", {true, "fw.example", 8443, "/"}},
        {"https://fw.example?v=7#top", {true, "fw.example", 443, "/?v=7"}},
        {"http://localhost/a", {false, "localhost", 80, "/a"}},
        {"http://127.8.9.10:99/a", {false, "127.8.9.10", 99, "/a"}},
        {"http://[::1]:81/a", {false, "::1", 81, "/a"}},
    };
    for (const auto& c : cases) {
        const auto u = dl::parse_url(c.url);
        ASSERT_TRUE(u) << c.url << ": " << u.error();
        EXPECT_EQ(*u, c.parsed) << c.url;
    }
}

TEST(FirmwareUrl, RefusesWhatItMustNotSend) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://", "invalid host"},
        {"https://HTTPS://x", "empty port"},
        {"https://host:99999/x", "invalid port"},
        {"https://host:0/x", "invalid port"},
        {"https://host:8a/x", "invalid port"},
        {"https://fw example/x", "blank"},
        {std::string("https://fw.example/\0x", 21), "blank"},
        {"https://fw.example/\xc3\xa9", "printable ASCII"},
        {"https://" + std::string(8192, 'a'), "longer than 4096"},
        {"https://user:pass@fw.example/x", "user information"},
        {"https://[::1/x", "unclosed"},
        {"https://[zz]/x", "invalid IPv6"},
        {"ftp://fw.example/x", "neither http nor https"},
        {"http://fw.test/x", "plain http is only allowed for loopback hosts; use https"},
        {"http://10.0.0.1/x", "plain http is only allowed"},
        {"http://localhost.evil.example/x", "plain http is only allowed"},
    };
    for (const auto& [url, error] : cases) {
        const auto u = dl::parse_url(url);
        ASSERT_FALSE(u) << url;
        EXPECT_NE(u.error().find(error), std::string::npos) << url << ": " << u.error();
    }
}

class Download : public ::testing::Test {
protected:
    Download() {
        pki.write_ca(dir.path() / "ca.pem");
        settings.extra_ca_file = (dir.path() / "ca.pem").string();
        settings.resolver = [this](const std::string& host) -> device_manager::Expected<std::vector<std::string>> {
            resolved.push_back(host);
            if (host == "fw.test" || host == "localhost") return std::vector<std::string>{"127.0.0.1"};
            return device_manager::Expected<std::vector<std::string>>::failure("unknown host " + host);
        };
    }
    dl::Outcome run(std::string url, bool archive = true) {
        return runtime.block_on(archive ? dl::fetch_archive(std::move(url), settings) : dl::get(std::move(url), settings));
    }
    static dl::Failure failure(const dl::Outcome& o) {
        const auto* f = std::get_if<dl::Failure>(&o);
        return f ? *f : dl::Failure{std::nullopt, "<a reply>"};
    }
    static std::string body(const dl::Outcome& o) {
        const auto* r = std::get_if<dl::Reply>(&o);
        return r ? r->body : "<failed: " + std::get<dl::Failure>(o).detail + ">";
    }

    hub_test::TempDir dir;
    hub_test::TestPki pki;
    dl::Settings settings;
    std::vector<std::string> resolved;
    device_manager::framework::Runtime runtime;
};

TEST_F(Download, FetchesOverVerifiedHttpsAndLoopbackHttp) {
    FirmwareServer tls([](const std::string&) { return FirmwareServer::reply(200, "archive bytes"); }, &pki);
    FirmwareServer plain([](const std::string&) { return FirmwareServer::reply(200, "plain bytes"); });
    EXPECT_EQ(body(run(tls.url("/fw/a.zip?x=1"))), "archive bytes");
    EXPECT_EQ(tls.targets(), std::vector<std::string>{"/fw/a.zip?x=1"});
    EXPECT_EQ(body(run(plain.url("/a.zip"))), "plain bytes");
    EXPECT_EQ(body(run("http://localhost:" + std::to_string(plain.port) + "/a.zip")), "plain bytes");
}

TEST_F(Download, ArchiveStatusAndEmptyBodyFail) {
    FirmwareServer tls(
        [](const std::string& target) {
            if (target == "/missing") return FirmwareServer::reply(404, "not here");
            if (target == "/broken") return FirmwareServer::reply(500, "");
            return FirmwareServer::reply(200, "");
        },
        &pki);
    EXPECT_EQ(failure(run(tls.url("/missing"))), (dl::Failure{404, "HTTP status 404 Not Found"}));
    EXPECT_EQ(failure(run(tls.url("/broken"))).status, 500);
    EXPECT_EQ(failure(run(tls.url("/empty"))), (dl::Failure{200, "empty firmware archive"}));
    // A plain get answers any status: its caller judges the body.
    const auto raw = run(tls.url("/missing"), false);
    const auto* reply = std::get_if<dl::Reply>(&raw);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "not here");
}

TEST_F(Download, UntrustedOrMisnamedPeerFailsWithoutStatus) {
    FirmwareServer tls([](const std::string&) { return FirmwareServer::reply(200, "x"); }, &pki);
    // fw.test maps to the server, whose certificate names only 127.0.0.1 and localhost.
    auto misnamed = failure(run("https://fw.test:" + std::to_string(tls.port) + "/a"));
    EXPECT_EQ(misnamed.status, std::nullopt);
    EXPECT_NE(misnamed.detail.find("TLS handshake failed"), std::string::npos) << misnamed.detail;
    settings.extra_ca_file.clear();
    auto untrusted = failure(run(tls.url("/a")));
    EXPECT_EQ(untrusted.status, std::nullopt);
    EXPECT_NE(untrusted.detail.find("TLS handshake failed"), std::string::npos) << untrusted.detail;
    EXPECT_EQ(tls.targets().size(), 0u);
}

TEST_F(Download, UnreachableHostAndUnknownNameFailWithoutStatus) {
    EXPECT_EQ(failure(run("https://127.0.0.1:" + std::to_string(hub_test::closed_port()) + "/a")).status, std::nullopt);
    EXPECT_EQ(failure(run("https://nowhere.test/a")), (dl::Failure{std::nullopt, "unknown host nowhere.test"}));
}

TEST_F(Download, PlainHttpToAnotherHostNeverConnects) {
    FirmwareServer plain([](const std::string&) { return FirmwareServer::reply(200, "x"); });
    const auto f = failure(run("http://fw.test:" + std::to_string(plain.port) + "/x"));
    EXPECT_EQ(f, (dl::Failure{std::nullopt, std::string(dl::plain_http_refused)}));
    EXPECT_TRUE(resolved.empty());
    EXPECT_EQ(plain.connections(), 0u);
}

TEST_F(Download, FollowsRedirectsWithinLimits) {
    std::unique_ptr<FirmwareServer> plain_holder;
    plain_holder = std::make_unique<FirmwareServer>([](const std::string&) { return FirmwareServer::reply(200, "plain"); });
    const auto plain_url = plain_holder->url("/a");
    FirmwareServer tls(
        [&](const std::string& target) {
            if (target == "/start") return FirmwareServer::redirect(302, "/next/one");
            if (target == "/next/one") return FirmwareServer::redirect(301, "two?x");
            if (target == "/next/two?x") return FirmwareServer::reply(200, "landed");
            if (target == "/down") return FirmwareServer::redirect(307, plain_url);
            return FirmwareServer::redirect(302, target);  // a loop
        },
        &pki);
    EXPECT_EQ(body(run(tls.url("/start"))), "landed");
    EXPECT_EQ(failure(run(tls.url("/loop"))), (dl::Failure{302, "more than 5 redirects"}));
    EXPECT_EQ(failure(run(tls.url("/down"))), (dl::Failure{307, "redirect from https to http refused"}));
    EXPECT_EQ(plain_holder->connections(), 0u);
}

TEST_F(Download, BodyIsBoundedInSizeAndSilence) {
    const std::string chunk(64 * 1024, 'z');
    FirmwareServer plain([&](const std::string& target) -> FirmwareServer::Answer {
        if (target == "/declared")
            return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(257ull << 20) + "\r\n\r\n", true};
        if (target == "/stall") return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true};
        std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + chunk + "\r\n";
        return {chunked + "0\r\n\r\n", false};
    });
    EXPECT_EQ(failure(run(plain.url("/declared"))), (dl::Failure{200, "firmware archive larger than 256 MiB"}));
    settings.max_body = std::size_t{1} << 20;
    EXPECT_EQ(failure(run(plain.url("/streamed"))), (dl::Failure{200, "firmware archive larger than 1 MiB"}));
    // Silence ends the download; the whole of it has no limit.
    settings.idle_timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(failure(run(plain.url("/stall"))), (dl::Failure{200, "reading the body timed out"}));
}

}  // namespace
