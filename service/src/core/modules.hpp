#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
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

// One instance per registered module type; created, started, ticked and
// deleted by the engine. Changed only while no tick can run.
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
            if (auto& m = _instances[static_cast<std::size_t>(i)]) m->tick();
    }
    static void delete_all();

    template <class T>
    static T* get_by_type() {
        const auto it = _type_instance_index.find(std::type_index(typeid(T)));
        KORVA_FAIL_IF_V(_type_instance_index.find(std::type_index(typeid(T))) ==
                            _type_instance_index.end(),
                        nullptr);
        return static_cast<T*>(_instances[static_cast<std::size_t>(it->second)].get());
    }

    static std::int32_t count() noexcept { return _module_count; }
    static bool running() noexcept { return _running.load(); }

private:
    static inline std::array<creator, MAX_MODULES_COUNT> _create_func{};
    static inline std::array<std::unique_ptr<module>, MAX_MODULES_COUNT> _instances{};
    static inline std::map<std::type_index, std::int32_t> _type_instance_index;
    static inline std::int32_t _module_count = 0;
    static inline std::atomic<bool> _running{false};
};

}  // namespace korva::core
