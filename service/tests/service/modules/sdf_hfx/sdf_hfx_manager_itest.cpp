// The SDF effect store and its tick over real sessions and arm views on a
// simulated arm, with the tick's clock in the test's hands; the module's
// session entries and snapshot members on the same sessions.

#include "service/modules/sdf_hfx/sdf_hfx_manager.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/modules.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"
#include "service/serialization/sessions/records.hpp"
#include "service/serialization/sessions/session_records.hpp"
#include "service/sessions/commands_processor.hpp"
#include "support/arm_view_rig.hpp"
#include "support/glm_expect.hpp"
#include "support/setting_reset.hpp"

// ctest: one process per test

namespace korva::modules::sdf_hfx {
namespace {

using core::log::severity;
using service::sessions::conversion_scope;
namespace rec = serialization::sessions;

std::atomic<std::int64_t> g_now_ns{5'000'000'000};
std::int64_t now_ns() noexcept { return g_now_ns.load(); }
void advance_s(double s) { g_now_ns += static_cast<std::int64_t>(s * 1e9); }

constexpr std::uint8_t k_cursor_force = 42;
const char* const k_created = "sdf-sdf_hfx-created";
const char* const k_updated = "sdf-sdf_hfx-updated";
const char* const k_deleted = "sdf-sdf_hfx-deleted";
const char* const k_range_entered = "sdf-sdf_hfx-range-entered";
const char* const k_field_entered = "sdf-sdf_hfx-field-entered";

class SdfStore : public test::arm_view_fixture {
protected:
    // A sphere of radius 1 cm, its ramp over 2 cm, centred `offset` from the
    // arm's cursor in the workspace.
    sdf_hfx sphere(const std::string& id, glm::vec3 offset = {0.015f, 0, 0}) {
        sdf_hfx e;
        e.id = id;
        e.shape.parameters.r = 0.01f;
        e.range = 0.02f;
        e.transform.position = cursor + offset;
        return e;
    }
    void SetUp() override {
        arm_view_fixture::SetUp();
        v = registered_view(1);
        s = sessions.back();
        // The arm's first motion reply may still be on its way: the cursor
        // the effects are placed around must be the one the ticks read.
        const glm::vec3 reported{0.01f, -0.02f, 0.03f};  // the simulator's default
        ASSERT_TRUE(test::eventually([&] {
            return test::near(v->get_cursor_position(space::device), reported, 1e-6f);
        }));
        cursor = v->get_cursor_position(space::workspace);
    }
    std::string envelope(const char* name, std::uint32_t session, const std::string& hfx) const {
        return fmt::format(
            R"({{"name":"{}","category":"feature","level":"notice","data":{{"session_id":{},"device_id":"{}","hfx_id":"{}"}},"message":""}})",
            name, session, id, hfx);
    }
    std::size_t drained(const std::string& name) {
        service::events::event_bus::instance().dispatch_all();
        return seen.count(name);
    }
    // The store's tag names the family's model, whatever the arm's type.
    std::string tag_of(std::uint32_t session) const {
        return "[session #" + std::to_string(session) + "][torvik3 #" + id + "] ";
    }
    void set_setting(const std::string& key, const std::string& json) {
        ASSERT_TRUE(core::settings::apply_json(key, json)) << key;
    }

    test::setting_reset reset{{"features/sdf/events/created", "features/sdf/events/updated",
                               "features/sdf/events/deleted", "features/sdf/max_count",
                               "features/sdf/probe_on_zero_force/enabled",
                               "features/sdf/probe_on_zero_force/delay", "features/sdf/enabled",
                               "features/sdf/state_output"}};
    std::shared_ptr<sdf_hfx_manager> store = std::make_shared<sdf_hfx_manager>(&now_ns);
    std::shared_ptr<view> v;
    std::shared_ptr<session> s;
    glm::vec3 cursor{0.f};
};

TEST_F(SdfStore, SingleSetsRaiseCreatedOrUpdatedByTheSettings) {
    const struct {
        const char* created;
        const char* updated;
        std::size_t new_created, new_updated, again_updated;
    } rows[] = {{"true", "false", 1, 0, 0},
                {"true", "true", 1, 0, 1},
                {"false", "true", 0, 1, 1},
                {"false", "false", 0, 0, 0}};
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(n);
        set_setting("features/sdf/events/created", r.created);
        set_setting("features/sdf/events/updated", r.updated);
        const auto id = "e" + std::to_string(n++);
        const auto created = drained(k_created), updated = drained(k_updated);
        store->set(s, v, sphere(id), space::workspace);
        EXPECT_EQ(drained(k_created) - created, r.new_created);
        EXPECT_EQ(drained(k_updated) - updated, r.new_updated);
        store->set(s, v, sphere(id), space::workspace);
        EXPECT_EQ(drained(k_created) - created, r.new_created);
        EXPECT_EQ(drained(k_updated) - updated - r.new_updated, r.again_updated);
    }
    EXPECT_EQ(published(k_created).front().envelope, envelope(k_created, 1, "e0"));
    EXPECT_EQ(log.count("[session #1][torvik3 #" + id + "] added SDF #e0: shape="), 1u);
}

TEST_F(SdfStore, AReplacedEffectStartsItsEvaluationAgain) {
    store->set(s, v, sphere("wall", {0.03f, 0, 0}), space::workspace);  // eased 1 at the cursor
    store->tick();
    EXPECT_EQ(drained(k_field_entered), 1u);
    store->tick();
    EXPECT_EQ(drained(k_field_entered), 1u);
    store->set(s, v, sphere("wall", {0.03f, 0, 0}), space::workspace);
    EXPECT_EQ(store->get_effect(1, id, "wall").last_eased, 0.f);
    store->tick();
    EXPECT_EQ(drained(k_field_entered), 2u);
    EXPECT_EQ(drained(k_range_entered), 2u);
}

TEST_F(SdfStore, LeavingTheFieldAtOnceRaisesBothExitsInOrder) {
    store->set(s, v, sphere("wall", {0.03f, 0, 0}), space::workspace);
    store->tick();
    sdf_hfx_patch inside;
    inside.id = "wall";
    inside.transform = serialization::transform_patch{};
    inside.transform->position = cursor;
    store->update(s, v, inside, space::workspace);
    store->tick();
    service::events::event_bus::instance().dispatch_all();
    std::vector<std::string> names;
    for (const auto& e : seen.seen())
        if (e.name.rfind("sdf-sdf_hfx-", 0) == 0) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{k_created, k_range_entered, k_field_entered,
                                               "sdf-sdf_hfx-range-exited",
                                               "sdf-sdf_hfx-field-exited"}));
}

