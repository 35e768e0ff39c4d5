#include "service/events/event_system.hpp"

#include <chrono>

#include <concurrentqueue/concurrentqueue.h>

namespace korva::service::events {

namespace log = core::log;

// ---- tokens -----------------------------------------------------------------

event_dispatcher::event_subscription_token::~event_subscription_token() {
    if (_dispatcher) unsubscribe();
}

event_dispatcher::event_subscription_token::event_subscription_token(
    event_subscription_token&& other) noexcept
    : _id(other._id),
      _dispatcher(std::exchange(other._dispatcher, nullptr)),
      _type(other._type),
      _by_category(other._by_category),
      _category(other._category),
      _any(other._any) {}

event_dispatcher::event_subscription_token& event_dispatcher::event_subscription_token::operator=(
    event_subscription_token&& other) noexcept {
    if (this == &other) return *this;
    if (_dispatcher) unsubscribe();
    _id = other._id;
    _dispatcher = std::exchange(other._dispatcher, nullptr);
    _type = other._type;
    _by_category = other._by_category;
    _category = other._category;
    _any = other._any;
    return *this;
}

void event_dispatcher::event_subscription_token::cancel() noexcept {
    if (!_dispatcher) return;
    unsubscribe();
    _dispatcher = nullptr;
}

void event_dispatcher::event_subscription_token::unsubscribe() noexcept {
    KORVA_DEBUG("unsubscribe {}", _id);
    auto& d = *_dispatcher;
    std::unique_lock lock(d._tables_mutex);
    // Found rather than created: this must not allocate.
    const auto erase_from = [this](auto& table, const auto& key) {
        if (const auto it = table.find(key); it != table.end()) it->second.erase(_id);
    };
    if (_any)
        d._any.erase(_id);
    else if (_by_category)
        erase_from(d._by_category, _category);
    else
        erase_from(d._by_type, _type);
}

// ---- dispatcher -------------------------------------------------------------

event_subscription_token event_dispatcher::subscribe_any(base_handler handler) {
    std::unique_lock lock(_tables_mutex);
    const auto id = take_id();
    _any[id] = std::move(handler);
    return {id, this, typeid(void), false, event_category{}, true};
}

event_subscription_token event_dispatcher::subscribe_category(event_category category,
                                                             base_handler handler) {
    std::unique_lock lock(_tables_mutex);
    const auto id = take_id();
    _by_category[category][id] = std::move(handler);
    return {id, this, typeid(void), true, category, false};
}

void event_dispatcher::report_handler_error(std::string_view event_name,
                                            std::string_view what) const noexcept {
    try {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::uint32_t suppressed = 0;
        if (!_handler_errors.pass(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                  suppressed))
            return;
        KORVA_ERROR("[events] a handler of {} threw: {} ({} similar errors suppressed)", event_name,
                    what, suppressed);
    } catch (...) {
    }
}

// ---- bus --------------------------------------------------------------------

struct event_bus::queue {
    // Room for 1024 events up front; grows by blocks without bound.
    moodycamel::ConcurrentQueue<queued_event> items{1024};
};

namespace {
std::atomic<event_bus*> process_bus{nullptr};
}

event_bus& event_bus::instance() {
    static event_bus* const bus = [] {
        auto* b = new event_bus;
        process_bus.store(b);
        return b;
    }();
    return *bus;
}

void event_bus::release_instance() { delete process_bus.exchange(nullptr); }

event_bus::event_bus() : _queue(std::make_unique<queue>()) {}
event_bus::~event_bus() = default;

void event_bus::push(queued_event&& item) noexcept {
    _queue->items.enqueue(std::move(item));
}

void event_bus::dispatch_all() {
    queued_event item;
    while (_queue->items.try_dequeue(item)) {
        item(*this);
        item = queued_event{};
    }
}

namespace detail {

log::severity log_severity_of(event_level level) noexcept {
    switch (level) {
    case event_level::warning:
        return log::severity::WARNING;
    case event_level::error:
    case event_level::critical:
        return log::severity::ERROR;
    case event_level::fatal:
        return log::severity::FATAL;
    default:
        return log::severity::INFO;
    }
}

}  // namespace detail

}  // namespace korva::service::events
