// The reload over real store files: which bindings go live under which
// gates, how they are grouped, shadowed and paired, the statuses in their
// order, what a registered group's sink does with its edges, and what a
// reload lets go of.
#include <gtest/gtest.h>

#include "support/log_file.hpp"
#include "triggers/trigger_rig.hpp"

namespace trigger_reload_test {

using namespace trigger_rig;
using src::Edge;

constexpr const char* needs_modifier = "keyboard trigger needs a non-Shift modifier";

struct Case {
    const char* name;
    std::vector<dm::pie::TriggerBinding> pies;
    std::vector<sc::ShortcutBinding> shortcuts;
    Flags flags;
    Texts statuses;
    Texts registered;
};

const act::ActionSpec recenter = act::Recenter{};
const act::ActionSpec nav = act::ClutchNavigation{};
act::ActionSpec keys(std::string a) { return act::SendKeystroke{std::move(a)}; }

const Flags off{};
const Flags exp_on{true, false, false};

std::vector<Case> cases() {
    return {
        {"a disabled binding has no status",
         {pie("p", kbd("Alt+P"), "quick-actions", {}, false)},
         {shortcut("s", kbd("Alt+S"), recenter, "", {false, false, false})},
         exp_on,
         {},
         {}},
        {"an enabled pie binding with experiments off is gated whatever its trigger",
         {pie("k", kbd("Alt+P")), pie("b", btn("a")), pie("g", tap("a")), pie("n", kbd("A"))},
         {},
         off,
         {"k pie gated", "b pie gated", "g pie gated", "n pie gated"},
         {}},
        {"accelerators without a non-Shift modifier need one",
         {pie("pie-empty", kbd(""))},
         {shortcut("shift", kbd("Shift+A"), recenter), shortcut("single", kbd("A"), recenter),
          shortcut("ctrl-shift", kbd("Ctrl+Shift+A"), recenter), shortcut("cmd", kbd("CmdOrCtrl+K"), recenter),
          shortcut("spaced", kbd(" Alt + X "), recenter), shortcut("trailing", kbd("Ctrl+"), recenter)},
         exp_on,
         {std::string("pie-empty pie needsModifier: ") + needs_modifier, std::string("shift shortcuts needsModifier: ") + needs_modifier,
          std::string("single shortcuts needsModifier: ") + needs_modifier, "ctrl-shift shortcuts active", "cmd shortcuts active",
          "spaced shortcuts active", "trailing shortcuts active"},
         {"kbd:Ctrl+Shift+A", "kbd:CmdOrCtrl+K", "kbd: Alt + X ", "kbd:Ctrl+"}},
        {"a blank accelerator without a trigger has no status",
         {},
         {shortcut("blank", std::nullopt, recenter, " "), shortcut("empty", std::nullopt, recenter, ""),
          shortcut("from-accelerator", std::nullopt, recenter, "Alt+Q")},
         off,
         {"from-accelerator shortcuts active"},
         {"kbd:Alt+Q"}},
        {"two shortcuts on one trigger make one group",
         {},
         {shortcut("first", kbd("Alt+C"), keys("Ctrl+1")), shortcut("second", kbd("Alt+C"), keys("Ctrl+2"))},
         off,
         {"first shortcuts active", "second shortcuts active"},
         {"kbd:Alt+C"}},
        {"a pie binding shadows a shortcut on its trigger",
         {pie("menu", kbd("Alt+C"))},
         {shortcut("clutch", kbd("Alt+C"), keys("Ctrl+1"))},
         exp_on,
         {"clutch shortcuts shadowed: trigger also summons a pie menu", "menu pie active"},
         {"kbd:Alt+C"}},
        {"a grip button pairs with the first multi-tap on it, whatever the case",
         {},
         {shortcut("hold", btn("C"), act::SlowMotion{}), shortcut("double", tap("c", 2), recenter),
          shortcut("triple", tap("c", 3), recenter)},
         exp_on,
         {"hold shortcuts active", "double shortcuts active", "triple shortcuts active"},
         {"pair sgbtn:C gesture:multiTap:c:2:350", "gesture:multiTap:c:3:350"}},
        {"a hold-style action needs a key or button trigger",
         {},
         {shortcut("on-tap", tap("b"), nav), shortcut("on-key", kbd("Alt+N"), nav), shortcut("on-button", btn("b"), nav)},
         exp_on,
         {"on-tap shortcuts unsupported: hold-style action needs a key or button trigger", "on-key shortcuts active",
          "on-button shortcuts active"},
         {"kbd:Alt+N", "sgbtn:b"}},
        {"the shipped shortcuts with experiments off and no Zuvarave session",
         {},
         sc::default_shortcuts_config().shortcuts,
         off,
         {"default-clutch shortcuts gated", "default-recenter shortcuts active"},
         {"gesture:multiTap:c:2:350"}},
        {"the shipped shortcuts with experiments off and a Zuvarave session",
         {},
         sc::default_shortcuts_config().shortcuts,
         {false, false, true},
         {"default-clutch shortcuts active", "default-recenter shortcuts active"},
         {"kbd:Alt+C", "gesture:multiTap:c:2:350"}},
        {"experiments on without the latch: a Zuvarave-only binding is live without a session",
         {},
         {shortcut("only", kbd("Alt+O"), recenter, "", {true})},
         exp_on,
         {"only shortcuts active"},
         {"kbd:Alt+O"}},
        {"experiments on with the latch: a Zuvarave-only binding waits for a session",
         {},
         {shortcut("only", kbd("Alt+O"), recenter, "", {true})},
         {true, true, false},
         {"only shortcuts gated"},
         {}},
        {"experiments on with the latch and a session",
         {},
         {shortcut("only", kbd("Alt+O"), recenter, "", {true})},
         {true, true, true},
         {"only shortcuts active"},
         {"kbd:Alt+O"}},
        {"the latch opens a managed-profile action while a session is live",
         {},
         {shortcut("save", kbd("Alt+S"), act::SaveWorkspaceToMount{})},
         {false, true, true},
         {"save shortcuts active"},
         {"kbd:Alt+S"}},
        {"action gates with experiments off",
         {},
         {shortcut("save", kbd("Alt+S"), act::SaveWorkspaceToMount{}), shortcut("slow", kbd("Alt+V"), act::SlowMotion{}),
          shortcut("needs-exp", kbd("Alt+E"), recenter, "", {false, true}), shortcut("free", kbd("Alt+F"), recenter)},
         {false, false, true},
         {"save shortcuts gated", "slow shortcuts gated", "needs-exp shortcuts gated", "free shortcuts active"},
         {"kbd:Alt+F"}},
        {"a pie binding that needs a Zuvarave session",
         {pie("closed", kbd("Alt+P"), "quick-actions", needs_session)},
         {},
         exp_on,
         {"closed pie gated"},
         {}},
        {"a pie binding that needs a Zuvarave session, with one",
         {pie("open", kbd("Alt+P"), "quick-actions", needs_session)},
         {},
         {true, false, true},
         {"open pie active"},
         {"kbd:Alt+P"}},
        {"a refused group fails, the others register",
         {},
         {shortcut("refused", kbd("Alt+R"), recenter), shortcut("fine", kbd("Alt+F"), recenter)},
         off,
         {std::string("refused shortcuts failed: ") + Recorder::refusal, "fine shortcuts active"},
         {"kbd:Alt+F"}},
        {"statuses: early pie, early shortcuts, then per group shadowed and members",
         {pie("p-gated", kbd("Alt+G"), "quick-actions", needs_session), pie("p-b", kbd("Alt+B")), pie("p-a", kbd("Alt+A"))},
         {shortcut("s-a", kbd("Alt+A"), recenter), shortcut("s-mod", kbd("A"), recenter), shortcut("s-b", kbd("Alt+B"), recenter)},
         exp_on,
         {"p-gated pie gated", std::string("s-mod shortcuts needsModifier: ") + needs_modifier,
          "s-b shortcuts shadowed: trigger also summons a pie menu", "p-b pie active",
          "s-a shortcuts shadowed: trigger also summons a pie menu", "p-a pie active"},
         {"kbd:Alt+B", "kbd:Alt+A"}},
    };
}

class TriggerReload : public ::testing::Test {
protected:
    Rig rig;
};

TEST_F(TriggerReload, GatingGroupingPairingAndStatuses) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.recorder.refuse("kbd:Alt+R");
        r.write_pie(c.pies);
        r.write_shortcuts(c.shortcuts);
        auto cell = r.cell(c.flags);
        Rig::reload(*cell);
        EXPECT_EQ(texts(cell->manager.statuses), c.statuses);
        EXPECT_EQ(r.recorder.registered(), c.registered);
        EXPECT_EQ(cell->manager.registrations.size(), c.registered.size());
    }
}

