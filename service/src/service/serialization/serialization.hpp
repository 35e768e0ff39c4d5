#pragma once
// The snapshot entry points: one session's view of the ready devices as one
// JSON text, full or streaming, in wire version 3.0 or 3.1.

#include <cstdint>
#include <optional>
#include <string>

#include "devices/devices_snapshot.hpp"
#include "service/serialization/devices/all.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/version.hpp"

namespace korva::serialization::sessions {

// Where a reply stands on its connection; written only with the preview switch.
struct serialization_trace {
    std::uint64_t seq = 0;           // the connection's reply counter
    std::uint64_t timestamp_us = 0;  // steady clock when the reply was built
};

// What the assembly needs of a session. The session's fillers implement it:
// they set the session id and every member of the session record (the record
// may hold an earlier reply's values) and keep in the device lists only what
// the session sees, as the session sees it.
class snapshot_session {
public:
    virtual ~snapshot_session() = default;

    // A copy of the session's own output options; may throw (a failed lock).
    virtual serial_options get_serial_options() const = 0;
    virtual void to_serializable(devices::v3_1::all& all, const serial_options& options) const = 0;
    virtual void to_serializable(devices::v3_1::all_streaming& all,
                                 const serial_options& options) const = 0;
    // The v3.0 view of the devices, then the session record.
    virtual void to_serializable(devices::v3_0::all& all) const = 0;
};

// `out` receives exactly the text; "{}" after a write error and whenever the
// call does not return normally (the exception then goes on to the caller);
// unchanged for an unknown version. Version 3.0 ignores `trace` and `options`;
// 3.1 uses the session's own options when none are given.
void serialize_full_snapshot(version v, const ::korva::devices::devices_snapshot& snapshot,
                             const snapshot_session& session, std::string& out,
                             std::optional<serialization_trace> trace,
                             std::optional<serial_options> options);
void serialize_streaming_snapshot(version v, const ::korva::devices::devices_snapshot& snapshot,
                                  const snapshot_session& session, std::string& out,
                                  std::optional<serialization_trace> trace,
                                  std::optional<serial_options> options);

}  // namespace korva::serialization::sessions
