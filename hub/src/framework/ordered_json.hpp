#pragma once

// The hub's JSON value: an object keeps its members in the order they were
// written. The members live in a vector; once an object grows past a few
// members a hash index from key to position sits beside them, so looking a
// key up, and so building or reading a wide object (the device map, a
// free-form payload), stays constant time per member instead of a scan.

#include <bit>
#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace device_manager {

template <class K>
concept object_key_like = std::is_convertible_v<const K&, std::string_view>;

// The object type of `ordered_json`, with the members nlohmann's basic_json
// calls on it. Keys are string-like; a repeated key is refused by emplace and
// insert, as a map does, and keeps its first position.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class OrderedObject {
    using Items = std::vector<std::pair<const Key, T>, Allocator>;

public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<const Key, T>;
    using allocator_type = Allocator;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = value_type&;
    using const_reference = const value_type&;
    using iterator = typename Items::iterator;
    using const_iterator = typename Items::const_iterator;
    // Transparent, so basic_json hands string views and literals straight through.
    using key_compare = std::equal_to<>;

    // Objects of up to this many members are searched in order, which beats
    // hashing at that size; past it they carry the index.
    static constexpr size_type index_from = 16;

    OrderedObject() = default;
    explicit OrderedObject(const Allocator& alloc) : _items(alloc), _slots(SlotAlloc(alloc)) {}
    template <std::input_iterator It>
    OrderedObject(It first, It last, const Allocator& alloc = Allocator()) : OrderedObject(alloc) {
        insert(first, last);
    }
    OrderedObject(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
        : OrderedObject(init.begin(), init.end(), alloc) {}

    OrderedObject(const OrderedObject&) = default;
    OrderedObject& operator=(const OrderedObject&) = default;
    // A moved-from object is left empty, index included.
    OrderedObject(OrderedObject&& o) noexcept : _items(std::move(o._items)), _slots(std::move(o._slots)) { o.clear(); }
    OrderedObject& operator=(OrderedObject&& o) noexcept {
        if (this != &o) {
            _items = std::move(o._items);
            _slots = std::move(o._slots);
            o.clear();
        }
        return *this;
    }
    ~OrderedObject() = default;

    iterator begin() noexcept { return _items.begin(); }
    iterator end() noexcept { return _items.end(); }
    const_iterator begin() const noexcept { return _items.begin(); }
    const_iterator end() const noexcept { return _items.end(); }
    const_iterator cbegin() const noexcept { return _items.cbegin(); }
    const_iterator cend() const noexcept { return _items.cend(); }

    bool empty() const noexcept { return _items.empty(); }
    size_type size() const noexcept { return _items.size(); }
    size_type max_size() const noexcept { return _items.max_size(); }
    // basic_json takes an object type with capacity() for one whose members
    // move when it grows, and re-points their parents when it must.
    size_type capacity() const noexcept { return _items.capacity(); }
    bool indexed() const noexcept { return !_slots.empty(); }

    void clear() noexcept {
        _items.clear();
        _slots.clear();
    }

    template <object_key_like K>
    iterator find(const K& key) {
        const auto at = locate(key, hash_of(key));
        return at == npos ? end() : begin() + static_cast<difference_type>(at);
    }
    template <object_key_like K>
    const_iterator find(const K& key) const {
        const auto at = locate(key, hash_of(key));
        return at == npos ? end() : begin() + static_cast<difference_type>(at);
    }
    template <object_key_like K>
    size_type count(const K& key) const {
        return locate(key, hash_of(key)) == npos ? 0 : 1;
    }
    template <object_key_like K>
    T& at(const K& key) {
        const auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <object_key_like K>
    const T& at(const K& key) const {
        const auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <object_key_like K>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key)).first->second;
    }

    // Adds the member at the end unless its key is there already; the value
    // is built from `args` only when it is added.
    template <object_key_like K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
        const auto h = hash_of(key);
        if (const auto at = locate(key, h); at != npos) return {begin() + static_cast<difference_type>(at), false};
        _items.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        added(h);
        return {std::prev(end()), true};
    }
    std::pair<iterator, bool> insert(const value_type& v) { return emplace(v.first, v.second); }
    std::pair<iterator, bool> insert(value_type&& v) { return emplace(v.first, std::move(v.second)); }
    template <std::input_iterator It>
    void insert(It first, It last) {
        for (; first != last; ++first) emplace((*first).first, (*first).second);
    }

    template <object_key_like K>
    size_type erase(const K& key) {
        const auto it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }
    iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
    // The members after the erased ones move up, keeping their order.
    iterator erase(const_iterator first, const_iterator last) {
        const auto from = static_cast<size_type>(first - cbegin());
        const auto n = static_cast<size_type>(last - first);
        if (n == 0) return begin() + static_cast<difference_type>(from);
        const auto old_size = size();
        if (indexed()) {
            if (old_size - n <= index_from) {
                _slots.clear();
            } else {
                for (auto at = from; at < from + n; ++at) unlink(slot_of(at));
                if (from + n < old_size)
                    for (auto& s : _slots)
                        if (s.at > from + n) s.at -= n;
            }
        }
        // The keys are const: each later member is rebuilt in place, n places up.
        for (auto at = from; at + n < old_size; ++at) {
            std::destroy_at(&_items[at]);
            std::construct_at(&_items[at], std::move(_items[at + n]));
        }
        for (size_type k = 0; k < n; ++k) _items.pop_back();
        return begin() + static_cast<difference_type>(from);
    }

    void swap(OrderedObject& o) noexcept {
        _items.swap(o._items);
        _slots.swap(o._slots);
    }

    // Equal with the same members in the same order, as the order is part of the value.
    friend bool operator==(const OrderedObject& a, const OrderedObject& b) { return a._items == b._items; }
    friend auto operator<=>(const OrderedObject& a, const OrderedObject& b) { return a._items <=> b._items; }

