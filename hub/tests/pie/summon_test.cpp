// A summon's gates, its roots and the context it gathers from a loopback
// service and the stores, checked where the context lands: the pie window's
// "pie-context" and the log.
#include <gtest/gtest.h>

#include "features/clutch_arm.hpp"
#include "pie/config.hpp"
#include "pie/context.hpp"
#include "pie/pie_stub.hpp"
#include "service/config_replies.hpp"
#include "support/log_file.hpp"

namespace {

namespace ctx = device_manager::pie::context;
namespace tr = device_manager::triggers;
using device_manager::pie::PiePlacement;
using hub_test::PieStub;
using hub_test::StubServer;
using Json = device_manager::ordered_json;
using Strings = std::vector<std::string>;

tr::SummonRoot root(std::string id, tr::Conditions conditions = {}) { return {std::move(id), std::move(conditions)}; }

tr::Summon summon(std::vector<tr::SummonRoot> roots, std::optional<std::string> grip = std::nullopt,
                  std::optional<std::string> hold = std::nullopt, std::uint8_t source = 0,
                  PiePlacement placement = PiePlacement::Center) {
    tr::Summon s;
    s.roots = std::move(roots);
    s.device_id = std::move(grip);
    s.hold_button = std::move(hold);
    s.source = source;
    s.placement = placement;
    return s;
}

class PieSummon : public ::testing::Test {
protected:
    PieSummon() { device_manager::features::clutch_arm::HOLDERS = 0; }
    ~PieSummon() override { device_manager::features::clutch_arm::HOLDERS = 0; }

    void evaluate(tr::Summon s) { pie.app().run(ctx::evaluate_and_show(std::move(s), pie.app())); }
    // The contexts the window received, oldest first.
    std::vector<Json> shown() {
        std::vector<Json> out;
        for (const auto& e : pie.app().events("pie-context")) out.push_back(e.payload);
        return out;
    }
    Json last() {
        const auto all = shown();
        return all.empty() ? Json() : all.back();
    }
    // The requests the evaluation sent, without the proxy's parameters.
    Strings sent() {
        Strings out;
        for (const auto& s : pie.ws.sent()) out.push_back(s);
        return out;
    }
    // An application session 7 (and the hub's own) and one arm 0A3F.
    void live_session() {
        pie.ws.sessions({{7, "app.x", {}}, {3, "co.korva.hub::pie-grip-stream", {}}});
        pie.devices(Json::array({PieStub::arm("0A3F")}), {"G1"});
    }

