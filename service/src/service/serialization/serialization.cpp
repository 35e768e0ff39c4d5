#include "service/serialization/serialization.hpp"

#include "core/json_serializer.hpp"
#include "core/log.hpp"

namespace korva::serialization::sessions {

namespace {

constexpr std::string_view log_source = "src/service/serialization/serialization";

// Leaves "{}" in `out` unless dismissed: a neighbour that throws must not
// leave half a text for the caller to send.
class empty_on_unwind {
public:
    explicit empty_on_unwind(std::string& out) : _out(out) {}
    ~empty_on_unwind() {
        if (_armed) _out.assign("{}");
    }
    empty_on_unwind(const empty_on_unwind&) = delete;
    empty_on_unwind& operator=(const empty_on_unwind&) = delete;
    void dismiss() noexcept { _armed = false; }

private:
    std::string& _out;
    bool _armed = true;
};

// One record per thread and kind, refilled for every reply: its texts keep
// their storage, so a reply in steady state allocates nothing.
template <class All>
All& reusable() {
    thread_local All all;
    return all;
}

template <class All>
void write_v3_1(All& all, const ::korva::devices::devices_snapshot& snapshot,
                const snapshot_session& session, std::string& out,
                const std::optional<serialization_trace>& trace,
                const std::optional<serial_options>& given) {
    const serial_options options = given ? *given : session.get_serial_options();
    devices::refill(snapshot, all, options);
    session.to_serializable(all, options);
    if (trace && options.preview.enabled) {
        auto& state = all.session.state ? *all.session.state : all.session.state.emplace();
        state.serialize_seq = trace->seq;
        state.serialize_timestamp_us = trace->timestamp_us;
    }
    serializer<format::json>::serialize(all, out);
}

void write_v3_0(const ::korva::devices::devices_snapshot& snapshot,
                const snapshot_session& session, std::string& out) {
    devices::v3_0::all all;
    devices::to_serializable(snapshot, all);
    session.to_serializable(all);
    serializer<format::json>::serialize(all, out);
}

void unknown_version(std::string_view function, std::string_view message) {
    if (core::log::is_enabled(core::log::severity::WARNING))
        core::log::log(core::log::severity::WARNING, log_source, function, __LINE__,
                       std::string(message));
}

}  // namespace

void serialize_full_snapshot(version v, const ::korva::devices::devices_snapshot& snapshot,
                             const snapshot_session& session, std::string& out,
                             std::optional<serialization_trace> trace,
                             std::optional<serial_options> options) {
    if (v != version::v3_0 && v != version::v3_1) {
        unknown_version("serialize_full_snapshot",
                        "Unknown serialization version during full snapshot.");
        return;
    }
    empty_on_unwind guard(out);
    if (v == version::v3_0) {
        write_v3_0(snapshot, session, out);
    } else {
        write_v3_1(reusable<devices::v3_1::all>(), snapshot, session, out, trace, options);
    }
    guard.dismiss();
}

void serialize_streaming_snapshot(version v, const ::korva::devices::devices_snapshot& snapshot,
                                  const snapshot_session& session, std::string& out,
                                  std::optional<serialization_trace> trace,
                                  std::optional<serial_options> options) {
    if (v != version::v3_0 && v != version::v3_1) {
        unknown_version("serialize_streaming_snapshot",
                        "Unknown serialization version during streaming snapshot.");
        return;
    }
    empty_on_unwind guard(out);
    if (v == version::v3_0) {
        // Version 3.0 has one layout: its streaming reply is its full reply.
        write_v3_0(snapshot, session, out);
    } else {
        write_v3_1(reusable<devices::v3_1::all_streaming>(), snapshot, session, out, trace,
                   options);
    }
    guard.dismiss();
}

}  // namespace korva::serialization::sessions
