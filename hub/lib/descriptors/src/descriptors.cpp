#include "descriptors/descriptors.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" FILE* descriptors_open_stream(const char* path, const char* mode) {
    // glibc's "e" opens the stream's descriptor with O_CLOEXEC.
    char with_e[16];
    const std::size_t n = std::strlen(mode);
    if (n + 2 > sizeof with_e) {
        errno = EINVAL;
        return nullptr;
    }
    std::memcpy(with_e, mode, n);
    with_e[n] = 'e';
    with_e[n + 1] = '\0';
    return std::fopen(path, with_e);
}

namespace descriptors {

int open_file(const char* path, int flags, mode_t mode) noexcept { return ::open(path, flags | O_CLOEXEC, mode); }

int open_file_at(int dir, const char* path, int flags, mode_t mode) noexcept {
    return ::openat(dir, path, flags | O_CLOEXEC, mode);
}

int open_beneath(int dir, const char* path, int flags) noexcept {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

int make_socket(int domain, int type, int protocol) noexcept { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int accept_connection(int listener, int flags) noexcept { return ::accept4(listener, nullptr, nullptr, flags | SOCK_CLOEXEC); }

int make_pipe(int (&ends)[2], int flags) noexcept { return ::pipe2(ends, flags | O_CLOEXEC); }

int make_eventfd(unsigned initial, int flags) noexcept { return ::eventfd(initial, flags | EFD_CLOEXEC); }

int make_inotify(int flags) noexcept { return ::inotify_init1(flags | IN_CLOEXEC); }

int duplicate(int fd) noexcept { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

std::optional<std::string> read_whole(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    Fd fd(open_file(path.c_str(), O_RDONLY | O_NOCTTY));
    if (!fd) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec.assign(errno, std::generic_category());
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void Fd::reset(int fd) noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
}

}  // namespace descriptors
