#pragma once

// Time gates by key, made on first use, for repeated reports whose keys come
// from outside (a client, a device, a refused value). Its size is bounded
// whatever the keys: a table that is full first lets go of the gates that
// would open anyway and hold no count (a new gate behaves the same), then of
// those that opened longest ago, a quarter at a time. Clients that come and
// go without ever being forgotten thus cost at most `capacity` gates. Times
// are the callers' clock readings, in milliseconds.
//
//   core::gate_table<std::string> gates{10'000};
//   if (const auto held = gates.pass(key, now_ms)) log(..., *held);

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/time_gate.hpp"

namespace korva::core {

inline constexpr std::size_t default_gate_capacity = 1024;

template <class Key, class Compare = std::less<>>
class gate_table {
public:
    explicit gate_table(std::uint64_t interval_ms, std::size_t capacity = default_gate_capacity)
        : _interval_ms(interval_ms), _capacity(std::max<std::size_t>(capacity, 4)) {}
    gate_table(const gate_table&) = delete;
    gate_table& operator=(const gate_table&) = delete;

    // The count held back since the key's last report, when one may go out
    // now; `calls` reports at once count as that many (see time_gate).
    template <class K>
    std::optional<std::uint32_t> pass(const K& key, std::uint64_t now_ms,
                                      std::uint32_t calls = 1) {
        std::lock_guard lock(_mutex);
        auto it = _gates.find(key);
        if (it == _gates.end()) {
            if (_gates.size() >= _capacity) make_room(now_ms);
            it = _gates.emplace(Key(key), time_gate{_interval_ms}).first;
        }
        it->second.interval_ms = _interval_ms;
        return it->second.pass(now_ms, calls);
    }

    // Applies to every gate from its next call on.
    void set_interval(std::uint64_t interval_ms) {
        std::lock_guard lock(_mutex);
        _interval_ms = interval_ms;
    }

    template <class K>
    void erase(const K& key) {
        std::lock_guard lock(_mutex);
        if (const auto it = _gates.find(key); it != _gates.end()) _gates.erase(it);
    }
    // The keys from `first` on while `in_range` holds, in key order.
    template <class K, class InRange>
    void erase_from(const K& first, InRange in_range) {
        std::lock_guard lock(_mutex);
        auto it = _gates.lower_bound(first);
        while (it != _gates.end() && in_range(it->first)) it = _gates.erase(it);
    }
    template <class K, class InRange>
    bool any_from(const K& first, InRange in_range) const {
        std::lock_guard lock(_mutex);
        const auto it = _gates.lower_bound(first);
        return it != _gates.end() && in_range(it->first);
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _gates.clear();
    }
    std::size_t size() const {
        std::lock_guard lock(_mutex);
        return _gates.size();
    }

private:
    using map = std::map<Key, time_gate, Compare>;

    // Called full: afterwards at most three quarters of the capacity is held.
    void make_room(std::uint64_t now_ms) {
        std::erase_if(_gates, [&](const auto& entry) {
            const auto& g = entry.second;
            return g.suppressed == 0 && (!g.opened || now_ms - g.last_ms >= _interval_ms);
        });
        const auto keep = _capacity - _capacity / 4;
        if (_gates.size() <= keep) return;
        std::vector<typename map::iterator> by_age;
        by_age.reserve(_gates.size());
        for (auto it = _gates.begin(); it != _gates.end(); ++it) by_age.push_back(it);
        const auto drop = static_cast<std::ptrdiff_t>(_gates.size() - keep);
        std::nth_element(by_age.begin(), by_age.begin() + drop, by_age.end(),
                         [](const auto& a, const auto& b) {
                             return a->second.last_ms < b->second.last_ms;
                         });
        for (auto it = by_age.begin(); it != by_age.begin() + drop; ++it) _gates.erase(*it);
    }

    std::uint64_t _interval_ms;
    const std::size_t _capacity;
    mutable std::mutex _mutex;
    map _gates;
};

}  // namespace korva::core
