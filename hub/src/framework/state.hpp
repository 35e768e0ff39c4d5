#pragma once

// Process-wide objects reached by type; registering one type twice is a
// programming error that stops start-up.

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>

namespace device_manager::framework {

class ManagedState {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(_mutex);
        if (!_values.emplace(std::type_index(typeid(T)), std::move(value)).second)
            throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(_mutex);
        const auto it = _values.find(std::type_index(typeid(T)));
        return it == _values.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex _mutex;
    std::map<std::type_index, std::any> _values;
};

}  // namespace device_manager::framework
