#pragma once
// A pseudo-terminal under the name of one just freed, as another program's
// gets it: the kernel hands a freed number to the next pty opened anywhere on
// the machine, with the same device and inode numbers, and most often the
// same creation time (the node's clock ticks coarsely). It is opened as soon
// as the number is free again; when another process takes it first there is
// none, and the caller tries again with another freed pty.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scripted_device.hpp"
#include "support/wait.hpp"

namespace korva::test {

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

// A device that `make` opens on a pty of its own (a unique_ptr to anything
// with a path()), at `path` once its number is free again (whoever held the
// freed pty open may take a moment to close it); null when another pty took
// the number or it stayed taken for ten seconds.
template <class Make>
auto pty_successor(const std::string& path, Make make) -> decltype(make()) {
    const long wanted = pty_number(path);
    if (wanted < 0) return nullptr;
    // Lower free numbers come first: they are held until the wanted one comes.
    std::vector<decltype(make())> below;
    decltype(make()) successor;
    eventually([&] {
        auto opened = make();
        const long number = pty_number(opened->path());
        if (number == wanted) successor = std::move(opened);
        else if (number < wanted) below.push_back(std::move(opened));
        // Past it: the wanted one is still held, or someone took it.
        return successor != nullptr;
    });
    return successor;
}

// A device that counts every byte written to it as a message and answers none.
inline std::unique_ptr<sim::scripted_device> pty_successor(const std::string& path) {
    return pty_successor(path, [] {
        return std::make_unique<sim::scripted_device>(
            [](std::span<const std::uint8_t> in) { return in.size(); }, nullptr);
    });
}

}  // namespace korva::test