    hub_test::LogFile log;
    PieStub pie;
};

TEST_F(PieSummon, QuickActionsShowingCloseBeforeEveryGateWithoutARequest) {
    pie.devices(Json::array());
    evaluate(summon({root("quick-actions")}));
    ASSERT_EQ(shown().size(), 1u);
    ASSERT_TRUE(pie.app().window("pie")->visible);
    const auto before = pie.ws.stub.requests().size();

    pie.ws.settings({{"experimentalUiVisible", false}});
    device_manager::features::clutch_arm::HOLDERS = 1;
    evaluate(summon({root("other"), root("quick-actions")}, "G1", "b"));
    EXPECT_TRUE(log.has("[PIE] quick actions summoned while open; closing"));
    EXPECT_FALSE(pie.app().window("pie")->visible);
    EXPECT_EQ(pie.ws.stub.requests().size(), before) << "the toggle asks the service nothing";
    EXPECT_EQ(pie.app().events("pie-hidden").size(), 1u);
}

TEST_F(PieSummon, AnotherMenuShowingIsEvaluatedNormally) {
    pie.devices(Json::array());
    evaluate(summon({root("other")}));
    evaluate(summon({root("quick-actions")}));
    ASSERT_EQ(shown().size(), 2u);
    EXPECT_EQ(last()["menuRootIds"], Json::array({"quick-actions"}));
    EXPECT_FALSE(log.has("summoned while open"));
}

TEST_F(PieSummon, ExperimentsPreferenceMustBeTheBooleanTrue) {
    pie.devices(Json::array());
    for (const Json& settings : {Json{{"experimentalUiVisible", "true"}}, Json::object(),
                                 Json{{"experimentalUiVisible", 1}}}) {
        pie.ws.settings(settings);
        evaluate(summon({root("quick-actions")}));
        EXPECT_TRUE(shown().empty()) << settings;
    }
    EXPECT_EQ(log.count("[PIE] summon skipped: experiments preference is off"), 3u);
    EXPECT_TRUE(pie.ws.stub.requests().empty());
}

TEST_F(PieSummon, ClutchGateRefusesOnlyAHoldOnTheClutchLetterWhileArmed) {
    pie.devices(Json::array());
    struct Case {
        std::optional<std::string> hold;
        std::uint32_t holders;
        bool shown;
    };
    const Case cases[] = {
        {"B", 1, false}, {"b", 2, false}, {"bb", 1, true}, {"a", 1, true}, {"", 1, true},
        {"\xc3\xa9", 1, true}, {std::nullopt, 1, true}, {"b", 0, true},
    };
    for (const auto& c : cases) {
        device_manager::features::clutch_arm::HOLDERS = c.holders;
        const auto before = shown().size();
        evaluate(summon({root("menu")}, "G1", c.hold));
        EXPECT_EQ(shown().size() - before, c.shown ? 1u : 0u) << c.hold.value_or("(none)") << " holders " << c.holders;
    }
    EXPECT_TRUE(log.has("[PIE] summon skipped: grip B holds the armed clutch"));
    EXPECT_TRUE(log.has("[PIE] summon skipped: grip b holds the armed clutch"));
    EXPECT_EQ(log.count("holds the armed clutch"), 2u);
}

TEST_F(PieSummon, RootsAreOfferedOnceInOrderAndFreeformGatesListed) {
    pie.ws.sessions({{9, "com.geomagic.freeform", {}}});
    pie.devices(Json::array());
    const tr::Conditions freeform = {tr::RequiresFreeformSession{}};
    const tr::Conditions failing = {tr::RequiresDeviceType{"none"}, tr::RequiresFreeformSession{}};
    evaluate(summon({root("quick-actions"), root("sculpt", freeform), root("quick-actions", failing),
                     root("quick-actions"), root("never", failing)}));
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(last()["menuRootIds"], Json::array({"quick-actions", "sculpt"}));
    EXPECT_EQ(last()["freeformGatedRootIds"], Json::array({"sculpt"}));
    EXPECT_EQ(last()["isFreeformSession"], true);
    EXPECT_EQ(log.count("[PIE] root 'quick-actions' skipped: a condition was not met"), 1u);
    EXPECT_EQ(log.count("[PIE] root 'never' skipped: a condition was not met"), 1u);
}

TEST_F(PieSummon, NoRootHoldingShowsNothing) {
    pie.devices(Json::array());
    evaluate(summon({}));
    evaluate(summon({root("a", {tr::RequiresDeviceType{"torvik3x"}}), root("b", {tr::RequiresActiveSession{}})}));
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(log.count("[PIE] summon skipped: no root's conditions held"), 2u);
}

TEST_F(PieSummon, OneArmWithoutSessionGivesTheWholeContext) {
    device_manager::pie::ensure_pie_config_initialized(pie.app());
    pie.devices(Json::array({PieStub::arm("0A3F")}), {"G7"});
    evaluate(summon({root("quick-actions")}, "G7", "c", 1, PiePlacement::Cursor));
    const Json want = Json::parse(R"({"menuRootIds":["quick-actions"],"source":"vaveRode","placement":"center",
        "holdButton":"c","devices":[{"deviceId":"0A3F","deviceType":"torvik3x","handedness":"right","gripId":"G7",
        "currentScale":null,"targetBasis":null,"targetMount":null}],"primaryDeviceId":"0A3F","activeSession":null,
        "freeformGatedRootIds":[],"isFreeformSession":false,"supportsWorkspacePivot":true,"capabilities":["scale.set"],
        "hapticsEnabled":true,"keystrokes":[{"id":"keystroke-copy","accelerator":"Control+c","label":"Copy","icon":"copy"},
        {"id":"keystroke-paste","accelerator":"Control+v","label":"Paste","icon":"clipboard-paste"}],
        "registryActions":[{"id":"sendKeystroke","labelKey":"page.shortcuts.actionSendKeystroke","params":"accelerator"}],
        "schemaVersion":1})");
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(last().dump(), want.dump());
    EXPECT_EQ(device_manager::views::views_pie::get_pie_data(pie.app())->dump(), want.dump());
    EXPECT_TRUE(log.has(R"([PIE] showing ["quick-actions"] (1 device(s), placement Center))"));
    EXPECT_TRUE(log.has("[PIE] frame for 0A3F: session=global/none basis=none mount=none"));
    EXPECT_EQ(pie.tasks->calls(), (Strings{"duck", "freeze"}));
}

