#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "again.hpp"
#include "descriptors/descriptors.hpp"

namespace descriptors {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int max_links = 40;
// EAGAIN: a rename somewhere raced a ".." of the kernel's walk. Past these
// tries the walk of our own answers instead, which renames cannot upset.
constexpr int kernel_tries = 8;

int kernel_open(int dir, const char* path, int flags) noexcept {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// ENOSYS before 5.6; EPERM where a seccomp profile knows no openat2.
bool kernel_refuses(int error) noexcept { return error == ENOSYS || error == EPERM; }

void split_into(std::deque<std::string>& pending, std::string_view path) {
    std::deque<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        const auto end = std::min(path.find('/', at), path.size());
        if (end > at) parts.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

// What of the absolute `target` lies below one of `roots`, compared name by
// name ("." for a root itself); none where it lies below none.
std::optional<std::string> below_roots(std::string_view target, std::span<const std::string> roots) {
    const auto names = [](std::string_view p) {
        std::vector<std::string_view> out;
        for (std::size_t at = 0; at <= p.size();) {
            const auto end = std::min(p.find('/', at), p.size());
            if (const auto n = p.substr(at, end - at); !n.empty() && n != ".") out.push_back(n);
            at = end + 1;
        }
        return out;
    };
    const auto in_target = names(target);
    for (const auto& root : roots) {
        const auto in_root = names(root);
        if (root.empty() || root.front() != '/' || in_root.size() > in_target.size()) continue;
        if (!std::equal(in_root.begin(), in_root.end(), in_target.begin())) continue;
        std::string rest = ".";
        for (auto it = in_target.begin() + static_cast<std::ptrdiff_t>(in_root.size()); it != in_target.end(); ++it)
            rest.append("/").append(*it);
        return rest;
    }
    return std::nullopt;
}

// The text of the link `name` in `dir` ("" for `dir` itself, an O_PATH
// descriptor of the link); none with errno set.
std::optional<std::string> link_text(int dir, const char* name) {
    char buf[PATH_MAX];
    const auto n = ::readlinkat(dir, name, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) == sizeof buf) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

bool in_proc(int dir) noexcept {
    struct statfs fs {};
    return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Name by name from `dir`: each directory is opened without following a
// link, ".." goes back to the directory the walk came from (never above
// `dir`), and a link's text is walked in its place from where it lies.
int walk_beneath(int dir, std::string_view path, int flags, Beneath* how) {
    const auto refuse = [&](Outside why, int error, std::string_view link = {}, std::string_view target = {}) {
        if (how) {
            how->outside = why;
            how->link = link;
            how->target = target;
        }
        errno = error;
        return -1;
    };
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (path.front() == '/') return refuse(Outside::absolute_path, EXDEV);
    std::vector<Fd> walked;  // the directories descended into, the last the one the walk is in
    const auto here = [&] { return walked.empty() ? dir : walked.back().get(); };
    std::deque<std::string> pending;
    split_into(pending, path);
    int extra = path.back() == '/' ? O_DIRECTORY : 0;
    std::optional<std::pair<std::string, std::string>> absolute;  // the last absolute link followed
    for (int links = 0; !pending.empty();) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (walked.empty() && absolute) return refuse(Outside::absolute_link, EXDEV, absolute->first, absolute->second);
            if (walked.empty()) return refuse(Outside::climbs, EXDEV);
            walked.pop_back();
            continue;
        }
        std::optional<std::string> target;
        if (!pending.empty()) {
            Fd next(again_on_eintr([&] { return ::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
            struct stat st {};
            if (!next || ::fstat(next.get(), &st) != 0) return -1;
            if (S_ISDIR(st.st_mode)) {
                walked.push_back(std::move(next));
                continue;
            }
            if (!S_ISLNK(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            if (!(target = link_text(next.get(), ""))) return -1;
        } else {
            const int fd = again_on_eintr(
                [&] { return ::openat(here(), name.c_str(), flags | extra | O_NOFOLLOW | O_CLOEXEC, 0); });
            if (flags & O_NOFOLLOW) return fd;  // the caller's own: a link there is refused
            if (fd >= 0) {
                struct stat st {};
                // O_PATH opens the link itself rather than refusing it.
                if (!(flags & O_PATH) || (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode))) return fd;
                ::close(fd);
            } else if (errno != ELOOP && errno != ENOTDIR) {
                return -1;
            }
            const int failed = errno;
            if (!(target = link_text(here(), name.c_str()))) {
                errno = errno == EINVAL ? failed : errno;  // no link: the open's own answer
                return -1;
            }
        }
        if (++links > max_links) {
            errno = ELOOP;
            return -1;
        }
        if (in_proc(here())) return refuse(Outside::proc_link, ELOOP, name, *target);
        if (target->empty()) {
            errno = ENOENT;
            return -1;
        }
        if (target->front() == '/') {
            const auto rest = below_roots(*target, how ? how->roots : std::span<const std::string>{});
            if (!rest) return refuse(Outside::absolute_link, EXDEV, name, *target);
            walked.clear();
            absolute.emplace(name, *target);
            *target = *rest;
        }
        if (pending.empty() && target->back() == '/') extra = O_DIRECTORY;
        split_into(pending, *target);
    }
    // The path ended on a directory reached (".", "..", a trailing "/").
    return again_on_eintr([&] { return ::openat(here(), ".", flags | extra | O_CLOEXEC, 0); });
}

int open_beneath_as(int dir, const char* path, int flags, Beneath* how) noexcept {
    if (how) {
        how->outside = Outside::no;
        how->link.clear();
        how->target.clear();
    }
    if (beneath_way() == BeneathWay::kernel) {
        for (int tries = 0;; ++tries) {
            const int fd = kernel_open(dir, path, flags);
            if (fd >= 0) return fd;
            if (errno == EINTR || (errno == EAGAIN && tries + 1 < kernel_tries)) continue;
            break;
        }
        // Refused as leading out: the walk says why, or follows the absolute
        // link that stays beneath the directory's own name.
        const bool outside = errno == EXDEV || errno == ELOOP;
        if (!kernel_refuses(errno) && errno != EAGAIN && !(outside && how)) return -1;
    }
    try {
        return walk_beneath(dir, path, flags, how);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace

BeneathWay beneath_way() noexcept {
    static const BeneathWay way = [] {
        const Fd root(open_file("/", O_PATH | O_DIRECTORY));
        const Fd probe(kernel_open(root.get(), ".", O_PATH | O_DIRECTORY));
        return !probe && kernel_refuses(errno) ? BeneathWay::walk : BeneathWay::kernel;
    }();
    return way;
}

std::string_view describe(BeneathWay way) noexcept {
    return way == BeneathWay::kernel
               ? "paths beneath a directory open through openat2"
               : "openat2 is refused here: paths beneath a directory open name by name, without following links out";
}

int open_beneath(int dir, const char* path, int flags) noexcept { return open_beneath_as(dir, path, flags, nullptr); }

int open_beneath(int dir, const char* path, int flags, Beneath& how) noexcept {
    return open_beneath_as(dir, path, flags, &how);
}

}  // namespace descriptors
