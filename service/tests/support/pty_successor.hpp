#pragma once
// A pseudo-terminal under the name of one just freed, as another program's
// gets it: the kernel hands a freed number to the next pty opened anywhere on
// the machine, with the same device and inode numbers. It is opened as soon
// as the number is free again; when another process takes it first there is
// none, and the caller tries again with another freed pty.

#include <sys/stat.h>
#include <time.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scripted_device.hpp"
#include "support/wait.hpp"

namespace korva::test {

// The creation time a pty's node carries.
inline timespec creation_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return st.st_ctim;
}

// The pty number in a /dev/pts path, or -1.
inline long pty_number(const std::string& path) {
    constexpr std::string_view dir = "/dev/pts/";
    if (!path.starts_with(dir)) return -1;
    try {
        return std::stol(path.substr(dir.size()));
    } catch (const std::exception&) {
        return -1;
    }
}

// A device that counts every byte written to it as a message and answers
// none, at `path` once its number is free again (whoever held the freed pty
// open may take a moment to close it); null when another pty took the number
// or it stayed taken for ten seconds. `freed_created` is the freed pty's
// creation time: the node's clock ticks coarsely, so the successor is opened
// once it has moved past it, as it has for any pty opened later than a tick
// after the first.
inline std::unique_ptr<sim::scripted_device> pty_successor(const std::string& path,
                                                           timespec freed_created) {
    const auto after = [&](const timespec& t) {
        return t.tv_sec > freed_created.tv_sec ||
               (t.tv_sec == freed_created.tv_sec && t.tv_nsec > freed_created.tv_nsec);
    };
    const bool ticked = eventually([&] {
        timespec now{};
        return ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && after(now);
    });
    const long wanted = pty_number(path);
    if (!ticked || wanted < 0) return nullptr;
    // Lower free numbers come first: they are held until the wanted one comes.
    std::vector<std::unique_ptr<sim::scripted_device>> below;
    std::unique_ptr<sim::scripted_device> successor;
    eventually([&] {
        auto opened = std::make_unique<sim::scripted_device>(
            [](std::span<const std::uint8_t> in) { return in.size(); }, nullptr);
        const long number = pty_number(opened->path());
        if (number == wanted) successor = std::move(opened);
        else if (number < wanted) below.push_back(std::move(opened));
        // Past it: the wanted one is still held, or someone took it.
        return successor != nullptr;
    });
    return successor;
}

}  // namespace korva::test
