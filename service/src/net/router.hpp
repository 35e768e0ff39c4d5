#pragma once

// The route table: method and path pattern to handler.
//
// Pattern segments: a literal matches itself (case-sensitive), "{name}" one
// non-empty segment (its value kept under that name), a trailing "*" any
// non-empty remainder. Patterns are tried in ascending byte order of their
// text and the first that fits both path and method wins, so overlapping
// patterns always resolve the same way.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"

namespace korva::net {

class route_table {
public:
    // A second registration of the same method and pattern replaces the first.
    void add(std::string_view method, std::string_view pattern, http_handler handler);

    // The handler for decoded path segments (net/url.hpp split_path), with the
    // "{name}" values appended to `params`; nullptr when none fits.
    const http_handler* find(std::string_view method, const std::vector<std::string>& segments,
                             std::vector<std::pair<std::string, std::string>>& params) const;

    std::size_t size() const noexcept;

private:
    struct segment {
        std::string text;  // the literal, or the parameter's name
        bool parameter = false;
    };
    struct route {
        std::string pattern;
        std::vector<segment> segments;
        bool rest = false;  // trailing "*"
        std::vector<std::pair<std::string, http_handler>> methods;
    };

    static bool fits(const route& r, const std::vector<std::string>& segments) noexcept;

    std::vector<route> _routes;  // ascending by pattern
};

}  // namespace korva::net
