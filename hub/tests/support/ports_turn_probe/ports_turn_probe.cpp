// A test process taking turns on the default ports, driven through its
// standard streams: `ports_turn_probe FIRST THEN` takes FIRST ("share" or
// "none") at its start and says "ready", takes THEN ("share", "alone" or
// "bridge") once a line arrives and says "got" (or "overlap: ..." when
// another probe holds what it was to have alone), and keeps it until its
// standard input closes. The lock files and the probes' marks live in TMPDIR.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/default_ports_turn.hpp"

namespace {

std::string take(const std::string& what) {
    auto& turn = hub_test::DefaultPortsTurn::process();
    if (what == "share") return turn.share();
    if (what == "alone") return turn.take_alone();
    if (what == "bridge") return turn.take_bridge();
    if (what == "none") return {};
    return "no such turn: " + what;
}

std::filesystem::path mark(const std::string& what) { return std::filesystem::temp_directory_path() / ("held-" + what); }

// The marks of what this turn excludes that another probe holds, after
// leaving its own.
std::string overlap(const std::string& what, std::vector<std::filesystem::path>& left) {
    if (what == "share") return std::filesystem::exists(mark("alone")) ? "the ports are held alone" : "";
    const int fd = ::open(mark(what).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "another probe holds " + what;
    ::close(fd);
    left.push_back(mark(what));
    if (what == "bridge" && std::filesystem::exists(mark("alone"))) return "the ports are held alone";
    if (what == "alone" && std::filesystem::exists(mark("bridge"))) return "another probe holds the bridge";
    return {};
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (const auto why = take(argv[1]); !why.empty()) {
        say("failed: " + why);
        return 1;
    }
    say("ready");
    char c = 0;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
    if (const auto why = take(argv[2]); !why.empty()) {
        say("failed: " + why);
        return 1;
    }
    std::vector<std::filesystem::path> left;
    const auto clash = overlap(argv[2], left);
    say(clash.empty() ? "got" : "overlap: " + clash);
    while (::read(0, &c, 1) > 0) {
    }
    for (const auto& p : left) std::filesystem::remove(p);
    return 0;
}
