#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_manager.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::service {

namespace {

// "*" names every device of the type, one digit an index, anything else an
// id: "12" is the device whose id is "12", never index 12.
std::string device_selector_text(std::string_view type, std::string_view id_or_index) {
    std::string text(type);
    if (id_or_index == "*") return text;
    if (id_or_index.size() == 1 && id_or_index[0] >= '0' && id_or_index[0] <= '9')
        return text.append(":").append(id_or_index);
    if (!id_or_index.starts_with('#')) text += '#';
    return text.append(id_or_index);
}

// The platform's raw name of the class, as the 404 names it.
template <class T>
std::string_view raw_type_name() {
    std::string_view name = typeid(T).name();
    if (name.starts_with('*')) name.remove_prefix(1);
    return name;
}

// The name a 404 of the devices manager gives the class: the grips' is their
// device type, as a client spells it in a selector.
template <class T>
std::string type_name() {
    if constexpr (std::is_same_v<T, devices::wireless_sarn_grip>)
        return devices::to_string(devices::device_type::wireless_sarn_grip);
    else
        return std::string(raw_type_name<T>());
}

}  // namespace

int http_manager::parse_device_selector_or_400(const http_context_ptr& ctx, std::string& out_text,
                                               devices::device_selector& out, bool allow_wildcard,
                                               bool allow_ambiguous) {
    const auto& request = ctx->request;
    const std::string_view type = request.param("device_type");
    if (type.empty()) return send_error(ctx, http_status::bad_request, "missing device_type");
    std::string text = device_selector_text(type, request.param("id_or_index"));
    auto selector = devices::parse_selector(text);
    if (!selector.error.empty())
        return send_error(ctx, http_status::bad_request,
                          fmt::format("invalid device selector '{}': {}", text, selector.error));
    if (selector.all) {
        if (!allow_wildcard)
            return send_error(
                ctx, http_status::bad_request,
                fmt::format("wildcard device selector '{}' is not allowed here", selector.text));
    } else if (selector.ambiguous && !allow_wildcard && !allow_ambiguous) {
        return send_error(ctx, http_status::bad_request,
                          "ambiguous device selector, multiple could match");
    }
    out_text = std::move(text);
    out = std::move(selector);
    return http_status::ok;
}

template <class T>
int http_manager::get_device_or_404(const http_context_ptr& ctx, const devices_manager& source,
                                    const devices::device_selector& selector,
                                    std::shared_ptr<T>& out) {
    out.reset();
    if constexpr (std::is_same_v<T, devices::wireless_sarn_grip>) {
        // An index picks among every grip the rest of the selector matches,
        // so a client learns how many there are when it is past the end.
        if (selector.index >= 0) {
            auto unindexed = selector;
            unindexed.index = -1;
            auto matched = source.select_devices<T>(unindexed);
            if (matched.empty())
                return send_error(ctx, http_status::not_found,
                                  fmt::format("no device matches selector '{}'", selector.text));
            if (static_cast<std::uint64_t>(selector.index) >= matched.size())
                return send_error(ctx, http_status::bad_request,
                                  fmt::format("index {} out of range ({} devices matched)",
                                              selector.index, matched.size()));
            out = std::move(matched[static_cast<std::size_t>(selector.index)]);
            return http_status::ok;
        }
    }
    auto found = source.select_devices<T>(selector);
    if (found.size() == 1) {
        out = std::move(found.front());
        return http_status::ok;
    }
    return send_error(ctx, http_status::not_found,
                      fmt::format("no unique '{}' matches '{}'", type_name<T>(), selector.text));
}

template int http_manager::get_device_or_404<devices::torvik3>(
    const http_context_ptr&, const devices_manager&, const devices::device_selector&,
    std::shared_ptr<devices::torvik3>&);
template int http_manager::get_device_or_404<devices::wireless_sarn_grip>(
    const http_context_ptr&, const devices_manager&, const devices::device_selector&,
    std::shared_ptr<devices::wireless_sarn_grip>&);

// ---- session selectors ----

