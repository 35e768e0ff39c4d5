#pragma once

// Which facility operations pages may call: per operation, grants naming
// window labels (exact), web-view labels and the content origin.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device_manager::framework {

struct Grant {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;                     // pages of the embedded assets
    std::optional<std::string> remote;     // else a URL pattern
    std::optional<unsigned> scope;
};

struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionSet {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    std::map<unsigned, Scope> scopes;
    Scope fs_scope;
    Scope opener_scope;
    bool app_commands_checked = false;

    // True when a grant admits the call; a denied entry wins.
    bool admits(std::string_view op, std::string_view window, std::string_view webview, bool local) const;
    std::size_t grant_count() const;
};

// Glob over a whole text: "**" any run, "*" any run without "/" (or any run
// at all for URLs, `star_crosses_slash`).
bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash = false);

}  // namespace device_manager::framework
