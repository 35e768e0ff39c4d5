#include "hid/dsl/loader.hpp"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace dsl = device_manager::hid::dsl;
namespace fs = std::filesystem;

// A file of one gesture "g" with the trigger buttons.a and the given members.
std::string one(const std::string& members) {
    return R"~({"gestures": [{"name": "g", "trigger": "buttons.a")~" + (members.empty() ? "" : ", " + members) + "}]}";
}

std::string messages(const dsl::CompileResult& r) {
    std::string out;
    for (const auto& m : r.messages) out += (out.empty() ? "" : "\n") + m;
    return out;
}

std::string compiled_messages(const std::string& text) {
    const auto r = dsl::compile_gesture_file(text);
    EXPECT_TRUE(r.messages.empty() || r.gestures.empty());
    return messages(r);
}

TEST(GestureCompiler, OneMessagePerProblemWithItsPlace) {
    const std::pair<std::string, std::string> cases[] = {
        {one(R"~("end_condition": "buttons.a AND")~"), R"~(gesture[0] "g": end_condition: unexpected end of expression)~"},
        {one(R"~("start": ["hold(Shift)", "hold (Shift)", "tap()"], "end": ["x"])~"),
         "gesture[0] \"g\": start[1]: unknown action: hold \n"
         "gesture[0] \"g\": start[2]: unknown key: \n"
         "gesture[0] \"g\": end[0]: unknown action: x"},
        {one(R"~("mappings": [{"input": "delta_w", "output": "mouse_x"}, {"input": "delta_x", "output": "mouse_z"}])~"),
         "gesture[0] \"g\": mapping[0]: unknown channel: delta_w\n"
         "gesture[0] \"g\": mapping[1]: unknown action: mouse_z"},
        {one(R"~("mappings": [{"input": "delta_x", "output": "tap(a)", "output_negative": ["tap(b)", "x", "tap(ctrl)"]}])~"),
         "gesture[0] \"g\": mapping[0]: unknown action: output_negative[1]: unknown action: x; "
         "output_negative[2]: unknown key: ctrl"},
        {one(R"~("triggers": [{"input": " wobble ", "threshold": 1, "output": "tap(a)"},
                             {"input": "yaw", "threshold": 1, "direction": "sideways", "output": "tap(a)"},
                             {"input": "delta_x", "threshold": 1, "output": "hop(a)"}])~"),
         "gesture[0] \"g\": trigger[0]: unknown channel: wobble\n"
         "gesture[0] \"g\": trigger[1]: unknown channel: unknown trigger direction: sideways\n"
         "gesture[0] \"g\": trigger[2]: unknown action: hop"},
        {one(R"~("forces": {})~"), R"~(gesture[0] "g": forces: forces[0]: must have a "type" string field)~"},
        {one(R"~("forces": 5)~"), "gesture[0] \"g\": forces: forces must be an object or array of objects; got number"},
        {one(R"~("forces": true)~"), "gesture[0] \"g\": forces: forces must be an object or array of objects; got bool"},
        {one(R"~("forces": "spring")~"),
         "gesture[0] \"g\": forces: forces must be an object or array of objects; got string"},
        {one(R"~("forces": [{"type": "spring", "stiffness": 1}, "x"])~"),
         "gesture[0] \"g\": forces: forces[1]: expected an object, got string"},
        {one(R"~("forces": [null])~"), "gesture[0] \"g\": forces: forces[0]: expected an object, got null"},
        {one(R"~("forces": [[], {}])~"), "gesture[0] \"g\": forces: forces[0]: expected an object, got array"},
        {one(R"~("forces": [{"type": "spring", "stiffness": "200"}])~"),
         R"~(gesture[0] "g": forces: forces[0]: "stiffness" is required and must be a number)~"},
        {one(R"~("forces": {"type": "Spring", "stiffness": 1})~"),
         R"~(gesture[0] "g": forces: forces[0]: unknown force type "Spring"; expected one of: spring, drag, rail, plane, pulse)~"},
        {one(R"~("forces": {"type": 5})~"), R"~(gesture[0] "g": forces: forces[0]: must have a "type" string field)~"},
        {R"~({"gestures": [{"name": "a", "trigger": ""}, {"name": "b", "trigger": "buttons.b"},
                         {"name": "c", "trigger": "buttons.x"}]})~",
         "gesture[0] \"a\": trigger: unexpected end of expression\n"
         "gesture[2] \"c\": trigger: unknown condition: buttons.x"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(compiled_messages(text), expected) << text;
}

