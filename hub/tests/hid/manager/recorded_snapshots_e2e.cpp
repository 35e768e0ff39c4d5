// The committed snapshots against what the built service sends now for the
// same stroke: the same members in the same places, and the same frames read
// from them. When this fails the service's form moved: record them again
// with korva_hub_record_snapshots.
#include <set>
#include <string>

#include <gtest/gtest.h>
#include "framework/ordered_json.hpp"

#include "hid/manager/controller_frame.hpp"
#include "hid/manager/recorded_snapshots.hpp"
#include "hid/manager/snapshot_recording.hpp"

namespace recorded_snapshots_e2e {

namespace m = device_manager::hid::manager;
using Json = device_manager::ordered_json;

// Every member's path, the elements of an array under one "[]".
void paths(const Json& j, const std::string& at, std::set<std::string>& out) {
    out.insert(at);
    if (j.is_object()) {
        for (const auto& [k, v] : j.items()) paths(v, at + "/" + k, out);
    } else if (j.is_array()) {
        for (const auto& v : j) paths(v, at + "[]", out);
    }
}
std::set<std::string> paths(const std::string& text) {
    std::set<std::string> out;
    paths(Json::parse(text), "", out);
    return out;
}

void expect_same_frame(const std::string& now, const std::string& committed) {
    m::FrameReader reader;
    const auto a = reader.parse_text(now, false, {}, 0, 0.25f);
    const auto b = reader.parse_text(committed, false, {}, 0, 0.25f);
    ASSERT_TRUE(a.frame) << a.error->message();
    ASSERT_TRUE(b.frame) << b.error->message();
    EXPECT_EQ(a.frame->cursor_position, b.frame->cursor_position);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(a.frame->cursor_velocity[k], b.frame->cursor_velocity[k], hub_test::recording::velocity_tolerance);
    EXPECT_EQ(a.frame->orientation, b.frame->orientation);
    EXPECT_EQ(a.frame->buttons, b.frame->buttons);
}

TEST(RecordedSnapshots, TheServiceStillSendsTheirFormAndTheirFrames) {
    const auto now = hub_test::record_snapshots();
    ASSERT_TRUE(now.error.empty()) << now.error;
    const auto start = hub_test::recorded_snapshots("session_start.json");
    const auto stroke = hub_test::recorded_snapshots("stroke.jsonl");
    ASSERT_EQ(start.size(), 1u);
    const char* again = "the service's snapshots moved: record them again with korva_hub_record_snapshots";
    {
        SCOPED_TRACE("the session's first snapshot");
        expect_same_frame(now.first, start[0]);
    }
    ASSERT_EQ(now.stroke.size(), stroke.size()) << again;
    for (std::size_t i = 0; i < stroke.size(); ++i) {
        SCOPED_TRACE("stroke line " + std::to_string(i));
        EXPECT_EQ(paths(now.stroke[i]), paths(stroke[i])) << again;
        expect_same_frame(now.stroke[i], stroke[i]);
    }
}

}  // namespace recorded_snapshots_e2e
