#pragma once
// What every device record of the state wire format shares: the map of members
// that plug-ins contribute, the device enumerations' wire names and the nested
// workspace record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "core/json/meta.hpp"
#include "core/json/raw_json.hpp"
#include "devices/imu_frame.hpp"
#include "devices/types.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/serialization/transform_patch.hpp"

namespace korva::serialization {

// Members contributed by the serialization plug-ins: written after a record's
// own members in key order, each text as it was given.
using extra_map = std::map<std::string, core::json::raw_json>;

// 0 "USB", 1 "Radio"; the device states keep it as a plain number.
enum class streaming_mode : std::uint32_t { usb = 0, radio = 1 };

// The device's workspace transform, its velocity and the pivot it turns
// about, as one member of a device state (the nested transform shape).
struct workspace_state {
    transform_patch transform;
    transform_patch transform_velocity;
    std::optional<pivot_patch> pivot;
};
BOOST_DESCRIBE_STRUCT(workspace_state, (), (transform, transform_velocity, pivot))

}  // namespace korva::serialization

template <>
struct korva::core::json::meta<korva::serialization::streaming_mode> {
    using E = korva::serialization::streaming_mode;
    static constexpr json::enumerator<E> enumerators[] = {{E::usb, "USB"}, {E::radio, "Radio"}};
};

template <>
struct korva::core::json::meta<korva::devices::device_type> {
    using E = korva::devices::device_type;
    static constexpr json::enumerator<E> enumerators[] = {
        {E::none, "none"},
        {E::torvik3, "torvik3"},
        {E::torvik3x, "torvik3x"},
        {E::pellan, "pellan"},
        {E::sarn_grip, "sarn_grip"},
        {E::wireless_sarn_grip, "wireless_sarn_grip"},
        {E::tamo, "tamo"},
        {E::ossery, "ossery"},
        {E::custom_sarn_grip, "custom_sarn_grip"}};
};

template <>
struct korva::core::json::meta<korva::devices::torvik_handedness> {
    using E = korva::devices::torvik_handedness;
    static constexpr json::enumerator<E> enumerators[] = {
        {E::unknown, "unknown"}, {E::left, "left"}, {E::right, "right"}};
};

template <>
struct korva::core::json::meta<korva::devices::wireless_sarn_grip::subtype> {
    using E = korva::devices::wireless_sarn_grip::subtype;
    static constexpr json::enumerator<E> enumerators[] = {
        {E::prototype, "prototype"}, {E::stylus, "stylus"}, {E::tamo, "tamo"}, {E::ossery, "ossery"}};
};
