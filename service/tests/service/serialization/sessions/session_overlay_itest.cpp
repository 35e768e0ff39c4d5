// A session's reply over the simulated arm: the arm's cursor as the session's
// view converts it, everything else as the arm reported it.
#include <string>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "service/sessions/session_serialization.hpp"
#include "support/arm_view_rig.hpp"
#include "support/glm_expect.hpp"
#include "support/json_text.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

namespace ser = korva::serialization;

// The first "x", "y", "z" object after `key`.
glm::vec3 vector_after(const std::string& text, const std::string& key) {
    const auto at = text.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << key;
    glm::vec3 v{-99.f};
    if (at == std::string::npos) return v;
    struct xyz {
        float x = -99.f, y = -99.f, z = -99.f;
    };
    xyz read;
    const auto value = std::string_view(text).substr(at + key.size() + 3);
    core::json::reader r(value);
    r.read_object([&](std::string_view k) {
        if (k == "x") r.read(read.x);
        else if (k == "y") r.read(read.y);
        else if (k == "z") r.read(read.z);
        else r.skip_value();
    });
    return {read.x, read.y, read.z};
}

class SessionReplyOnArm : public test::arm_view_fixture {};

TEST_F(SessionReplyOnArm, CursorIsTheViewsInTheApplicationSpace) {
    auto s = open(4);
    auto v = s->register_device(rig.device, drive);
    ASSERT_TRUE(v);
    v->set_basis(core::basis_converter(core::axes::from_string("-YXZ"), false));
    core::transform workspace;
    workspace.position = {0.5f, 0.f, 0.f};
    ASSERT_TRUE(v->set_workspace_transform(workspace, true, space::application));
    // The arm's first position report in, so the reply and the read below see one position.
    ASSERT_TRUE(test::eventually(
        [&] { return glm::length(rig.device->get_cursor_position_output()) > 0.f; }));
    const auto snapshot = engine.devices().get_ready_devices_snapshot(false);
    ASSERT_EQ(snapshot.torvik3_states.size(), 1u);
    const auto& device = snapshot.torvik3_states.begin()->second;

    ser::serial_options options;
    for (const auto v31 : {true, false}) {
        SCOPED_TRACE(v31 ? "3.1" : "3.0");
        std::string out;
        ser::sessions::serialize_full_snapshot(v31 ? ser::version::v3_1 : ser::version::v3_0,
                                               snapshot, *s, out, std::nullopt, options);
        const auto arm_text = out.substr(out.find("\"torvik3\":"));
        const auto cursor = vector_after(arm_text, "cursor_position");
        EXPECT_TRUE(test::near(cursor, v->get_cursor_position(space::application), 1e-6f));
        EXPECT_GT(glm::length(cursor - device.cursor_position), 0.1f);
        // The body orientation stays in the arm's own frame.
        const glm::quat q = device.body_orientation;
        if (v31)
            EXPECT_NE(arm_text.find("\"body_orientation\":" + test::json_text(ser::quaternion::from(q))),
                      std::string::npos)
                << arm_text;
        else
            EXPECT_NE(arm_text.find("\"body_orientation\":" + test::json_text(q)), std::string::npos)
                << arm_text;
    }
}

}  // namespace
}  // namespace korva::service::sessions