TEST_F(PieSummon, NoArmNoConfigAndAnUnknownVersion) {
    pie.devices(Json::array());
    pie.version("");
    evaluate(summon({root("menu")}, std::nullopt, std::nullopt, 2, PiePlacement::Cursor));
    const auto c = last();
    EXPECT_EQ(c["devices"], Json::array());
    EXPECT_EQ(c["capabilities"], Json::array());
    EXPECT_TRUE(c["primaryDeviceId"].is_null());
    EXPECT_EQ(c["hapticsEnabled"], true);
    EXPECT_EQ(c["keystrokes"], Json::array());
    EXPECT_EQ(c["placement"], "cursor");
    EXPECT_EQ(c["source"], "gesture");
    EXPECT_EQ(c["supportsWorkspacePivot"], false);
    EXPECT_TRUE(log.has("(0 device(s), placement Cursor)"));
}

TEST(PieSummonReplies, WorkspaceScaleIsAFiniteNumberAboveZero) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {R"({"data":{"transform":{"scale":{"x":2}}}})", 2.0},
        {R"({"data":{"transform":{"scale":{"x":0.5,"y":3}}}})", 0.5},
        {R"({"data":{"transform":{"scale":{"x":0}}}})", std::nullopt},
        {R"({"data":{"transform":{"scale":{"x":-1}}}})", std::nullopt},
        {R"({"data":{"transform":{"scale":{"x":"2"}}}})", std::nullopt},
        {R"({"data":{"transform":{"scale":{"x":null}}}})", std::nullopt},
        {R"({"data":{"transform":{"scale":{"x":1e400}}}})", std::nullopt},
        {R"({"data":{"transform":{"scale":{"x":1e308}}}})", 1e308},
        {R"({"data":{"transform":{"scale":{}}}})", std::nullopt},
        {R"({"data":{"transform":[1]}})", std::nullopt},
        {"<html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(ctx::scale_of_transform_reply(body), want) << body;
}

TEST_F(PieSummon, ActiveSessionArmsReadScaleBasisAndMountInOrder) {
    live_session();
    pie.ws.stub.route("/torvik3x/0A3F/state/transform", 200, R"({"data":{"transform":{"scale":{"x":2}}}})");
    pie.ws.stub.route("/torvik3x/0A3F/config/basis", 200, R"({"data":{"permutation":"XZ_Y"}})");
    pie.ws.stub.route("/torvik3x/0A3F/config/mount", 200, R"({"data":{"transform":{"position":{"x":1}}}})");
    pie.store("pairings.json", {{"devicePairings", {{"0A3F", "G1"}}}});
    evaluate(summon({root("menu", {tr::RequiresSafetyFlag{"workspace_boundary_safety_enabled"}}),
                     root("menu2", {tr::RequiresSafetyFlag{"global"}}), root("quick-actions")},
                    "G1"));
    const auto d = last()["devices"][0];
    EXPECT_EQ(d["currentScale"].dump(), "2.0");
    EXPECT_EQ(d["targetBasis"], "XZ_Y");
    EXPECT_EQ(d["targetMount"], (Json{{"position", {{"x", 1}}}}));
    EXPECT_EQ(last()["activeSession"], (Json{{"sessionId", "7"}, {"profile", "app.x"}}));
    EXPECT_TRUE(log.has(R"([PIE] frame for 0A3F: session=7 basis=XZ_Y mount={"position":{"x":1}})"));
    EXPECT_EQ(sent(), (Strings{"GET /sessions", "GET /3.1/devices", "GET /torvik3x/0A3F/state/transform?session=7",
                               "GET /torvik3x/0A3F/config/basis?session=7", "GET /torvik3x/0A3F/config/mount?session=7"}));
}

