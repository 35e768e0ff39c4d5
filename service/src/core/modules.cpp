#include "core/modules.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace korva::core {

std::string_view module::name() const {
    // Kept per type: the view must outlive the call.
    thread_local std::map<std::type_index, std::string> names;
    auto& n = names[std::type_index(typeid(*this))];
    if (n.empty()) {
        const char* raw = typeid(*this).name();
        int status = 0;
        char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
        n = status == 0 && demangled ? demangled : raw;
        std::free(demangled);
        if (!n.empty() && n.front() == '*') n.erase(0, 1);
    }
    return n;
}

void modules::create_all() {
    KORVA_INFO("[modules] creating {} module(s)...", _module_count);
    for (std::int32_t i = 0; i < _module_count; ++i) {
        auto fresh = _create_func[static_cast<std::size_t>(i)]();
        delete std::exchange(_instances[static_cast<std::size_t>(i)], fresh.release());
        KORVA_INFO("[modules] module created : {}", _instances[static_cast<std::size_t>(i)]->name());
    }
    KORVA_INFO("[modules] all modules created");
}

bool modules::start_all() {
    KORVA_INFO("[modules] starting {} module(s)...", _module_count);
    bool all = true;
    for (std::int32_t i = 0; i < _module_count; ++i) {
        auto* m = _instances[static_cast<std::size_t>(i)];
        if (!m) continue;
        KORVA_INFO("[modules] starting : {}", m->name());
        if (m->start()) {
            _running.exchange(true);
            KORVA_INFO("[modules] started : {}", m->name());
        } else {
            KORVA_ERROR("[modules] failed to start : {}", m->name());
            all = false;
        }
    }
    KORVA_INFO("[modules] start_all complete");
    return all;
}

void modules::delete_all() {
    _running.exchange(false);
    for (std::int32_t i = 0; i < _module_count; ++i) {
        auto*& m = _instances[static_cast<std::size_t>(i)];
        if (!m) continue;
        KORVA_INFO("[modules] deleting : {}", m->name());
        delete std::exchange(m, nullptr);
    }
    _module_count = 0;
}

}  // namespace korva::core
