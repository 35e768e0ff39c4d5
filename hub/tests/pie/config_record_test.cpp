// The pie configuration record and the pie context record: their one JSON
// form, both readers' rules and messages, and the store's tree.
#include "pie/config_record.hpp"
#include "service/json_text.hpp"

#include <gtest/gtest.h>

#include "pie/context_record.hpp"
#include "pie/product_config.hpp"

namespace config_record_test {

namespace pie = device_manager::pie;
using Json = device_manager::ordered_json;

const std::string binding = R"({"id":"b1","enabled":true,"trigger":{"type":"keyboard","accelerator":"Alt+Q"},)"
                            R"("menuRootId":"quick-actions","conditions":[]})";
const std::string defaults = R"({"defaultMenuRootId":"quick-actions","reopenBehavior":"replace"})";

std::string root(std::string members) {
    return R"({"schemaVersion":1,"hapticsEnabled":true,"bindings":[)" + binding + R"(],"defaults":)" + defaults +
           R"(,"keystrokes":[)" + members + "]}";
}

struct Case {
    std::string in, out, error;
    bool text_only = false;
};

template <class Read, class Write>
void check(const std::vector<Case>& cases, Read read, Write write) {
    for (const auto& c : cases) {
        const auto from_text = read(std::string_view(c.in));
        EXPECT_EQ(from_text ? write(*from_text) : "", c.out) << c.in;
        EXPECT_EQ(from_text ? "" : from_text.error(), c.error) << c.in;
        if (!c.text_only) {
            const auto from_value = read(Json::parse(c.in));
            EXPECT_EQ(from_value ? write(*from_value) : "", c.out) << "as a value: " << c.in;
            EXPECT_EQ(from_value ? "" : from_value.error(), c.error) << "as a value: " << c.in;
        }
        if (from_text) {
            const auto again = read(std::string_view(c.out));
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(write(*again), c.out);
        }
    }
}

TEST(PieConfigRecord, RecordsReadAndWriteInTheirOneForm) {
    const auto read = [](const auto& in) { return pie::read_pie_config(in); };
    const auto write = [](const pie::PieConfig& c) { return pie::to_text(c); };
    const auto with = [](std::string replace, std::string by) {
        auto t = root("");
        t.replace(t.find(replace), replace.size(), by);
        return t;
    };
    const std::vector<Case> cases{
        {with(R"("hapticsEnabled":true,)", ""), root(""), ""},
        {with(R"("hapticsEnabled":true,)", R"("hapticsEnabled":false,)"),
         with(R"("hapticsEnabled":true,)", R"("hapticsEnabled":false,)"), ""},
        {with(R"(,"conditions":[])", ""), "", "missing field `conditions` at `bindings`"},
        {R"({"schemaVersion":1,"defaults":)" + defaults + "}", "", "missing field `bindings`"},
        {root(R"({"id":"k","accelerator":"Control+c","label":null})"), root(R"({"id":"k","accelerator":"Control+c"})"), ""},
        {root(R"({"id":"k","accelerator":"","label":"L","icon":"copy","x":[1]})"),
         root(R"({"id":"k","accelerator":"","label":"L","icon":"copy"})"), ""},
        {root(R"({"id":"k","accelerator":"a","label":7})"), "",
         "invalid type: found an integer, expected a string at `keystrokes.label`"},
        {with(R"("schemaVersion":1,)", R"("schemaVersion":1,"seededDefaultsVersion":7,)"), root(""), ""},
        {with("replace", "Toggle"), "",
         "unknown variant `Toggle`, expected one of `replace`, `ignore`, `toggle` at `defaults.reopenBehavior`"},
        {with("replace", "toggle"), with("replace", "toggle"), ""},
        {with(R"("id":"b1")", R"("id":"b1","id":"b2")"), "", "duplicate field `id` at `bindings`", true},
        {with(R"("schemaVersion":1)", R"("schemaVersion":2)"), with(R"("schemaVersion":1)", R"("schemaVersion":2)"), ""},
        {with(R"("schemaVersion":1)", R"("schemaVersion":3000000000)"), "",
         "invalid value: 3000000000, expected a signed 32-bit integer at `schemaVersion`"},
        {with(R"("schemaVersion":1)", R"("schemaVersion":"1")"), "",
         "invalid type: found a string, expected a signed 32-bit integer at `schemaVersion`"},
        {with(R"("schemaVersion":1)", R"("schemaVersion":1.5)"), "",
         "invalid type: found a number with fraction or exponent, expected a signed 32-bit integer at `schemaVersion`"},
        {with(R"({"type":"keyboard","accelerator":"Alt+Q"})", "1"), "",
         "invalid type: found an integer, expected internally tagged enum TriggerKind at `bindings.trigger`"},
        {with(R"("conditions":[])", R"("conditions":{})"), "",
         "invalid type: found an object, expected an array at `bindings.conditions`"},
        {"[]", "", "invalid type: found an array, expected struct PieConfig"},
        {"null", "", "invalid type: found null, expected struct PieConfig"},
        {with(binding, "3"), "", "invalid type: found an integer, expected struct TriggerBinding at `bindings`"},
        {with(defaults, "true"), "", "invalid type: found a boolean, expected struct PieDefaults at `defaults`"},
        {root("\"k\""), "", "invalid type: found a string, expected struct KeystrokeEntry at `keystrokes`"},
    };
    check(cases, read, write);
}

TEST(PieConfigRecord, TheStoreTreeSortsKeysAndHoldsTheSameValues) {
    const auto shipped = pie::default_pie_config();
    const auto tree = pie::to_value(shipped);
    std::vector<std::string> keys;
    for (const auto& [k, v] : tree.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bindings", "defaults", "hapticsEnabled", "keystrokes", "schemaVersion"}));
    EXPECT_EQ(tree.dump().substr(0, 23), R"({"bindings":[{"conditio)");
    EXPECT_EQ(tree, device_manager::json::key_ordered(Json::parse(pie::to_text(shipped))));
    EXPECT_EQ(*pie::read_pie_config(tree), shipped);
}

TEST(PieConfigRecord, ManyBindingsAndBigUnknownValues) {
    std::string bindings;
    for (int k = 0; k < 10000; ++k) bindings += (k ? "," : "") + binding;
    const auto text = R"({"junk":")" + std::string(1 << 20, 'j') + R"(","schemaVersion":1,"bindings":[)" + bindings +
                      R"(],"defaults":)" + defaults + R"(,"keystrokes":[]})";
    const auto c = pie::read_pie_config(std::string_view(text));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->bindings.size(), 10000u);
    EXPECT_EQ(pie::to_text(*c).find("junk"), std::string::npos);
}

TEST(PieConfigRecord, TheProductConfigurationHoldsTheShippedPie) {
    const auto c = pie::default_pie_config();
    EXPECT_EQ(pie::to_text(c),
              R"({"schemaVersion":1,"hapticsEnabled":true,"bindings":[{"id":"default-quick-actions-grip-c","enabled":true,)"
              R"("trigger":{"type":"vaveRodeButton","button":"c"},"menuRootId":"quick-actions",)"
              R"("conditions":[{"type":"requiresFreeformSession"}]}],"defaults":{"defaultMenuRootId":"quick-actions",)"
              R"("reopenBehavior":"replace"},"keystrokes":[{"id":"keystroke-copy","accelerator":"Control+c","label":"Copy",)"
              R"("icon":"copy"},{"id":"keystroke-paste","accelerator":"Control+v","label":"Paste","icon":"clipboard-paste"}]})");
    std::vector<std::string> members;
    const auto product = Json::parse(pie::product_config_text);
    for (const auto& [k, v] : product.items()) members.push_back(k);
    EXPECT_EQ(members.size(), 4u);
    const auto pie_text = pie::to_text(c);
    EXPECT_EQ(pie::read_product_pie(R"({"pie":)" + pie_text + R"(,"pie":)" + pie_text + "}").error(),
              "duplicate field `pie`");
    EXPECT_FALSE(pie::read_product_pie(R"({"pie":)" + pie_text + "} x"));
    EXPECT_EQ(pie::read_product_pie(R"({"service":{}})").error(), "missing field `pie`");
}

TEST(PieConfigRecordDeathTest, ABuildWithoutAValidPieStopsAtTheFirstCall) {
    EXPECT_DEATH(pie::pie_config_of_product(R"({"service":{},"pie":{"schemaVersion":1}})"),
                 "config/product.json must contain a valid pie configuration");
}

// ---- the pie context -------------------------------------------------------------------

const std::string minimal_context =
    R"({"menuRootIds":["quick-actions"],"source":"vaveRode","placement":"cursor","devices":[],)"
    R"("freeformGatedRootIds":[],"isFreeformSession":false,"supportsWorkspacePivot":true,"capabilities":[],)"
    R"("hapticsEnabled":true,"keystrokes":[],"schemaVersion":1})";

std::string context_with(std::string replace, std::string by) {
    auto t = minimal_context;
    t.replace(t.find(replace), replace.size(), by);
    return t;
}

TEST(PieContextRecord, RecordsReadAndWriteInTheirOneForm) {
    const auto read = [](const auto& in) { return pie::read_pie_context(in); };
    const auto write = [](const pie::PieContext& c) { return pie::to_text(c); };
    const std::string written_minimal =
        R"({"menuRootIds":["quick-actions"],"source":"vaveRode","placement":"cursor","holdButton":null,"devices":[],)"
        R"("primaryDeviceId":null,"activeSession":null,"freeformGatedRootIds":[],"isFreeformSession":false,)"
        R"("supportsWorkspacePivot":true,"capabilities":[],"hapticsEnabled":true,"keystrokes":[],"registryActions":[],)"
        R"("schemaVersion":1})";
    const auto written_with = [&](std::string replace, std::string by) {
        auto t = written_minimal;
        t.replace(t.find(replace), replace.size(), by);
        return t;
    };
    const std::string device_alone =
        R"({"deviceId":"A1","deviceType":null,"handedness":null,"gripId":null,"currentScale":null,"targetBasis":null,)"
        R"("targetMount":null})";
    const std::vector<Case> cases{
        {minimal_context, written_minimal, ""},
        {context_with(R"("devices":[])", R"("devices":[{"deviceId":"A1"}])"),
         written_with(R"("devices":[])", R"("devices":[)" + device_alone + "]"), ""},
        {context_with(R"("devices":[])", R"("devices":[{"deviceId":"A1","currentScale":2,"targetMount":[1,{"a":null}]}])"),
         written_with(R"("devices":[])", R"("devices":[{"deviceId":"A1","deviceType":null,"handedness":null,)"
                                         R"("gripId":null,"currentScale":2,"targetBasis":null,"targetMount":[1,{"a":null}]}])"),
         ""},
        {context_with(R"("devices":[])", R"("devices":[{"deviceId":"A1","targetMount":7.5}])"),
         written_with(R"("devices":[])", R"("devices":[)" + device_alone.substr(0, device_alone.size() - 5) + "7.5}]"), ""},
        {context_with(R"("devices":[])", R"("devices":[{"handedness":"left"}])"), "",
         "missing field `deviceId` at `devices`"},
        {context_with(R"("devices":[])", R"("devices":[{"deviceId":"A","deviceId":"B"}])"), "",
         "duplicate field `deviceId` at `devices`", true},
        {context_with(R"("schemaVersion":1)", R"("schemaVersion":1,"registryActions":null)"), "",
         "invalid type: found null, expected an array at `registryActions`"},
        {context_with(R"("schemaVersion":1)",
                      R"("registryActions":[{"id":"sendKeystroke","labelKey":"k","params":"accelerator"}],"schemaVersion":1)"),
         written_with(R"("registryActions":[])", R"("registryActions":[{"id":"sendKeystroke","labelKey":"k","params":"accelerator"}])"),
         ""},
        {context_with(R"("hapticsEnabled":true,)", ""), "", "missing field `hapticsEnabled`"},
        {context_with(R"("menuRootIds":["quick-actions"],)", "").substr(0, context_with(R"("menuRootIds":["quick-actions"],)", "").find(R"(,"schemaVersion")")) + "}",
         "", "missing field `menuRootIds`"},
        {context_with("cursor", "Center"), "", "unknown variant `Center`, expected `center` or `cursor` at `placement`"},
        {context_with(R"("schemaVersion":1)", R"("schemaVersion":2,"extra":{"deep":[1]})"),
         written_with(R"("schemaVersion":1)", R"("schemaVersion":2)"), ""},
        {context_with(R"("schemaVersion":1)", R"("schemaVersion":3000000000)"), "",
         "invalid value: 3000000000, expected a signed 32-bit integer at `schemaVersion`"},
        {context_with(R"("schemaVersion":1)", R"("schemaVersion":1,"activeSession":{"sessionId":"s"})"),
         written_with(R"("activeSession":null)", R"("activeSession":{"sessionId":"s","profile":null})"), ""},
        {context_with(R"("schemaVersion":1)", R"("schemaVersion":1,"activeSession":"s")"), "",
         "invalid type: found a string, expected struct SessionBrief at `activeSession`"},
        {context_with(R"("devices":[])", R"("devices":[3])"), "",
         "invalid type: found an integer, expected struct PieDeviceContext at `devices`"},
        {context_with(R"("keystrokes":[])", R"("keystrokes":[{"id":"k","accelerator":"a","icon":null}])"),
         written_with(R"("keystrokes":[])", R"("keystrokes":[{"id":"k","accelerator":"a"}])"), ""},
        {"true", "", "invalid type: found a boolean, expected struct PieContext"},
    };
    check(cases, read, write);
}

TEST(PieContextRecord, DeepMountsStopAtTheDepthLimit) {
    const auto nested = [](int depth) {
        return context_with(R"("devices":[])", R"("devices":[{"deviceId":"A","targetMount":)" + std::string(depth, '[') +
                                                   std::string(depth, ']') + "}]");
    };
    EXPECT_TRUE(pie::read_pie_context(std::string_view(nested(200))));
    EXPECT_FALSE(pie::read_pie_context(std::string_view(nested(300))));
}

TEST(PieContextRecord, TheRegistryActionsAreThePieCapableEntries) {
    const auto actions = pie::registry_actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0], (pie::RegistryActionBrief{"sendKeystroke", "page.shortcuts.actionSendKeystroke", "accelerator"}));
    EXPECT_EQ(pie::debug_name(pie::PiePlacement::Center), "Center");
    EXPECT_EQ(pie::debug_name(pie::PiePlacement::Cursor), "Cursor");
}

}  // namespace config_record_test
