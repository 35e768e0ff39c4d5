// Refilling snapshot records that still hold an earlier reply: the text is
// the one a fresh fill gives, whatever the earlier reply held.

// build: own translation unit

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fixtures.hpp"
#include "service/serialization/devices/all.hpp"
#include "support/json_text.hpp"

namespace {

using namespace korva;
namespace fx = korva::test::state_fixtures;
namespace ser = korva::serialization;
using korva::test::json_text;
using subtype = devices::wireless_sarn_grip::subtype;

devices::devices_snapshot all_kinds() {
    devices::devices_snapshot s;
    s.torvik3_states["00B2"] = fx::arm("00B2");
    s.torvik3_states["0A1F"] = fx::arm("0A1F");
    s.sarn_grip_states["4660"] = fx::grip();
    s.wireless_sarn_grip_states["1"] = fx::wireless("1", subtype::tamo);
    s.wireless_sarn_grip_states["2"] = fx::wireless("2", subtype::prototype);
    s.wireless_sarn_grip_states["3"] = fx::wireless("3", subtype::stylus);
    return s;
}

devices::devices_snapshot fewer() {
    devices::devices_snapshot s;
    s.torvik3_states["0A1F"] = fx::arm("0A1F");
    s.wireless_sarn_grip_states["1"] = fx::wireless("1", subtype::ossery);
    return s;
}

ser::serial_options grouped(bool explicit_custom, bool custom_fields) {
    auto o = fx::everything_on();
    o.sarn_grip.explicit_custom = explicit_custom;
    o.sarn_grip.extended_data.custom_fields = custom_fields;
    o.sarn_grip.extended_data.raw_data = true;
    return o;
}

// What an overlay and plug-ins leave in the records of a reply.
template <class All>
void scribble(All& all) {
    all.session_id = 99;
    for (auto& a : all.torvik3) {
        a.state.extra["plugin"] = core::json::raw_json{"1"};
        a.state.workspace.emplace();
        a.state.transform.reset();
        if constexpr (requires { a.config; }) {
            a.config.preset = ser::sessions::v3_1::preset_name::custom;
            a.config.mount.scope = ser::commands::v3_1::config_scope::device;
            a.config.body_orientation.emplace();
        }
    }
    for (auto& g : all.sarn_grip) g.status.extra["x"] = core::json::raw_json{"2"};
    for (auto& g : all.wireless_sarn_grip)
        std::visit([](auto& r) { r.state.orientation.euler = glm::vec3(1.f); }, g);
}

template <class All>
void expect_refill_gives_a_fresh_fill() {
    struct refill_case {
        const char* name;
        devices::devices_snapshot before;
        ser::serial_options before_options;
        devices::devices_snapshot after;
        ser::serial_options after_options;
    };
    const refill_case cases[] = {
        {"same snapshot, same options", all_kinds(), fx::defaults(), all_kinds(), fx::defaults()},
        {"devices gone, a handle of another kind", all_kinds(), fx::defaults(), fewer(),
         fx::defaults()},
        {"devices come", fewer(), fx::everything_on(), all_kinds(), fx::everything_on()},
        {"legacy to grouped with a custom list", all_kinds(), fx::defaults(), all_kinds(),
         grouped(true, true)},
        {"custom list to none", all_kinds(), grouped(true, false), all_kinds(),
         grouped(false, false)},
        {"grouped to legacy", all_kinds(), grouped(true, true), fewer(), fx::defaults()},
        {"to nothing", all_kinds(), fx::everything_on(), {}, fx::everything_on()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        All reused;
        ser::devices::refill(c.before, reused, c.before_options);
        scribble(reused);
        ser::devices::refill(c.after, reused, c.after_options);
        reused.session_id = 0;
        All fresh;
        ser::devices::to_serializable(c.after, fresh, c.after_options);
        EXPECT_EQ(json_text(reused), json_text(fresh));
    }
}

TEST(StateRefill, FullRecordsEndAsAFreshFillLeavesThem) {
    expect_refill_gives_a_fresh_fill<ser::devices::v3_1::all>();
}

TEST(StateRefill, StreamingRecordsEndAsAFreshFillLeavesThem) {
    expect_refill_gives_a_fresh_fill<ser::devices::v3_1::all_streaming>();
}

TEST(StateRefill, AppendingKeepsWhatTheListsHeld) {
    ser::devices::v3_1::all all;
    ser::devices::to_serializable(fewer(), all, fx::defaults());
    ser::devices::to_serializable(fewer(), all, fx::defaults());
    EXPECT_EQ(all.torvik3.size(), 2u);
    EXPECT_EQ(all.wireless_sarn_grip.size(), 2u);
    ASSERT_TRUE(all.custom_sarn_grip);
    EXPECT_EQ(all.custom_sarn_grip->size(), 2u);
}

}  // namespace
