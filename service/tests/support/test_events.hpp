#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "service/events/event_system.hpp"

namespace korva::test {

using service::events::event_category;
using service::events::event_level;
using service::events::event_stage;

// A payload of a category and stage the service's own records do not use,
// with an optional member.
struct optional_payload {
    static constexpr std::string_view wire_name = "test-optional";
    static constexpr event_category category = event_category::feature;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::preview;

    std::string device_id;
    std::optional<std::uint32_t> percentage;
};
BOOST_DESCRIBE_STRUCT(optional_payload, (), (device_id, percentage))

// Whose writer reports an error, as a broken record would.
struct unwritable_payload {
    static constexpr std::string_view wire_name = "test-unwritable";
    static constexpr event_category category = event_category::system;
    static constexpr event_level default_level = event_level::info;
    static constexpr event_stage default_stage = event_stage::stable;
};

// What an any-event subscriber saw: name and message of each event, in order.
class event_capture {
public:
    explicit event_capture(service::events::event_dispatcher& bus)
        : _token(bus.subscribe_any([this](const service::events::base_event& e) {
              std::lock_guard lock(_mutex);
              _seen.push_back({std::string(e.name()), e.get_message(), e.serialize()});
          })) {}

    struct seen_event {
        std::string name;
        std::string message;
        std::string envelope;
    };
    std::vector<seen_event> seen() const {
        std::lock_guard lock(_mutex);
        return _seen;
    }
    std::size_t count(std::string_view name) const {
        std::lock_guard lock(_mutex);
        std::size_t n = 0;
        for (const auto& e : _seen) n += e.name == name;
        return n;
    }

private:
    mutable std::mutex _mutex;
    std::vector<seen_event> _seen;
    service::events::event_subscription_token _token;
};

}  // namespace korva::test

template <>
struct korva::core::json::meta<korva::test::unwritable_payload> {
    static void write(json::writer& w, const korva::test::unwritable_payload&) {
        w.fail(json::error_code::syntax_error);
    }
};
