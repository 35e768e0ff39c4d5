#pragma once

// Events cross threads only here: any thread enqueues a copy without
// blocking, and the main-loop thread drains the bus as the last step of each
// tick, handing every event to its typed, category and any-event subscribers.
//
//   auto token = bus.subscribe<event<device_sleep_event_data>>(
//       [](const event<device_sleep_event_data>& e) { ... });
//   auto all = bus.subscribe_any([](const base_event& e) { ... });
//   KORVA_PUBLISH_EVENT(event<device_sleep_event_data>("asleep", {...}));
//
// Subscribe and cancel from any thread, but never from inside a handler: the
// drain holds the subscriber tables while handlers run, so once a cancel
// returns its handler is not running and never runs again.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/report_gate.hpp"
#include "service/events/event.hpp"

namespace korva::service::events {

class event_dispatcher {
public:
    using typed_handler = std::function<void(const std::any&)>;
    using base_handler = std::function<void(const base_event&)>;

    // Move-only; cancels its subscription when destroyed or overwritten.
    class event_subscription_token {
    public:
        event_subscription_token() noexcept = default;
        ~event_subscription_token();
        event_subscription_token(event_subscription_token&& other) noexcept;
        event_subscription_token& operator=(event_subscription_token&& other) noexcept;
        event_subscription_token(const event_subscription_token&) = delete;
        event_subscription_token& operator=(const event_subscription_token&) = delete;

        void cancel() noexcept;
        bool active() const noexcept { return _dispatcher != nullptr; }
        std::uint64_t id() const noexcept { return _id; }

    private:
        friend class event_dispatcher;
        event_subscription_token(std::uint64_t id, event_dispatcher* dispatcher,
                                 std::type_index type, bool by_category,
                                 event_category category, bool any) noexcept
            : _id(id), _dispatcher(dispatcher), _type(type), _by_category(by_category),
              _category(category), _any(any) {}
        void unsubscribe() noexcept;

        std::uint64_t _id = 0;
        event_dispatcher* _dispatcher = nullptr;
        std::type_index _type = typeid(void);
        bool _by_category = false;
        event_category _category{};
        bool _any = false;
    };

    event_dispatcher() = default;
    event_dispatcher(const event_dispatcher&) = delete;
    event_dispatcher& operator=(const event_dispatcher&) = delete;

    // Typed subscribers first (each on its own copy), then the event's
    // category, then every-event subscribers. A handler that throws is
    // logged and the others still run.
    template <class E>
    void dispatch(const E& e) const;

    // E is the whole event type, e.g. event<device_sleep_event_data>.
    template <class E>
    [[nodiscard]] event_subscription_token subscribe(std::function<void(const E&)> handler);
    [[nodiscard]] event_subscription_token subscribe_any(base_handler handler);
    [[nodiscard]] event_subscription_token subscribe_category(event_category category,
                                                              base_handler handler);

private:
    template <class Call>
    void guarded(std::string_view event_name, Call&& call) const noexcept {
        try {
            call();
        } catch (const std::exception& ex) {
            report_handler_error(event_name, ex.what());
        } catch (...) {
            report_handler_error(event_name, "unknown exception");
        }
    }
    void report_handler_error(std::string_view event_name, std::string_view what) const noexcept;
    std::uint64_t take_id() noexcept { return _next_id++; }

    mutable std::shared_mutex _tables_mutex;
    std::unordered_map<std::type_index, std::map<std::uint64_t, typed_handler>> _by_type;
    std::unordered_map<event_category, std::map<std::uint64_t, base_handler>> _by_category;
    std::map<std::uint64_t, base_handler> _any;
    std::uint64_t _next_id = 0;
    // Only the draining thread touches it.
    mutable core::report_gate _handler_errors{1'000'000'000};
};

using event_subscription_token = event_dispatcher::event_subscription_token;

// One heap copy of one event, dispatched when called.
class queued_event {
public:
    queued_event() noexcept = default;
    template <class T>
    explicit queued_event(const event<T>& e) : _stored(std::make_unique<holder<T>>(e)) {}
    queued_event(const queued_event& other) : _stored(other._stored ? other._stored->clone() : nullptr) {}
    queued_event& operator=(const queued_event& other) {
        if (this != &other) _stored = other._stored ? other._stored->clone() : nullptr;
        return *this;
    }
    queued_event(queued_event&&) noexcept = default;
    queued_event& operator=(queued_event&&) noexcept = default;

