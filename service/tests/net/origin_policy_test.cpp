// The Host and Origin rules of a loopback service.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "net/origin_policy.hpp"

namespace {

using namespace korva::net;

TEST(HostCheck, AdmitsLoopbackNamesOnly) {
    struct row {
        std::string_view host;
        std::string_view bind;
        bool allowed;
    };
    const row rows[] = {
        {"localhost", "127.0.0.1", true},
        {"LocalHost:10000", "127.0.0.1", true},
        {"127.0.0.1:10000", "127.0.0.1", true},
        {"127.8.9.10", "127.0.0.1", true},
        {"[::1]:10000", "127.0.0.1", true},
        {"[::1]", "::1", true},
        {"192.168.1.5:10000", "192.168.1.5", true},
        {"[fe80::1]:80", "fe80::1", true},
        {"192.168.1.5", "127.0.0.1", false},
        {"evil.example", "127.0.0.1", false},
        {"localhost.evil.example", "127.0.0.1", false},
        {"127.0.0.1.evil.example", "127.0.0.1", false},
        {"128.0.0.1", "127.0.0.1", false},
        {"127.1", "127.0.0.1", false},
        {"[::2]", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        // Binding all interfaces turns the check off.
        {"evil.example", "0.0.0.0", true},
        {"evil.example", "::", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.host) + " bound to " + std::string(r.bind));
        EXPECT_EQ(host_allowed(true, r.host, r.bind), r.allowed);
    }
    EXPECT_TRUE(host_allowed(false, "", "127.0.0.1"));
}

TEST(OriginCheck, AdmitsLoopbackTheHubAndTheAllowList) {
    const std::vector<std::string> allowed{"https://tools.example.org"};
    struct row {
        std::string_view origin;
        bool allowed;
    };
    const row rows[] = {
        {"http://localhost", true},
        {"http://localhost:5173", true},
        {"https://127.0.0.1:8443", true},
        {"http://[::1]:3000", true},
        {"korva://localhost", true},
        {"https://tools.example.org", true},
        {"https://tools.example.org:444", false},
        {"http://tools.example.org", false},
        {"null", false},
        {"http://evil.example", false},
        {"http://localhost.evil.example", false},
        {"http://localhost:80/path", false},
        {"http://localhost:", false},
        {"ftp://localhost", false},
        {"korva://localhost:1", false},
        {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.origin));
        EXPECT_EQ(origin_allowed(r.origin, "127.0.0.1", allowed), r.allowed);
    }
}

TEST(OriginCheck, StateChangingMethods) {
    for (std::string_view m : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(origin_checked_method(m));
    for (std::string_view m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(origin_checked_method(m));
}

}  // namespace
