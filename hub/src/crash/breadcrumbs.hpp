#pragma once

// The trail of notable steps attached to the next crash report: the 100
// newest breadcrumbs, kept from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

namespace device_manager::crash {

enum class BreadcrumbLevel { debug, info, warning, error };
std::string_view level_word(BreadcrumbLevel) noexcept;

struct Breadcrumb {
    std::string category;
    std::string message;
    BreadcrumbLevel level = BreadcrumbLevel::info;
    std::optional<device_manager::ordered_json> data;
};

inline constexpr std::size_t breadcrumb_capacity = 100;

void add_breadcrumb(Breadcrumb crumb);
// Oldest first.
std::vector<Breadcrumb> breadcrumbs();
void clear_breadcrumbs();
// Called with each new breadcrumb, in trail order, while it is added; one
// listener at a time (none: nullptr).
void set_breadcrumb_listener(std::function<void(const Breadcrumb&)> listener);

}  // namespace device_manager::crash
