#include "triggers/manager.hpp"

#include <boost/asio/async_result.hpp>

namespace device_manager::triggers {

namespace {

std::mutex cell_mutex;
// Never destroyed: the manager lives as long as the process, and its drain
// waits on its queue until the end; closing that queue at exit would wake
// the drain on a runtime that is already gone.
std::shared_ptr<TriggerManagerCell>& installed_cell() {
    static auto* cell = new std::shared_ptr<TriggerManagerCell>();
    return *cell;
}

}  // namespace

std::string Summon::debounce_key(const Summon& s) {
    std::string key;
    for (std::size_t i = 0; i < s.roots.size(); ++i) {
        if (i) key += '+';
        key += s.roots[i].menu_root_id;
    }
    return key;
}

void SummonQueue::send(Summon s) {
    std::optional<framework::detail::Waiter> waiter;
    {
        std::lock_guard l(_mutex);
        _queue.push_back(std::move(s));
        waiter.swap(_waiter);
    }
    if (waiter) std::move(*waiter).resume();
}

std::optional<Summon> SummonQueue::try_recv() {
    std::lock_guard l(_mutex);
    if (_queue.empty()) return std::nullopt;
    auto s = std::move(_queue.front());
    _queue.pop_front();
    return s;
}

void SummonQueue::close() {
    std::optional<framework::detail::Waiter> waiter;
    {
        std::lock_guard l(_mutex);
        _closed = true;
        waiter.swap(_waiter);
    }
    if (waiter) std::move(*waiter).resume();
}

framework::Task<std::optional<Summon>> SummonQueue::recv() {
    for (;;) {
        if (auto s = try_recv()) co_return s;
        {
            std::lock_guard l(_mutex);
            if (_closed) co_return std::nullopt;
        }
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock l(_mutex);
                if (!_queue.empty() || _closed) {
                    l.unlock();
                    framework::detail::complete_later(std::move(handler));
                    return;
                }
                _waiter.emplace(std::move(handler));
            },
            boost::asio::use_awaitable);
    }
}

BindingStatus binding_status(std::string binding_id, std::string source, std::string state,
                             std::optional<std::string> detail) {
    return BindingStatus{std::move(binding_id), std::move(source), std::move(state), std::move(detail)};
}

bool install_trigger_manager(std::shared_ptr<TriggerManagerCell> cell) {
    std::lock_guard l(cell_mutex);
    auto& installed = installed_cell();
    if (installed) return false;
    installed = std::move(cell);
    return true;
}

std::shared_ptr<TriggerManagerCell> trigger_manager() {
    std::lock_guard l(cell_mutex);
    return installed_cell();
}

void reset_trigger_manager_for_test() {
    std::shared_ptr<TriggerManagerCell> dropping;
    std::lock_guard l(cell_mutex);
    dropping.swap(installed_cell());
}

std::vector<BindingStatus> current_statuses() {
    const auto cell = trigger_manager();
    if (!cell) return {};
    std::lock_guard l(cell->mutex);
    return cell->manager.statuses;
}

bool freeform_session_live() {
    const auto cell = trigger_manager();
    if (!cell) return false;
    std::lock_guard l(cell->mutex);
    return cell->manager.freeform_live;
}

bool freeform_fully_live() { return freeform_session_live(); }

std::optional<GripReceiver> subscribe_grip_frames() {
    const auto cell = trigger_manager();
    if (!cell) return std::nullopt;
    std::lock_guard l(cell->mutex);
    auto& m = cell->manager;
    if (!m.grip_stream) m.grip_stream.emplace(m.start_grip_stream(*m.app));
    return m.grip_stream->subscribe();
}

}  // namespace device_manager::triggers
