#include "descriptors/descriptors.hpp"

#include "again.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace descriptors {

int open_file(const char* path, int flags, mode_t mode) noexcept {
    return again_on_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int open_file_at(int dir, const char* path, int flags, mode_t mode) noexcept {
    return again_on_eintr([&] { return ::openat(dir, path, flags | O_CLOEXEC, mode); });
}

int open_terminal(const char* path) noexcept { return open_file(path, O_RDWR | O_NOCTTY | O_NONBLOCK); }

int make_socket(int domain, int type, int protocol) noexcept { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int accept_connection(int listener, int flags) noexcept {
    return again_on_eintr([&] { return ::accept4(listener, nullptr, nullptr, flags | SOCK_CLOEXEC); });
}

int make_pipe(int (&ends)[2], int flags) noexcept { return ::pipe2(ends, flags | O_CLOEXEC); }

int make_eventfd(unsigned initial, int flags) noexcept { return ::eventfd(initial, flags | EFD_CLOEXEC); }

int make_inotify(int flags) noexcept { return ::inotify_init1(flags | IN_CLOEXEC); }

int duplicate(int fd) noexcept { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int close_on_exec(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return -1;
    return fd;
}

int spawn(pid_t& pid, const char* program, posix_spawn_file_actions_t* actions, char* const argv[], char* const envp[],
          bool search) noexcept {
    posix_spawn_file_actions_t own;
    if (!actions) {
        if (const int rc = ::posix_spawn_file_actions_init(&own); rc != 0) return rc;
    }
    auto* used = actions ? actions : &own;
    int rc = ::posix_spawn_file_actions_addclosefrom_np(used, STDERR_FILENO + 1);
    if (rc == 0)
        rc = search ? ::posix_spawnp(&pid, program, used, nullptr, argv, envp)
                    : ::posix_spawn(&pid, program, used, nullptr, argv, envp);
    if (!actions) ::posix_spawn_file_actions_destroy(&own);
    return rc;
}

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
