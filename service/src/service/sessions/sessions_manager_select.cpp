// The registry side of the manager: lookups by id and selection by selector.
// Every query copies under the manager mutex and matches outside it.

#include <cerrno>
#include <cstdlib>
#include <string>

#include "service/sessions/sessions_manager.hpp"

namespace korva::service::sessions {

std::map<std::uint32_t, std::shared_ptr<session>> sessions_manager::get_sessions() const {
    std::lock_guard lock(_mutex);
    return _sessions;
}

std::shared_ptr<session> sessions_manager::get_session(std::uint32_t id) const {
    std::lock_guard lock(_mutex);
    const auto it = _sessions.find(id);
    return it == _sessions.end() ? nullptr : it->second;
}

namespace {

// As strtoul reads base 10: leading space and a sign pass, reading stops at
// the first non-digit; no digits or a value past 64 bits is no id.
std::optional<std::uint32_t> id_of_text(std::string_view text) {
    const std::string copy(text);
    const char* begin = copy.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::shared_ptr<session> sessions_manager::get_session(std::string_view id) const {
    const auto parsed = id_of_text(id);
    return parsed ? get_session(*parsed) : nullptr;
}

bool sessions_manager::has_session(std::uint32_t id) const {
    return get_session(id) != nullptr;
}

bool sessions_manager::has_session(std::string_view id) const {
    return get_session(id) != nullptr;
}

bool sessions_manager::profile_matches(std::string_view pattern, std::string_view text) noexcept {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        // A '*' is always a wildcard, also against a '*' in the profile:
        // taken literally it could not stretch over what follows it.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool sessions_manager::matches(const session& s, const session_selector& selector) {
    if (!selector.error.empty()) return false;
    if (selector.all) return true;
    if (selector.id != 0) return s.id() == selector.id;
    if (selector.name.empty()) return false;
    return profile_matches(selector.name, s.get_profile());
}

std::vector<std::shared_ptr<session>> sessions_manager::select_sessions(
    const session_selector& selector) const {
    std::vector<std::shared_ptr<session>> kept;
    if (!selector.error.empty()) return kept;
    const auto all = get_sessions();
    if (selector.id != 0 && !selector.all) {
        if (const auto it = all.find(selector.id); it != all.end()) kept.push_back(it->second);
        return kept;
    }
    kept.reserve(all.size());
    for (const auto& [id, s] : all) {
        // Without a name only an explicit index (':0') selects: '0' and '#0'
        // name nothing, as `matches` says.
        const bool keep = selector.all || (selector.name.empty()
                                               ? selector.has_index
                                               : profile_matches(selector.name, s->get_profile()));
        if (keep) kept.push_back(s);
    }
    if (selector.all || !selector.has_index) return kept;
    std::int64_t at = selector.index;
    if (at < 0) at += static_cast<std::int64_t>(kept.size());
    if (at < 0 || at >= static_cast<std::int64_t>(kept.size())) return {};
    return {kept[static_cast<std::size_t>(at)]};
}

bool sessions_manager::select_unique_session(const session_selector& selector,
                                             std::shared_ptr<session>& out) const {
    out.reset();
    auto found = select_sessions(selector);
    if (found.size() != 1) return false;
    out = std::move(found.front());
    return true;
}

bool sessions_manager::select_first_session(const session_selector& selector,
                                            std::shared_ptr<session>& out) const {
    out.reset();
    auto found = select_sessions(selector);
    if (found.empty()) return false;
    out = std::move(found.front());
    return true;
}

}  // namespace korva::service::sessions
