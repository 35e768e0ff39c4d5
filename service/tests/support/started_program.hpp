#pragma once
// A program that a script started, found among the script's children, and
// the descriptors it was handed: those that name a file of a folder and stay
// open across exec, as a descriptor the script opened for itself would.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korva::test {

// The child of `parent` whose command is `name` (as the kernel keeps it, cut
// to 15 characters); 0 when it has none.
inline pid_t child_named(pid_t parent, const std::string& name) {
    const auto comm = name.substr(0, 15);
    pid_t found = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid ...": the command may hold spaces and brackets.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const auto ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) {
            found = static_cast<pid_t>(std::atoi(e->d_name));
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The descriptors of `pid` past the standard three that name a file in
// `folder` and would pass on to a program it starts, one "N target" each.
inline std::vector<std::string> inherited_files_in(pid_t pid, const std::filesystem::path& folder) {
    std::vector<std::string> out;
    const auto dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/fd", ec)) {
        const auto number = e.path().filename().string();
        if (std::atoi(number.c_str()) <= 2) continue;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (ec || !target.string().starts_with(folder.string() + "/")) continue;
        std::ifstream info(dir + "/fdinfo/" + number);
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("flags:") && !(std::strtoul(line.c_str() + 6, nullptr, 8) & O_CLOEXEC))
                out.push_back(number + " " + target.string());
    }
    return out;
}

}  // namespace korva::test
