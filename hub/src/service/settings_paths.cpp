#include "service/settings_paths.hpp"

#include <string>
#include <utility>
#include <vector>

namespace device_manager::service::service_device_settings {

using Json = device_manager::ordered_json;

void set_nested(Json& object, std::string_view path, Json value) {
    Json* node = &object;
    for (;;) {
        const auto dot = path.find('.');
        if (dot == std::string_view::npos) {
            (*node)[std::string(path)] = std::move(value);
            return;
        }
        Json& child = (*node)[std::string(path.substr(0, dot))];
        if (!child.is_object()) child = Json::object();
        node = &child;
        path.remove_prefix(dot + 1);
    }
}

void remove_nested(Json& object, std::string_view path) {
    // The objects on the way, so that those a removal empties go too.
    std::vector<std::pair<Json*, std::string>> chain;
    Json* node = &object;
    for (auto dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
        std::string head(path.substr(0, dot));
        const auto it = node->find(head);
        // Nothing stored along the path: nothing to remove.
        if (it == node->end() || !it->is_object()) return;
        chain.emplace_back(node, std::move(head));
        node = &*it;
        path.remove_prefix(dot + 1);
    }
    node->erase(std::string(path));
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        auto& child = (*link->first)[link->second];
        if (!child.empty()) break;
        link->first->erase(link->second);
    }
}

}  // namespace device_manager::service::service_device_settings
