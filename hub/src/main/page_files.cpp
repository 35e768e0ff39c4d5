#include "main/page_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"
#include "framework/log.hpp"

namespace device_manager::shell {

namespace {

namespace fs = std::filesystem;
using descriptors::Fd;
using framework::Answer;
using framework::Json;

std::optional<fs::path> base(const char* xdg, const char* fallback) {
    if (const char* x = std::getenv(xdg); x && fs::path(x).is_absolute()) return fs::path(x);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / fallback;
    return std::nullopt;
}

// What of `p` lies below `dir`, compared name by name; none when `p` is not there.
std::optional<fs::path> below(const fs::path& p, const fs::path& dir) {
    if (dir.empty()) return std::nullopt;
    auto it = p.begin();
    for (const auto& part : dir) {
        if (part.empty()) continue;  // a trailing separator
        if (it == p.end() || *it != part) return std::nullopt;
        ++it;
    }
    fs::path rest;
    for (; it != p.end(); ++it)
        if (!it->empty()) rest /= *it;
    return rest;
}

// A path a page names, opened beneath the one of the hub's directories it
// lies in: the open itself refuses links out of it, whatever the text says.
struct Scoped {
    std::string asked;
    Fd fd;
};

Expected<Scoped> open_scoped(const PageDirs& dirs, const Json& args, const std::string& op, int flags) {
    using R = Expected<Scoped>;
    const auto it = args.find("path");
    if (it == args.end() || !it->is_string() || it->get<std::string>().empty())
        return R::failure(op + " needs a \"path\"");
    const std::string asked = it->get<std::string>();
    // The open would stop at the NUL and open another name than the one checked.
    if (const auto nul = asked.find('\0'); nul != std::string::npos)
        return R::failure(op + ": the path holds a NUL character after '" + asked.substr(0, nul) +
                          "': no file name holds one");
    const fs::path p(asked);
    if (!p.is_absolute()) return R::failure(op + ": '" + asked + "' is not an absolute path");
    for (const auto& part : p)
        if (part == "..") return R::failure(op + ": '" + asked + "' climbs with '..': name the file by its own path");
    // The innermost directory that holds it: the log directory may be a link
    // of its own inside the data directory.
    const auto clean = p.lexically_normal();
    const fs::path* dir = nullptr;
    std::optional<fs::path> rest;
    std::vector<std::string> names;  // the directory's own names, for absolute links into it
    for (const auto* d : {&dirs.config, &dirs.data, &dirs.local_data, &dirs.cache, &dirs.log}) {
        if (d->empty()) continue;
        auto r = below(clean, d->lexically_normal());
        std::error_code ec;
        const auto real = fs::canonical(*d, ec);
        if (!r && !ec) r = below(clean, real);
        if (r && (!rest || std::distance(r->begin(), r->end()) < std::distance(rest->begin(), rest->end()))) {
            dir = d;
            rest = std::move(r);
            names = {d->lexically_normal().string()};
            if (!ec) names.push_back(real.string());
        }
    }
    const auto outside = [&] { return R::failure(op + ": '" + asked + "' is outside the hub's directories"); };
    if (!dir) return outside();
    Fd base(descriptors::open_file(dir->c_str(), O_PATH | O_DIRECTORY));
    if (!base) return R::failure(op + ": " + asked + ": " + std::strerror(errno));
    const auto relative = rest->empty() ? std::string(".") : rest->string();
    descriptors::Beneath how;
    how.roots = names;
    Fd fd(descriptors::open_beneath(base.get(), relative.c_str(), flags | O_NOCTTY, how));
    if (!fd && how.outside == descriptors::Outside::absolute_link)
        return R::failure(op + ": '" + asked + "' goes through the absolute link '" + how.link + "' -> '" + how.target +
                          "', which leads outside " + dir->string());
    if (!fd && how.outside != descriptors::Outside::no) return outside();
    if (!fd) return R::failure(op + ": " + asked + ": " + std::strerror(errno));
    return Scoped{asked, std::move(fd)};
}

Answer list(Scoped s) {
    DIR* d = ::fdopendir(s.fd.get());
    if (!d) return Answer::failure("fs.read_dir: " + s.asked + ": " + std::strerror(errno));
    s.fd.release();
    Json entries = Json::array();
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // A link is named, never followed: what it points at may lie outside.
        struct stat st {};
        const bool known = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        entries.push_back(Json{{"name", name}, {"isDirectory", known && S_ISDIR(st.st_mode)},
                               {"isFile", known && S_ISREG(st.st_mode)}});
        errno = 0;
    }
    const int failed = errno;
    ::closedir(d);
    if (failed) return Answer::failure("fs.read_dir: " + s.asked + ": " + std::strerror(failed));
    return entries;
}

Answer read_text(const Scoped& s) {
    struct stat st {};
    if (::fstat(s.fd.get(), &st) != 0) return Answer::failure("fs.read_text_file: " + s.asked + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Answer::failure("fs.read_text_file: " + s.asked + " is not a file");
    if (static_cast<std::uintmax_t>(st.st_size) > max_page_read_bytes)
        return Answer::failure("fs.read_text_file: " + s.asked + " holds " + std::to_string(st.st_size) +
                               " bytes, more than a page reads");
    std::string text;
    char buf[65536];
    for (;;) {
        const auto n = ::read(s.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Answer::failure("fs.read_text_file: " + s.asked + ": " + std::strerror(errno));
        if (n == 0) break;
        // A file that grew since it was measured is cut at the limit.
        text.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), max_page_read_bytes - text.size()));
        if (text.size() >= max_page_read_bytes) break;
    }
    return Json(std::move(text));
}

}  // namespace

