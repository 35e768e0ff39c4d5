// The session's registry of device views: the copy-on-write lists, the
// registration and rebinding of the devices the manager binds, and the
// selection of views by a device selector.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/log.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::service::sessions {


session::session_devices::session_devices() : _current(std::make_shared<const lists>()) {}

std::shared_ptr<const session::session_devices::lists> session::session_devices::snapshot() const {
    std::lock_guard lock(_mutex);
    return _current;
}

namespace {

template <class View>
const std::vector<std::shared_ptr<View>>& list_of(const session::session_devices::lists& l) {
    if constexpr (std::is_same_v<View, torvik3>)
        return l.arms;
    else
        return l.grips;
}

template <class View>
std::vector<std::shared_ptr<View>>& list_of(session::session_devices::lists& l) {
    if constexpr (std::is_same_v<View, torvik3>)
        return l.arms;
    else
        return l.grips;
}

}  // namespace

template <class View>
std::shared_ptr<View> session::session_devices::get(std::string_view device_id) const {
    const auto held = snapshot();
    for (const auto& view : list_of<View>(*held))
        if (view->device_id() == device_id) return view;
    return nullptr;
}

template std::shared_ptr<torvik3> session::session_devices::get<torvik3>(std::string_view) const;
template std::shared_ptr<sarn_grip> session::session_devices::get<sarn_grip>(std::string_view) const;

template <class Change>
void session::session_devices::_publish(const Change& change) {
    for (;;) {
        std::shared_ptr<const lists> base;
        {
            std::lock_guard lock(_mutex);
            base = _current;
        }
        auto next = std::make_shared<lists>(*base);
        change(*next);
        std::shared_ptr<const lists> replaced;
        {
            std::lock_guard lock(_mutex);
            if (_current != base) continue;
            replaced = std::move(_current);
            _current = std::move(next);
            _version.fetch_add(1, std::memory_order_acq_rel);
        }
        // The superseded record dies outside the lock, or with its last reader.
        return;
    }
}

void session::session_devices::add(std::shared_ptr<torvik3> view) {
    _publish([&](lists& l) { l.arms.push_back(view); });
}

void session::session_devices::add(std::shared_ptr<sarn_grip> view) {
    _publish([&](lists& l) { l.grips.push_back(view); });
}

std::shared_ptr<torvik3> session::register_device(const std::shared_ptr<devices::torvik3>& device,
                                                  const std::shared_ptr<device_drive_state>& drive) {
    auto view = std::make_shared<torvik3>(device, _id);
    view->set_bound_instance_serial(device->instance_serial());
    view->bind_drive_state(drive);
    view->set_force_gate_tag(_token);
    devices.add(view);
    // --- protocol ---
    if (auto* m = get_manager())
        m->notify_session_event({session_event::device_registered, _id, {}, device->device_id(),
                                 device->get_type()});
    // --- end protocol ---
    return view;
}

std::shared_ptr<sarn_grip> session::register_device(const std::shared_ptr<devices::sarn_grip>& device) {
    auto view = std::make_shared<sarn_grip>(device, _id);
    view->set_bound_instance_serial(device->instance_serial());
    devices.add(view);
    return view;
}

std::shared_ptr<sarn_grip> session::register_device(
    const std::shared_ptr<devices::wireless_sarn_grip>& device) {
    auto view = std::make_shared<sarn_grip>(device, _id);
    view->set_bound_instance_serial(device->instance_serial());
    devices.add(view);
    return view;
}

namespace {

// True when the view was bound to an older object of the device.
template <class View>
bool rebind(const std::shared_ptr<View>& view, std::uint64_t serial) {
    if (!view || view->bound_instance_serial() >= serial) return false;
    view->set_bound_instance_serial(serial);
    return true;
}

}  // namespace

bool session::rebind_device(const std::shared_ptr<devices::torvik3>& device) {
    const bool rebound =
        rebind(devices.get<torvik3>(device->device_id()), device->instance_serial());
    // --- protocol ---
    if (auto* m = get_manager(); m && rebound)
        m->notify_session_event({session_event::device_registered, _id, {}, device->device_id(),
                                 device->get_type()});
    // --- end protocol ---
    return rebound;
}

bool session::rebind_device(const std::shared_ptr<devices::sarn_grip>& device) {
    return rebind(devices.get<sarn_grip>(device->device_id()), device->instance_serial());
}

bool session::rebind_device(const std::shared_ptr<devices::wireless_sarn_grip>& device) {
    return rebind(devices.get<sarn_grip>(device->device_id()), device->instance_serial());
}

bool session::has_device(devices::device_family family, const std::string& device_id) const {
    switch (family) {
    case devices::device_family::torvik: return devices.get<torvik3>(device_id) != nullptr;
    case devices::device_family::sarn_grip: return devices.get<sarn_grip>(device_id) != nullptr;
    default: break;
    }
    KORVA_FAIL_IF_V_MSG(true, false, "Invalid device family");
    return false;  // gcc's ThreadSanitizer build cannot see that the line above returns
}

namespace {

// The devices manager's rule: an id, a family, classes and a grip's kind name
// the same devices in a session as outside it.
template <class View>
bool selector_matches(const View& view, const devices::device_selector& sel) {
    selection_view v{view.device_id(), view.device_type(), view.device_family(), {}};
    if constexpr (std::is_same_v<View, torvik3>) v.handedness = view.get_handedness();
    return service::selector_matches(sel, v);
}

}  // namespace

template <class View>
std::vector<std::shared_ptr<View>> session::select_devices(
    const devices::device_selector& selector) const {
    std::vector<std::shared_ptr<View>> matches;
    if (!selector.error.empty()) return matches;
    // A session's arms are its views whichever model each is: an arm model
    // names them all, as the family does, so "torvik3:0" is the session's
    // first arm and "torvik3x" every one. A grip's type is its kind.
    const devices::device_selector* reading = &selector;
    devices::device_selector family;
    if constexpr (std::is_same_v<View, torvik3>) {
        if (selector.family == devices::device_family::torvik &&
            selector.type != devices::device_type::none) {
            family = selector;
            family.type = devices::device_type::none;
            reading = &family;
        }
    }
    const auto held = devices.snapshot();
    for (const auto& view : list_of<View>(*held))
        if (selector_matches(*view, *reading)) matches.push_back(view);
    if (selector.index < 0) return matches;
    const auto index = static_cast<std::uint64_t>(selector.index);
    if (index < matches.size()) return {matches[index]};
    KORVA_ERROR("index out of bounds ('{}', {} match(es))", selector.text, matches.size());
    return {};
}

template <class View>
bool session::select_unique_device(const devices::device_selector& selector,
                                   std::shared_ptr<View>& out) const {
    out.reset();
    auto matches = select_devices<View>(selector);
    if (matches.size() != 1) return false;
    out = std::move(matches.front());
    return true;
}

template std::vector<std::shared_ptr<torvik3>> session::select_devices<torvik3>(
    const devices::device_selector&) const;
template std::vector<std::shared_ptr<sarn_grip>> session::select_devices<sarn_grip>(
    const devices::device_selector&) const;
template bool session::select_unique_device<torvik3>(const devices::device_selector&,
                                                     std::shared_ptr<torvik3>&) const;
template bool session::select_unique_device<sarn_grip>(const devices::device_selector&,
                                                       std::shared_ptr<sarn_grip>&) const;

}  // namespace korva::service::sessions
