#pragma once

// Every descriptor the service and the hub open is close-on-exec from its
// creation: the programs the hub starts (pkexec, systemctl, xdg-open and the
// browser that one opens) must not keep their files, ports and connections
// open. One function per kind of descriptor; each answers -1 (nullptr) with
// errno set, as the call it wraps does, and tries again where a signal
// interrupted it.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <spawn.h>
#include <sys/types.h>

#include "descriptors/stream.h"

namespace descriptors {

// open(2) and openat(2).
int open_file(const char* path, int flags, mode_t mode = 0) noexcept;
int open_file_at(int dir, const char* path, int flags, mode_t mode = 0) noexcept;
// A serial port: read and write, non-blocking, never the caller's
// controlling terminal.
int open_terminal(const char* path) noexcept;

// `path`, relative, beneath the directory `dir` and never out of it: no
// absolute path, no ".." above `dir`, no link that leads out (EXDEV), no
// link through /proc (ELOOP). Links inside are followed, relative ones from
// where they lie. What is opened is what was checked: the walk itself stays
// beneath `dir`, whatever is renamed meanwhile.
int open_beneath(int dir, const char* path, int flags) noexcept;

// Why a path was refused as leading out of its directory.
enum class Outside {
    no,             // it was not (or the open failed for another reason)
    absolute_path,  // the path itself is absolute
    climbs,         // a ".." above the directory
    absolute_link,  // a link to an absolute path that is not beneath `roots`
    proc_link,      // a link of /proc's
};

struct Beneath {
    // The directory's own absolute names: a link to an absolute path beneath
    // one of them is followed as the path below the directory (log rotators
    // write such links). Empty: every absolute link leads out.
    std::span<const std::string> roots;
    // Said on EXDEV and ELOOP: why, and the link and its text where a link did.
    Outside outside = Outside::no;
    std::string link, target;
};
int open_beneath(int dir, const char* path, int flags, Beneath& how) noexcept;

// How paths beneath a directory are opened in this process: by the kernel
// (openat2), or name by name where openat2 is refused (kernels before 5.6,
// seccomp profiles of containers and sandboxes). Decided once.
enum class BeneathWay { kernel, walk };
BeneathWay beneath_way() noexcept;
// A line for the log that says which way is in use.
std::string_view describe(BeneathWay way) noexcept;
// fopen(3).
inline std::FILE* open_stream(const char* path, const char* mode) noexcept { return descriptors_open_stream(path, mode); }
// socket(2), accept4(2), pipe2(2), eventfd(2), inotify_init1(2) with their
// own flags besides.
int make_socket(int domain, int type, int protocol) noexcept;
int accept_connection(int listener, int flags = 0) noexcept;
int make_pipe(int (&ends)[2], int flags = 0) noexcept;
int make_eventfd(unsigned initial, int flags = 0) noexcept;
int make_inotify(int flags = 0) noexcept;
// dup(2).
int duplicate(int fd) noexcept;
// A descriptor a library opened itself (an X connection, say): marked so that
// the programs we start do not keep it. Answers `fd`, or -1 with errno.
int close_on_exec(int fd) noexcept;

// posix_spawn(3), or posix_spawnp(3) with `search`: the program gets what
// `actions` (may be null) give it on 0, 1 and 2 and nothing else of the
// hub's, whatever a library left inheritable. `actions` gains that close.
// Answers 0 or the error number, as they do.
int spawn(pid_t& pid, const char* program, posix_spawn_file_actions_t* actions, char* const argv[], char* const envp[],
          bool search) noexcept;

// A whole file's bytes, where a stream would leave its descriptor inheritable.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::error_code& ec);
inline std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::error_code ignored;
    return read_whole(path, ignored);
}

// One descriptor, closed with its owner.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : _fd(fd) {}
    Fd(Fd&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o._fd, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return _fd; }
    explicit operator bool() const noexcept { return _fd >= 0; }
    int release() noexcept { return std::exchange(_fd, -1); }
    void reset(int fd = -1) noexcept;

private:
    int _fd = -1;
};

}  // namespace descriptors
