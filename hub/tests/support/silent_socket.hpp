#pragma once
// A Unix socket listener that accepts connections, reads what they send and
// never answers: a stand-in for a server (an X display, a bus) that hangs.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hub_test {

class SilentSocket {
public:
    // `abstract`: in the abstract namespace rather than the file system.
    explicit SilentSocket(const std::string& path, bool abstract = false) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        const std::size_t skip = abstract ? 1 : 0;
        if (fd < 0 || path.size() + skip >= sizeof at.sun_path) {
            if (fd >= 0) ::close(fd);
            return;
        }
        std::memcpy(at.sun_path + skip, path.data(), path.size());
        const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + skip + path.size() + (abstract ? 0 : 1));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            return;
        }
        _fd = fd;
        _thread = std::thread([this] { serve(); });
    }
    ~SilentSocket() {
        if (_fd < 0) return;
        hang_up();
        _stop = true;
        _thread.join();
        ::close(_fd);
        std::lock_guard l(_mutex);
        for (const int c : _accepted) ::close(c);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    bool ok() const { return _fd >= 0; }
    std::size_t accepted() {
        std::lock_guard l(_mutex);
        return _accepted.size();
    }
    // Bytes read from every connection so far.
    std::size_t received() const { return _received.load(); }
    void hang_up() {
        std::lock_guard l(_mutex);
        for (const int c : _accepted) ::shutdown(c, SHUT_RDWR);
    }

private:
    void serve() {
        std::vector<int> ended;  // read to their end: polled no more
        while (!_stop) {
            std::vector<pollfd> polled{{_fd, POLLIN, 0}};
            {
                std::lock_guard l(_mutex);
                for (const int c : _accepted)
                    if (std::find(ended.begin(), ended.end(), c) == ended.end()) polled.push_back({c, POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            if (polled[0].revents & POLLIN) {
                const int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard l(_mutex);
                    _accepted.push_back(c);
                }
            }
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (!polled[i].revents) continue;
                char buf[512];
                const auto n = ::read(polled[i].fd, buf, sizeof buf);
                if (n > 0) _received += std::size_t(n);
                else ended.push_back(polled[i].fd);
            }
        }
    }

    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::atomic<std::size_t> _received{0};
    std::thread _thread;
    std::mutex _mutex;
    std::vector<int> _accepted;
};

}  // namespace hub_test
