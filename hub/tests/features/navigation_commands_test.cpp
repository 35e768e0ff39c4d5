// The clutch's pages' commands behind the dispatcher's binder: the queries,
// the recording panel raced and repeated, and the save that lets the panel
// go before it bakes.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "features/clutch_stub.hpp"

namespace navigation_commands_test {

namespace ca = device_manager::features::clutch_arm;
using Json = device_manager::ordered_json;

class NavigationCommands : public ::testing::Test {
protected:
    hub_test::ClutchStub c;
};

TEST_F(NavigationCommands, TheQueriesAnswerTheFlags) {
    EXPECT_EQ(*c.invoke("clutch_inputs"), (Json{{"hold", "b"}, {"save", "a"}}));
    for (const auto* q : {"is_clutch_engaged", "is_navigation_armed", "clutch_record_active"})
        EXPECT_EQ(c.invoke_bool(q), false) << q;
    ASSERT_EQ(*c.invoke("clutch_record_start"), Json(nullptr));
    for (const auto* q : {"is_clutch_engaged", "is_navigation_armed", "clutch_record_active"})
        EXPECT_EQ(c.invoke_bool(q), true) << q;
}

TEST_F(NavigationCommands, ThePanelArmsOnceHoweverOftenItIsStarted) {
    // Eight at once: one arming, the others answer null at once.
    std::vector<std::future<device_manager::framework::Answer>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return c.invoke("clutch_record_start"); }));
    for (auto& f : calls) EXPECT_EQ(*f.get(), Json(nullptr));
    EXPECT_EQ(ca::HOLDERS.load(), 1u);
    EXPECT_EQ(c.sent().size(), 1u);
    EXPECT_EQ(c.events("navigation-armed"), (std::vector<bool>{true}));

    EXPECT_EQ(*c.invoke("clutch_record_stop"), Json(nullptr));
    EXPECT_EQ(*c.invoke("clutch_record_stop"), Json(nullptr));
    EXPECT_EQ(c.deletes().size(), 1u);
    EXPECT_EQ(c.invoke_bool("clutch_record_active"), false);

    // A failed start gives the panel back.
    c.sessions({});
    const auto failed = c.invoke("clutch_record_start");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no active client session to hold");
    EXPECT_EQ(c.invoke_bool("clutch_record_active"), false);
}

TEST_F(NavigationCommands, TheSaveNeedsBothTextsAndReleasesNothingWithoutThem) {
    ASSERT_EQ(*c.invoke("clutch_record_start"), Json(nullptr));
    struct Case {
        Json args;
        std::string error_start;
    };
    const Case cases[] = {
        {{{"profile", "app.x"}}, "invalid args `devicePath` for command `clutch_record_save`: "},
        {{{"devicePath", "torvik3#04A1"}}, "invalid args `profile` for command `clutch_record_save`: "},
        {{{"profile", 1}, {"devicePath", "torvik3#04A1"}}, "invalid args `profile` for command `clutch_record_save`: "},
        {{{"profile", "app.x"}, {"devicePath", 2}}, "invalid args `devicePath` for command `clutch_record_save`: "},
    };
    for (const auto& k : cases) {
        const auto answer = c.invoke("clutch_record_save", k.args);
        ASSERT_FALSE(answer) << k.args;
        EXPECT_TRUE(answer.error().starts_with(k.error_start)) << answer.error();
    }
    EXPECT_TRUE(ca::PANEL_HELD.load());
    EXPECT_EQ(ca::HOLDERS.load(), 1u);
    EXPECT_TRUE(c.deletes().empty());
}

TEST_F(NavigationCommands, TheSaveLetsThePanelGoThenAnswersTheBake) {
    ASSERT_EQ(*c.invoke("clutch_record_start"), Json(nullptr));
    const auto saved = c.invoke("clutch_record_save", {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}});
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(saved->is_object()) << saved->dump();
    EXPECT_TRUE(saved->contains("status")) << saved->dump();
    EXPECT_NE((*saved)["status"], "refused") << "the bake ran after the release: " << saved->dump();
    EXPECT_EQ(c.deletes().size(), 1u);
    for (const auto* q : {"is_clutch_engaged", "is_navigation_armed", "clutch_record_active"})
        EXPECT_EQ(c.invoke_bool(q), false) << q;

    // Without a recording the bake still runs.
    const auto again = c.invoke("clutch_record_save", {{"profile", "app.x"}, {"devicePath", "torvik3#04A1"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->contains("status"));
    EXPECT_EQ(c.deletes().size(), 1u);
}

}  // namespace navigation_commands_test
