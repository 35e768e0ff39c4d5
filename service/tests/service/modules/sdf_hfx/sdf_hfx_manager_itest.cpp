// The SDF effect store and its tick over real sessions and arm views on a
// simulated arm, with the tick's clock in the test's hands.

#include "service/modules/sdf_hfx/sdf_hfx_manager.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/modules/sdf_hfx/sdf_store_fixture.hpp"

// ctest: one process per test

namespace korva::modules::sdf_hfx {
namespace {

using core::log::severity;
using service::sessions::conversion_scope;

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
    store->set_state_output_enabled(*s, false);
    s->start();
    s->stop();
    EXPECT_FALSE(store->try_get_effects(1));
    EXPECT_TRUE(store->get_sessions().empty());
    EXPECT_TRUE(store->is_state_output_enabled(1, true));
    EXPECT_EQ(drained(k_deleted), 0u);
}

// Each session holds the limit's effects on an arm whatever the others hold
// on it, on every path that adds one; only its own count refuses it, and
// what it frees is its own again.
TEST_F(SdfStore, EverySessionHoldsTheLimitOnAnArmWhateverTheOthersHold) {
    set_setting("features/sdf/max_count", "2");
    using add = std::function<sdf_hfx_manager::set_result(std::size_t, const char*)>;
    std::vector<std::shared_ptr<view>> held_views{v};
    for (std::uint32_t n = 2; n <= 6; ++n) held_views.push_back(registered_view(n));
    const struct {
        const char* path;
        add add_one;
    } paths[] = {
        {"one effect",
         [&](std::size_t i, const char* name) {
             return store->set(sessions[i], held_views[i], sphere(name), space::workspace);
         }},
        {"placed effects",
         [&](std::size_t i, const char* name) {
             return store->set(sessions[i], {{held_views[i], sphere(name)}}, space::workspace);
         }},
    };
    const auto held_by = [&](std::uint32_t session) {
        const auto held = store->try_get_effects(session).value_or(session_sdf_map{});
        const auto arm = held.find(id);
        return arm == held.end() ? 0 : arm->second.size();
    };
    for (std::size_t i = 0; i < held_views.size(); ++i) {
        const auto& path = paths[i % 2];
        SCOPED_TRACE(std::string(path.path) + " in session " + std::to_string(i + 1));
        EXPECT_FALSE(path.add_one(i, "a"));
        EXPECT_FALSE(path.add_one(i, "b"));
        const auto refused = path.add_one(i, "c");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->text(), "1 SDF(s) sent but the session would hold 3 on arm " + id +
                                       ", past max_count=2");
        EXPECT_FALSE(path.add_one(i, "a"));  // a held one replaced
    }
    // A list of three is refused whole; of two, it replaces them.
    const auto refused = store->set(sessions[0], v,
                                    std::vector<sdf_hfx>{sphere("x"), sphere("y"), sphere("z")},
                                    space::workspace);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "3 SDF(s) sent but the session would hold 3 on arm " + id +
                                   ", past max_count=2");
    EXPECT_FALSE(store->set(sessions[0], v, std::vector<sdf_hfx>{sphere("x"), sphere("y")},
                            space::workspace));
    std::size_t total = 0;
    for (std::uint32_t n = 1; n <= 6; ++n) total += held_by(n);
    EXPECT_EQ(total, 12u);
    store->clear(2, id, "a");
    EXPECT_FALSE(paths[0].add_one(1, "c"));
    EXPECT_EQ(held_by(2), 2u);
}