TEST(GestureCompiler, ReaderErrorsNameThePlace) {
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "invalid JSON gesture file: missing field `gestures`"},
        {"[]", "invalid JSON gesture file: invalid type: found an array, expected a gesture file object"},
        {R"~({"gestures": {}})~",
         "invalid JSON gesture file: invalid type: found an object, expected an array at `gestures`"},
        {R"~({"gestures": [{"trigger": "x"}]})~", "invalid JSON gesture file: missing field `name` at `gestures[0]`"},
        {R"~({"gestures": [{"name": "a", "trigger": "x"}, {"name": "b", "trigger": "x", "priority": 1.5}]})~",
         "invalid JSON gesture file: invalid type: found a number with fraction or exponent, expected a signed "
         "32-bit integer at `gestures[1].priority`"},
        {one(R"~("priority": 2147483648)~"), "invalid JSON gesture file: invalid value: 2147483648, expected a signed "
                                           "32-bit integer at `gestures[0].priority`"},
        {one(R"~("mappings": [{"input": "delta_x", "output": "mouse_x", "spacing": -1}])~"),
         "invalid JSON gesture file: invalid value: -1, expected an unsigned 32-bit integer at "
         "`gestures[0].mappings[0].spacing`"},
        {one(R"~("mappings": [{"input": "delta_x", "output": "mouse_x", "spacing": 4294967296}])~"),
         "invalid JSON gesture file: invalid value: 4294967296, expected an unsigned 32-bit integer at "
         "`gestures[0].mappings[0].spacing`"},
        {one(R"~("start": null)~"), "invalid JSON gesture file: invalid type: found null, expected an array at "
                                  "`gestures[0].start`"},
        {one(R"~("forces": [], "forces": null)~"), "invalid JSON gesture file: duplicate field `forces` at `gestures[0]`"},
        {R"~({"gestures": [], "gestures": []})~", "invalid JSON gesture file: duplicate field `gestures`"},
        {one(R"~("triggers": [{"input": "yaw", "output": "tap(a)"}])~"),
         "invalid JSON gesture file: missing field `threshold` at `gestures[0].triggers[0]`"},
        {one(R"~("start": ["a", 5])~"), "invalid JSON gesture file: invalid type: found an integer, expected a string at "
                                      "`gestures[0].start[1]`"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(compiled_messages(text), expected) << text;

    // Syntax errors carry the reader's line and column.
    const auto syntax = compiled_messages("{\n  \"gestures\": [,]\n}");
    EXPECT_EQ(syntax.rfind("invalid JSON gesture file: ", 0), 0u) << syntax;
    EXPECT_NE(syntax.find("line 2, column 16"), std::string::npos) << syntax;
    EXPECT_NE(compiled_messages("not json").find("line 1"), std::string::npos);
    EXPECT_EQ(compiled_messages(one(R"~("name2": "\xff")~")).rfind("invalid JSON gesture file: ", 0), 0u);

    // Unknown keys are skipped, however deep, up to the reader's nesting bound.
    const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_EQ(compiled_messages(one("\"extra\": " + nested(250))), "");
    EXPECT_EQ(compiled_messages(one("\"extra\": " + nested(10000))),
              "invalid JSON gesture file: nesting deeper than 256 levels");
}

