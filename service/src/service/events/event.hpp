#pragma once

// The common part of every event: levels, categories, stages, the typed
// event over a payload record and its JSON envelope
//   {"name":…,"category":…,"level":…,"data":{…},"message":…}
//
// A payload record is a described record that also names itself:
//
//   struct device_sleep_event_data {
//       static constexpr std::string_view wire_name = "device-sleep";
//       static constexpr event_category category = event_category::device;
//       static constexpr event_level default_level = event_level::info;
//       static constexpr event_stage default_stage = event_stage::stable;
//       std::string device_id;
//   };
//   BOOST_DESCRIBE_STRUCT(device_sleep_event_data, (), (device_id))

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include <boost/describe/enum.hpp>

#include "core/json/writer.hpp"
#include "core/json_serializer.hpp"

namespace korva::service::events {

enum class event_level : std::int32_t { info = 0, notice = 1, warning = 2, error = 3, critical = 4, fatal = 5 };
BOOST_DESCRIBE_ENUM(event_level, info, notice, warning, error, critical, fatal)

// 4 is not used by any event.
enum class event_category : std::int32_t { system = 0, input = 1, session = 2, device = 3, feature = 5 };
BOOST_DESCRIBE_ENUM(event_category, system, input, session, device, feature)

// Never written; decides which events clients receive.
enum class event_stage : std::int32_t { stable = 0, preview = 1, experimental = 2 };
BOOST_DESCRIBE_ENUM(event_stage, stable, preview, experimental)

template <class T>
concept event_payload = requires {
    { T::wire_name } -> std::convertible_to<std::string_view>;
    { T::category } -> std::convertible_to<event_category>;
    { T::default_level } -> std::convertible_to<event_level>;
    { T::default_stage } -> std::convertible_to<event_stage>;
};

class base_event {
public:
    virtual ~base_event() = default;
    // The payload type's identity.
    virtual std::type_index type() const noexcept = 0;
    virtual std::string serialize() const = 0;
    virtual event_stage get_stage() const noexcept = 0;
    virtual std::optional<event_stage> get_extra_stage() const noexcept = 0;
    virtual std::string_view name() const noexcept = 0;
    virtual event_category get_category() const noexcept = 0;
    virtual event_level get_level() const noexcept = 0;
    virtual const std::string& get_message() const noexcept = 0;

protected:
    base_event() = default;
    base_event(const base_event&) = default;
    base_event& operator=(const base_event&) = default;
};

template <event_payload T>
class event final : public base_event {
public:
    using payload_type = T;

    event(std::string message, T payload_value)
        : payload(std::move(payload_value)), message(std::move(message)) {}
    event(const event&) = default;
    event& operator=(const event&) = default;
    ~event() override = default;

    std::type_index type() const noexcept override { return typeid(T); }
    std::string serialize() const override {
        std::string out;
        serialization::serializer<serialization::format::json>::serialize(*this, out);
        return out;
    }
    event_stage get_stage() const noexcept override { return stage.value_or(T::default_stage); }
    std::optional<event_stage> get_extra_stage() const noexcept override { return extra_stage; }
    std::string_view name() const noexcept override { return T::wire_name; }
    event_category get_category() const noexcept override { return T::category; }
    event_level get_level() const noexcept override { return level.value_or(T::default_level); }
    const std::string& get_message() const noexcept override { return message; }

    T payload;
    std::string message;
    std::optional<event_level> level;
    std::optional<event_stage> stage;
    // A second stage that must admit a client as well.
    std::optional<event_stage> extra_stage;
};

}  // namespace korva::service::events

template <class T>
struct korva::core::json::meta<korva::service::events::event<T>> {
    static void write(json::writer& w, const korva::service::events::event<T>& e) {
        auto o = w.object();
        o.member_verbatim("name", std::string_view(T::wire_name));
        o.member_verbatim("category", T::category);
        o.member_verbatim("level", e.get_level());
        o.member_verbatim("data", e.payload);
        o.member_verbatim("message", e.message);
    }
};
