#pragma once
// Static storage for what a service's threads reach.
//
// A process may end while a service runs: a return from main, exit on another
// thread, a host's own static that stops the service late. Its threads run on
// while the process destroys its static objects, so none of those they reach
// may go. Every such static lives in a `lasting`: at the process's end with a
// service alive it is left as it is, to the last thread; with none (the host
// stopped the service first, or unloads the library) it is destroyed as
// usual, so that unloading frees it.
//
//     static core::lasting<std::map<std::string, int>> table;
//     table->emplace("a", 1);

#include <atomic>
#include <new>
#include <utility>

namespace korva::core {

namespace detail {
inline std::atomic<int> s_running_services{0};
}  // namespace detail

inline bool any_service_alive() noexcept { return detail::s_running_services.load() > 0; }

// Counts a service alive while it is held: the first member of an engine,
// and carried by a thread that still runs the service's code after its
// engine has gone, to that thread's last statement. A move takes the count
// along.
class service_count {
public:
    service_count() noexcept { detail::s_running_services.fetch_add(1); }
    service_count(service_count&& other) noexcept : _held(std::exchange(other._held, false)) {}
    service_count& operator=(service_count&&) = delete;
    ~service_count() { release(); }

    void release() noexcept {
        if (std::exchange(_held, false)) detail::s_running_services.fetch_sub(1);
    }

private:
    bool _held = true;
};

template <class T>
class lasting {
public:
    template <class... Args>
    explicit lasting(Args&&... args) {
        ::new (static_cast<void*>(_storage)) T(std::forward<Args>(args)...);
    }
    lasting(const lasting&) = delete;
    lasting& operator=(const lasting&) = delete;
    ~lasting() {
        if (!any_service_alive()) get().~T();
    }

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(_storage)); }
    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(_storage)); }
    T& operator*() noexcept { return get(); }
    const T& operator*() const noexcept { return get(); }
    T* operator->() noexcept { return &get(); }
    const T* operator->() const noexcept { return &get(); }

private:
    alignas(T) unsigned char _storage[sizeof(T)];
};

}  // namespace korva::core
