#pragma once
// The snapshot containers: the session and every ready device, in the layout
// of each wire version, and the builders that fill their device members from
// a devices snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "devices/devices_snapshot.hpp"
#include "service/serialization/devices/sarn_grip.hpp"
#include "service/serialization/devices/torvik3.hpp"
#include "service/serialization/devices/wireless_sarn_grip.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/sessions/records.hpp"

namespace korva::serialization::devices {

namespace v3_1 {

// One wireless grip in a full snapshot, written as the record it holds.
using wireless_full =
    std::variant<::korva::serialization::wireless_sarn_grip::v3_1::full,
                 ::korva::serialization::wireless_sarn_grip::v3_1::full_extended,
                 ::korva::serialization::tamo::full, ::korva::serialization::ossery::full>;

// One wireless grip in a streaming snapshot.
using wireless_streaming =
    std::variant<::korva::serialization::wireless_sarn_grip::v3_1::streaming,
                 ::korva::serialization::wireless_sarn_grip::v3_1::streaming_extended,
                 ::korva::serialization::tamo::streaming, ::korva::serialization::ossery::streaming>;

struct all {
    std::uint32_t session_id = 0;
    ::korva::serialization::sessions::v3_1::full session;
    std::vector<::korva::serialization::torvik3::v3_1::full> torvik3;
    std::vector<::korva::serialization::sarn_grip::v3_1::full> sarn_grip;
    std::vector<wireless_full> wireless_sarn_grip;
    std::optional<std::vector<wireless_full>> custom_sarn_grip;
};
BOOST_DESCRIBE_STRUCT(all, (),
                      (session_id, session, torvik3, sarn_grip, wireless_sarn_grip,
                       custom_sarn_grip))

struct all_streaming {
    std::uint32_t session_id = 0;
    ::korva::serialization::sessions::v3_1::streaming session;
    std::vector<::korva::serialization::torvik3::v3_1::streaming> torvik3;
    std::vector<::korva::serialization::sarn_grip::v3_1::streaming> sarn_grip;
    std::vector<wireless_streaming> wireless_sarn_grip;
    std::optional<std::vector<wireless_streaming>> custom_sarn_grip;
};
BOOST_DESCRIBE_STRUCT(all_streaming, (),
                      (session_id, session, torvik3, sarn_grip, wireless_sarn_grip,
                       custom_sarn_grip))

// The record a wireless grip gets in the grouped layout (experimental on,
// legacy mode off): the handle record when custom fields are asked for, else
// the extended record when raw data is, else the generic one.
wireless_full build_full_variant(const ::korva::devices::wireless_sarn_grip::state& s,
                                 const serial_options& options);
wireless_streaming build_streaming_variant(const ::korva::devices::wireless_sarn_grip::state& s,
                                           const serial_options& options);

// The grouped layout lists every grip once; the legacy layout lists handles
// a second time, in the custom list.
bool grouped_layout(const serial_options& options) noexcept;

}  // namespace v3_1

namespace v3_0 {

struct all {
    std::uint32_t session_id = 0;
    ::korva::serialization::sessions::v3_0::full session;
    std::map<std::string, ::korva::serialization::torvik3::v3_0::full> torvik3;
    std::map<std::string, ::korva::serialization::sarn_grip::v3_0::full> sarn_grip;
    std::map<std::string, ::korva::serialization::wireless_sarn_grip::v3_0::full>
        wireless_sarn_grip;
};
BOOST_DESCRIBE_STRUCT(all, (), (session_id, session, torvik3, sarn_grip, wireless_sarn_grip))

}  // namespace v3_0

// Append the device records in the snapshot's order (ascending id within
// each kind); the session members are left for the session overlay.
void to_serializable(const ::korva::devices::devices_snapshot& snapshot, v3_1::all& out,
                     const serial_options& options);
void to_serializable(const ::korva::devices::devices_snapshot& snapshot, v3_1::all_streaming& out,
                     const serial_options& options);
void to_serializable(const ::korva::devices::devices_snapshot& snapshot, v3_0::all& out);

// As to_serializable, over lists that may hold an earlier snapshot's records:
// they end up exactly as a fresh fill leaves them, reusing the storage of
// the records already there.
void refill(const ::korva::devices::devices_snapshot& snapshot, v3_1::all& out,
            const serial_options& options);
void refill(const ::korva::devices::devices_snapshot& snapshot, v3_1::all_streaming& out,
            const serial_options& options);

}  // namespace korva::serialization::devices