TEST_F(TriggerReload, TheShippedFilesStandInForOnesThatDoNotRead) {
    hub_test::LogFile log;
    rig.store_value("pie.json", "pie", "not a configuration");
    rig.write_shortcuts(sc::default_shortcuts_config().shortcuts);
    auto cell = rig.cell(exp_on);
    Rig::reload(*cell);
    EXPECT_EQ(texts(cell->manager.statuses), (Texts{"default-quick-actions-grip-c pie gated", "default-clutch shortcuts active",
                                                    "default-recenter shortcuts active"}));
    EXPECT_TRUE(log.has("[triggers] reloaded: 2 active group(s), freeform gate closed (3 status entries)")) << log.text();

    // Shortcuts of another schema register nothing.
    rig.write_shortcuts(sc::default_shortcuts_config().shortcuts, 2);
    rig.write_pie({});
    Rig::reload(*cell);
    EXPECT_TRUE(cell->manager.statuses.empty());
    EXPECT_TRUE(cell->manager.registrations.empty());
}

TEST_F(TriggerReload, AGripGroupStartsTheStreamAndEveryReloadEndsWhatTheLastMade) {
    hub_test::LogFile log;
    rig.recorder.refuse("kbd:Alt+R");
    rig.write_shortcuts({shortcut("key", kbd("Alt+K"), recenter), shortcut("grip", btn("a"), recenter),
                         shortcut("refused", kbd("Alt+R"), recenter)});
    auto cell = rig.cell(off);
    Rig::reload(*cell);
    EXPECT_TRUE(cell->manager.grip_stream_needed);
    EXPECT_TRUE(cell->manager.grip_stream);
    EXPECT_EQ(rig.streams(), 1);
    EXPECT_EQ(cell->manager.runtimes.size(), 2u);
    EXPECT_TRUE(log.has(std::string("[triggers] group kbd:Alt+R not registered: ") + Recorder::refusal)) << log.text();

    rig.write_shortcuts({shortcut("key", kbd("Alt+K"), recenter)});
    Rig::reload(*cell);
    EXPECT_EQ(rig.recorder.ended(), 2);
    EXPECT_FALSE(cell->manager.grip_stream_needed);
    EXPECT_FALSE(cell->manager.grip_stream);
    EXPECT_EQ(rig.streams(), 1);
}

