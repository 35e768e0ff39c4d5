#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "core/log.hpp"

namespace korva::core {

class module {
public:
    virtual ~module() = default;
    virtual void tick() = 0;
    virtual bool start() { return true; }
    virtual std::string_view name() const;
};

namespace detail {

// Slot by module type, at most one entry per registered type.
template <std::int32_t N>
class type_slots {
public:
    struct entry {
        std::optional<std::type_index> first;
        std::int32_t second = 0;
    };
    constexpr type_slots() = default;
    const entry* find(std::type_index type) const noexcept {
        for (const auto* e = _entries.data(); e != end(); ++e)
            if (*e->first == type) return e;
        return end();
    }
    const entry* end() const noexcept { return _entries.data() + _size; }
    void insert_or_assign(std::type_index type, std::int32_t slot) noexcept {
        for (auto* e = _entries.data(); e != end(); ++e)
            if (*e->first == type) {
                e->second = slot;
                return;
            }
        // Full only with more distinct types than slots: unknown to lookups.
        if (_size == N) return;
        _entries[static_cast<std::size_t>(_size++)] = entry{type, slot};
    }

private:
    std::array<entry, static_cast<std::size_t>(N)> _entries{};
    std::int32_t _size = 0;
};

}  // namespace detail

// One instance per registered module type; created, started, ticked and
// deleted by the engine. Changed only while no tick can run.
//
// Its storage has no destructor: a process that exits with its service
// running must not tear the modules down under the threads that still tick
// them and look them up. Only the engine's stop deletes them.
class modules {
public:
    static constexpr std::int32_t MAX_MODULES_COUNT = 128;
    using creator = std::unique_ptr<module> (*)();

    template <class T>
    static void add_by_type() {
        KORVA_FAIL_IF(_module_count >= MAX_MODULES_COUNT);
        const auto slot = _module_count++;
        _create_func[static_cast<std::size_t>(slot)] = &creator_func<T>;
        _type_instance_index.insert_or_assign(std::type_index(typeid(T)), slot);
    }

    template <class T>
    static std::unique_ptr<module> creator_func() {
        auto m = std::make_unique<T>();
        KORVA_INFO("[modules] constructing : {}", m->name());
        return m;
    }

    static void create_all();
    static bool start_all();
    // Main-loop hot path: one atomic load, one call per module.
    static void tick() {
        if (!_running.load(std::memory_order_acquire)) return;
        for (std::int32_t i = 0; i < _module_count; ++i)
            if (auto* m = _instances[static_cast<std::size_t>(i)]) m->tick();
    }
    static void delete_all();

    template <class T>
    static T* get_by_type() {
        const auto it = _type_instance_index.find(std::type_index(typeid(T)));
        KORVA_FAIL_IF_V(_type_instance_index.find(std::type_index(typeid(T))) ==
                            _type_instance_index.end(),
                        nullptr);
        return static_cast<T*>(_instances[static_cast<std::size_t>(it->second)]);
    }

    static std::int32_t count() noexcept { return _module_count; }
    static bool running() noexcept { return _running.load(); }

private:
    static inline std::array<creator, MAX_MODULES_COUNT> _create_func{};
    // Owned: made by create_all, deleted by delete_all.
    static inline std::array<module*, MAX_MODULES_COUNT> _instances{};
    static constinit inline detail::type_slots<MAX_MODULES_COUNT> _type_instance_index{};
    static inline std::int32_t _module_count = 0;
    static inline std::atomic<bool> _running{false};
};

static_assert(std::is_trivially_destructible_v<detail::type_slots<modules::MAX_MODULES_COUNT>>);

}  // namespace korva::core
