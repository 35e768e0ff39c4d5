#include "sim/scripted_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korva::sim {

scripted_device::scripted_device(framer split, responder answer)
    : _path(_pty.slave_path()), _split(std::move(split)), _answer(std::move(answer)) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("scripted_device: pipe: ") + std::strerror(errno));
    _wake_read = fds[0];
    _wake_write = fds[1];
    _thread = std::thread([this] { run(); });
}

scripted_device::~scripted_device() {
    {
        std::lock_guard lock(_mutex);
        _quit = true;
    }
    wake();
    _thread.join();
    ::close(_wake_read);
    ::close(_wake_write);
}

void scripted_device::set_responder(responder answer) {
    std::lock_guard lock(_mutex);
    _answer = std::move(answer);
}

void scripted_device::script_next(response r) {
    std::lock_guard lock(_mutex);
    _scripted.push_back(std::move(r));
}

void scripted_device::send(response r) {
    {
        std::lock_guard lock(_mutex);
        schedule_locked(std::move(r), clock::now());
    }
    wake();
}

void scripted_device::hang_up() {
    {
        std::lock_guard lock(_mutex);
        if (_hung_up) return;
        _outgoing.push_front({clock::now(), {}, true});
    }
    wake();
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _hung_up; });
}

bool scripted_device::is_hung_up() const {
    std::lock_guard lock(_mutex);
    return _hung_up;
}

std::vector<bytes> scripted_device::received() const {
    std::lock_guard lock(_mutex);
    return _received;
}

std::vector<std::chrono::steady_clock::time_point> scripted_device::received_at() const {
    std::lock_guard lock(_mutex);
    return _received_at;
}

std::size_t scripted_device::received_count() const {
    std::lock_guard lock(_mutex);
    return _received.size();
}

void scripted_device::received_since(std::size_t from, std::vector<bytes>& messages,
                                     std::vector<clock::time_point>& at) const {
    std::lock_guard lock(_mutex);
    for (std::size_t i = from; i < _received.size(); ++i) {
        messages.push_back(_received[i]);
        at.push_back(_received_at[i]);
    }
}

bool scripted_device::wait_for_received(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _received.size() >= count; });
}

bool scripted_device::wait_until_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _outgoing.empty(); });
}

void scripted_device::schedule_locked(response r, clock::time_point start) {
    // Output keeps its order: nothing overtakes what was scheduled before.
    auto due = _outgoing.empty() ? start : std::max(start, _outgoing.back().due);
    for (auto& s : r) {
        due += s.delay;
        _outgoing.push_back({due, std::move(s.data), s.hang_up});
    }
}

void scripted_device::wake() {
    const char c = 0;
    [[maybe_unused]] const auto n = ::write(_wake_write, &c, 1);
}

void scripted_device::run() {
    for (;;) {
        int wait_ms = -1;
        {
            std::lock_guard lock(_mutex);
            if (_quit) return;
            if (!_outgoing.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    _outgoing.front().due - clock::now());
                wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
        }
        pollfd fds[2] = {{_wake_read, POLLIN, 0}, {_pty.master_fd(), POLLIN, 0}};
        const nfds_t count = _pty.master_fd() >= 0 ? 2 : 1;
        if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(_wake_read, drain, sizeof(drain)) > 0) {
            }
        }
        if (count == 2 && (fds[1].revents & POLLIN)) read_input();
        write_due();
    }
}

void scripted_device::read_input() {
    std::uint8_t chunk[256];
    for (;;) {
        const auto n = ::read(_pty.master_fd(), chunk, sizeof(chunk));
        if (n <= 0) break;
        std::lock_guard lock(_mutex);
        _input.insert(_input.end(), chunk, chunk + n);
    }
    std::unique_lock lock(_mutex);
    for (;;) {
        const std::size_t size = _split(_input);
        if (size == 0 || size > _input.size()) break;
        bytes message(_input.begin(), _input.begin() + static_cast<std::ptrdiff_t>(size));
        _input.erase(_input.begin(), _input.begin() + static_cast<std::ptrdiff_t>(size));
        response r;
        if (!_scripted.empty()) {
            r = std::move(_scripted.front());
            _scripted.pop_front();
        } else if (_answer) {
            r = _answer(message);
        }
        const auto now = clock::now();
        _received.push_back(std::move(message));
        _received_at.push_back(now);
        schedule_locked(std::move(r), now);
    }
    _changed.notify_all();
}

bool scripted_device::wait_for_room() {
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            if (_quit) return false;
        }
        pollfd fds[2] = {{_wake_read, POLLIN, 0}, {_pty.master_fd(), POLLOUT, 0}};
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) return false;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(_wake_read, drain, sizeof(drain)) > 0) {
            }
        }
        if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) return true;
    }
}

void scripted_device::write_due() {
    for (;;) {
        scheduled next;
        {
            std::lock_guard lock(_mutex);
            if (_outgoing.empty() || _outgoing.front().due > clock::now()) return;
            next = std::move(_outgoing.front());
            _outgoing.pop_front();
        }
        if (_pty.master_fd() >= 0) {
            std::size_t done = 0;
            while (done < next.data.size()) {
                const auto n =
                    ::write(_pty.master_fd(), next.data.data() + done, next.data.size() - done);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EINTR) break;
                // A full pty nobody reads: wait for room, or for the quit flag.
                if (!wait_for_room()) return;
            }
            if (next.hang_up) _pty.hang_up();
        }
        std::lock_guard lock(_mutex);
        if (next.hang_up) _hung_up = true;
        _changed.notify_all();
    }
}

}  // namespace korva::sim