TEST_F(SdfStore, ShapeVectorsTurnAsDirectionsOrScalesByKind) {
    core::transform mount;
    mount.rotation = glm::angleAxis(glm::radians(90.f), glm::vec3(0, 0, 1));
    ASSERT_TRUE(v->set_mount_transform(mount, space::mount, service::sessions::config_scope::session,
                                       false));
    using primitive = core::math::sdf::sdf3::primitives::primitive;
    const glm::vec3 a{1, 2, 3}, b{4, 5, 6};
    const auto turned = [&](glm::vec3 x) {
        return v->convert_direction(x, space::device, space::workspace,
                                    conversion_scope::full);
    };
    ASSERT_FALSE(test::near(turned(a), a, 1e-3f)) << "the spaces must differ";
    for (const auto kind : {primitive::box, primitive::rounded_box, primitive::box_frame,
                            primitive::ellipsoid, primitive::capsule, primitive::plane}) {
        SCOPED_TRACE(static_cast<int>(kind));
        sdf_shape shape{kind, {}};
        shape.parameters.a = a;
        shape.parameters.b = b;
        const auto out = convert_shape_params(shape, *v, space::device, space::workspace);
        EXPECT_TRUE(test::near(out.parameters.n, turned(shape.parameters.n), 1e-5f));
        const bool box = kind == primitive::box || kind == primitive::rounded_box ||
                         kind == primitive::box_frame;
        const bool ellipsoid = kind == primitive::ellipsoid;
        if (box) {
            EXPECT_EQ(out.parameters.a, a);
            EXPECT_GE(std::min({out.parameters.b.x, out.parameters.b.y, out.parameters.b.z}), 0.f);
        } else if (ellipsoid) {
            EXPECT_EQ(out.parameters.b, b);
            EXPECT_GE(std::min({out.parameters.a.x, out.parameters.a.y, out.parameters.a.z}), 0.f);
        } else {
            EXPECT_TRUE(test::near(out.parameters.a, turned(a), 1e-5f));
            EXPECT_TRUE(test::near(out.parameters.b, turned(b), 1e-5f));
        }
        EXPECT_EQ(out.parameters.r, shape.parameters.r);
        const auto same = convert_shape_params(shape, *v, space::workspace, space::workspace);
        EXPECT_EQ(same.parameters.a, a);
    }
}

TEST_F(SdfStore, ListSetsReplaceTheArmsEffects) {
    std::vector<sdf_hfx> five;
    for (const auto* name : {"a", "b", "c", "d", "e"}) five.push_back(sphere(name));
    store->set(s, v, five, space::workspace);
    EXPECT_EQ(exactly(severity::INFO, tag_of(1) + "sdf.set: replaced with 5 SDF(s)"), 1u);
    EXPECT_EQ(store->get_effects(1, id).size(), 5u);
    // The later of two equal ids wins; the count is the list's.
    auto later = sphere("a");
    later.range = 0.5f;
    store->set(s, v, std::vector<sdf_hfx>{sphere("a"), later}, space::workspace);
    EXPECT_EQ(store->get_effects(1, id).size(), 1u);
    EXPECT_EQ(store->get_effect(1, id, "a").range, 0.5f);
    EXPECT_EQ(exactly(severity::INFO, tag_of(1) + "sdf.set: replaced with 2 SDF(s)"), 1u);
    // Lists raise nothing; an empty one clears the arm.
    const auto created = drained(k_created);
    store->set(s, v, std::vector<sdf_hfx>{}, space::workspace);
    EXPECT_TRUE(store->get_effects(1, id).empty());
    EXPECT_EQ(drained(k_created), created);
    EXPECT_EQ(drained(k_deleted), 0u);
}

TEST_F(SdfStore, AZeroNormalIsRefusedAloneButKeptInAListOrAPatch) {
    auto flat = sphere("flat");
    flat.shape.parameters.n = glm::vec3(0.f);
    store->set(s, v, flat, space::workspace);
    EXPECT_FALSE(store->exists(1, id, "flat"));
    ASSERT_TRUE(dispatched("invalid-value", 1));
    EXPECT_EQ(published("invalid-value").front().envelope,
              R"({"name":"invalid-value","category":"input","level":"error","data":{"field":"n",)"
              R"("reason":"zero-length normal is invalid","context":"sdf_parameters"},"message":"n"})");
    // Subscribed all the same.
    EXPECT_TRUE(store->get_sessions().contains(1));
    store->set(s, v, std::vector<sdf_hfx>{flat}, space::workspace);
    EXPECT_TRUE(store->exists(1, id, "flat"));
    // Its force is finite: zero where the normal cannot be had.
    store->tick();
    ASSERT_EQ(store->last_contexts().size(), 1u);
    const auto f = store->last_contexts()[0].force;
    EXPECT_TRUE(std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.z));
}

