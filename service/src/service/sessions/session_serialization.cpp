#include "service/sessions/session_serialization.hpp"

#include "service/serialization/sessions/session_overlay.hpp"
#include "service/serialization/sessions/session_records.hpp"
#include "service/sessions/session.hpp"

namespace korva::service::sessions {

serialization::serial_options session_snapshot::get_serial_options() const {
    return _session.get_serial_options();
}

void session_snapshot::to_serializable(serialization::devices::v3_1::all& all,
                                       const serialization::serial_options& options) const {
    serialization::sessions::to_serializable(_session, all, options);
}

void session_snapshot::to_serializable(serialization::devices::v3_1::all_streaming& all,
                                       const serialization::serial_options& options) const {
    serialization::sessions::to_serializable(_session, all, options);
}

void session_snapshot::to_serializable(serialization::devices::v3_0::all& all) const {
    serialization::sessions::to_serializable(_session, all);
    serialization::sessions::to_serializable(_session, all.session);
}

void device_base::read_config(std::optional<core::transform>& mount,
                              std::optional<core::basis_converter>& b,
                              std::optional<core::transform>& workspace_default_out,
                              std::optional<float>& gain) const {
    std::scoped_lock lock(geometry_mutex);
    mount = session_mount;
    b = basis;
    workspace_default_out = workspace_default;
    gain = force_gate_gain;
}

}  // namespace korva::service::sessions

namespace korva::serialization::sessions {

void serialize_full_snapshot(version v, const ::korva::devices::devices_snapshot& snapshot,
                             const service::sessions::session& session, std::string& out,
                             std::optional<serialization_trace> trace,
                             std::optional<serial_options> options) {
    serialize_full_snapshot(v, snapshot, service::sessions::session_snapshot(session), out, trace,
                            options);
}

void serialize_streaming_snapshot(version v, const ::korva::devices::devices_snapshot& snapshot,
                                  const service::sessions::session& session, std::string& out,
                                  std::optional<serialization_trace> trace,
                                  std::optional<serial_options> options) {
    serialize_streaming_snapshot(v, snapshot, service::sessions::session_snapshot(session), out,
                                 trace, options);
}

}  // namespace korva::serialization::sessions
