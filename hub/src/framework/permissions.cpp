#include "framework/permissions.hpp"

#include <algorithm>

namespace device_manager::framework {

namespace {

bool matches(const Grant& g, std::string_view window, std::string_view webview, bool local) {
    if (local != g.local) return false;
    const auto has = [](const std::vector<std::string>& v, std::string_view s) {
        return std::any_of(v.begin(), v.end(), [&](const std::string& p) { return glob_match(p, s); });
    };
    return has(g.windows, window) || has(g.webviews, webview);
}

}  // namespace

bool PermissionSet::admits(std::string_view op, std::string_view window, std::string_view webview,
                           bool local) const {
    if (const auto d = denied.find(op); d != denied.end())
        for (const auto& g : d->second)
            if (matches(g, window, webview, local)) return false;
    const auto a = allowed.find(op);
    if (a == allowed.end()) return false;
    return std::any_of(a->second.begin(), a->second.end(),
                       [&](const Grant& g) { return matches(g, window, webview, local); });
}

std::size_t PermissionSet::grant_count() const {
    std::size_t n = 0;
    for (const auto& [op, grants] : allowed) n += grants.size();
    return n;
}

bool glob_match(std::string_view p, std::string_view t, bool star_crosses_slash) {
    if (p.empty()) return t.empty();
    if (p.starts_with("**")) {
        for (std::size_t i = 0; i <= t.size(); ++i)
            if (glob_match(p.substr(2), t.substr(i), star_crosses_slash)) return true;
        return false;
    }
    if (p[0] == '*') {
        for (std::size_t i = 0; i <= t.size(); ++i) {
            if (glob_match(p.substr(1), t.substr(i), star_crosses_slash)) return true;
            if (i < t.size() && t[i] == '/' && !star_crosses_slash) return false;
        }
        return false;
    }
    return !t.empty() && p[0] == t[0] && glob_match(p.substr(1), t.substr(1), star_crosses_slash);
}

}  // namespace device_manager::framework
