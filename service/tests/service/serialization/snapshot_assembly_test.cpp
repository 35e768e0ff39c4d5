// The snapshot entry points, over a small fake of the session's part.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "devices/fixtures.hpp"
#include "service/serialization/serialization.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace korva;
namespace fx = korva::test::state_fixtures;
namespace ser = korva::serialization;
using ser::sessions::serialization_trace;
using ser::version;

struct throws_on_conversion {
    operator ser::wireless_sarn_grip::v3_1::full() const { throw std::runtime_error("no grip"); }
};

// Plays the session: an id, its own options, and hooks for the faults.
class fake_session : public ser::sessions::snapshot_session {
public:
    ser::serial_options own = fx::defaults();
    mutable int option_reads = 0;
    bool fail_lock = false;
    bool break_a_grip = false;
    std::optional<std::uint64_t> contributed_seq;

    ser::serial_options get_serial_options() const override {
        ++option_reads;
        if (fail_lock) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        return own;
    }
    void to_serializable(ser::devices::v3_1::all& all, const ser::serial_options&) const override {
        all.session_id = 7;
        all.session = {};
        all.session.session_id = 7;
        if (contributed_seq) all.session.state.emplace().serialize_seq = contributed_seq;
        if (break_a_grip && !all.wireless_sarn_grip.empty())
            try {
                all.wireless_sarn_grip.back().emplace<0>(throws_on_conversion{});
            } catch (const std::runtime_error&) {
            }
    }
    void to_serializable(ser::devices::v3_1::all_streaming& all,
                         const ser::serial_options&) const override {
        all.session_id = 7;
        all.session = {};
        all.session.session_id = 7;
    }
    void to_serializable(ser::devices::v3_0::all& all) const override {
        all.session_id = 7;
        all.session.session_id = 7;
    }
};

devices::devices_snapshot one_of_each() {
    devices::devices_snapshot s;
    s.torvik3_states["00B2"] = fx::arm();
    s.sarn_grip_states["4660"] = fx::grip();
    s.wireless_sarn_grip_states["513"] = fx::wireless();
    return s;
}

ser::serial_options preview_on() {
    auto o = fx::defaults();
    o.preview.enabled = true;
    return o;
}

std::string full(version v, const fake_session& session, std::optional<serialization_trace> trace,
                 std::optional<ser::serial_options> options,
                 const devices::devices_snapshot& snap = one_of_each()) {
    std::string out = "stale text";
    ser::sessions::serialize_full_snapshot(v, snap, session, out, trace, options);
    return out;
}

std::string streaming(version v, const fake_session& session,
                      std::optional<serialization_trace> trace,
                      std::optional<ser::serial_options> options,
                      const devices::devices_snapshot& snap = one_of_each()) {
    std::string out = "stale text";
    ser::sessions::serialize_streaming_snapshot(v, snap, session, out, trace, options);
    return out;
}