    void operator()(event_dispatcher& dispatcher) const {
        if (_stored) _stored->dispatch(dispatcher);
    }
    explicit operator bool() const noexcept { return static_cast<bool>(_stored); }

private:
    struct holder_base {
        virtual ~holder_base() = default;
        virtual void dispatch(event_dispatcher& dispatcher) const = 0;
        virtual std::unique_ptr<holder_base> clone() const = 0;
    };
    template <class T>
    struct holder final : holder_base {
        explicit holder(const event<T>& e) : stored(e) {}
        void dispatch(event_dispatcher& dispatcher) const override { dispatcher.dispatch(stored); }
        std::unique_ptr<holder_base> clone() const override {
            return std::make_unique<holder>(stored);
        }
        event<T> stored;
    };

    std::unique_ptr<holder_base> _stored;
};

class event_bus : public event_dispatcher {
public:
    // The process's bus; it lives until the library is unloaded with no
    // service left (see the main loop's end).
    static event_bus& instance();
    // Frees the process's bus; nothing may reach it afterwards.
    static void release_instance();

    // Tests make their own.
    event_bus();
    ~event_bus();

    // Any thread, never blocks. Without memory the event is dropped silently.
    template <class T>
    void enqueue(const event<T>& e) noexcept {
        try {
            push(queued_event(e));
        } catch (...) {
        }
    }

    // The single consumer (the main-loop thread): dispatches until a take
    // finds the queue empty, so events queued meanwhile go out in this call.
    void dispatch_all();

private:
    void push(queued_event&& item) noexcept;

    struct queue;
    std::unique_ptr<queue> _queue;
};

namespace detail {
core::log::severity log_severity_of(event_level level) noexcept;
}

// The publishing convention: the message at the event level's severity and
// the envelope at DEBUG, both under the caller's location, then the enqueue.
template <class T>
void publish_event(event_bus& bus, const event<T>& e, std::string_view function,
                   std::string_view file, std::uint64_t line) {
    namespace log = core::log;
    if (const auto s = detail::log_severity_of(e.get_level()); log::is_enabled(s))
        log::log_fmt(s, file, function, line, "[event:{}] {}", T::wire_name, e.message);
    if (log::is_enabled(log::severity::DEBUG)) {
        std::string envelope;
        serialization::serializer<serialization::format::json>::serialize(e, envelope);
        log::log_fmt(log::severity::DEBUG, file, function, line, "[event:{}] {}", T::wire_name,
                     envelope);
    }
    bus.enqueue(e);
}

template <class T>
void publish_event(const event<T>& e, std::string_view function, std::string_view file,
                   std::uint64_t line) {
    publish_event(event_bus::instance(), e, function, file, line);
}

template <class E>
void event_dispatcher::dispatch(const E& e) const {
    // Entries, not structured bindings, go into the lambdas: clang 14 cannot capture those.
    std::shared_lock lock(_tables_mutex);
    if (const auto it = _by_type.find(typeid(E)); it != _by_type.end())
        for (const auto& entry : it->second)
            guarded(e.name(), [&] { entry.second(std::any(e)); });
    if (const auto it = _by_category.find(e.get_category()); it != _by_category.end())
        for (const auto& entry : it->second) guarded(e.name(), [&] { entry.second(e); });
    for (const auto& entry : _any) guarded(e.name(), [&] { entry.second(e); });
}

template <class E>
event_subscription_token event_dispatcher::subscribe(std::function<void(const E&)> handler) {
    std::unique_lock lock(_tables_mutex);
    const auto id = take_id();
    _by_type[typeid(E)][id] = [handler = std::move(handler)](const std::any& boxed) {
        const E own = std::any_cast<E>(boxed);
        handler(own);
    };
    return {id, this, typeid(E), false, event_category{}, false};
}

}  // namespace korva::service::events

// Publishes under the caller's function, file and line.
#define KORVA_PUBLISH_EVENT(e) ::korva::service::events::publish_event((e), __func__, __FILE__, __LINE__)
#define KORVA_PUBLISH_EVENT_ON(bus, e)                                                            \
    ::korva::service::events::publish_event((bus), (e), __func__, __FILE__, __LINE__)
