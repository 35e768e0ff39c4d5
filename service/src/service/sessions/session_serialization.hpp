#pragma once
// A session as the snapshot assembly sees it, and the reply entry points the
// session managers call with a session.

#include <optional>
#include <string>

#include "service/serialization/serialization.hpp"

namespace korva::service::sessions {

class session;

// Lives for one call: the session is only read.
class session_snapshot final : public serialization::sessions::snapshot_session {
public:
    explicit session_snapshot(const session& s) noexcept : _session(s) {}

    serialization::serial_options get_serial_options() const override;
    void to_serializable(serialization::devices::v3_1::all& all,
                         const serialization::serial_options& options) const override;
    void to_serializable(serialization::devices::v3_1::all_streaming& all,
                         const serialization::serial_options& options) const override;
    void to_serializable(serialization::devices::v3_0::all& all) const override;

private:
    const session& _session;
};

}  // namespace korva::service::sessions

namespace korva::serialization::sessions {

// The session's reply: as the snapshot_session forms, with the session's own
// options unless `options` holds some.
void serialize_full_snapshot(version v, const ::korva::devices::devices_snapshot& snapshot,
                             const service::sessions::session& session, std::string& out,
                             std::optional<serialization_trace> trace,
                             std::optional<serial_options> options);
void serialize_streaming_snapshot(version v, const ::korva::devices::devices_snapshot& snapshot,
                                  const service::sessions::session& session, std::string& out,
                                  std::optional<serialization_trace> trace,
                                  std::optional<serial_options> options);

}  // namespace korva::serialization::sessions
