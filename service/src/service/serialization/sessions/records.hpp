#pragma once
// The session's own records in both wire versions. The snapshot containers
// hold them; the session half of the format fills them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "core/json/meta.hpp"
#include "core/math/basis.hpp"
#include "core/math/transform.hpp"
#include "devices/imu_frame.hpp"
#include "devices/types.hpp"
#include "service/serialization/devices/common.hpp"

namespace korva::serialization::sessions {

namespace v3_0 {

struct session_profile {
    std::string name;
    std::optional<std::string> required_version;
};
BOOST_DESCRIBE_STRUCT(session_profile, (), (name, required_version))

struct session_config {
    session_profile profile;
    std::string started_time;  // UTC, "2025-01-02 03:04:05.500000000"
    extra_map extra;
};

// A session's configuration of one device, as the session keeps it.
struct client_device_config {
    std::optional<core::transform> mount_transform;
    std::optional<core::basis_converter> basis;
    std::optional<core::transform> workspace_transform_default;
    std::optional<float> force_gate_gain;
};
BOOST_DESCRIBE_STRUCT(client_device_config, (),
                      (mount_transform, basis, workspace_transform_default, force_gate_gain))

struct torvik_client_config {
    std::string device_id;
    ::korva::devices::device_type device_type = ::korva::devices::device_type::none;
    ::korva::devices::torvik_handedness handedness = ::korva::devices::torvik_handedness::unknown;
    client_device_config workspace;
};
BOOST_DESCRIBE_STRUCT(torvik_client_config, (), (device_id, device_type, handedness, workspace))

struct sarn_grip_client_config {
    std::string device_id;
    ::korva::devices::device_type device_type = ::korva::devices::device_type::none;
    client_device_config workspace;
};
BOOST_DESCRIBE_STRUCT(sarn_grip_client_config, (), (device_id, device_type, workspace))

struct full {
    std::uint32_t session_id = 0;
    std::optional<session_config> config;
    std::optional<extra_map> state;   // contributed members only
    std::optional<extra_map> status;  // contributed members only
    std::vector<torvik_client_config> torvik_configs;
    std::vector<sarn_grip_client_config> grip_configs;
};
BOOST_DESCRIBE_STRUCT(full, (), (session_id, config, state, status, torvik_configs, grip_configs))

struct all {
    std::uint32_t session_count = 0;  // the real count, also past 255
    std::vector<full> sessions;
};
BOOST_DESCRIBE_STRUCT(all, (), (session_count, sessions))

}  // namespace v3_0

namespace v3_1 {

struct session_config {
    v3_0::session_profile profile;
    std::string started_time;
    std::optional<std::string> version;  // with the preview switch only
    extra_map extra;
};

struct session_state {
    extra_map extra;
    std::optional<std::uint64_t> serialize_timestamp_us;
    std::optional<std::uint64_t> serialize_seq;
};

// The three names are static texts.
struct session_device {
    std::string device_id;
    std::string_view device_type;
    std::string_view family;
    std::optional<std::string_view> handedness;  // arms only
};
BOOST_DESCRIBE_STRUCT(session_device, (), (device_id, device_type, family, handedness))

struct session_client {
    std::optional<std::string> peer_address;
    std::optional<std::string> user_agent;
    std::optional<std::string> origin;
};
BOOST_DESCRIBE_STRUCT(session_client, (), (peer_address, user_agent, origin))

struct session_status {
    extra_map extra;
    std::optional<std::string_view> lifecycle_state;  // a static name
    std::optional<std::vector<session_device>> devices;
    std::optional<session_client> client;
};

struct full {
    std::uint32_t session_id = 0;
    std::optional<session_config> config;
    std::optional<session_state> state;
    std::optional<session_status> status;
};
BOOST_DESCRIBE_STRUCT(full, (), (session_id, config, state, status))

struct streaming {
    std::uint32_t session_id = 0;
    std::optional<session_state> state;
    std::optional<session_status> status;
};
BOOST_DESCRIBE_STRUCT(streaming, (), (session_id, state, status))

struct all {
    std::uint32_t session_count = 0;  // the real count, also past 255
    std::vector<full> sessions;
};
BOOST_DESCRIBE_STRUCT(all, (), (session_count, sessions))

}  // namespace v3_1

}  // namespace korva::serialization::sessions

template <>
struct korva::core::json::meta<korva::serialization::sessions::v3_0::session_config> {
    using T = korva::serialization::sessions::v3_0::session_config;
    static constexpr auto fields = json::fields("profile", &T::profile, "started_time",
                                                &T::started_time, json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::sessions::v3_1::session_config> {
    using T = korva::serialization::sessions::v3_1::session_config;
    static constexpr auto fields =
        json::fields("profile", &T::profile, "started_time", &T::started_time, "version",
                     &T::version, json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::sessions::v3_1::session_state> {
    using T = korva::serialization::sessions::v3_1::session_state;
    static constexpr auto fields =
        json::fields("serialize_timestamp_us", &T::serialize_timestamp_us, "serialize_seq",
                     &T::serialize_seq, json::extra_members(&T::extra));
};

template <>
struct korva::core::json::meta<korva::serialization::sessions::v3_1::session_status> {
    using T = korva::serialization::sessions::v3_1::session_status;
    static constexpr auto fields =
        json::fields("lifecycle_state", &T::lifecycle_state, "devices", &T::devices, "client",
                     &T::client, json::extra_members(&T::extra));
};
