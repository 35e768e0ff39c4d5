#pragma once
// A loopback HTTP stand-in: answers each connection with the bytes a script
// gives for the request, or keeps silent, or closes part way.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hub_test {

// A loopback port bound for the process's life but never listening: every
// connection to it is refused.
inline std::uint16_t closed_port() {
    static const std::uint16_t port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }();
    return port;
}

class StubServer {
public:
    struct Answer {
        std::string bytes;    // written as they are
        bool silent = false;  // read the request, never answer (until the server ends)
    };
    // Given the request's head line and body.
    using Script = std::function<Answer(const std::string& head, const std::string& body)>;

    // Port 0: one the system picks.
    explicit StubServer(Script script, std::uint16_t port = 0) : _script(std::move(script)) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        ::listen(_fd, 16);
        _thread = std::thread([this] { serve(); });
    }
    ~StubServer() {
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _thread.join();
        std::lock_guard lock(_mutex);
        for (int c : _held) ::close(c);
    }
    std::uint16_t port() const noexcept { return _port; }
    std::vector<std::string> heads() {
        std::lock_guard lock(_mutex);
        return _heads;
    }

    static Answer json(int status, const std::string& body, const std::string& reason = "OK") {
        return {"HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body,
                false};
    }

private:
    void serve() {
        while (!_stop) {
            const int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string in;
            char buf[4096];
            std::size_t head_end = std::string::npos;
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            if (head_end == std::string::npos) {
                ::close(c);
                continue;
            }
            std::size_t length = 0;
            if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end)
                length = std::stoul(in.substr(at + 16));
            while (in.size() < head_end + 4 + length) {
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            const auto head = in.substr(0, in.find("\r\n"));
            {
                std::lock_guard lock(_mutex);
                _heads.push_back(head);
            }
            const auto answer = _script(head, in.substr(head_end + 4));
            if (answer.silent) {
                std::lock_guard lock(_mutex);
                _held.push_back(c);
                continue;
            }
            std::size_t off = 0;
            while (off < answer.bytes.size()) {
                const auto n = ::send(c, answer.bytes.data() + off, answer.bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    Script _script;
    int _fd = -1;
    std::uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::mutex _mutex;
    std::vector<std::string> _heads;
    std::vector<int> _held;
};

}  // namespace hub_test