PageDirs page_dirs(const std::string& identifier, const fs::path& data, const fs::path& log) {
    PageDirs d;
    if (const auto c = base("XDG_CONFIG_HOME", ".config")) d.config = *c / identifier;
    if (const auto c = base("XDG_CACHE_HOME", ".cache")) d.cache = *c / identifier;
    d.data = data;
    d.local_data = data;
    d.log = log;
    return d;
}

std::vector<std::pair<std::string, PageFacility>> page_file_facilities(PageDirs dirs) {
    framework::log_write(framework::LogLevel::Info, "device_manager::shell::page_files",
                         descriptors::describe(descriptors::beneath_way()));
    std::vector<std::pair<std::string, PageFacility>> out;
    out.emplace_back("path.resolve_directory", [dirs](const Json& args, const std::string&) -> Answer {
        const auto it = args.find("directory");
        const std::string name = it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
        const std::pair<const char*, const fs::path*> named[] = {{"AppConfig", &dirs.config}, {"AppData", &dirs.data},
                                                                 {"AppLocalData", &dirs.local_data},
                                                                 {"AppCache", &dirs.cache}, {"AppLog", &dirs.log}};
        for (const auto& [n, p] : named)
            if (name == n) {
                if (p->empty()) return Answer::failure(name + " has no directory here");
                return Json(p->string());
            }
        return Answer::failure("path.resolve_directory names AppConfig, AppData, AppLocalData, AppCache or AppLog, not '" +
                               name + "'");
    });
    out.emplace_back("fs.read_dir", [dirs](const Json& args, const std::string&) -> Answer {
        auto scoped = open_scoped(dirs, args, "fs.read_dir", O_RDONLY | O_DIRECTORY);
        if (!scoped) return Answer::failure(scoped.error());
        return list(std::move(*scoped));
    });
    out.emplace_back("fs.read_text_file", [dirs](const Json& args, const std::string&) -> Answer {
        // Non-blocking: a pipe a page names answers at once instead of hanging the command.
        auto scoped = open_scoped(dirs, args, "fs.read_text_file", O_RDONLY | O_NONBLOCK);
        if (!scoped) return Answer::failure(scoped.error());
        return read_text(*scoped);
    });
    return out;
}

}  // namespace device_manager::shell
