#include "main/page_files.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace device_manager::shell {

namespace {

namespace fs = std::filesystem;
using framework::Answer;
using framework::Json;

std::optional<fs::path> base(const char* xdg, const char* fallback) {
    if (const char* x = std::getenv(xdg); x && fs::path(x).is_absolute()) return fs::path(x);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / fallback;
    return std::nullopt;
}

// The path with links and dot segments resolved as far as it exists.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

bool inside(const fs::path& p, const fs::path& dir) {
    if (dir.empty()) return false;
    const auto d = resolved(dir);
    auto it = p.begin();
    for (auto part = d.begin(); part != d.end(); ++part, ++it)
        if (it == p.end() || *it != *part) return false;
    return true;
}

// The path named by "path", if it lies in one of the hub's directories.
std::optional<fs::path> scoped(const PageDirs& dirs, const Json& args, const std::string& op, std::string& why) {
    const auto it = args.find("path");
    if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) {
        why = op + " needs a \"path\"";
        return std::nullopt;
    }
    const fs::path asked(it->get<std::string>());
    if (!asked.is_absolute()) {
        why = op + ": '" + asked.string() + "' is not an absolute path";
        return std::nullopt;
    }
    const auto p = resolved(asked);
    for (const auto* d : {&dirs.config, &dirs.data, &dirs.local_data, &dirs.cache, &dirs.log})
        if (inside(p, *d)) return p;
    why = op + ": '" + asked.string() + "' is outside the hub's directories";
    return std::nullopt;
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
        std::string why;
        const auto p = scoped(dirs, args, "fs.read_dir", why);
        if (!p) return Answer::failure(why);
        std::error_code ec;
        Json entries = Json::array();
        for (const auto& e : fs::directory_iterator(*p, ec)) {
            std::error_code kind;
            entries.push_back(Json{{"name", e.path().filename().string()},
                                   {"isDirectory", e.is_directory(kind)},
                                   {"isFile", e.is_regular_file(kind)}});
        }
        if (ec) return Answer::failure("fs.read_dir: " + p->string() + ": " + ec.message());
        return entries;
    });
    out.emplace_back("fs.read_text_file", [dirs](const Json& args, const std::string&) -> Answer {
        std::string why;
        const auto p = scoped(dirs, args, "fs.read_text_file", why);
        if (!p) return Answer::failure(why);
        std::error_code ec;
        const auto size = fs::file_size(*p, ec);
        if (ec) return Answer::failure("fs.read_text_file: " + p->string() + ": " + ec.message());
        if (size > max_page_read_bytes)
            return Answer::failure("fs.read_text_file: " + p->string() + " holds " + std::to_string(size) +
                                   " bytes, more than a page reads");
        std::ifstream in(*p, std::ios::binary);
        if (!in) return Answer::failure("fs.read_text_file: cannot open " + p->string());
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return Json(std::move(text));
    });
    return out;
}

}  // namespace device_manager::shell
