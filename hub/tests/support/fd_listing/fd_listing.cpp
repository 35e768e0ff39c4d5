// A stand-in for a program the hub starts (pkexec, say): it writes the
// descriptors it was started with, one a line ("3 socket:[4242] tcp port
// 10000 to port 52954"), to the file KORVA_FD_LISTING names, and ends with 0.
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "support/fd_listing/open_descriptors.hpp"

int main() {
    const char* out = std::getenv("KORVA_FD_LISTING");
    if (!out || !*out) return 2;
    std::string lines;
    for (const auto& d : hub_test::open_descriptors()) lines += d.line() + "\n";
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 4;
    const bool written = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    ::close(fd);
    return written ? 0 : 5;
}
