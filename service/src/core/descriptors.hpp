#pragma once

#include <utility>

// Every descriptor the library opens comes from here, close-on-exec from its
// creation: the hub that loads the library starts other programs (pkexec,
// systemctl, xdg-open and the browser it opens), which must not keep the
// service's serial ports, files and connections open. One helper per kind;
// each returns the new descriptor, or -1 with errno set.
namespace korva::core::fd {

// A file or directory, with `flags` as open(2) takes them (O_PATH included).
int open_file(const char* path, int flags) noexcept;
// A file that a client names below the directory `dir`: the kernel resolves
// `path` from `dir` and fails with EXDEV where a link or ".." leads out of it,
// so what is opened is what was checked.
int open_beneath(int dir, const char* path, int flags) noexcept;

// A serial port: read and write, non-blocking, never the caller's
// controlling terminal.
int open_terminal(const char* path) noexcept;

// A socket, with `type` as socket(2) takes it.
int open_socket(int domain, int type, int protocol) noexcept;
// The next connection waiting on a listening socket.
int accept_connection(int listener) noexcept;

// Closes what it holds when it goes.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : _fd(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : _fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const noexcept { return _fd; }
    explicit operator bool() const noexcept { return _fd >= 0; }
    int release() noexcept { return std::exchange(_fd, -1); }
    void reset(int fd = -1) noexcept;

private:
    int _fd = -1;
};

}  // namespace korva::core::fd
