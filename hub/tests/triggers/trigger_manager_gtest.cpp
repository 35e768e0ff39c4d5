// The trigger manager on the real keyboard facility of a private Xvfb, keys
// injected through the X test extension: a gated shortcut is not grabbed,
// the experiments switch registers it anew, and a reload while its key is
// held lets the hold go once.
#include <gtest/gtest.h>

#include "framework/global_shortcut.hpp"
#include "framework/input_synth.hpp"
#include "support/log_file.hpp"
#include "support/xvfb.hpp"
#include "triggers/trigger_rig.hpp"

namespace {

using namespace trigger_rig;
namespace hio = device_manager::hid::io;

class TriggerManagerGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb = new hub_test::Xvfb(); }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        auto opened = dm::framework::X11Shortcuts::open([this](std::function<void()> job) { rig.app.post_main(std::move(job)); });
        ASSERT_TRUE(opened) << opened.error();
        shortcuts = std::move(*opened);
        auto synthesis = dm::framework::InputSynth::open();
        ASSERT_TRUE(synthesis) << synthesis.error();
        synth = std::move(*synthesis);
        rig.app.shortcuts = shortcuts.get();
        rig.write_pie({});
        rig.write_shortcuts(sc::default_shortcuts_config().shortcuts);
        // The real sources; the grip stream never connects.
        auto services = tr::default_trigger_services();
        services.start_grip_stream = idle_stream;
        tr::set_trigger_services_for_test(services);
    }
    void TearDown() override {
        tr::reset_trigger_manager_for_test();
        rig.app.shortcuts = nullptr;
    }
    void alt_c(hio::InputDirection d) {
        if (d == hio::InputDirection::Press) synth->key({hio::KeyCode::Name::Alt}, d);
        synth->key(hio::KeyCode::unicode('c'), d);
        if (d == hio::InputDirection::Release) synth->key({hio::KeyCode::Name::Alt}, d);
    }
    // Waits for the features to have been asked exactly this.
    bool asked(const Texts& want) {
        return hub_test::eventually([&] { return rig.recorder.features() == want; });
    }

    static inline hub_test::Xvfb* xvfb = nullptr;
    hub_test::LogFile log;
    Rig rig;
    std::unique_ptr<dm::framework::X11Shortcuts> shortcuts;
    std::unique_ptr<dm::framework::InputSynth> synth;
};

TEST_F(TriggerManagerGui, TheClutchShortcutGoesLiveWithExperimentsAndAReloadLetsItsHoldGoOnce) {
    tr::init_trigger_manager(rig.app);
    EXPECT_EQ(texts(tr::current_statuses()), (Texts{"default-clutch shortcuts gated", "default-recenter shortcuts active"}));
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+C", [](const dm::framework::ShortcutEvent&) {}))
        << "a gated shortcut holds no grab";
    ASSERT_TRUE(shortcuts->unregister_shortcut("Alt+C"));

    rig.set_setting("experimentalUiVisible", true);
    tr::triggers_experiments_changed(rig.app);
    EXPECT_TRUE(log.has("[triggers] experiments enabled - re-registering"));
    EXPECT_EQ(texts(tr::current_statuses()), (Texts{"default-clutch shortcuts active", "default-recenter shortcuts active"}));
    alt_c(hio::InputDirection::Press);
    alt_c(hio::InputDirection::Release);
    ASSERT_TRUE(asked({"clutchNavigation on 2", "clutchNavigation off"})) << testing::PrintToString(rig.recorder.features());

    alt_c(hio::InputDirection::Press);
    ASSERT_TRUE(asked({"clutchNavigation on 2", "clutchNavigation off", "clutchNavigation on 2"}));
    tr::reload_triggers();
    ASSERT_TRUE(asked({"clutchNavigation on 2", "clutchNavigation off", "clutchNavigation on 2", "clutchNavigation off"}));
    alt_c(hio::InputDirection::Release);
    // The hold the reload let go is not let go again by the key's release.
    alt_c(hio::InputDirection::Press);
    alt_c(hio::InputDirection::Release);
    ASSERT_TRUE(asked({"clutchNavigation on 2", "clutchNavigation off", "clutchNavigation on 2", "clutchNavigation off",
                       "clutchNavigation on 2", "clutchNavigation off"}))
        << testing::PrintToString(rig.recorder.features());
}

}  // namespace
