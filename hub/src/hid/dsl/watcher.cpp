#include "hid/dsl/watcher.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"
#include "hid/dsl/loader.hpp"
#include "hid/report.hpp"

namespace device_manager::hid::dsl {

namespace {


std::string watcher_errno_text(int e) { return std::system_category().message(e); }

WatchEvent kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return WatchEvent::Create;
    if (mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_Q_OVERFLOW)) return WatchEvent::Modify;
    if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) return WatchEvent::Remove;
    return WatchEvent::Other;
}

class InotifySource final : public WatchEventSource {
public:
    explicit InotifySource(int fd) : _fd(fd) {}
    ~InotifySource() override { ::close(_fd); }
    InotifySource(const InotifySource&) = delete;
    InotifySource& operator=(const InotifySource&) = delete;

    std::optional<WatchEvent> next() override {
        while (_pending.empty())
            if (!fill(-1)) return std::nullopt;
        return pop();
    }

    std::optional<WatchEvent> next_until(std::chrono::steady_clock::time_point deadline, bool& ended) override {
        ended = false;
        if (_pending.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
            if (!fill(timeout)) {
                ended = true;
                return std::nullopt;
            }
        }
        if (_pending.empty()) return std::nullopt;
        return pop();
    }

private:
    WatchEvent pop() {
        const auto e = _pending.front();
        _pending.pop_front();
        return e;
    }

    // False once the descriptor fails for good; a time-out reads nothing.
    bool fill(int timeout_ms) {
        pollfd p{_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0) return errno == EINTR;
        if (r == 0) return true;
        if (p.revents & (POLLERR | POLLNVAL)) return false;
        alignas(inotify_event) char buf[16384];
        const auto n = ::read(_fd, buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
            inotify_event ev{};
            std::memcpy(&ev, buf + at, sizeof ev);
            _pending.push_back(kind_of(ev.mask));
            at += sizeof(inotify_event) + ev.len;
        }
        return true;
    }

    int _fd;
    std::deque<WatchEvent> _pending;
};

class SteadyClock final : public WatchClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::unique_ptr<WatchEventSource> inotify_source(const std::filesystem::path& directory) {
    const int fd = descriptors::make_inotify(IN_NONBLOCK);
    if (fd < 0) {
        report(framework::LogLevel::Warn, "[DSL] Failed to create file watcher: " + watcher_errno_text(errno) + "\n");
        return nullptr;
    }
    constexpr std::uint32_t mask =
        IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
    if (::inotify_add_watch(fd, directory.c_str(), mask) < 0) {
        const int e = errno;
        ::close(fd);
        report(framework::LogLevel::Warn, "[DSL] Failed to watch " + debug_quote(directory.string()) + ": " + watcher_errno_text(e) + "\n");
        return nullptr;
    }
    return std::make_unique<InotifySource>(fd);
}

WatchClock& steady_watch_clock() {
    // Never destroyed: the watcher thread is detached and may still be
    // waiting on it while the process's statics go at exit.
    static auto* const clock = new SteadyClock();
    return *clock;
}

void run_watcher(const std::filesystem::path& directory, WatchEventSource& events, WatchClock& clock,
                 const GestureSender& sender) {
    const std::string quoted = debug_quote(directory.string());
    for (;;) {
        const auto event = events.next();
        if (!event) {
            report(framework::LogLevel::Info, "[DSL] File watcher channel closed, stopping\n");
            return;
        }
        if (*event == WatchEvent::Other) continue;
        // Everything until the deadline belongs to this change, whatever it is.
        const auto deadline = clock.now() + watcher_debounce;
        while (clock.now() < deadline) {
            bool ended = false;
            (void)events.next_until(deadline, ended);
            if (ended) return;
        }
        auto result = compile_gesture_directory(directory);
        if (!result.ok()) {
            std::string lines = "[DSL] Gesture reload failed, keeping current gestures:\n";
            for (const auto& m : result.messages) lines += "[DSL]   " + m + "\n";
            report(framework::LogLevel::Warn, lines);
            continue;
        }
        const auto count = result.gestures.size();
        if (!sender(std::move(result.gestures))) {
            report(framework::LogLevel::Info, "[DSL] Actor channel closed, stopping watcher\n");
            return;
        }
        report(framework::LogLevel::Info, "[DSL] Reloaded " + std::to_string(count) + " gestures from " + quoted + "\n");
    }
}

void run_watcher(const std::filesystem::path& directory, const GestureSender& sender) {
    auto source = inotify_source(directory);
    if (!source) return;
    report(framework::LogLevel::Info, "[DSL] Watching " + debug_quote(directory.string()) + " for gesture changes\n");
    run_watcher(directory, *source, steady_watch_clock(), sender);
}

Expected<std::thread> spawn_gesture_watcher(const std::filesystem::path& directory, GestureSender sender) {
    try {
        std::thread t([directory, sender = std::move(sender)] {
            ::pthread_setname_np(::pthread_self(), "gesture-watcher");
            run_watcher(directory, sender);
        });
        return t;
    } catch (const std::system_error&) {
        return Expected<std::thread>::failure("failed to spawn gesture watcher thread");
    }
}

}  // namespace device_manager::hid::dsl
