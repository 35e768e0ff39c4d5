// The SDF module's session entries and snapshot members over real sessions
// and arm views on a simulated arm, with its store's clock in the test's
// hands.

#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/modules.hpp"
#include "service/modules/sdf_hfx/sdf_store_fixture.hpp"
#include "service/serialization/sessions/records.hpp"
#include "service/serialization/sessions/session_records.hpp"
#include "service/sessions/commands_processor.hpp"

// ctest: one process per test

namespace korva::modules::sdf_hfx {
namespace {

using core::log::severity;
using service::sessions::conversion_scope;
namespace rec = serialization::sessions;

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
    // The three refusals came at one instant: the first raises its
    // invalid-value event, naming the session and counting what was sent,
    // and that event's line is the only one in the log.
    const auto why = [&](int sent, int would_hold) {
        return fmt::format("{} SDF(s) sent but the session would hold {} on arm {}, past "
                           "max_count=3",
                           sent, would_hold, id);
    };
    const auto message = [&](const std::string& reason, const std::string& held) {
        return tag_of(1) + "sdf set refused: " + reason + held;
    };
    const auto envelope = [&](const std::string& reason, const std::string& held = {}) {
        return R"({"name":"invalid-value","category":"input","level":"error","data":{"field":"objects","reason":")" +
               reason + R"(","context":"sdf_hfx_manager::set"},"message":")" +
               message(reason, held) + R"("})";
    };
    // Every line the refusals logged, the events' envelopes at DEBUG aside.
    const auto lines = [&] {
        std::size_t n = 0;
        for (const auto& r : log.records())
            n += r.severity > severity::DEBUG && r.message.find("SDF(s) sent") != std::string::npos;
        return n;
    };
    EXPECT_EQ(lines(), 1u);
    EXPECT_EQ(exactly(severity::ERROR, "[event:invalid-value] " + message(why(1, 4), "")), 1u);
    service::events::event_bus::instance().dispatch_all();
    auto refusals = published("invalid-value");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].envelope, envelope(why(1, 4)));
    // A second later the next one passes, a session command's list, and
    // says how many were held back.
    advance_s(1.0);
    command(entry({"p", "q", "r", "s"}));
    EXPECT_EQ(exactly(severity::ERROR, "[event:invalid-value] " +
                                           message(why(4, 4), " (2 more suppressed)")),
              1u);
    EXPECT_EQ(lines(), 2u);
    service::events::event_bus::instance().dispatch_all();
    refusals = published("invalid-value");
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[1].envelope, envelope(why(4, 4), " (2 more suppressed)"));
}

// A session entry's refused set is told in the session's next reply, in
// every record the reply can carry, and in that reply only; a refusal the
// store answered elsewhere (over HTTP) is not the session's to hear.
TEST_F(SdfModule, ARefusedEntryIsToldInTheSessionsNextReply) {
    set_setting("features/sdf/max_count", "2");
    const auto list = [](std::initializer_list<const char*> names) {
        std::string objects;
        for (const auto* n : names) objects += std::string(objects.empty() ? "" : ",") +
                                               R"({"id":")" + n + R"("})";
        return R"({"objects":[)" + objects + "]}";
    };
    const auto told = [&](int count) {
        return fmt::format(
            R"("sdf":{{"count":{},"refused":[{{"error":"sdf set refused: 3 SDF(s) sent but the )"
            R"(session would hold 3 on arm {}, past max_count=2","device_id":"{}","sent":3,)"
            R"("kept":0,"would_hold":3,"limit":2}}]}})",
            count, id, id);
    };
    const auto records = [&] { return std::vector<std::string>{full31(), streaming31(), full30()}; };
    command(list({"a", "b", "c"}));
    for (const auto& r : records()) EXPECT_NE(r.find(told(0)), std::string::npos) << r;
    s->count_reply();
    for (const auto& r : records()) EXPECT_EQ(r.find("\"sdf\""), std::string::npos) << r;
    command(list({"a", "b"}));
    command(list({"x", "y", "z"}));
    for (const auto& r : records()) EXPECT_NE(r.find(told(2)), std::string::npos) << r;
    s->count_reply();
    EXPECT_NE(streaming31().find(R"("sdf":{"count":2})"), std::string::npos);
    module->store().set(s, v, std::vector<sdf_hfx>{sphere("x"), sphere("y"), sphere("z")},
                        space::workspace);
    EXPECT_EQ(streaming31().find("refused"), std::string::npos);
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