TEST_F(PieSummon, SectionRepliesThatAreNotTheRecordGiveNone) {
    live_session();
    struct Case {
        const char* basis;
        const char* mount;
        Json want_basis, want_mount;
    };
    const Case cases[] = {
        {R"({"data":{"permutation":7}})", R"({"data":{"position":{"x":1}}})", nullptr, {{"position", {{"x", 1}}}}},
        {R"({"permutation":"YXZ"})", R"({"data":{"transform":null}})", "YXZ", nullptr},
        {R"({"data":"XYZ"})", R"([1,2])", nullptr, Json::array({1, 2})},
        {"not json", "{\"data\":", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        PieStub fresh;
        fresh.ws.sessions({{7, "app.x", {}}});
        fresh.devices(Json::array({PieStub::arm("0A3F")}));
        fresh.ws.stub.route("/torvik3x/0A3F/state/transform", 500, "boom");
        fresh.ws.stub.route("/torvik3x/0A3F/config/basis", 200, c.basis);
        fresh.ws.stub.route("/torvik3x/0A3F/config/mount", 404, c.mount);
        fresh.app().run(ctx::evaluate_and_show(summon({root("m")}), fresh.app()));
        const auto d = fresh.app().events("pie-context").back().payload["devices"][0];
        EXPECT_TRUE(d["currentScale"].is_null()) << c.basis;
        EXPECT_EQ(d["targetBasis"], c.want_basis) << c.basis;
        EXPECT_EQ(d["targetMount"], c.want_mount) << c.mount;
    }
    EXPECT_TRUE(log.has("[PIE] GET torvik3x/0A3F/config/basis?session=7: non-JSON payload not json"));
}

TEST_F(PieSummon, LongNonJsonSectionIsCutInTheLog) {
    live_session();
    pie.ws.stub.route("/torvik3x/0A3F/config/basis", 200, std::string(2 << 20, 'x'));
    evaluate(summon({root("m")}));
    EXPECT_TRUE(log.has("non-JSON payload xxx"));
    EXPECT_LT(log.text().size(), 64u * 1024) << "the 2 MiB body does not reach the log";
    EXPECT_TRUE(last()["devices"][0]["targetBasis"].is_null());
}

TEST_F(PieSummon, ArmWithoutTypeAsksNothingAndGlobalSettingsServeWithoutSession) {
    pie.devices(Json::array({PieStub::arm("T1", std::nullopt, "left"), PieStub::arm("0A3F")}), {"G1", "G2"});
    pie.store("device-settings.json",
              Json::parse(R"({"schema_version":3,"devices":{"torvik3x#0A3F":{"profiles":{"__global__":{
                  "basis":{"permutation":"XZ_Y"},"mount":{"position":{"x":1,"y":2,"z":3}}}}}}})"));
    evaluate(summon({root("m")}));
    const auto devices = last()["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0]["deviceType"].is_null());
    EXPECT_EQ(devices[0]["handedness"], "left");
    EXPECT_EQ(devices[0]["gripId"], "G1") << "a keyboard summon belongs to the first wireless grip";
    EXPECT_EQ(devices[1]["targetBasis"], "XZ_Y");
    EXPECT_EQ(devices[1]["targetMount"], (Json{{"position", {{"x", 1.0}, {"y", 2.0}, {"z", 3.0}}}}));
    EXPECT_EQ(last()["primaryDeviceId"], "T1");
    EXPECT_TRUE(log.has("[PIE] frame for T1: session=global/none basis=none mount=none"));
    EXPECT_EQ(sent(), (Strings{"GET /sessions", "GET /3.1/devices"}));
}

TEST_F(PieSummon, PrimaryArmFollowsTheSourceGripsPairing) {
    pie.devices(Json::array({PieStub::arm("A1"), PieStub::arm("A2")}), {"G9"});
    struct Case {
        Json pairings;
        std::optional<std::string> grip;
        const char* primary;
    };
    const Case cases[] = {
        {{{"A1", "G1"}, {"A2", "G2"}}, "G2", "A2"},
        {{{"A3", "G2"}}, "G2", "A1"},
        {{{"A2", "G2"}}, std::nullopt, "A1"},
        {"not a map", "G2", "A1"},
    };
    for (const auto& c : cases) {
        pie.store("pairings.json", {{"devicePairings", c.pairings}});
        evaluate(summon({root("m")}, c.grip));
        EXPECT_EQ(last()["primaryDeviceId"], c.primary) << c.pairings;
        EXPECT_EQ(last()["devices"][1]["gripId"], c.grip.value_or("G9"));
    }
}

TEST_F(PieSummon, WorkspacePivotFollowsTheServiceVersion) {
    pie.devices(Json::array());
    const std::pair<const char*, bool> cases[] = {
        {"3.5.3", true}, {"3.6.0", true}, {"3.5.2", false}, {"3.5.9-demofair", false}, {"", false}};
    for (const auto& [version, supported] : cases) {
        pie.version(version);
        evaluate(summon({root("m")}));
        EXPECT_EQ(last()["supportsWorkspacePivot"], supported) << version;
    }
}

