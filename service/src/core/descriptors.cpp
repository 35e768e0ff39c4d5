#include "core/descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korva::core::fd {

int open_file(const char* path, int flags) noexcept {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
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