TEST_F(TriggerReload, ASinkRunsItsActionsOncePerTransitionInFileOrder) {
    rig.write_shortcuts({shortcut("first", kbd("Alt+C"), keys("Ctrl+1")), shortcut("second", kbd("Alt+C"), keys("Ctrl+2")),
                         shortcut("slow", kbd("Alt+V"), act::SlowMotion{})});
    auto cell = rig.cell(exp_on);
    Rig::reload(*cell);
    const auto both = rig.recorder.sink("kbd:Alt+C");
    const auto slow = rig.recorder.sink("kbd:Alt+V");
    ASSERT_TRUE(both && slow);

    (*both)(Edge::Release, std::nullopt);
    EXPECT_EQ(rig.recorder.features(), Texts{}) << "a release without a press";
    (*both)(Edge::Press, std::nullopt);
    (*both)(Edge::Press, std::nullopt);
    (*both)(Edge::Release, std::nullopt);
    (*slow)(Edge::Press, std::nullopt);
    (*slow)(Edge::Release, std::nullopt);
    (*slow)(Edge::Release, std::nullopt);
    EXPECT_EQ(rig.recorder.features(),
              (Texts{"sendKeystroke Ctrl+1", "sendKeystroke Ctrl+2", "slowMotion on", "slowMotion off"}));
    EXPECT_FALSE(cell->manager.summon_tx->try_recv());
}

