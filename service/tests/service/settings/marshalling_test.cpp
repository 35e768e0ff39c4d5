#include "service/settings/marshalling.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/settings.hpp"
#include "service/events/event_system.hpp"
#include "support/test_events.hpp"

namespace korva::service::marshalling {
namespace {

struct flattened {
    std::string pairs;  // "key=json;" sorted by key
    std::size_t invalid = 0;
    std::size_t deprecated = 0;
};

flattened flatten(const std::string& text) {
    core::json::value document;
    EXPECT_TRUE(core::json::read(text, document).ok()) << text;
    const auto keys = core::settings::keys();
    auto& bus = events::event_bus::instance();
    bus.dispatch_all();
    test::event_capture capture(bus);
    settings_pairs pairs;
    settings_to_key_value_pairs(text, {keys.begin(), keys.end()}, pairs);
    bus.dispatch_all();
    std::set<std::string> lines;
    for (const auto& [k, v] : pairs) lines.insert(k + "=" + v.str + ";");
    flattened f;
    for (const auto& l : lines) f.pairs += l;
    f.invalid = capture.count("settings-invalid-key");
    f.deprecated = capture.count("settings-deprecated-key");
    return f;
}

TEST(SettingsFlattening, Documents) {
    const struct {
        const char* text;
        const char* pairs;
        std::size_t invalid, deprecated;
    } cases[] = {
        {"[1]", "", 0, 0},
        {"null", "", 0, 0},
        {"{}", "", 0, 0},
        {R"({"devices":{"detection":{"max_retries":3}}})", "devices/detection/max_retries=3;", 0, 0},
        {R"({"devices/detection":{"max_retries":3}})", "devices/detection/max_retries=3;", 0, 0},
        {R"({"devices":{"detection\\max_retries":3}})", "devices/detection/max_retries=3;", 0, 0},
        {R"({"devices/detection/additional_ports":[ "/a", "/b" ]})",
         "devices/detection/additional_ports=[ \"/a\", \"/b\" ];", 0, 0},
        {R"({"communication/bind_address":null})", "communication/bind_address=null;", 0, 0},
        {R"({"":1})", "", 1, 0},
        {R"({"devices":{"nope":{"deeper":1}}})", "", 1, 0},
        // Known key with an object value: the object is the setting's value,
        // whatever it holds; only unknown names are walked into.
        {R"({"devices/presets":{}})", "devices/presets={};", 0, 0},
        {R"({"devices":{"presets":{"torvik3":{"x":1}},"nope":{"y":2}}})",
         R"(devices/presets={"torvik3":{"x":1}};)", 1, 0},
        // Leaves as the client wrote them: no trip through a double, escapes
        // left in place.
        {R"({"devices/detection/max_retries":15000000})", "devices/detection/max_retries=15000000;",
         0, 0},
        {R"({"rate/websocket/drop_warning_window_ms":9007199254740993})",
         "rate/websocket/drop_warning_window_ms=9007199254740993;", 0, 0},
        {R"({"devices/detection/max_retries":1e1})", "devices/detection/max_retries=1e1;", 0, 0},
        {R"({"communication/bind_address":"\u0031.2"})",
         R"(communication/bind_address="\u0031.2";)", 0, 0},
        // Escaped names are compared unescaped.
        {R"({"devices\/detection\u002fmax_retries":4})", "devices/detection/max_retries=4;", 0, 0},
        {R"({"devices":{"detection":{"max_retries":3},"detection/max_retries":5}})",
         "devices/detection/max_retries=5;", 0, 0},
        // Alias and canonical key: the later member wins, one deprecation.
        {R"({"serialization/explicit_fields":true,"session/serialization/transform/default_values":false})",
         "session/serialization/transform/default_values=false;", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto f = flatten(c.text);
        EXPECT_EQ(f.pairs, c.pairs);
        EXPECT_EQ(f.invalid, c.invalid);
        EXPECT_EQ(f.deprecated, c.deprecated);
    }
}

}  // namespace
}  // namespace korva::service::marshalling
