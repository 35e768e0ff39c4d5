#include "net/router.hpp"

#include <algorithm>

namespace korva::net {

void route_table::add(std::string_view method, std::string_view pattern, http_handler handler) {
    auto it = std::lower_bound(_routes.begin(), _routes.end(), pattern,
                               [](const route& r, std::string_view p) { return r.pattern < p; });
    if (it == _routes.end() || it->pattern != pattern) {
        route r;
        r.pattern = std::string(pattern);
        std::string_view rest = pattern.substr(pattern.empty() || pattern.front() != '/' ? 0 : 1);
        for (;;) {
            const auto slash = rest.find('/');
            const std::string_view text = rest.substr(0, slash);
            if (slash == std::string_view::npos && text == "*") {
                r.rest = true;
                break;
            }
            if (text.size() > 2 && text.front() == '{' && text.back() == '}')
                r.segments.push_back({std::string(text.substr(1, text.size() - 2)), true});
            else
                r.segments.push_back({std::string(text), false});
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        it = _routes.insert(it, std::move(r));
    }
    for (auto& [m, h] : it->methods) {
        if (m == method) {
            h = std::move(handler);
            return;
        }
    }
    it->methods.emplace_back(std::string(method), std::move(handler));
}

bool route_table::fits(const route& r, const std::vector<std::string>& segments) noexcept {
    const std::size_t n = r.segments.size();
    if (r.rest) {
        // Something non-empty must follow: "/settings/" is not "/settings/*".
        if (segments.size() <= n) return false;
        if (segments.size() == n + 1 && segments[n].empty()) return false;
    } else if (segments.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = r.segments[i];
        if (s.parameter ? segments[i].empty() : segments[i] != s.text) return false;
    }
    return true;
}

const http_handler* route_table::find(
    std::string_view method, const std::vector<std::string>& segments,
    std::vector<std::pair<std::string, std::string>>& params) const {
    for (const auto& r : _routes) {
        if (!fits(r, segments)) continue;
        for (const auto& [m, h] : r.methods) {
            if (m != method) continue;
            std::vector<std::pair<std::string, std::string>> values;
            for (std::size_t i = 0; i < r.segments.size(); ++i)
                if (r.segments[i].parameter) values.emplace_back(r.segments[i].text, segments[i]);
            // Path values shadow query values of the same name.
            params.insert(params.begin(), std::make_move_iterator(values.begin()),
                          std::make_move_iterator(values.end()));
            return &h;
        }
    }
    return nullptr;
}

std::size_t route_table::size() const noexcept {
    std::size_t n = 0;
    for (const auto& r : _routes) n += r.methods.size();
    return n;
}

}  // namespace korva::net