// Each refused set is returned to its caller; its invalid-value event, the
// only line it logs, passes once a second per session and arm, and the next
// to pass says how many were held back.
TEST_F(SdfStore, RefusalsReachTheBusOnceASecondPerSessionAndArm) {
    set_setting("features/sdf/max_count", "1");
    auto second_arm = std::make_shared<view>(1, "B2", devices::device_type::torvik3,
                                             devices::torvik_handedness::right);
    auto other = registered_view(2);
    ASSERT_FALSE(store->set(s, v, sphere("a"), space::workspace));
    ASSERT_FALSE(store->set(s, second_arm, sphere("a"), space::workspace));
    ASSERT_FALSE(store->set(sessions.back(), other, sphere("a"), space::workspace));
    const struct {
        std::uint32_t session;
        const char* arm;
        double after_s;        // on the store's clock, since the row before
        const char* raised;    // the event's suffix; null: held back
    } rows[] = {
        {1, "A", 0, ""},
        {1, "A", 0, nullptr},
        {1, "A", 0.5, nullptr},
        {1, "B2", 0, ""},  // another arm of the session
        {2, "A", 0, ""},   // another session on the arm
        {1, "A", 0.4, nullptr},
        {1, "A", 0.1, " (3 more suppressed)"},
        {1, "B2", 0, nullptr},
        {1, "B2", 0.5, " (1 more suppressed)"},
    };
    std::size_t raised = 0, n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(n);
        advance_s(r.after_s);
        const auto& arm = std::string(r.arm) == "B2" ? second_arm : r.session == 2 ? other : v;
        const auto refused = store->set(r.session == 2 ? sessions.back() : s, arm,
                                        sphere("r" + std::to_string(n++)), space::workspace);
        ASSERT_TRUE(refused) << "every refusal is the caller's to tell";
        if (r.raised) ++raised;
        service::events::event_bus::instance().dispatch_all();
        const auto events = published("invalid-value");
        ASSERT_EQ(events.size(), raised);
        if (!r.raised) continue;
        const auto message =
            "[session #" + std::to_string(r.session) + "][torvik3 #" + arm->device_id() +
            "] " + refused->answer() + r.raised;
        EXPECT_NE(events.back().envelope.find(R"("message":")" + message + "\"}"),
                  std::string::npos)
            << events.back().envelope;
    }
    const auto lines = [&] {
        std::size_t n = 0;
        for (const auto& r : log.records())
            n += r.severity > severity::DEBUG && r.message.find("SDF(s) sent") != std::string::npos;
        return n;
    };
    // The log's records come from its own thread.
    EXPECT_TRUE(test::eventually([&] { return lines() >= raised; })) << lines();
    EXPECT_EQ(lines(), raised) << "a refusal logged beside its event";
}

// What the store keeps for a session beside its effects (report gates, the
// refusal for its reply, its output switch) goes with it however it ended:
// refused before it ever held an effect and stopped (its managers tell the
// store, as the module has them do), or with a refused set still in flight
// as it stopped, whose reports come after the store forgot it; sessions
// gone without a stop are held by the bound.
TEST_F(SdfStore, WhatASessionLeftGoesWithItHoweverItEnded) {
    set_setting("features/sdf/max_count", "20");
    enum class ending : std::uint8_t { stopped, in_flight, never_stopped };
    const struct {
        const char* name;
        ending how;
        std::uint32_t sessions;
        std::size_t at_most;  // of each count, after
    } rows[] = {
        {"refused, then stopped", ending::stopped, 2000, 0},
        {"a set in flight as the session stops", ending::in_flight, 2000, 0},
        {"never stopped", ending::never_stopped, 5000, 1024},
    };
    std::uint32_t next_id = 100;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (std::uint32_t i = 0; i < r.sessions; ++i) {
            const auto one = std::make_shared<session>(next_id++, engine.devices());
            const auto arm = one->register_device(rig.device, drive);
            const auto stop = [&] {
                one->stop();
                store->on_session_stop(one->id());
            };
            if (r.how == ending::in_flight) stop();
            std::vector<sdf_hfx> effects;
            for (int e = 0; e < 21; ++e) effects.push_back(sphere("r" + std::to_string(e)));
            const auto refused = store->set(one, arm, std::move(effects), space::workspace);
            ASSERT_TRUE(refused);
            store->keep_for_reply(*one, *refused);
            store->set_state_output_enabled(*one, false);
            if (r.how == ending::stopped) stop();
            if (i % 256 == 0) service::events::event_bus::instance().dispatch_all();
        }
        service::events::event_bus::instance().dispatch_all();
        const auto kept = store->kept_for_test();
        EXPECT_LE(kept.report_gates, r.at_most);
        EXPECT_LE(kept.refusal_gates, r.at_most);
        EXPECT_LE(kept.session_entries, r.at_most);
        for (std::uint32_t id = 100; id < next_id; ++id) store->on_session_stop(id);
    }
}

