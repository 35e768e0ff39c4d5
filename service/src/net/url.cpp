#include "net/url.hpp"

#include <algorithm>
#include <cctype>

namespace korva::net {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            c = ' ';
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

bool split_path(std::string_view raw_path, std::vector<std::string>& segments) {
    segments.clear();
    if (raw_path.empty() || raw_path.front() != '/') return false;
    std::string_view rest = raw_path.substr(1);
    for (;;) {
        const auto slash = rest.find('/');
        auto decoded = percent_decode(rest.substr(0, slash));
        if (!decoded) return false;
        segments.push_back(std::move(*decoded));
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

bool parse_query(std::string_view query,
                 std::vector<std::pair<std::string, std::string>>& params) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto name = percent_decode(pair.substr(0, eq), true);
        auto value = percent_decode(
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!name || !value) return false;
        const bool known = std::any_of(params.begin(), params.end(),
                                       [&](const auto& p) { return p.first == *name; });
        if (!known) params.emplace_back(std::move(*name), std::move(*value));
    }
    return true;
}

bool static_path_allowed(std::string_view decoded_path) noexcept {
    return !decoded_path.empty() && decoded_path.front() == '/' &&
           decoded_path.find("/..") == std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) noexcept {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace korva::net
