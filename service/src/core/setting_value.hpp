#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/lasting.hpp"

namespace korva::core {

// A value that fits a lock-free atomic is published as one; anything bigger
// (strings, lists, sets, vectors, records) as an immutable snapshot.
template <class T>
concept atomic_setting_type =
    std::is_trivially_copyable_v<T> && requires { requires std::atomic<T>::is_always_lock_free; };

// The backing value of a setting: owned by the component that reads it, bound
// to a property (core/settings.hpp) and written only through the registry.
// Readers on any thread read it directly, never by key and never under the
// registry's lock:
//
//     inline setting_value<std::uint32_t> s_port{10000};
//     const std::uint32_t port = s_port.load();           // one atomic load
//
//     inline setting_value<std::vector<std::string>> s_ports{{"ttyACM", "ttyUSB"}};
//     const auto ports = s_ports.load();                   // shared_ptr<const vector>
//     for (const auto& p : *ports) ...                     // stays valid while held
//
// Scalars are constant-initialised. Snapshot values are built by dynamic
// initialisation, whose order between translation units is unspecified: take
// their initial value from literals, constant tables or function-local statics,
// never by copying a namespace-scope object of another translation unit, and
// register them from the translation unit that defines them.
template <class T>
class setting_value;

template <atomic_setting_type T>
class setting_value<T> {
public:
    using value_type = T;

    constexpr setting_value() noexcept : _value{} {}
    constexpr setting_value(T initial) noexcept : _value(initial) {}
    setting_value(const setting_value&) = delete;
    setting_value& operator=(const setting_value&) = delete;

    T load() const noexcept { return _value.load(std::memory_order_acquire); }
    T get() const noexcept { return load(); }
    void store(T value) noexcept { _value.store(value, std::memory_order_release); }

private:
    std::atomic<T> _value;
};

namespace detail {

// Held only for one shared_ptr copy or swap: a reader never waits for a
// writer's allocation, nor a writer for a reader's use of its snapshot.
class snapshot_lock {
public:
    void lock() noexcept {
        for (unsigned spins = 0; _locked.exchange(true, std::memory_order_acquire);) {
            while (_locked.load(std::memory_order_relaxed))
                if (++spins % 64 == 0) std::this_thread::yield();
        }
    }
    void unlock() noexcept { _locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> _locked{false};
};

}  // namespace detail

template <class T>
class setting_value {
public:
    using value_type = T;
    using snapshot = std::shared_ptr<const T>;

    setting_value() : setting_value(T{}) {}
    setting_value(T initial) : _snapshot(std::make_shared<const T>(std::move(initial))) {}
    setting_value(const setting_value&) = delete;
    setting_value& operator=(const setting_value&) = delete;

    // The value as published at the call; later changes publish a new one.
    snapshot load() const {
        std::lock_guard guard(_lock);
        return *_snapshot;
    }
    T get() const { return *load(); }
    void store(T value) {
        snapshot next = std::make_shared<const T>(std::move(value));
        {
            std::lock_guard guard(_lock);
            _snapshot->swap(next);
        }
        // The replaced snapshot dies here, or with its last reader.
    }

private:
    mutable detail::snapshot_lock _lock;
    // Setting values are static: the threads of a service still running at
    // the process's end read them.
    core::lasting<snapshot> _snapshot;
};

}  // namespace korva::core
