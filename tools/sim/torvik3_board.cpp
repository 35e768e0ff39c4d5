#include "sim/torvik3_board.hpp"

namespace korva::sim {

namespace {

std::shared_ptr<torvik3> arm_with(const torvik3::info& info) {
    auto arm = std::make_shared<torvik3>();
    arm->set_info(info);
    return arm;
}

}  // namespace

torvik3_board::torvik3_board(const torvik3::info& info, hooks h)
    : _hooks(std::move(h)), _next(info), _arm(arm_with(info)), _port(std::make_unique<replug_port>(_arm->path())) {
    _thread = std::thread([this] { run(); });
}

torvik3_board::~torvik3_board() {
    {
        std::lock_guard lock(_mutex);
        _quit = true;
    }
    _changed.notify_all();
    _thread.join();
}

void torvik3_board::set_next_info(const torvik3::info& info) {
    std::lock_guard lock(_mutex);
    _next = info;
}

std::shared_ptr<torvik3> torvik3_board::arm() const {
    std::lock_guard lock(_mutex);
    return _arm;
}

bool torvik3_board::in_boot_loader() const {
    std::lock_guard lock(_mutex);
    return _in_boot_loader;
}

std::size_t torvik3_board::exits() const {
    std::lock_guard lock(_mutex);
    return _exits;
}

std::size_t torvik3_board::returns() const {
    std::lock_guard lock(_mutex);
    return _returns;
}

bool torvik3_board::wait_for_boot_loader(std::size_t exits, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _exits >= exits; });
}

bool torvik3_board::wait_for_return(std::size_t returns, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _returns >= returns; });
}

// The line is looked at every few milliseconds: a host that set 134 baud
// closes the port at once, and the pty master still reads the speed after.
void torvik3_board::run() {
    std::unique_lock lock(_mutex);
    while (!_quit) {
        _changed.wait_for(lock, std::chrono::milliseconds(5), [&] { return _quit; });
        if (_quit) break;
        if (!_in_boot_loader) {
            auto arm = _arm;
            lock.unlock();
            const bool left = arm->check_boot_loader_exit();
            if (left && _hooks.entered) _hooks.entered();
            lock.lock();
            if (left) {
                _in_boot_loader = true;
                ++_exits;
                _changed.notify_all();
            }
            continue;
        }
        lock.unlock();
        const bool booted = _hooks.booted && _hooks.booted();
        std::shared_ptr<torvik3> back;
        if (booted) {
            torvik3::info next;
            {
                std::lock_guard l(_mutex);
                next = _next;
            }
            back = arm_with(next);
            _port->point_at(back->path());
        }
        lock.lock();
        if (back) {
            _gone.push_back(std::move(_arm));
            _arm = std::move(back);
            _in_boot_loader = false;
            ++_returns;
            _changed.notify_all();
        }
    }
}

}  // namespace korva::sim
