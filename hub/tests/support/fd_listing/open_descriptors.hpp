#pragma once
// A process's open descriptors as /proc shows them: each one's number, what
// it is (a path, or "socket:[inode]" and the socket's kind and ports from the
// kernel's tables) and whether it closes on exec. Read by the stand-in for a
// program the hub starts, and by the tests for the hub itself.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace hub_test {

struct OpenDescriptor {
    int number = -1;
    std::string target;  // "socket:[42] tcp port 10000 to port 52954"
    bool close_on_exec = false;
    std::string line() const { return std::to_string(number) + " " + target; }
};

// What kind of socket `inode` is: "tcp port 10000 to port 52954", "unix
// /path", "netlink"; empty when no table knows it.
inline std::string socket_kind(const std::string& inode) {
    const struct {
        const char* table;
        const char* kind;
        std::size_t inode_field;  // counted from 0
    } tables[] = {{"/proc/net/tcp", "tcp", 9}, {"/proc/net/tcp6", "tcp6", 9}, {"/proc/net/unix", "unix", 6},
                  {"/proc/net/netlink", "netlink", 9}};
    const auto port = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos ? address : std::to_string(std::strtoul(address.c_str() + colon + 1, nullptr, 16));
    };
    for (const auto& t : tables) {
        std::ifstream in(t.table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() <= t.inode_field || f[t.inode_field] != inode) continue;
            std::string out = t.kind;
            if (out.starts_with("tcp")) out += " port " + port(f[1]) + " to port " + port(f[2]);
            if (out == "unix" && f.size() > 7) out += " " + f[7];
            return out;
        }
    }
    return {};
}

inline std::string link_of(const std::string& dir, int number) {
    char target[4096] = {};
    const auto n = ::readlink((dir + "/fd/" + std::to_string(number)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

// The descriptors of `pid` ("self": this process, less the one reading them).
inline std::vector<OpenDescriptor> open_descriptors(const std::string& pid = "self") {
    std::vector<OpenDescriptor> out;
    const std::string dir = "/proc/" + pid;
    DIR* d = ::opendir((dir + "/fd").c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        OpenDescriptor o;
        o.number = std::atoi(e->d_name);
        if (pid == "self" && o.number == ::dirfd(d)) continue;
        o.target = link_of(dir, o.number);
        out.push_back(std::move(o));
    }
    ::closedir(d);
    // Only now: the tables and files read here would be listed themselves.
    std::vector<OpenDescriptor> still;
    for (auto& o : out) {
        std::ifstream info(dir + "/fdinfo/" + std::to_string(o.number));
        bool open = false;
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("flags:")) {
                open = true;
                o.close_on_exec = std::strtoul(line.c_str() + 6, nullptr, 8) & O_CLOEXEC;
            }
        // Closed since it was listed, or its number taken by another.
        if (!open || link_of(dir, o.number) != o.target) continue;
        if (o.target.starts_with("socket:[")) {
            const auto kind = socket_kind(o.target.substr(8, o.target.size() - 9));
            if (!kind.empty()) o.target += " " + kind;
        }
        still.push_back(std::move(o));
    }
    return still;
}

}  // namespace hub_test