TEST(GestureCompiler, DefaultsAndTheRecordsCompiled) {
    const auto r = dsl::compile_gesture_file(R"~({"_disclaimer": "x", "gestures": [{
        "name": "g", "trigger": "buttons.a", "end_condition": null, "unknown": {"deep": [1, 2]},
        "start": ["hold(Shift)"], "end": ["tap(Space)"],
        "mappings": [{"input": "delta_x", "output": "mouse_x"},
                     {"input": "delta_y", "output": "tap(RightArrow)", "output_negative": ["tap(LeftArrow)"],
                      "scale": 2, "pulse": true, "spacing": 3, "pulse_strength": 0.5, "pulse_duration": 20},
                     {"input": "delta_z", "output": "mouse_x", "output_negative": ["nonsense"]}],
        "triggers": [{"input": " yaw ", "threshold": 30, "output": "tap(a)"},
                     {"input": "delta_pitch", "threshold": -1.5, "direction": "Both", "output": "tap(b)", "pulse": true}],
        "forces": [{"type": "spring", "stiffness": 200, "damping": "x"},
                   {"type": "drag", "fc": 1, "vs": "fast"},
                   {"type": "rail", "strength": 2, "axis_z": 1},
                   {"type": "plane", "strength": 3, "normal_x": 1},
                   {"type": "stokes_drag", "coefficient": 4, "mask_y": 0},
                   {"type": "spring", "amplitude": 5, "velocity_scaled": 1, "type": "pulse"},
                   {"type": "pulse", "amplitude": 6, "velocity_scaled": true, "duration": 7}]}]})~");
    ASSERT_TRUE(r.ok()) << messages(r);
    ASSERT_EQ(r.gestures.size(), 1u);
    const auto& g = r.gestures[0];
    EXPECT_EQ(g.name, "g");
    EXPECT_EQ(g.priority, 0);
    EXPECT_EQ(g.trigger.debug(), "ButtonA");
    EXPECT_FALSE(g.end_condition);
    ASSERT_EQ(g.start_actions.size(), 1u);
    EXPECT_EQ(g.start_actions[0].debug(), "Hold(Key(Shift))");
    EXPECT_EQ(g.end_actions[0].debug(), "Tap(Key(Space))");

    ASSERT_EQ(g.mappings.size(), 3u);
    EXPECT_EQ(g.mappings[0].input, dsl::InputChannel::DeltaX);
    EXPECT_EQ(g.mappings[0].output.kind, dsl::OutputChannel::Kind::MouseX);
    EXPECT_EQ(g.mappings[0].scale, 1.0f);
    EXPECT_FALSE(g.mappings[0].pulse);
    EXPECT_EQ(g.mappings[0].spacing, 1u);
    EXPECT_EQ(g.mappings[0].pulse_strength, 1.0f);
    EXPECT_EQ(g.mappings[0].pulse_duration, 10.0f);
    const auto& action = g.mappings[1];
    EXPECT_EQ(action.output.action.debug(), "Tap(Key(RightArrow))");
    ASSERT_EQ(action.output.negative.size(), 1u);
    EXPECT_EQ(action.output.negative[0].debug(), "Tap(Key(LeftArrow))");
    EXPECT_EQ(action.scale, 2.0f);
    EXPECT_TRUE(action.pulse);
    EXPECT_EQ(action.spacing, 3u);
    EXPECT_EQ(action.pulse_strength, 0.5f);
    EXPECT_EQ(action.pulse_duration, 20.0f);
    EXPECT_TRUE(g.mappings[2].output.negative.empty());

    ASSERT_EQ(g.triggers.size(), 2u);
    EXPECT_EQ(g.triggers[0].source.kind, dsl::TriggerSource::Kind::Field);
    EXPECT_EQ(g.triggers[0].source.field, dsl::NumericField::Yaw);
    EXPECT_EQ(g.triggers[0].direction, dsl::TriggerDirection::Below);
    EXPECT_FALSE(g.triggers[0].pulse);
    EXPECT_EQ(g.triggers[1].source.kind, dsl::TriggerSource::Kind::Channel);
    EXPECT_EQ(g.triggers[1].source.channel, dsl::InputChannel::DeltaPitch);
    EXPECT_EQ(g.triggers[1].threshold, -1.5f);
    EXPECT_EQ(g.triggers[1].direction, dsl::TriggerDirection::Both);
    EXPECT_TRUE(g.triggers[1].pulse);

    std::vector<std::string> forces;
    for (const auto& f : g.forces) forces.push_back(dsl::debug_text(f));
    const std::vector<std::string> expected{
        "Spring { stiffness: 200.0, damping: 0.0 }",
        "Drag { fc: 1.0, fs_fc_ratio: 1.0, vs: 0.05, mask_x: 1.0, mask_y: 1.0, mask_z: 1.0 }",
        "Rail { strength: 2.0, axis_x: 0.0, axis_y: 1.0, axis_z: 1.0 }",
        "Plane { strength: 3.0, damping: 0.0, normal_x: 1.0, normal_y: 1.0, normal_z: 0.0 }",
        "StokesDrag { coefficient: 4.0, mask_x: 1.0, mask_y: 0.0, mask_z: 1.0 }",
        "Pulse { amplitude: 5.0, duration: 10.0, velocity_scaled: false, direction_x: 0.0, direction_y: 0.0, "
        "direction_z: 1.0 }",
        "Pulse { amplitude: 6.0, duration: 7.0, velocity_scaled: true, direction_x: 0.0, direction_y: 0.0, "
        "direction_z: 1.0 }",
    };
    EXPECT_EQ(forces, expected);
}

TEST(GestureCompiler, OrderIsByPriorityThenFileOrder) {
    const auto r = dsl::compile_gesture_file(R"~({"gestures": [
        {"name": "a", "priority": 0, "trigger": "buttons.a"}, {"name": "b", "priority": 5, "trigger": "buttons.a"},
        {"name": "c", "priority": 0, "trigger": "buttons.a"}, {"name": "d", "priority": -1, "trigger": "buttons.a"},
        {"name": "a", "priority": -2147483648, "trigger": "buttons.a"}]})~");
    ASSERT_TRUE(r.ok()) << messages(r);
    std::string order;
    for (const auto& g : r.gestures) order += g.name + std::to_string(g.priority) + " ";
    EXPECT_EQ(order, "b5 a0 c0 d-1 a-2147483648 ");
    EXPECT_TRUE(dsl::compile_gesture_file(R"~({"gestures": []})~").ok());
    EXPECT_TRUE(dsl::compile_gesture_file(one(R"~("forces": null)~")).gestures[0].forces.empty());
    EXPECT_TRUE(dsl::compile_gesture_file(one(R"~("forces": [])~")).gestures[0].forces.empty());
}