// However many sessions of one manager hold effects on the arm, the first
// whose effects act drives it on every tick and only its effects act; the
// others wait with theirs frozen, and only once the driver lets go and its
// lock has lapsed does one of them take the arm. A session of another
// manager, with a drive lock of its own, is found among the waiting ones.
TEST_F(SdfStore, TheSessionWhoseEffectsActKeepsTheArmUntilItLetsGo) {
    std::vector<std::shared_ptr<view>> waiting;
    for (std::uint32_t n = 2; n <= 9; ++n) waiting.push_back(registered_view(n));
    auto own = open(10);
    auto apart = own->register_device(rig.device,
                                      std::make_shared<service::sessions::device_drive_state>());
    ASSERT_FALSE(store->set(s, v, sphere("a"), space::workspace));
    for (std::size_t i = 0; i < waiting.size(); ++i)
        ASSERT_FALSE(store->set(sessions[i + 1], waiting[i], sphere("a"), space::workspace));
    ASSERT_FALSE(store->set(own, apart, sphere("a"), space::workspace));
    const auto driving = [&] {
        std::vector<std::uint32_t> out;
        for (const auto& c : store->last_contexts())
            if (c.drove) out.push_back(c.session_id);
        return out;
    };
    // Session 1 came first and takes the arm; session 10 has its own lock
    // and is found within the turns of the waiting ones.
    bool apart_found = false;
    for (int t = 0; t < 10 && !apart_found; ++t) {
        store->tick();
        const auto d = driving();
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.front(), 1u);
        apart_found = std::find(d.begin(), d.end(), 10u) != d.end();
    }
    ASSERT_TRUE(apart_found) << "session 10 was never looked at";
    store->tick();
    EXPECT_EQ(driving(), (std::vector<std::uint32_t>{1, 10}));
    EXPECT_EQ(store->last_contexts().size(), 2u);
    // Only the first tick, with the arm free, evaluated a waiting one.
    for (std::uint32_t n = 3; n <= 9; ++n) EXPECT_EQ(store->get_effect(n, id, "a").last_eased, 0.f);
    // Session 1 lets go: once its lock has lapsed, a waiting one drives.
    store->clear(1, id, "all");
    advance_ms(5000);
    store->tick();
    store->tick();
    auto d = driving();
    std::sort(d.begin(), d.end());
    ASSERT_EQ(d.size(), 2u);
    EXPECT_GE(d[0], 2u);
    EXPECT_LE(d[0], 9u);
    EXPECT_EQ(d[1], 10u);
    EXPECT_GT(store->get_effect(d[0], id, "a").last_eased, 0.f);
}

// With the probe on, a session whose effects give the cursor no force for
// the delay probes the arm instead; a probe drives nothing, so its lock
// lapses and a waiting session's effects take the arm.
TEST_F(SdfStore, AnIdleSessionThatProbesLetsAWaitingOneDrive) {
    set_setting("features/sdf/probe_on_zero_force/enabled", "true");
    set_setting("features/sdf/probe_on_zero_force/delay", "1");
    auto idle = sphere("idle", {0.5f, 0, 0});
    idle.reverse_easing = true;  // nothing past its range
    ASSERT_FALSE(store->set(s, v, idle, space::workspace));
    const auto driving = [&] {
        std::vector<std::uint32_t> out;
        for (const auto& c : store->last_contexts())
            if (c.drove) out.push_back(c.session_id);
        return out;
    };
    store->tick();
    EXPECT_EQ(driving(), (std::vector<std::uint32_t>{1}));
    auto waiting = registered_view(2);
    ASSERT_FALSE(store->set(sessions.back(), waiting, sphere("a"), space::workspace));
    advance_s(1.5);
    store->tick();
    ASSERT_EQ(store->last_contexts().size(), 1u) << "the waiting session is held off";
    EXPECT_TRUE(store->last_contexts()[0].probe);
    EXPECT_EQ(driving(), std::vector<std::uint32_t>{}) << "a probe took the arm";
    advance_ms(5000);
    store->tick();
    EXPECT_EQ(driving(), (std::vector<std::uint32_t>{2}));
    EXPECT_GT(store->get_effect(2, id, "a").last_eased, 0.f);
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

}  // namespace
}  // namespace korva::modules::sdf_hfx
