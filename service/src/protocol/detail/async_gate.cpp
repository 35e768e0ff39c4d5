#include "protocol/detail/async_gate.hpp"

#include "core/log.hpp"

namespace korva::protocol::detail {

async_gate::async_gate(std::chrono::milliseconds slice) : _slice(slice) {}

bool async_gate::enter() {
    std::lock_guard lock(_mutex);
    if (_closed) return false;
    ++_in_flight;
    _inside_thread = std::this_thread::get_id();
    return true;
}

void async_gate::leave() {
    bool closing = false;
    {
        std::lock_guard lock(_mutex);
        --_in_flight;
        _inside_thread = {};
        // Only close() waits, and it marks the gate closed before it does.
        closing = _closed;
    }
    if (closing) _condition.notify_all();
}

void async_gate::close() {
    std::unique_lock lock(_mutex);
    _closed = true;
    if (_in_flight >= 1 && _inside_thread == std::this_thread::get_id()) return;
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + _slice;
        _condition.wait_until(lock, deadline, [this] { return _in_flight == 0; });
        if (_in_flight == 0) return;
        KORVA_ERROR(
            "async_gate: close() waiting >1s on an in-flight callback: the closing thread likely "
            "holds a lock the callback needs");
    }
}

}  // namespace korva::protocol::detail