TEST_F(PieSummon, IdsFromTheServiceStayOneEncodedSegment) {
    pie.ws.sessions({{7, "app.x", {}}});
    pie.devices(Json::array({PieStub::arm("0A3F?x=1"), PieStub::arm("a/b#c&d", "t#x")}));
    evaluate(summon({root("m")}));
    const auto out = sent();
    EXPECT_NE(std::find(out.begin(), out.end(), "GET /torvik3x/0A3F%3Fx%3D1/state/transform?session=7"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "GET /t%23x/a%2Fb%23c%26d/config/mount?session=7"), out.end());
    EXPECT_EQ(last()["devices"][0]["deviceId"], "0A3F?x=1");
}

TEST_F(PieSummon, AFailingShowIsLogged) {
    pie.devices(Json::array());
    pie.app().fail.insert("show");
    evaluate(summon({root("m")}));
    EXPECT_TRUE(log.has("[PIE] failed to show pie: show refused"));
}

TEST_F(PieSummon, ManyRootsAndArmsStayBounded) {
    Json arms = Json::array();
    for (int i = 0; i < 100; ++i) arms.push_back(PieStub::arm("A" + std::to_string(i), std::nullopt));
    pie.devices(arms);
    std::vector<tr::SummonRoot> roots;
    for (int i = 0; i < 10000; ++i) roots.push_back(root(i % 2 ? "" : "r" + std::to_string(i % 10)));
    evaluate(summon(std::move(roots)));
    EXPECT_EQ(last()["devices"].size(), 100u);
    EXPECT_EQ(last()["menuRootIds"].size(), 6u);
}

// ---- conditions ------------------------------------------------------------------

class SummonConditions : public PieSummon {};

TEST_F(SummonConditions, ActiveSessionNeedsAPickedSession) {
    pie.devices(Json::array());
    struct Case {
        std::vector<hub_test::WorkspaceStub::Session> sessions;
        bool holds;
    };
    const Case cases[] = {
        {{}, false},
        {{{3, "co.korva.hub::pie-grip-stream", {}}, {4, "co.korva.hub::hid", {}}}, false},
        {{{3, "co.korva.hub::pie-grip-stream", {}}, {5, "co.korva.hub::demo-gel", {}}}, true},
        {{{6, "app.x", {}}}, true},
    };
    for (const auto& c : cases) {
        PieStub fresh;
        fresh.ws.sessions(c.sessions);
        fresh.devices(Json::array());
        fresh.app().run(ctx::evaluate_and_show(summon({root("m", {tr::RequiresActiveSession{}})}), fresh.app()));
        EXPECT_EQ(fresh.app().events("pie-context").size(), c.holds ? 1u : 0u) << c.sessions.size();
    }
}

TEST_F(SummonConditions, SafetyFlagIsAMemberOfTheStoredGlobalConfiguration) {
    const auto holds = [&](const Json& file, const std::string& flag) {
        ctx::GatheredState state;
        if (file.is_null()) std::filesystem::remove(pie.app().data() / "safety.json");
        else pie.store("safety.json", file);
        return ctx::condition_holds(pie.app(), tr::RequiresSafetyFlag{flag}, state);
    };
    auto settings = device_manager::service::config_replies::default_safety_settings();
    settings.global.workspace_boundary_safety_enabled = true;
    const Json on = {{"safety", device_manager::service::config_replies::to_json(settings)}};
    Json off = on;
    off["safety"]["global"]["workspace_boundary_safety_enabled"] = false;
    Json schema2 = on;
    schema2["safety"]["schema_version"] = 2;
    EXPECT_TRUE(holds(on, "workspace_boundary_safety_enabled"));
    EXPECT_FALSE(holds(off, "workspace_boundary_safety_enabled"));
    EXPECT_FALSE(holds(on, "global"));
    EXPECT_FALSE(holds(on, "schema_version")) << "a member that is not a boolean";
    EXPECT_FALSE(holds(on, "unknown_flag"));
    EXPECT_FALSE(holds(schema2, "workspace_boundary_safety_enabled"));
    EXPECT_FALSE(holds(Json(), "workspace_boundary_safety_enabled"));
}

TEST_F(SummonConditions, DeviceTypeIsComparedExactly) {
    ctx::GatheredState state;
    state.devices.push_back({"A", "torvik3x", {}, {}, {}, {}, {}});
    state.devices.push_back({"B", std::nullopt, {}, {}, {}, {}, {}});
    EXPECT_TRUE(ctx::condition_holds(pie.app(), tr::RequiresDeviceType{"torvik3x"}, state));
    EXPECT_FALSE(ctx::condition_holds(pie.app(), tr::RequiresDeviceType{"Torvik3X"}, state));
    EXPECT_FALSE(ctx::condition_holds(pie.app(), tr::RequiresDeviceType{""}, state));
}

}  // namespace
