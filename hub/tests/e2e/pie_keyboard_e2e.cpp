// A pie a user binds to Alt+P in "pie.json", in the real program: the tests'
// own XTest connection presses the keys at the private Xvfb, and the pie
// window is read back from X. A binding that cannot be armed says so in the
// log instead.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "support/hub_run.hpp"
#include "support/program_page.hpp"
#include "support/wait.hpp"
// Last: Xlib's macros clash with the headers above.
#include "support/x_window.hpp"

namespace {

using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

// "pie.json" as the hub left it at its first start, with the user's binding
// added after the shipped one.
Json pie_store_with(const Json& binding) {
    const Json shipped = {{"id", "default-quick-actions-grip-c"},
                          {"enabled", true},
                          {"trigger", {{"type", "vaveRodeButton"}, {"button", "c"}}},
                          {"menuRootId", "quick-actions"},
                          {"conditions", Json::array({{{"type", "requiresFreeformSession"}}})}};
    return {{"pie",
             {{"schemaVersion", 1},
              {"hapticsEnabled", true},
              {"bindings", Json::array({shipped, binding})},
              {"defaults", {{"defaultMenuRootId", "quick-actions"}, {"reopenBehavior", "replace"}}},
              {"keystrokes", Json::array()}}},
            {"seededDefaultsVersion", 7}};
}

Json alt_p_binding() {
    return {{"id", "my-pie"},
            {"enabled", true},
            {"trigger", {{"type", "keyboard"}, {"accelerator", "Alt+P"}}},
            {"menuRootId", "quick-actions"},
            {"conditions", Json::array()}};
}

class PieKeyboardProgram : public hub_test::ProgramPage {
protected:
    void TearDown() override {
        if (display) XCloseDisplay(display);
        if (HasFailure()) std::cerr << "the program's standard error:\n" << stderr_text() << "\nits log:\n" << log() << "\n";
    }
    void write_store(const std::string& file, const Json& content) const { std::ofstream(data() / file) << content.dump(); }
    // The program started over the stores written so far, its main window
    // up and the user's binding in `state`; empty, or what did not come.
    std::string start_until(const std::string& state) {
        write_store("pie.json", pie_store_with(alt_p_binding()));
        write_service_config();
        hub.emplace(home, driver);
        if (!hub->started()) return "the program did not start";
        Json status;
        if (!korva::test::eventually([&] { return (status = status_of("my-pie")).value("state", "") == state; }, 120s))
            return "the binding is not " + state + ": " + status.dump();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        display = XOpenDisplay(xvfb.display().c_str());
        if (!display) return "cannot open " + xvfb.display();
        if (!hub_test::wait_for_window(display, "Korva Hub")) return "no main window";
        return {};
    }
    // The user's binding as the main page lists it under the quick actions.
    std::string listed() const {
        const auto r = driver.run(
            "const e = document.getElementById('pie-bindings'); if (!e) return '';"
            "const i = [...e.children].find((li) => li.dataset.id === 'my-pie'); return i ? i.textContent : '';");
        return r.value("ok", Json("")).is_string() ? r["ok"].get<std::string>() : r.dump();
    }
    void tap_alt_p() {
        const auto alt = XKeysymToKeycode(display, XK_Alt_L), p = XKeysymToKeycode(display, XK_p);
        XTestFakeKeyEvent(display, alt, True, CurrentTime);
        XTestFakeKeyEvent(display, p, True, CurrentTime);
        XTestFakeKeyEvent(display, p, False, CurrentTime);
        XTestFakeKeyEvent(display, alt, False, CurrentTime);
        XSync(display, False);
    }
    std::optional<hub_test::HubRun> hub;
    Display* display = nullptr;
};

TEST_F(PieKeyboardProgram, AltPBoundInThePieStoreShowsItsPieWindow) {
    write_store("settings.json", {{"experimentalUiVisible", true}});
    const auto started = start_until("active");
    ASSERT_TRUE(started.empty()) << started;
    ASSERT_FALSE(hub_test::pie_window(display)) << "a pie shows before the press";
    std::string text;
    EXPECT_TRUE(korva::test::eventually([&] { return (text = listed()) == "Quick actions menu — keys Alt+P"; }, 60s))
        << text;

    tap_alt_p();
    EXPECT_TRUE(korva::test::eventually([&] { return hub_test::pie_window(display).has_value(); }, 60s))
        << "no pie window mapped after Alt+P";
    EXPECT_TRUE(korva::test::eventually(
        [&] { return log().find("[PIE] showing [\"quick-actions\"]") != std::string::npos; }, 30s));
    ASSERT_EQ(hub->end(), 0);
}

// As the hub ships its settings: the experiments preference off, so no pie
// may show. Pressing the keys does nothing; the log says why once the
// bindings are loaded, and the page lists the binding as not armed.
TEST_F(PieKeyboardProgram, AltPWithTheExperimentsOffSaysInTheLogWhyItIsNotArmed) {
    const auto started = start_until("gated");
    ASSERT_TRUE(started.empty()) << started;
    const std::string line = "[triggers] pie binding 'my-pie' on kbd:Alt+P not armed: the experiments preference is off";
    EXPECT_TRUE(korva::test::eventually([&] { return log().find(line) != std::string::npos; }, 30s)) << "no line: " << line;
    std::string text;
    EXPECT_TRUE(korva::test::eventually(
        [&] { return (text = listed()) == "Quick actions menu — keys Alt+P — not armed: the experiments preference is off"; }, 60s))
        << text;
    tap_alt_p();
    // The press went nowhere: a round trip to the page later, still no pie.
    EXPECT_EQ(status_of("my-pie").value("state", ""), "gated");
    EXPECT_FALSE(hub_test::pie_window(display));
    ASSERT_EQ(hub->end(), 0);
}

}  // namespace
