#include "crash/breadcrumbs.hpp"

#include <deque>
#include <mutex>

namespace device_manager::crash {

namespace {

struct Trail {
    std::mutex mutex;
    std::deque<Breadcrumb> crumbs;
    std::function<void(const Breadcrumb&)> listener;
};

Trail& trail() {
    static Trail t;
    return t;
}

}  // namespace

std::string_view level_word(BreadcrumbLevel l) noexcept {
    switch (l) {
    case BreadcrumbLevel::debug: return "debug";
    case BreadcrumbLevel::info: return "info";
    case BreadcrumbLevel::warning: return "warning";
    default: return "error";
    }
}

void add_breadcrumb(Breadcrumb crumb) {
    auto& t = trail();
    std::lock_guard lock(t.mutex);
    if (t.crumbs.size() == breadcrumb_capacity) t.crumbs.pop_front();
    t.crumbs.push_back(std::move(crumb));
    if (t.listener) t.listener(t.crumbs.back());
}

void set_breadcrumb_listener(std::function<void(const Breadcrumb&)> listener) {
    auto& t = trail();
    std::lock_guard lock(t.mutex);
    t.listener = std::move(listener);
}

std::vector<Breadcrumb> breadcrumbs() {
    auto& t = trail();
    std::lock_guard lock(t.mutex);
    return {t.crumbs.begin(), t.crumbs.end()};
}

void clear_breadcrumbs() {
    auto& t = trail();
    std::lock_guard lock(t.mutex);
    t.crumbs.clear();
}

}  // namespace device_manager::crash
