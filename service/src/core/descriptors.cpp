#include "core/descriptors.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korva::core::fd {

int open_file(const char* path, int flags) noexcept {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int open_beneath(int dir, const char* path, int flags) noexcept {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced a ".." of the walk; the kernel asks to try again.
    int fd = -1;
    for (int tries = 0; tries < 8; ++tries) {
        fd = static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    return fd;
}

int open_terminal(const char* path) noexcept {
    return open_file(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
}

int open_socket(int domain, int type, int protocol) noexcept {
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int accept_connection(int listener) noexcept {
    int fd;
    do fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void unique_fd::reset(int fd) noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
}

}  // namespace korva::core::fd