TEST(GestureCompiler, AHugeNameIsCarriedWhole) {
    const std::string name(10u << 20, 'n');
    const auto r = dsl::compile_gesture_file(R"~({"gestures": [{"name": ")~" + name + R"~(", "trigger": "x"}]})~");
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].size(), name.size() + std::string("gesture[0] \"\": trigger: unknown condition: x").size());
}

class GestureDirectory : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) { std::ofstream(dir.path() / name) << text; }
    hub_test::TempDir dir;
};

TEST_F(GestureDirectory, FilesInByteOrderOfNamesAndOnlyJson) {
    write("b.json", R"~({"gestures": [{"name": "b1", "trigger": "buttons.a"}, {"name": "b2", "priority": 1, "trigger": "buttons.a"}]})~");
    write("a.json", R"~({"gestures": [{"name": "a1", "trigger": "buttons.a"}]})~");
    write("B.json", R"~({"gestures": [{"name": "B1", "trigger": "buttons.a"}]})~");
    write("c.JSON", "broken");
    write("d.txt", "broken");
    write(".json", "broken");
    write(".hidden.json.1234-0.tmp", "broken");
    const auto r = dsl::compile_gesture_directory(dir.path());
    ASSERT_TRUE(r.ok()) << messages(r);
    std::string order;
    for (const auto& g : r.gestures) order += g.name + " ";
    EXPECT_EQ(order, "b2 B1 a1 b1 ");
}

TEST_F(GestureDirectory, ABrokenFileRejectsTheDirectory) {
    write("good.json", R"~({"gestures": [{"name": "ok", "trigger": "buttons.a"}]})~");
    write("bad.json", R"~({"gestures": [{"name": "x", "trigger": ""}]})~");
    write("worse.json", "{");
    const auto r = dsl::compile_gesture_directory(dir.path());
    EXPECT_TRUE(r.gestures.empty());
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0], "\"bad.json\": gesture[0] \"x\": trigger: unexpected end of expression");
    EXPECT_EQ(r.messages[1].rfind("\"worse.json\": invalid JSON gesture file: ", 0), 0u) << r.messages[1];
}

TEST_F(GestureDirectory, EntriesThatAreNotRegularFilesAreReadFailures) {
    write("a.json", R"~({"gestures": []})~");
    fs::create_directory(dir.path() / "x.json");
    ASSERT_EQ(::mkfifo((dir.path() / "y.json").c_str(), 0600), 0);
    const auto r = dsl::compile_gesture_directory(dir.path());
    ASSERT_EQ(r.messages.size(), 2u) << messages(r);
    EXPECT_EQ(r.messages[0], "\"x.json\": not a regular file");
    EXPECT_EQ(r.messages[1], "\"y.json\": not a regular file");
}

TEST_F(GestureDirectory, MissingDirectoryAndOtherReadFailures) {
    const auto missing = dsl::compile_gesture_directory(dir.path() / "none");
    ASSERT_EQ(missing.messages.size(), 1u);
    EXPECT_EQ(missing.messages[0],
              "failed to read directory \"" + (dir.path() / "none").string() + "\": No such file or directory");
    EXPECT_TRUE(dsl::compile_gesture_directory(dir.path()).ok());

    write("bytes.json", "{\"gestures\": []}\xff");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling.json");
    const auto r = dsl::compile_gesture_directory(dir.path());
    ASSERT_EQ(r.messages.size(), 2u) << messages(r);
    EXPECT_EQ(r.messages[0], "\"bytes.json\": stream did not contain valid UTF-8");
    EXPECT_EQ(r.messages[1], "\"dangling.json\": No such file or directory");
}

TEST(GestureForces, RequireAndGetFloat) {
    const auto o = device_manager::ordered_json::parse(R"~({"a": 1, "b": 2.5, "c": "3", "d": null})~");
    EXPECT_EQ(*dsl::require_float(o, "a", 4), 1.0f);
    EXPECT_EQ(dsl::get_float(o, "b"), 2.5f);
    EXPECT_EQ(dsl::get_float(o, "c"), std::nullopt);
    EXPECT_EQ(dsl::get_float(o, "e"), std::nullopt);
    EXPECT_EQ(dsl::require_float(o, "d", 4).error(), "forces[4]: \"d\" is required and must be a number");
    EXPECT_EQ(dsl::compile_force_primitive(o, 2).error(), "forces[2]: must have a \"type\" string field");
    EXPECT_EQ(dsl::default_direction(), "below");
}

}  // namespace
