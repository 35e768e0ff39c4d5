#pragma once

// openat2 answering an error, as old kernels (ENOSYS) and the seccomp
// profiles of containers and sandboxes (EPERM) answer it: a seccomp filter
// in this process, inherited by every program it starts from then on. Where
// a test must go on without it, it runs in a child of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

namespace descriptors_test {

#if defined(__x86_64__)
inline constexpr unsigned filtered_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned filtered_arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// Empty once openat2 answers `error` here; else why it could not be made to.
inline std::string refuse_openat2(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filtered_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return std::string("no seccomp filter here: ") + std::strerror(errno);
    open_how how{};
    if (::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != error)
        return "openat2 still answers past the filter";
    return {};
}

// A test's name for a way: 0 for openat2 as the kernel answers it.
inline std::string way_name(int refused) {
    return refused == 0 ? "Openat2" : refused == ENOSYS ? "Enosys" : refused == EPERM ? "Eperm" : "Errno" + std::to_string(refused);
}

// `body` in a forked child where openat2 answers `error`: what it said went
// wrong ("" for nothing), or what kept it from answering.
inline std::string without_openat2(int error, const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        ::close(ends[0]);
        std::string said = refuse_openat2(error);
        if (said.empty()) said = body();
        for (std::size_t at = 0; at < said.size();) {
            const auto n = ::write(ends[1], said.data() + at, said.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string said;
    constexpr int bound_ms = 120'000;
    for (char buf[4096];;) {
        pollfd p{ends[0], POLLIN, 0};
        if (::poll(&p, 1, bound_ms) != 1) {
            ::kill(pid, SIGKILL);
            said = "the child without openat2 did not finish within 120 s; it had said: " + said;
            break;
        }
        const auto n = ::read(ends[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        said += " (the child ended with status " + std::to_string(status) + ")";
    return said;
}

}  // namespace descriptors_test