TEST_F(SdfStore, UpdatesChangeOnlyWhatThePatchCarries) {
    auto other = arm_view(2);  // a session without effects
    sdf_hfx_patch patch;
    patch.id = "e";
    store->update(s, v, patch, space::workspace);
    EXPECT_EQ(exactly(severity::WARNING, tag_of(1) + "sdf.update 'e': session not found, no-op"),
              1u);
    store->set(s, v, sphere("e"), space::workspace);
    store->update(sessions.back(), other, patch, space::workspace);
    EXPECT_EQ(exactly(severity::WARNING, tag_of(2) + "sdf.update 'e': session not found, no-op"),
              1u);
    auto elsewhere = std::make_shared<view>(2, "FFFF", devices::device_type::torvik3,
                                            devices::torvik_handedness::right);
    store->update(s, elsewhere, patch, space::workspace);
    EXPECT_EQ(exactly(severity::WARNING,
                      "[session #1][torvik3 #FFFF] sdf.update 'e': device not found, no-op"),
              1u);
    patch.id = "nope";
    store->update(s, v, patch, space::workspace);
    EXPECT_EQ(exactly(severity::WARNING, tag_of(1) + "sdf.update 'nope': SDF not found, no-op"),
              1u);
    EXPECT_EQ(drained(k_updated), 0u);

    set_setting("features/sdf/events/updated", "true");
    store->tick();
    const auto eased = store->get_effect(1, id, "e").last_eased;
    patch.id = "e";
    patch.range = 0.04f;
    patch.blend = blending_mode::multiply;
    patch.transform = serialization::transform_patch{};
    patch.transform->scale = glm::vec3(2.f);
    store->update(s, v, patch, space::workspace);
    const auto e = store->get_effect(1, id, "e");
    EXPECT_EQ(e.range, 0.04f);
    EXPECT_EQ(e.blend, blending_mode::multiply);
    EXPECT_EQ(e.transform.scale, glm::vec3(2.f));
    EXPECT_TRUE(test::near(e.transform.position, cursor + glm::vec3(0.015f, 0, 0), 1e-6f));
    EXPECT_EQ(e.force_scale, 1.f);
    EXPECT_EQ(e.last_eased, eased);  // the evaluation state is kept
    EXPECT_EQ(drained(k_updated), 1u);
}

TEST_F(SdfStore, AnUpdateInAnotherSpaceConvertsEachComponentOnce) {
    core::transform workspace;
    workspace.scale = glm::vec3(2.f);
    workspace.position = {0.1f, 0, 0};
    ASSERT_TRUE(v->set_workspace_transform(workspace, true, space::workspace));
    auto e = sphere("e");
    e.transform.position = {0.3f, 0.2f, 0.1f};
    store->set(s, v, e, space::workspace);
    sdf_hfx_patch patch;
    patch.id = "e";
    patch.transform = serialization::transform_patch{};
    patch.transform->scale = glm::vec3(3.f);
    store->update(s, v, patch, space::application);
    const auto stored = store->get_effect(1, id, "e");
    // The position given in the workspace stays where it was.
    EXPECT_TRUE(test::near(stored.transform.position, glm::vec3(0.3f, 0.2f, 0.1f), 1e-5f));
    const auto scale = v->convert_transform(stored.transform, space::workspace,
                                            space::application, conversion_scope::full)
                           .scale;
    EXPECT_TRUE(test::near(scale, glm::vec3(3.f), 1e-5f));
}