TEST_F(TriggerReload, APieGroupSummonsWithItsRootsAndRunsNoAction) {
    struct SummonCase {
        tr::TriggerKind trigger;
        std::optional<std::string> device;
        std::optional<std::string> hold_button;
        dm::pie::PiePlacement placement;
        src::TriggerKindIndex source;
    };
    const std::vector<SummonCase> summon_cases{
        {kbd("Alt+C"), std::nullopt, std::nullopt, dm::pie::PiePlacement::Center, 0},
        {btn("C"), "grip-7", "c", dm::pie::PiePlacement::Cursor, 1},
        {tap("B", 3), "grip-2", "b", dm::pie::PiePlacement::Cursor, 2},
    };
    for (const auto& c : summon_cases) {
        Rig r;
        const auto key = tr::trigger_key(c.trigger);
        SCOPED_TRACE(key);
        r.write_pie({pie("one", c.trigger, "quick-actions", {tr::RequiresActiveSession{}}), pie("two", c.trigger, "tools")});
        r.write_shortcuts({shortcut("shadowed", c.trigger, recenter)});
        auto cell = r.cell(exp_on);
        Rig::reload(*cell);
        const auto sink = r.recorder.sink(key);
        ASSERT_TRUE(sink);
        (*sink)(Edge::Press, c.device);
        (*sink)(Edge::Press, c.device);
        (*sink)(Edge::Release, std::nullopt);
        const auto s = cell->manager.summon_tx->try_recv();
        ASSERT_TRUE(s);
        EXPECT_FALSE(cell->manager.summon_tx->try_recv()) << "one summon per press";
        EXPECT_EQ(tr::Summon::debounce_key(*s), "quick-actions+tools");
        EXPECT_EQ(s->roots.at(0).conditions, (tr::Conditions{tr::RequiresActiveSession{}}));
        EXPECT_EQ(s->device_id, c.device);
        EXPECT_EQ(s->hold_button, c.hold_button);
        EXPECT_EQ(s->placement, c.placement);
        EXPECT_EQ(s->source, c.source);
        EXPECT_EQ(r.recorder.features(), Texts{});
    }
}

TEST_F(TriggerReload, AReloadLetsGoOfAHeldKeyOnce) {
    namespace ph = dm::features::position_hold;
    namespace sm = dm::features::slow_motion;
    rig.write_shortcuts({shortcut("slow", kbd("Alt+V"), act::SlowMotion{}), shortcut("clutch", kbd("Alt+C"), nav),
                         shortcut("full", kbd("Alt+W"), act::WorkspaceClutch{})});
    auto cell = rig.cell(exp_on);
    Rig::reload(*cell);
    (*rig.recorder.sink("kbd:Alt+V"))(Edge::Press, std::nullopt);
    (*rig.recorder.sink("kbd:Alt+C"))(Edge::Press, std::nullopt);
    (*rig.recorder.sink("kbd:Alt+W"))(Edge::Press, std::nullopt);
    EXPECT_EQ(rig.recorder.features(), (Texts{"slowMotion on", "clutchNavigation on 2"}))
        << "the hold is clutch navigation's; the workspace clutch waits";
    ASSERT_TRUE(sm::ENGAGED.load());
    ASSERT_EQ(ph::KEY_OWNER.load(), ph::clutch_navigation_owner);
    const auto old_sink = rig.recorder.sink("kbd:Alt+V");
    rig.recorder.clear();

    Rig::reload(*cell);
    EXPECT_EQ(rig.recorder.features(), (Texts{"slowMotion off", "clutchNavigation off"}));
    EXPECT_FALSE(sm::ENGAGED.load());
    EXPECT_EQ(ph::KEY_OWNER.load(), ph::no_owner);
    rig.recorder.clear();
    (*old_sink)(Edge::Release, std::nullopt);
    Rig::reload(*cell);
    EXPECT_EQ(rig.recorder.features(), (Texts{})) << "released once: neither the old key nor the next reload again";

    // A key owner that changed hands meanwhile is not this key's to release.
    (*rig.recorder.sink("kbd:Alt+C"))(Edge::Press, std::nullopt);
    ph::KEY_OWNER.store(ph::workspace_clutch_owner);
    rig.recorder.clear();
    Rig::reload(*cell);
    EXPECT_EQ(rig.recorder.features(), (Texts{}));
    EXPECT_EQ(ph::KEY_OWNER.load(), ph::workspace_clutch_owner);
}