private:
    static constexpr size_type npos = static_cast<size_type>(-1);

    struct Slot {
        std::size_t hash = 0;
        size_type at = 0;  // position + 1; 0 for an empty slot
    };
    using SlotAlloc = typename std::allocator_traits<Allocator>::template rebind_alloc<Slot>;

    template <class K>
    static std::size_t hash_of(const K& key) noexcept {
        return std::hash<std::string_view>{}(std::string_view(key));
    }
    size_type mask() const noexcept { return _slots.size() - 1; }
    std::string_view key_at(size_type at) const noexcept { return std::string_view(_items[at].first); }

    template <class K>
    size_type locate(const K& key, std::size_t h) const noexcept {
        const std::string_view k(key);
        if (!indexed()) {
            for (size_type at = 0; at < _items.size(); ++at)
                if (key_at(at) == k) return at;
            return npos;
        }
        for (auto i = h & mask();; i = (i + 1) & mask()) {
            const auto& s = _slots[i];
            if (s.at == 0) return npos;
            if (s.hash == h && key_at(s.at - 1) == k) return s.at - 1;
        }
    }

    void place(std::size_t h, size_type at) noexcept {
        auto i = h & mask();
        while (_slots[i].at != 0) i = (i + 1) & mask();
        _slots[i] = Slot{h, at + 1};
    }

    // Keeps at most half the slots full, so every probe meets an empty one soon.
    void added(std::size_t h) {
        const auto n = size();
        if (!indexed()) {
            if (n <= index_from) return;
            _slots.assign(std::bit_ceil(2 * n), Slot{});
            for (size_type at = 0; at < n; ++at) place(hash_of(key_at(at)), at);
            return;
        }
        if (2 * n > _slots.size()) {
            auto old = std::move(_slots);
            _slots.assign(2 * old.size(), Slot{});
            for (const auto& s : old)
                if (s.at != 0) place(s.hash, s.at - 1);
        }
        place(h, n - 1);
    }

    size_type slot_of(size_type at) const noexcept {
        auto i = hash_of(key_at(at)) & mask();
        while (_slots[i].at != at + 1) i = (i + 1) & mask();
        return i;
    }

    // Empties slot i, moving later entries of its run back so that each stays
    // reachable from its home slot.
    void unlink(size_type i) noexcept {
        for (auto j = (i + 1) & mask(); _slots[j].at != 0; j = (j + 1) & mask()) {
            const auto home = _slots[j].hash & mask();
            if (((j - home) & mask()) >= ((j - i) & mask())) {
                _slots[i] = _slots[j];
                i = j;
            }
        }
        _slots[i] = Slot{};
    }

    Items _items;
    std::vector<Slot, SlotAlloc> _slots;  // empty until the object has more than index_from members
};

using ordered_json = nlohmann::basic_json<OrderedObject>;

}  // namespace device_manager
