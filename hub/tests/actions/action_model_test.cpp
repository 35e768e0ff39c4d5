// The action record's JSON form and debug texts, and the catalogue.
#include "actions/action_model.hpp"

#include <gtest/gtest.h>

namespace action_model_test {

namespace ac = device_manager::actions;
using Json = device_manager::ordered_json;

TEST(ActionModel, RecordsReadAndWriteInTheirOneForm) {
    const std::string names =
        "expected one of `slowMotion`, `workspaceClutch`, `clutchNavigation`, `recenter`, `saveWorkspaceToMount`, "
        "`sendKeystroke`";
    struct Case {
        std::string in, out, error;
    };
    const std::vector<Case> cases{
        {R"({"type":"recenter","accelerator":"Control+c"})", R"({"type":"recenter"})", ""},
        {R"({"accelerator":"Control+c","type":"sendKeystroke"})", R"({"type":"sendKeystroke","accelerator":"Control+c"})",
         ""},
        {R"({"type":"sendKeystroke"})", "", "missing field `accelerator`"},
        {R"({"type":"sendKeystroke","accelerator":""})", R"({"type":"sendKeystroke","accelerator":""})", ""},
        {R"({"type":"SlowMotion"})", "", "unknown variant `SlowMotion`, " + names},
        {R"({"accelerator":"x"})", "", "missing field `type`"},
        {R"("recenter")", "", "invalid type: found a string, expected internally tagged enum ActionSpec"},
        {R"({"type":"sendKeystroke","accelerator":null})", "", "invalid type: found null, expected a string at `accelerator`"},
    };
    for (const auto& c : cases) {
        for (const auto& r : {ac::read_action(std::string_view(c.in)), ac::read_action(Json::parse(c.in))}) {
            EXPECT_EQ(r ? ac::to_text(*r) : "", c.out) << c.in;
            EXPECT_EQ(r ? "" : r.error(), c.error) << c.in;
        }
    }
    EXPECT_EQ(ac::read_action(std::string_view(R"({"type":"sendKeystroke","accelerator":"a","accelerator":"b"})")).error(),
              "duplicate field `accelerator`");
}

TEST(ActionModel, EveryVariantRoundTripsAndPrintsItsDebugText) {
    const std::vector<std::pair<ac::ActionSpec, std::string>> all{
        {ac::SlowMotion{}, "SlowMotion"},
        {ac::WorkspaceClutch{}, "WorkspaceClutch"},
        {ac::ClutchNavigation{}, "ClutchNavigation"},
        {ac::Recenter{}, "Recenter"},
        {ac::SaveWorkspaceToMount{}, "SaveWorkspaceToMount"},
        {ac::SendKeystroke{"Control+\"c\""}, R"(SendKeystroke { accelerator: "Control+\"c\"" })"},
    };
    for (const auto& [spec, debug] : all) {
        EXPECT_EQ(ac::debug_text(spec), debug);
        EXPECT_EQ(*ac::read_action(std::string_view(ac::to_text(spec))), spec) << debug;
        EXPECT_EQ(*ac::read_action(ac::to_value(spec)), spec) << debug;
        EXPECT_EQ(ac::descriptor_of(spec).id, ac::type_word(spec));
    }
}

TEST(ActionModel, TheCatalogueIsTheSixRowsInOrder) {
    const auto expected = Json::parse(R"([
      {"id":"slowMotion","style":"hold","params":"none","labelKey":"page.shortcuts.actionSlowMotion","hintKey":"page.shortcuts.hintSlowMotion","pieCapable":false,"gestureCapable":false,"selectable":false,"gate":"experiments"},
      {"id":"workspaceClutch","style":"hold","params":"none","labelKey":"page.shortcuts.actionWorkspaceClutch","hintKey":"page.shortcuts.hintWorkspaceClutch","pieCapable":false,"gestureCapable":false,"selectable":false,"gate":"experiments"},
      {"id":"clutchNavigation","style":"hold","params":"none","labelKey":"page.shortcuts.actionClutchNavigation","hintKey":"page.shortcuts.hintClutchNavigation","pieCapable":false,"gestureCapable":false,"selectable":true,"gate":"experimentsOrManagedProfile"},
      {"id":"recenter","style":"press","params":"none","labelKey":"page.shortcuts.actionRecenter","hintKey":"page.shortcuts.hintRecenter","pieCapable":false,"gestureCapable":true,"selectable":true,"gate":"none"},
      {"id":"saveWorkspaceToMount","style":"press","params":"none","labelKey":"page.shortcuts.actionSaveWorkspaceToMount","hintKey":"page.shortcuts.hintSaveWorkspaceToMount","pieCapable":false,"gestureCapable":false,"selectable":true,"gate":"experimentsOrManagedProfile"},
      {"id":"sendKeystroke","style":"press","params":"accelerator","labelKey":"page.shortcuts.actionSendKeystroke","hintKey":"page.shortcuts.hintSendKeystroke","pieCapable":true,"gestureCapable":true,"selectable":true,"gate":"none"}
    ])");
    EXPECT_EQ(ac::catalog_value(), expected);
    EXPECT_EQ(ac::to_text(ac::ACTION_CATALOG[5]),
              R"({"id":"sendKeystroke","style":"press","params":"accelerator","labelKey":"page.shortcuts.actionSendKeystroke",)"
              R"("hintKey":"page.shortcuts.hintSendKeystroke","pieCapable":true,"gestureCapable":true,"selectable":true,)"
              R"("gate":"none"})");
}

}  // namespace action_model_test