// The log's lines about bindings that are not live, each as "level message".
Texts unarmed_lines(const std::string& log) {
    Texts out;
    std::size_t from = 0;
    while (from < log.size()) {
        auto end = log.find('\n', from);
        if (end == std::string::npos) end = log.size();
        const auto line = log.substr(from, end - from);
        from = end + 1;
        if (line.find(" not armed: ") == std::string::npos && line.find(" not registered: ") == std::string::npos) continue;
        const auto level = line.find(' ') + 1, target = line.find(" [", level), message = line.find("] ", target) + 2;
        out.push_back(line.substr(level, target - level) + " " + line.substr(message));
    }
    return out;
}

// A binding that is not live does nothing when pressed: the log says once
// per reload which binding, on which trigger, and why.
TEST_F(TriggerReload, EveryBindingThatIsNotLiveSaysWhyInOneLogLine) {
    struct LogCase {
        const char* name;
        std::vector<dm::pie::TriggerBinding> pies;
        std::vector<sc::ShortcutBinding> shortcuts;
        Flags flags;
        Texts lines;
    };
    const std::vector<LogCase> cases{
        {"a pie on keys with the experiments off",
         {pie("my-pie", kbd("Alt+P")), pie("off", kbd("Alt+O"), "quick-actions", {}, false)},
         {},
         off,
         {"info [triggers] pie binding 'my-pie' on kbd:Alt+P not armed: the experiments preference is off"}},
        {"a pie that needs a Zuvarave session, one on a key alone, and a hold on a tap",
         {pie("zuv", btn("c"), "quick-actions", needs_session), pie("bare", kbd("P"))},
         {shortcut("on-tap", tap("b"), nav)},
         exp_on,
         {"info [triggers] pie binding 'zuv' on sgbtn:c not armed: it waits for a Zuvarave session",
          std::string("warning [triggers] pie binding 'bare' on kbd:P not armed: ") + needs_modifier,
          "warning [triggers] shortcut 'on-tap' on gesture:multiTap:b:2:350 not armed: hold-style action needs a key or "
          "button trigger"}},
        {"shortcuts behind gates, and one on a key alone",
         {},
         {shortcut("clutch", kbd("Alt+C"), nav, "", {true}), shortcut("save", kbd("Alt+S"), act::SaveWorkspaceToMount{}),
          shortcut("single", kbd("A"), recenter)},
         off,
         {"info [triggers] shortcut 'clutch' on kbd:Alt+C not armed: it waits for a Zuvarave session",
          "info [triggers] shortcut 'save' on kbd:Alt+S not armed: the experiments preference is off",
          std::string("warning [triggers] shortcut 'single' on kbd:A not armed: ") + needs_modifier}},
        {"a key the desktop refuses, shared by a pie and a shortcut",
         {pie("menu", kbd("Alt+R"))},
         {shortcut("refused", kbd("Alt+R"), recenter)},
         exp_on,
         {"warning [triggers] shortcut 'refused' on kbd:Alt+R not armed: trigger also summons a pie menu",
          std::string("warning [triggers] group kbd:Alt+R not registered: ") + Recorder::refusal + " (pie binding 'menu')"}},
        {"live bindings say nothing of the kind",
         {pie("live", kbd("Alt+P"))},
         {shortcut("fine", kbd("Alt+F"), recenter)},
         exp_on,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_test::LogFile log;
        Rig r;
        r.recorder.refuse("kbd:Alt+R");
        r.write_pie(c.pies);
        r.write_shortcuts(c.shortcuts);
        auto cell = r.cell(c.flags);
        Rig::reload(*cell);
        EXPECT_EQ(unarmed_lines(log.text()), c.lines) << log.text();
    }
}

TEST_F(TriggerReload, OnlyAPieceBeforeTheLastCountsAsAModifier) {
    struct M {
        const char* accelerator;
        bool has;
    };
    for (const auto& m : {M{"Shift+A", false}, M{"A", false}, M{"", false}, M{"+", false}, M{"Ctrl+Shift+A", true},
                          M{"CmdOrCtrl+K", true}, M{" Alt + X ", true}, M{"Ctrl+", true}, M{"A+Alt", false},
                          M{"ALTGR+q", true}, M{"commandOrControl+Shift+1", true}, M{"Hyper+A", false}})
        EXPECT_EQ(tr::reload::accelerator_has_modifier(m.accelerator), m.has) << "'" << m.accelerator << "'";
}

}  // namespace trigger_reload_test