TEST_F(SdfStore, ClearsByLevelWithTheirEventsAndTexts) {
    auto second = std::make_shared<view>(1, "B2", devices::device_type::torvik3,
                                         devices::torvik_handedness::right);
    for (const auto* name : {"a", "b", "c"}) store->set(s, v, sphere(name), space::workspace);
    store->set(s, second, sphere("x"), space::workspace);
    const auto created = drained(k_created);
    EXPECT_EQ(created, 4u);

    EXPECT_FALSE(store->clear(1, id, "zz"));
    EXPECT_EQ(exactly(severity::WARNING, tag_of(1) + "SDF#zz not found"), 1u);
    EXPECT_FALSE(store->clear(1, "C3", "a"));
    EXPECT_EQ(exactly(severity::WARNING, "[session #1] device #C3 not found"), 1u);
    EXPECT_FALSE(store->clear(9, id, "a"));
    EXPECT_EQ(exactly(severity::WARNING, "session #9 not found"), 1u);
    ASSERT_TRUE(dispatched("invalid-value", 3));
    const auto invalid = published("invalid-value");
    EXPECT_NE(invalid[0].envelope.find(R"("field":"hfx_id","reason":"sdf_hfx #zz not found","context":"sdf_hfx_manager::clear"},"message":"")"),
              std::string::npos);
    EXPECT_NE(invalid[1].envelope.find(R"("field":"device_id","reason":"device #C3 not found")"),
              std::string::npos);
    EXPECT_NE(invalid[2].envelope.find(R"("field":"session_id","reason":"session #9 not found")"),
              std::string::npos);

    EXPECT_TRUE(store->clear(1, id, "a"));
    EXPECT_EQ(exactly(severity::INFO, tag_of(1) + "removed SDF#a"), 1u);
    EXPECT_EQ(drained(k_deleted), 1u);
    EXPECT_TRUE(store->clear(1, "all", "ignored"));
    EXPECT_EQ(exactly(severity::INFO, "[session #1] removed all SDF for this session"), 1u);
    EXPECT_EQ(drained(k_deleted), 4u);
    // The session stays, empty.
    EXPECT_TRUE(store->clear(1, "*", ""));
    store->set(s, v, sphere("r"), space::workspace);
    EXPECT_EQ(drained(k_deleted), 4u);
    EXPECT_TRUE(store->clear(1, id, "*"));
    EXPECT_EQ(drained(k_deleted), 5u);
    EXPECT_TRUE(store->clear(1, id, "all"));
    EXPECT_EQ(drained(k_deleted), 5u);

    set_setting("features/sdf/events/deleted", "false");
    store->set(s, v, sphere("q"), space::workspace);
    EXPECT_TRUE(store->clear(1, id, ""));
    EXPECT_EQ(drained(k_deleted), 5u);
}

TEST_F(SdfStore, AStoppedSessionIsForgottenWithoutEvents) {
    store->set(s, v, sphere("a"), space::workspace);
    store->set_state_output_enabled(1, false);
    s->start();
    s->stop();
    EXPECT_FALSE(store->try_get_effects(1));
    EXPECT_TRUE(store->get_sessions().empty());
    EXPECT_TRUE(store->is_state_output_enabled(1, true));
    EXPECT_EQ(drained(k_deleted), 0u);
}

// One arm carries twice the limit across its sessions: what other sessions
// hold counts against every way of adding one, replacing a held effect never
// does, and the room comes back as effects go, whichever way they go.
TEST_F(SdfStore, AnArmCarriesTwiceTheLimitAcrossItsSessions) {
    set_setting("features/sdf/max_count", "2");
    const auto v2 = registered_view(2), v3 = registered_view(3);
    const auto s2 = sessions[1], s3 = sessions[2];
    ASSERT_FALSE(store->set(s, v, std::vector<sdf_hfx>{sphere("a"), sphere("b")},
                            space::workspace));
    ASSERT_FALSE(store->set(s2, v2, sphere("c"), space::workspace));
    ASSERT_FALSE(store->set(s2, v2, sphere("d"), space::workspace));
    const auto past = [&](std::size_t sent) {
        return sdf_hfx_manager::refusal{id, sent, 5, 4, true};
    };
    const struct {
        const char* path;
        std::function<sdf_hfx_manager::set_result()> add;
    } rows[] = {
        {"one effect", [&] { return store->set(s3, v3, sphere("e"), space::workspace); }},
        {"a list", [&] {
             return store->set(s3, v3, std::vector<sdf_hfx>{sphere("e")}, space::workspace);
         }},
        {"placed effects", [&] {
             return store->set(s3, {{v3, sphere("e")}, {v3, sphere("f")}}, space::workspace);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        const auto refused = r.add();
        ASSERT_TRUE(refused);
        const auto expected = past(std::string_view(r.path) == "placed effects" ? 2 : 1);
        EXPECT_EQ(refused->text(), expected.text());
        EXPECT_TRUE(refused->across_sessions);
    }
    const auto held_by = [&](std::uint32_t session) {
        const auto held = store->try_get_effects(session).value_or(session_sdf_map{});
        const auto arm = held.find(id);
        return arm == held.end() ? 0 : arm->second.size();
    };
    EXPECT_EQ(held_by(3), 0u);
    EXPECT_EQ(past(1).text(), "1 SDF(s) sent but arm " + id +
                                  " would carry 5 across sessions, past their limit of 4");
    // Replacing held effects adds nothing.
    EXPECT_FALSE(store->set(s, v, sphere("a"), space::workspace));
    EXPECT_FALSE(store->set(s, v, std::vector<sdf_hfx>{sphere("x"), sphere("y")},
                            space::workspace));
    // Each way an effect goes makes room for one.
    const struct {
        const char* path;
        std::function<void()> free;
        const char* added;
    } frees[] = {
        {"one cleared", [&] { store->clear(1, id, "x"); }, "g"},
        {"an arm cleared", [&] { store->clear(2, id, "all"); }, "h"},
        {"a list shrunk", [&] { store->set(s, v, std::vector<sdf_hfx>{}, space::workspace); }, "i"},
    };
    std::size_t held = 0;
    for (const auto& f : frees) {
        SCOPED_TRACE(f.path);
        f.free();
        const auto refused = store->set(s3, v3, sphere(f.added), space::workspace);
        if (held < 2) {
            EXPECT_FALSE(refused);
            ++held;
        } else {
            // The session's own limit still holds.
            ASSERT_TRUE(refused);
            EXPECT_FALSE(refused->across_sessions);
            EXPECT_EQ(refused->text(), "1 SDF(s) sent but the session would hold 3 on arm " + id +
                                           ", past max_count=2");
        }
    }
    // A stopped session's effects leave the arm too; clear_all empties it.
    ASSERT_FALSE(store->set(s, v, std::vector<sdf_hfx>{sphere("a"), sphere("b")},
                            space::workspace));
    ASSERT_TRUE(store->set(s2, v2, sphere("c"), space::workspace));
    s3->start();
    s3->stop();
    EXPECT_FALSE(store->set(s2, v2, std::vector<sdf_hfx>{sphere("c"), sphere("d")},
                            space::workspace));
    EXPECT_EQ(held_by(1) + held_by(2), 4u);
    store->clear_all();
    const auto v4 = registered_view(4);
    EXPECT_FALSE(store->set(sessions[3], v4, std::vector<sdf_hfx>{sphere("a"), sphere("b")},
                            space::workspace));
}

TEST_F(SdfStore, TheArmGetsTheForceFromTheShapeTowardsTheCursor) {
    store->set(s, v, sphere("a"), space::workspace);
    store->tick();
    // A quarter up the ramp, pointing from the centre to the cursor.
    const glm::vec3 expected{-0.25f, 0, 0};
    ASSERT_EQ(store->last_contexts().size(), 1u);
    EXPECT_TRUE(test::near(store->last_contexts()[0].force, expected, 1e-3f));
    const auto wire = v->convert_vector(expected, space::workspace, space::device,
                                        conversion_scope::full);
    EXPECT_TRUE(arrives(k_cursor_force, 1, {wire.x, wire.y, wire.z}));
    // Queued after the forces, in this tick only.
    EXPECT_EQ(drained(k_range_entered), 1u);
    EXPECT_EQ(published(k_range_entered).front().envelope, envelope(k_range_entered, 1, "a"));
    store->tick();
    EXPECT_EQ(drained(k_range_entered), 1u);
}

// The tick keeps its copies of unchanged effects from one tick to the next:
// each way of changing the store must reach the next tick's force.
TEST_F(SdfStore, EveryChangeBetweenTicksReachesTheNextForce) {
    const auto scaled = [&](float f) {
        auto e = sphere("a");
        e.force_scale = f;
        return e;
    };
    struct change {
        const char* what;
        std::function<void()> apply;
        float factor;  // of the quarter-ramp force towards the cursor
    };
    const std::vector<change> changes{
        {"patch", [&] {
             sdf_hfx_patch patch;
             patch.id = "a";
             patch.force_scale = 2.f;
             store->update(s, v, patch, space::workspace);
         }, 2.f},
        {"patches", [&] {
             sdf_hfx_patch patch;
             patch.id = "a";
             patch.force_scale = 3.f;
             store->update(s, v, std::span<const sdf_hfx_patch>(&patch, 1), space::workspace);
         }, 3.f},
        {"single set", [&] { store->set(s, v, scaled(4.f), space::workspace); }, 4.f},
        {"placed set", [&] {
             std::vector<sdf_hfx_manager::placed_effect> placed{{v, scaled(5.f)}};
             store->set(s, std::move(placed), space::workspace);
         }, 5.f},
        {"list set", [&] {
             store->set(s, v, std::vector<sdf_hfx>{scaled(6.f)}, space::workspace);
         }, 6.f},
        {"cleared", [&] { store->clear(1, id, "a"); }, 0.f},
        {"set again", [&] { store->set(s, v, scaled(7.f), space::workspace); }, 7.f},
    };
    store->set(s, v, sphere("a"), space::workspace);
    for (const auto& c : changes) {
        store->tick();  // a tick on the unchanged store first
        c.apply();
        store->tick();
        const glm::vec3 expected = c.factor * glm::vec3(-0.25f, 0, 0);
        if (c.factor == 0.f) {
            EXPECT_TRUE(store->last_contexts().empty()) << c.what;
            continue;
        }
        ASSERT_EQ(store->last_contexts().size(), 1u) << c.what;
        EXPECT_TRUE(test::near(store->last_contexts()[0].force, expected, 1e-3f)) << c.what;
    }
}

TEST_F(SdfStore, ForcesAddAndMultiplyOnlyInRange) {
    const struct {
        const char* name;
        std::vector<std::pair<glm::vec3, blending_mode>> effects;  // offsets
        glm::vec3 force;
    } rows[] = {
        {"two additive", {{{0.015f, 0, 0}, blending_mode::additive}, {{0, 0.015f, 0}, blending_mode::additive}},
         {-0.25f, -0.25f, 0}},
        {"multiply alone", {{{0.015f, 0, 0}, blending_mode::multiply}}, {0, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<sdf_hfx> list;
        for (std::size_t i = 0; i < r.effects.size(); ++i) {
            auto e = sphere("e" + std::to_string(i), r.effects[i].first);
            e.blend = r.effects[i].second;
            list.push_back(e);
        }
        store->set(s, v, list, space::workspace);
        store->tick();
        ASSERT_EQ(store->last_contexts().size(), 1u);
        EXPECT_TRUE(test::near(store->last_contexts()[0].force, r.force, 1e-3f));
    }
    // After an additive effect a multiply scales the sum while in range
    // (d = 0.005 < 0.02), and leaves it alone outside (d = 0.03).
    auto add = sphere("add");
    store->set(s, v, std::vector<sdf_hfx>{add}, space::workspace);
    auto times = sphere("times", {0.015f, 0, 0});
    times.blend = blending_mode::multiply;
    times.force_scale = 2.f;
    store->set(s, v, times, space::workspace);
    store->tick();
    const auto both = store->last_contexts()[0].force;
    // Unordered map: either the product (0.125 along x) or the product's
    // second factor alone came after the first.
    EXPECT_TRUE(test::near(both, {0.125f, 0, 0}, 1e-3f) ||
                test::near(both, {-0.25f + 0.f, 0, 0}, 1e-3f) ||
                test::near(both, {0, 0, 0}, 1e-3f))
        << both.x;
    times.transform.position = cursor + glm::vec3(0.04f, 0, 0);
    store->set(s, v, times, space::workspace);
    store->tick();
    EXPECT_TRUE(test::near(store->last_contexts()[0].force, {-0.25f, 0, 0}, 1e-3f));
}

TEST_F(SdfStore, ProbesAfterTheDelayOfNearZeroForceSharedByTheArmsSessions) {
    set_setting("features/sdf/probe_on_zero_force/enabled", "true");
    auto far = sphere("far", {0.5f, 0, 0});
    far.force_scale = 0.f;
    store->set(s, v, far, space::workspace);
    // A session of the other wire version: a drive lock of its own.
    auto s2 = open(2);
    auto v2 = s2->register_device(rig.device,
                                  std::make_shared<service::sessions::device_drive_state>());
    store->set(s2, v2, far, space::workspace);
    const auto probes = [&] {
        std::vector<bool> out;
        for (const auto& c : store->last_contexts()) out.push_back(c.probe);
        return out;
    };
    store->tick();  // dt 0 on the first tick
    EXPECT_EQ(probes(), (std::vector<bool>{false, false}));
    advance_s(1.0);
    store->tick();  // the timer is the arm's: 1 s, then 2 s
    EXPECT_EQ(probes(), (std::vector<bool>{false, false}));
    advance_s(1.0);
    store->tick();  // 3 s, then 4 s
    EXPECT_EQ(probes(), (std::vector<bool>{false, true}));
    // A force restarts the delay.
    auto near_one = sphere("near");
    store->set(s, v, near_one, space::workspace);
    store->tick();
    advance_s(3.9);
    store->set(s, v, std::vector<sdf_hfx>{far}, space::workspace);
    store->clear(2, "all", "");
    store->tick();
    EXPECT_EQ(probes(), (std::vector<bool>{false}));
    advance_s(0.1);
    store->tick();
    EXPECT_EQ(probes(), (std::vector<bool>{true}));
    // Off: forces, even zero, and the timers stand still.
    set_setting("features/sdf/probe_on_zero_force/enabled", "false");
    advance_s(10);
    store->tick();
    EXPECT_EQ(probes(), (std::vector<bool>{false}));
}

TEST_F(SdfStore, AProbeAsksTheIdleArmForItsStateInsteadOfDriving) {
    set_setting("features/sdf/probe_on_zero_force/enabled", "true");
    set_setting("features/sdf/probe_on_zero_force/delay", "0");  // 0.001 s
    EXPECT_EQ(core::settings::get_json("features/sdf/probe_on_zero_force/delay"), "0.001");
    auto far = sphere("far", {0.5f, 0, 0});
    far.force_scale = 0.f;
    store->set(s, v, far, space::workspace);
    store->tick();  // a zero force: the arm is driven
    EXPECT_TRUE(rig.device->get_state(false).in_use);
    // Idle on its own clock, the arm stays idle while it is only probed.
    rig.clock.advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(test::eventually([&] { return !rig.device->get_state(false).in_use; }));
    advance_s(1.0);
    const auto requests = rig.arm.received({174, 0});
    store->tick();
    EXPECT_TRUE(store->last_contexts()[0].probe);
    EXPECT_FALSE(rig.device->get_state(false).in_use);
    EXPECT_TRUE(test::eventually([&] { return rig.arm.received({174, 0}) > requests; }));
}

TEST_F(SdfStore, AnArmDrivenByAnotherSessionFreezesTheEffects) {
    store->set(s, v, sphere("a"), space::workspace);
    auto other = registered_view(2);
    ASSERT_TRUE(other->add_cursor_force({0.1f, 0, 0}, space::device));
    store->tick();
    EXPECT_TRUE(store->last_contexts().empty());
    EXPECT_EQ(store->get_effect(1, id, "a").last_eased, 0.f);
    EXPECT_TRUE(dispatched("device-busy", 1));
    EXPECT_EQ(drained(k_range_entered), 0u);
    // Once the lock has lapsed, evaluation resumes from the frozen state.
    advance_ms(5000);
    store->tick();
    EXPECT_EQ(store->last_contexts().size(), 1u);
    EXPECT_EQ(drained(k_range_entered), 1u);
}

TEST_F(SdfStore, AnArmTheSessionDoesNotHoldIsReportedOnceASecond) {
    auto loose = arm_view(3);
    store->set(sessions.back(), loose, sphere("a"), space::workspace);
    const auto text = tag_of(3) + "device not registered in session";
    for (int i = 0; i < 5; ++i) {
        store->tick();
        advance_s(0.1);
    }
    EXPECT_EQ(exactly(severity::ERROR, text), 1u);
    EXPECT_TRUE(store->last_contexts().empty());
    advance_s(0.6);
    store->tick();
    EXPECT_EQ(exactly(severity::ERROR, text + " (4 more suppressed)"), 1u);
}

TEST_F(SdfStore, AnArmThatLeftCostsTheTickNothingAndKeepsItsEffectsState) {
    store->set(s, v, sphere("wall", {0.03f, 0, 0}), space::workspace);
    engine.devices().drop_port_for_test(rig.arm.path());
    store->tick();
    EXPECT_TRUE(store->last_contexts().empty());
    EXPECT_EQ(store->get_effect(1, id, "wall").last_eased, 0.f);
    EXPECT_EQ(drained(k_range_entered), 0u);
}

// ---- the module on the same sessions ----

class SdfModule : public SdfStore {
protected:
    void SetUp() override {
        SdfStore::SetUp();
        owned = core::modules::creator_func<sdf_hfx_module>();
        module = static_cast<sdf_hfx_module*>(owned.get());
    }
    void command(const std::string& payload, std::string device = {}) {
        module->handle_command(s, devices::device_family::torvik, device.empty() ? id : device,
                               0, payload);
    }
    void configure(const std::string& payload) {
        module->handle_configure(s, devices::device_family::torvik, id, 1, payload);
    }
    std::size_t count() { return module->store().try_get_effects(1).value_or(session_sdf_map{})[id].size(); }
    // The session's record as the snapshot writers build it.
    template <class Record, class... Options>
    std::string record(const Options&... options) {
        Record r;
        rec::to_serializable(*s, r, options...);
        std::string out;
        EXPECT_TRUE(core::json::write(r, out).ok());
        return out;
    }
    std::string full31() { return record<rec::v3_1::full>(s->get_serial_options()); }
    std::string streaming31() { return record<rec::v3_1::streaming>(); }
    std::string full30() { return record<rec::v3_0::full>(); }
    std::string object(const std::string& offset = R"({"x":0.015})") const {
        return fmt::format(
            R"({{"id":"a","shape":{{"primitive":"sphere","parameters":{{"r":0.01}}}},"range":0.02,"transform":{{"position":{}}}}})",
            offset);
    }

    std::unique_ptr<core::module> owned;
    sdf_hfx_module* module = nullptr;
};

TEST_F(SdfModule, ConstructionRegistersItsPluginsAndLogsItsName) {
    EXPECT_EQ(log.count("[modules] constructing : SDF-HFX"), 1u);
    EXPECT_EQ(module->name(), "SDF-HFX");
    const auto& plugins = service::command_processor::serialization_plugins();
    EXPECT_EQ(std::count(plugins.begin(), plugins.end(), module), 1);
    int code = -1;
    EXPECT_TRUE(module->can_handle_command(devices::device_family::torvik, "sdf", code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(module->can_handle_configure(devices::device_family::torvik, "sdf", code));
    EXPECT_EQ(code, 1);
    code = 9;
    EXPECT_FALSE(module->can_handle_command(devices::device_family::sarn_grip, "sdf", code));
    EXPECT_FALSE(module->can_handle_configure(devices::device_family::torvik, "SDF", code));
    EXPECT_EQ(code, 9);
    {
        sdf_hfx_module second;
        EXPECT_EQ(std::count(plugins.begin(), plugins.end(), &second), 1);
    }
    EXPECT_EQ(std::count(plugins.begin(), plugins.end(), module), 1);
    owned.reset();
    EXPECT_EQ(std::count(plugins.begin(), plugins.end(), module), 0);
}

TEST_F(SdfModule, CommandEntries) {
    command("{}");
    EXPECT_TRUE(module->store().try_get_effects(1));
    command(R"({"objects":[)" + object() + "]}");
    EXPECT_EQ(count(), 1u);
    command(R"({"execute":false,"objects":[]})");
    EXPECT_EQ(count(), 1u);
    command(R"({"objects":[]})");
    EXPECT_EQ(count(), 0u);
    command(R"({"mode":"Set","objects":[)" + object() + "]}");
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(log.count("Unexpected JSON reading error. (unexpected_enum) - For type "
                        "`modules::sdf_hfx::sdf_cmd`"),
              1u);
    command(R"({"unknown":{"deep":[{"x":1}]},"from_space":"workspace","objects":[)" + object() +
            "]}");
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(test::near(module->store().get_effect(1, id, "a").transform.position,
                           {0.015f, 0, 0}, 1e-6f));
    command(R"({"mode":"update","objects":[{"id":"a","force_scale":2}]})");
    EXPECT_EQ(module->store().get_effect(1, id, "a").force_scale, 2.f);
    command(R"({"mode":"update","objects":[{"id":"a"},{"id":"b"},{"id":"c"}]})", "NOPE");
    // Reported once a second for the session.
    EXPECT_EQ(exactly(severity::ERROR, "[session #1] could not find device NOPE in session"), 1u);
    command(R"({"mode":"remove","objects":[{"id":"a"},{"id":"a"}]})");
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(exactly(severity::WARNING, tag_of(1) + "SDF#a not found"), 1u);
    command(R"({"objects":[{"id":"x"},{"id":"y"}]})");
    command(R"({"mode":"remove","objects":[{}]})");
    EXPECT_EQ(count(), 0u);
    module->handle_command(s, devices::device_family::torvik, id, 3, "{}");
    EXPECT_EQ(exactly(severity::ERROR, "handle_command: invalid cmd_type_id=3"), 1u);
}

// With the limit at 3 and the arm holding a, b and c, every way of adding an
// effect past it is refused whole; one that only replaces held ids passes.
TEST_F(SdfModule, TheLimitRefusesWholeEverySetThatWouldPassIt) {
    set_setting("features/sdf/max_count", "3");
    sdf_hfx_module timed(&now_ns);  // its reports' gate on the test's clock
    auto& effects = timed.store();
    const auto command = [&](const std::string& payload) {
        timed.handle_command(s, devices::device_family::torvik, id, 0, payload);
    };
    const auto effect = [&](const char* name) { return sphere(name); };
    const auto entry = [](const std::vector<std::string>& names) {
        std::string objects;
        for (const auto& n : names) {
            objects += objects.empty() ? R"({"id":")" : R"(,{"id":")";
            objects += n;
            objects += R"(","shape":{"primitive":"sphere","parameters":{"r":0.01}}})";
        }
        return R"({"objects":[)" + objects + "]}";
    };
    const struct {
        const char* path;
        std::function<void()> add;
        std::vector<std::string> held;
    } rows[] = {
        {"one new effect", [&] { effects.set(s, v, effect("d"), space::workspace); },
         {"a", "b", "c"}},
        {"one held effect again", [&] { effects.set(s, v, effect("a"), space::workspace); },
         {"a", "b", "c"}},
        {"a list of four",
         [&] {
             effects.set(s, v, std::vector<sdf_hfx>{effect("w"), effect("x"), effect("y"),
                                                     effect("z")},
                         space::workspace);
         },
         {"a", "b", "c"}},
        {"a list of four naming three",
         [&] {
             effects.set(s, v, std::vector<sdf_hfx>{effect("x"), effect("y"), effect("z"),
                                                     effect("x")},
                         space::workspace);
         },
         {"x", "y", "z"}},
        {"a session command of four", [&] { command(entry({"w", "x", "y", "z"})); },
         {"a", "b", "c"}},
        {"a session command of three", [&] { command(entry({"x", "y", "z"})); },
         {"x", "y", "z"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        effects.set(s, v, std::vector<sdf_hfx>{effect("a"), effect("b"), effect("c")},
                    space::workspace);
        r.add();
        std::vector<std::string> held;
        for (const auto& [name, e] : effects.get_effects(1, id)) held.push_back(name);
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, r.held);
    }
    // Reported once a second for the session, counting what was sent: the
    // first refusal only here, in the log and as an invalid-value event.
    const auto why = "1 SDF(s) sent but the session would hold 4 on arm " + id +
                     ", past max_count=3";
    EXPECT_EQ(exactly(severity::WARNING, tag_of(1) + "sdf.set: " + why + ", refusing"), 1u);
    service::events::event_bus::instance().dispatch_all();
    const auto refusals = published("invalid-value");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].envelope,
              R"({"name":"invalid-value","category":"input","level":"error","data":{"field":"objects","reason":")" +
                  why + R"(","context":"sdf_hfx_manager::set"},"message":")" + why + R"("})");
    // A second later the next refusal is reported: a session command's list.
    advance_s(1.0);
    command(entry({"p", "q", "r", "s"}));
    EXPECT_EQ(exactly(severity::WARNING,
                      tag_of(1) + "sdf.set: 4 SDF(s) sent but the session would hold 4 on arm " +
                          id + ", past max_count=3, refusing (2 more suppressed)"),
              1u);
    service::events::event_bus::instance().dispatch_all();
    EXPECT_EQ(published("invalid-value").size(), 2u);
}

// An update's list: the effects the arm holds take their patches in order;
// the patches for any other id make one report, and the next report gives
// their count; a list that cannot be read whole changes nothing.
TEST_F(SdfModule, AnUpdateListAppliesWhatTheArmHoldsAndCountsTheRestAsOne) {
    sdf_hfx_module timed(&now_ns);  // its reports' gate on the test's clock
    auto& effects = timed.store();
    const auto command = [&](const std::string& arm, const std::string& objects) {
        timed.handle_command(s, devices::device_family::torvik, arm, 0,
                             R"({"mode":"update","objects":[)" + objects + "]}");
    };
    effects.set(s, v, sphere("a"), space::workspace);
    command(id, R"({"id":"x"},{"id":"a","force_scale":2},{"id":"y"},{"id":"a","range":0.05},)"
                R"({"id":"z"})");
    EXPECT_EQ(effects.get_effect(1, id, "a").force_scale, 2.f);
    EXPECT_EQ(effects.get_effect(1, id, "a").range, 0.05f);
    EXPECT_EQ(exactly(severity::WARNING, tag_of(1) + "sdf.update 'x': SDF not found, no-op"), 1u);
    command(id, R"({"id":"a","force_scale":3},{"id":"q"},{"id":"b","range":"far"})");
    EXPECT_EQ(effects.get_effect(1, id, "a").force_scale, 2.f);
    EXPECT_EQ(log.count("For type `modules::sdf_hfx::sdf_cmd`"), 1u);
    command("NOPE", R"({"id":"a"},{"id":"b"},{"id":"c"})");
    EXPECT_EQ(exactly(severity::ERROR, "[session #1] could not find device NOPE in session"), 1u);
    advance_s(1.0);
    command(id, R"({"id":"w"})");
    EXPECT_EQ(exactly(severity::WARNING,
                      tag_of(1) + "sdf.update 'w': SDF not found, no-op (2 more suppressed)"),
              1u);
    command("NOPE", R"({"id":"a"})");
    EXPECT_EQ(exactly(severity::ERROR,
                      "[session #1] could not find device NOPE in session (2 more suppressed)"),
              1u);
}

// An update hands its patches over while the entry is read when its mode
// comes first: the entry does the same whatever the order of its keys, and
// keys after the list still count.
TEST_F(SdfModule, AnEntryDoesTheSameWhateverTheOrderOfItsKeys) {
    const struct {
        const char* payload;
        bool kept;
        float force_scale, range;
    } rows[] = {
        {R"({"mode":"update","objects":[{"id":"a","force_scale":2}]})", true, 2.f, 0.02f},
        {R"({"objects":[{"id":"a","force_scale":2}],"mode":"update"})", true, 2.f, 0.02f},
        {R"({"mode":"update","objects":[{"id":"a","force_scale":2}],"execute":false})", true, 1.f,
         0.02f},
        {R"({"mode":"update","objects":[{"id":"a","force_scale":2}],"mode":"remove"})", false, 0,
         0},
        // Read again over the first list, as every repeated key is.
        {R"({"mode":"update","objects":[{"id":"a","force_scale":2}],"objects":[{"range":0.05}]})",
         true, 2.f, 0.05f},
        {R"({"mode":"update","objects":[{"id":"a","force_scale":2},{"id":"a","range":"far"}]})",
         true, 1.f, 0.02f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.payload);
        module->store().set(s, v, sphere("a"), space::workspace);
        command(r.payload);
        ASSERT_EQ(module->store().exists(1, id, "a"), r.kept);
        if (!r.kept) continue;
        const auto a = module->store().get_effect(1, id, "a");
        EXPECT_EQ(a.force_scale, r.force_scale);
        EXPECT_EQ(a.range, r.range);
    }
}

TEST_F(SdfModule, ConfigureEntriesSetTheSessionsSwitch) {
    const struct {
        const char* payload;
        bool expected;
    } rows[] = {{R"({"state_output":true})", true},
                {"{}", false},
                {R"({"state_output":true})", true},
                {R"({"execute":false,"state_output":false})", true},
                {R"({"execute":null,"state_output":false})", false},
                {R"({"execute":true,"state_output":true})", true},
                {"7", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.payload);
        configure(r.payload);
        EXPECT_EQ(module->store().is_state_output_enabled(1, !r.expected), r.expected);
    }
    EXPECT_EQ(log.count("For type `modules::sdf_hfx::sdf_configure_cmd`. From : 7"), 1u);
}

TEST_F(SdfModule, EntriesComeThroughTheCommandProcessorUnlessClientCommandsAreOff) {
    service::command_processor proc{engine.context()};
    service::commands::system_commands batch;
    batch.torvik_extra_commands[id].push_back({"sdf", R"({"objects":[)" + object() + "]}"});
    batch.sarn_grip_extra_commands[id].push_back({"sdf", R"({"objects":[{"id":"g"}]})"});
    engine.context().client_commands_enabled = false;
    auto copy = batch;
    proc.process_commands(s, copy);
    EXPECT_FALSE(module->store().try_get_effects(1));
    engine.context().client_commands_enabled = true;
    proc.process_commands(s, batch);
    EXPECT_EQ(count(), 1u);
    EXPECT_FALSE(module->store().exists(1, id, "g"));
}

TEST_F(SdfModule, DisabledStopsForcesAndCrossingsOnly) {
    set_setting("features/sdf/enabled", "false");
    command(R"({"objects":[)" + object() + "]}");
    module->tick();
    EXPECT_EQ(drained(k_range_entered), 0u);
    EXPECT_EQ(module->store().get_effect(1, id, "a").last_eased, 0.f);
    EXPECT_NE(full31().find(R"("sdf":{"count":1})"), std::string::npos);
    set_setting("features/sdf/enabled", "true");
    module->tick();
    EXPECT_EQ(drained(k_range_entered), 1u);
}

TEST_F(SdfModule, SnapshotsCarryTheCountTheListingAndTheSwitch) {
    EXPECT_EQ(full31().find("\"sdf\""), std::string::npos);
    command("{}");
    EXPECT_EQ(full31().find("\"sdf\""), std::string::npos);
    EXPECT_EQ(full30().find("\"sdf\""), std::string::npos);
    command(R"({"objects":[)" + object() + "]}");
    const auto listing = [&] {
        sdf_list l;
        l.objects.emplace_back();
        auto& d = l.objects.back();
        d.id = "a";
        const auto e = module->store().get_effect(1, id, "a");
        d.shape = convert_shape_params(e.shape, *v, space::workspace, space::application);
        d.transform = v->convert_transform(e.transform, space::workspace, space::application,
                                           conversion_scope::full);
        d.range = 0.02f;
        d.session_id = 1;
        d.devices = {id};
        std::string out;
        EXPECT_TRUE(core::json::write(l, out).ok());
        return out;
    }();
    const auto full = full31();
    EXPECT_NE(full.find(R"("sdf":{"state_output":true})"), std::string::npos) << full;
    EXPECT_NE(full.find(R"("sdf":{"count":1})"), std::string::npos) << full;
    EXPECT_NE(full.find(R"("sdf":)" + listing), std::string::npos) << full;
    EXPECT_NE(streaming31().find(R"("sdf":)" + listing), std::string::npos);
    EXPECT_NE(streaming31().find(R"("sdf":{"count":1})"), std::string::npos);

    configure("{}");
    const auto streaming = streaming31();
    EXPECT_EQ(streaming.find(R"({"objects")"), std::string::npos) << streaming;
    EXPECT_NE(streaming.find(R"("sdf":{"count":1})"), std::string::npos);
    EXPECT_NE(full31().find(R"("sdf":)" + listing), std::string::npos);
    EXPECT_NE(full31().find(R"("sdf":{"state_output":false})"), std::string::npos);
    const auto legacy = full30();
    EXPECT_NE(legacy.find(R"("sdf":)" + listing), std::string::npos) << legacy;
    EXPECT_NE(legacy.find(R"("sdf":{"state_output":false})"), std::string::npos) << legacy;

    // The setting is the default of sessions that never chose.
    module->store().on_session_stop(1);
    set_setting("features/sdf/state_output", "false");
    command(R"({"objects":[)" + object() + "]}");
    EXPECT_EQ(streaming31().find(R"({"objects")"), std::string::npos);
    configure(R"({"state_output":true})");
    EXPECT_NE(streaming31().find(R"({"objects")"), std::string::npos);
}

}  // namespace
}  // namespace korva::modules::sdf_hfx
