#pragma once

// Files served from the document root for unrouted GET and HEAD requests.

#include <string>
#include <string_view>

namespace korva::net {

struct static_file {
    int status = 404;  // 200, 400 or 404
    std::string content_type;
    std::string body;
};

// The file a raw (still encoded) path names below `root`: "index.html" for a
// directory; 400 when the decoded path does not begin with "/" or holds "/..";
// 404 when missing, unreadable or resolving outside the root (symbolic links).
static_file load_static_file(std::string_view root, std::string_view raw_path);

// The content type for a file name, by its extension.
std::string_view content_type_for(std::string_view file_name) noexcept;

}  // namespace korva::net