TEST(StateSnapshotAssembly, Version30StreamingIsItsFullSnapshotWithoutTrace) {
    fake_session session;
    const serialization_trace trace{3, 99};
    const auto text = full(version::v3_0, session, trace, preview_on());
    EXPECT_EQ(streaming(version::v3_0, session, trace, preview_on()), text);
    EXPECT_EQ(streaming(version::v3_0, session, std::nullopt, std::nullopt), text);
    EXPECT_EQ(text.rfind(R"({"session_id":7,"session":{"session_id":7,"torvik_configs":[],)"
                         R"("grip_configs":[]},"torvik3":{"00B2":{"config":)",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("serialize"), std::string::npos);
    EXPECT_EQ(session.option_reads, 0);
}

TEST(StateSnapshotAssembly, Version31TraceIsWrittenOnlyWithThePreviewSwitch) {
    fake_session session;
    const serialization_trace trace{5, 1234567};
    const std::string session_part = R"({"session_id":7,"session":{"session_id":7},"torvik3":[)";
    for (const auto& text : {full(version::v3_1, session, trace, fx::defaults()),
                             streaming(version::v3_1, session, trace, fx::defaults())}) {
        EXPECT_EQ(text.rfind(session_part, 0), 0u) << text;
        EXPECT_EQ(text.find("serialize"), std::string::npos);
    }
    const std::string traced = R"({"session_id":7,"session":{"session_id":7,"state":)"
                               R"({"serialize_timestamp_us":1234567,"serialize_seq":5}},"torvik3":[)";
    EXPECT_EQ(full(version::v3_1, session, trace, preview_on()).rfind(traced, 0), 0u);
    EXPECT_EQ(streaming(version::v3_1, session, trace, preview_on()).rfind(traced, 0), 0u);
    EXPECT_EQ(full(version::v3_1, session, std::nullopt, preview_on()).rfind(session_part, 0), 0u);

    // The trace replaces what the state already held.
    session.contributed_seq = 1;
    EXPECT_EQ(full(version::v3_1, session, trace, preview_on()).rfind(traced, 0), 0u);
}

TEST(StateSnapshotAssembly, GivenOptionsStandInForTheSessionsOwn) {
    fake_session session;
    session.own = preview_on();
    const serialization_trace trace{1, 2};
    EXPECT_EQ(full(version::v3_1, session, trace, fx::defaults()).find("serialize"),
              std::string::npos);
    EXPECT_EQ(session.option_reads, 0);
    EXPECT_NE(full(version::v3_1, session, trace, std::nullopt).find("\"serialize_seq\":1"),
              std::string::npos);
    EXPECT_NE(streaming(version::v3_1, session, trace, std::nullopt).find("\"serialize_seq\":1"),
              std::string::npos);
    EXPECT_EQ(session.option_reads, 2);
}

TEST(StateSnapshotAssembly, AnUnknownVersionLeavesTheTextAsItWas) {
    fake_session session;
    test::log_capture log;
    for (const std::string before : {"", "previous"}) {
        std::string out = before;
        ser::sessions::serialize_full_snapshot(static_cast<version>(2), one_of_each(), session,
                                               out, serialization_trace{}, std::nullopt);
        EXPECT_EQ(out, before);
        ser::sessions::serialize_streaming_snapshot(static_cast<version>(255), one_of_each(),
                                                    session, out, std::nullopt, std::nullopt);
        EXPECT_EQ(out, before);
    }
    EXPECT_EQ(log.count("Unknown serialization version during full snapshot."), 2u);
    EXPECT_EQ(log.count("Unknown serialization version during streaming snapshot."), 2u);
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.severity, core::log::severity::WARNING);
        EXPECT_EQ(r.file, "src/service/serialization/serialization");
    }
    EXPECT_EQ(log.records().front().function, "serialize_full_snapshot");
    EXPECT_EQ(log.records().back().function, "serialize_streaming_snapshot");
    EXPECT_EQ(session.option_reads, 0);
}

TEST(StateSnapshotAssembly, AWriteErrorGivesAnEmptyObjectAndNamesTheRecordType) {
    fake_session session;
    session.break_a_grip = true;
    test::log_capture log;
    EXPECT_EQ(full(version::v3_1, session, std::nullopt, fx::defaults()), "{}");
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Unexpected JSON writing error. (no_matching_variant_type) - For type "
              "`serialization::devices::v3_1::all`");
    EXPECT_EQ(log.records()[0].function, "serialize");
    EXPECT_EQ(log.records()[0].file, "src/core/json_serializer");
}

TEST(StateSnapshotAssembly, AFailingNeighbourLeavesAnEmptyObjectAndPassesTheExceptionOn) {
    fake_session session;
    session.fail_lock = true;
    // By type: the overloads for a live session share these names.
    using assembly = void (*)(version, const devices::devices_snapshot&, const ser::sessions::snapshot_session&,
                              std::string&, std::optional<serialization_trace>, std::optional<ser::serial_options>);
    for (const assembly fn : std::initializer_list<assembly>{&ser::sessions::serialize_full_snapshot,
                                                             &ser::sessions::serialize_streaming_snapshot}) {
        std::string out = "previous reply";
        EXPECT_THROW(fn(version::v3_1, one_of_each(), session, out, serialization_trace{1, 1},
                        std::nullopt),
                     std::system_error);
        EXPECT_EQ(out, "{}");
    }
}

TEST(StateSnapshotAssembly, TheTextReplacesWhatTheBufferHeldAndKeepsItsStorage) {
    fake_session session;
    std::string out(4096, 'x');
    const auto* data = out.data();
    ser::sessions::serialize_streaming_snapshot(version::v3_1, devices::devices_snapshot{},
                                                session, out, std::nullopt, fx::defaults());
    EXPECT_EQ(out,
              R"({"session_id":7,"session":{"session_id":7},"torvik3":[],"sarn_grip":[],)"
              R"("wireless_sarn_grip":[],"custom_sarn_grip":[]})");
    EXPECT_EQ(out.data(), data);
}

}  // namespace