int http_manager::parse_session_selector_or_400(const http_context_ptr& ctx,
                                                sessions::session_selector& out,
                                                bool allow_wildcard, bool allow_ambiguous) {
    const auto& request = ctx->request;
    sessions::session_selector selector;
    if (const std::string_view legacy = request.param("session_id"); !legacy.empty()) {
        KORVA_WARNING("'session_id' parameter is deprecated, use 'session' instead");
        std::string id = "#";  // not "#" + string: gcc 12 -O3 warns falsely of overlapping copies
        id += legacy;
        selector = sessions::parse_selector(id);
    } else if (const std::string_view text = request.param("session"); !text.empty()) {
        selector = sessions::parse_selector(text);
    } else if (!allow_wildcard) {
        return send_error(ctx, http_status::bad_request, "missing session selector");
    }
    // "0" and "#0" name no session: refused like a deprecated id of 0, so a
    // write never lands on the first session instead.
    if (selector.error.empty() && !selector.all && selector.id == 0 && selector.name.empty() &&
        !selector.has_index)
        return send_error(ctx, http_status::bad_request, "wrong session id");
    if (!selector.error.empty())
        return send_error(ctx, http_status::bad_request, selector.error);
    if (selector.all && !allow_wildcard)
        return send_error(
            ctx, http_status::bad_request,
            fmt::format("wildcard session selector '{}' is not allowed here", selector.text));
    if (!selector.all && selector.ambiguous && !allow_wildcard && !allow_ambiguous)
        return send_error(
            ctx, http_status::bad_request,
            fmt::format("ambiguous session selector '{}', multiple could match", selector.text));
    out = std::move(selector);
    return http_status::ok;
}

int http_manager::get_session_or_404(const http_context_ptr& ctx,
                                     const sessions::session_selector& selector,
                                     std::shared_ptr<sessions::session>& out) {
    out.reset();
    if (!selector.error.empty())
        return send_error(ctx, http_status::bad_request, selector.error);
    if (selector.ambiguous)
        return send_error(
            ctx, http_status::bad_request,
            fmt::format("ambiguous session selector '{}' is not allowed here", selector.text));
    auto* const e = engine::get_instance();
    sessions::sessions_manager* const order[] = {
        sessions_manager_from_ctx(ctx),
        e ? e->sessions_v3_1() : nullptr,
        e ? e->sessions_v3_0() : nullptr,
    };
    for (auto* const manager : order)
        if (manager != nullptr && manager->select_first_session(selector, out))
            return http_status::ok;
    return send_no_session(ctx, selector);
}

int http_manager::send_no_session(const http_context_ptr& ctx,
                                  const sessions::session_selector& selector) {
    return send_error(ctx, http_status::not_found,
                      fmt::format("no session matches selector '{}'", selector.text));
}

int http_manager::ensure_device_or_404(const http_context_ptr& ctx,
                                       const std::shared_ptr<sessions::session>& session,
                                       const devices::device_selector& selector) {
    if (!selector.error.empty())
        return send_error(
            ctx, http_status::bad_request,
            fmt::format("invalid device selector '{}': {}", selector.text, selector.error));
    std::size_t count = 0;
    switch (selector.family) {
    case devices::device_family::torvik:
        count = session->select_devices<sessions::torvik3>(selector).size();
        break;
    case devices::device_family::sarn_grip:
        count = session->select_devices<sessions::sarn_grip>(selector).size();
        break;
    case devices::device_family::none:
        return send_error(ctx, http_status::bad_request,
                          fmt::format("invalid device selector '{}': wildcard family not allowed here",
                                      selector.text));
    default: return http_status::ok;
    }
    if (count == 1) return http_status::ok;
    return send_error(ctx, http_status::not_found,
                      fmt::format("no device matches selector '{}'", selector.text));
}

int http_manager::get_device_or_404(const http_context_ptr& ctx,
                                    const std::shared_ptr<sessions::session>& source,
                                    const devices::device_selector& selector,
                                    std::shared_ptr<sessions::torvik3>& out) {
    out.reset();
    if (source->select_unique_device(selector, out)) return http_status::ok;
    return send_error(ctx, http_status::not_found,
                      fmt::format("no unique '{}' matches '{}'", raw_type_name<sessions::torvik3>(),
                                  selector.text));
}

}  // namespace korva::service
