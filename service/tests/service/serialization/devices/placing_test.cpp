// Where each wireless grip of a snapshot goes, and as which record.

// build: own translation unit

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fixtures.hpp"
#include "service/serialization/devices/all.hpp"
#include "support/json_text.hpp"

namespace {

using namespace korva;
namespace fx = korva::test::state_fixtures;
using korva::test::json_text;
using kind = devices::wireless_sarn_grip::subtype;
using devices::device_type;

enum class record : std::size_t { generic = 0, extended = 1, tamo = 2, ossery = 3 };

struct entry {
    std::string list;  // "wireless_sarn_grip" or "custom_sarn_grip"
    record rec;
    device_type type;
    kind sub_type;
    friend bool operator==(const entry&, const entry&) = default;
};

void PrintTo(const entry& e, std::ostream* os) {
    *os << e.list << "/" << static_cast<int>(e.rec) << "/" << static_cast<int>(e.type) << "/"
        << static_cast<int>(e.sub_type);
}

struct knobs {
    bool experimental = false;
    bool legacy = true;
    bool explicit_custom = false;
    bool raw = true;
    bool custom = false;
};

struct placing_case {
    const char* name;
    kind sub_type;
    knobs k;
    std::vector<entry> expected;
    bool custom_list_present;
};

serialization::serial_options options_of(const knobs& k) {
    auto o = fx::defaults();
    o.experimental.enabled = k.experimental;
    o.sarn_grip.legacy_mode = k.legacy;
    o.sarn_grip.explicit_custom = k.explicit_custom;
    o.sarn_grip.extended_data.raw_data = k.raw;
    o.sarn_grip.extended_data.custom_fields = k.custom;
    return o;
}

template <class List>
void collect(const char* name, const List& list, std::vector<entry>& out) {
    for (const auto& v : list)
        std::visit(
            [&](const auto& r) {
                out.push_back({name, static_cast<record>(v.index()), r.config.type,
                               r.config.sub_type.value_or(static_cast<kind>(99))});
            },
            v);
}

// The streaming lists hold the same kinds of record in the same places.
template <class List>
std::vector<std::pair<std::string, std::size_t>> shape(const char* name, const List& list) {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& v : list) out.emplace_back(name, v.index());
    return out;
}

const kind unknown = static_cast<kind>(4);
const knobs legacy{};
const knobs legacy_all_on{true, true, true, true, true};
const knobs grouped{true, false, false, false, false};

constexpr auto W = "wireless_sarn_grip";
constexpr auto C = "custom_sarn_grip";
constexpr auto wsg = device_type::wireless_sarn_grip;
constexpr auto csg = device_type::custom_sarn_grip;

const placing_case cases[] = {
    // Legacy layout: the kind alone picks the record; handles are listed again
    // in the custom list, which is always written.
    {"legacy stylus", kind::stylus, legacy, {{W, record::generic, wsg, kind::stylus}}, true},
    {"legacy unknown kind", unknown, legacy, {{W, record::generic, wsg, unknown}}, true},
    {"legacy prototype", kind::prototype, legacy,
     {{W, record::extended, csg, kind::prototype}, {C, record::extended, csg, kind::prototype}},
     true},
    {"legacy tamo", kind::tamo, legacy,
     {{W, record::tamo, device_type::tamo, kind::tamo}, {C, record::extended, csg, kind::tamo}},
     true},
    {"legacy ossery", kind::ossery, legacy,
     {{W, record::ossery, device_type::ossery, kind::ossery},
      {C, record::extended, csg, kind::ossery}},
     true},
    {"legacy tamo, raw data off", kind::tamo, {false, true, false, false, false},
     {{W, record::tamo, device_type::tamo, kind::tamo}, {C, record::extended, csg, kind::tamo}},
     true},
    {"legacy mode on beats experimental", kind::ossery, legacy_all_on,
     {{W, record::ossery, device_type::ossery, kind::ossery},
      {C, record::extended, csg, kind::ossery}},
     true},
    // Grouped layout: listed once; the knobs pick the record and the list.
    {"grouped stylus, every knob on", kind::stylus, {true, false, true, true, true},
     {{W, record::generic, wsg, kind::stylus}}, false},
    {"grouped unknown kind, every knob on", unknown, {true, false, true, true, true},
     {{W, record::generic, wsg, unknown}}, false},
    {"grouped prototype, raw", kind::prototype, {true, false, false, true, false},
     {{W, record::extended, csg, kind::prototype}}, false},
    {"grouped prototype, custom fields only", kind::prototype, {true, false, false, false, true},
     {{W, record::generic, csg, kind::prototype}}, false},
    {"grouped prototype, explicit custom", kind::prototype, {true, false, true, true, false},
     {{C, record::extended, csg, kind::prototype}}, true},
    {"grouped tamo, custom and raw", kind::tamo, {true, false, false, true, true},
     {{W, record::tamo, csg, kind::tamo}}, false},
    {"grouped tamo, raw only", kind::tamo, {true, false, false, true, false},
     {{W, record::extended, csg, kind::tamo}}, false},
    {"grouped tamo, nothing", kind::tamo, grouped, {{W, record::generic, csg, kind::tamo}}, false},
    {"grouped ossery, explicit and custom", kind::ossery, {true, false, true, false, true},
     {{C, record::ossery, csg, kind::ossery}}, true},
    {"grouped ossery, explicit only", kind::ossery, {true, false, true, false, false},
     {{C, record::generic, csg, kind::ossery}}, true},
};

TEST(StatePlacing, KindLayoutAndKnobsGiveListRecordTypeAndSubType) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices::devices_snapshot snap;
        snap.wireless_sarn_grip_states["513"] = fx::wireless("513", c.sub_type);
        const auto options = options_of(c.k);

        serialization::devices::v3_1::all all;
        serialization::devices::to_serializable(snap, all, options);
        std::vector<entry> got;
        collect(W, all.wireless_sarn_grip, got);
        if (all.custom_sarn_grip) collect(C, *all.custom_sarn_grip, got);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(all.custom_sarn_grip.has_value(), c.custom_list_present);

        serialization::devices::v3_1::all_streaming streaming;
        serialization::devices::to_serializable(snap, streaming, options);
        auto full_shape = shape(W, all.wireless_sarn_grip);
        auto streaming_shape = shape(W, streaming.wireless_sarn_grip);
        if (all.custom_sarn_grip) {
            auto more = shape(C, *all.custom_sarn_grip);
            full_shape.insert(full_shape.end(), more.begin(), more.end());
        }
        if (streaming.custom_sarn_grip) {
            auto more = shape(C, *streaming.custom_sarn_grip);
            streaming_shape.insert(streaming_shape.end(), more.begin(), more.end());
        }
        EXPECT_EQ(streaming_shape, full_shape);
        EXPECT_EQ(streaming.custom_sarn_grip.has_value(), c.custom_list_present);

        // The grouped choice on its own agrees with the grouped lists.
        if (serialization::devices::v3_1::grouped_layout(options)) {
            EXPECT_EQ(serialization::devices::v3_1::build_full_variant(
                          snap.wireless_sarn_grip_states.at("513"), options)
                          .index(),
                      static_cast<std::size_t>(c.expected.front().rec));
        }
    }
}

TEST(StatePlacing, DevicesAreListedInAscendingIdOrderWithTheCustomListOnlyWhereItBelongs) {
    devices::devices_snapshot none;
    serialization::devices::v3_1::all legacy_all;
    serialization::devices::to_serializable(none, legacy_all, fx::defaults());
    EXPECT_EQ(json_text(legacy_all),
              R"({"session_id":0,"session":{"session_id":0},"torvik3":[],"sarn_grip":[],)"
              R"("wireless_sarn_grip":[],"custom_sarn_grip":[]})");
    auto grouped_options = fx::defaults();
    grouped_options.experimental.enabled = true;
    grouped_options.sarn_grip.legacy_mode = false;
    serialization::devices::v3_1::all_streaming grouped_all;
    serialization::devices::to_serializable(none, grouped_all, grouped_options);
    EXPECT_EQ(json_text(grouped_all),
              R"({"session_id":0,"session":{"session_id":0},"torvik3":[],"sarn_grip":[],)"
              R"("wireless_sarn_grip":[]})");

    devices::devices_snapshot snap;
    snap.torvik3_states["b"] = fx::arm("b");
    snap.torvik3_states["a"] = fx::arm("a");
    snap.sarn_grip_states["2"] = fx::grip("2");
    snap.sarn_grip_states["10"] = fx::grip("10");
    serialization::devices::v3_1::all all;
    serialization::devices::to_serializable(snap, all, fx::defaults());
    ASSERT_EQ(all.torvik3.size(), 2u);
    EXPECT_EQ(all.torvik3[0].device_id, "a");
    EXPECT_EQ(all.torvik3[1].device_id, "b");
    ASSERT_EQ(all.sarn_grip.size(), 2u);
    EXPECT_EQ(all.sarn_grip[0].device_id, "10");  // byte order, not numeric
}

TEST(StatePlacing, AHandleRecordAndAGenericRecordInOneListCarryNoMarkerOfTheirKind) {
    devices::devices_snapshot snap;
    snap.wireless_sarn_grip_states["1"] = fx::wireless("1", kind::tamo);
    snap.wireless_sarn_grip_states["2"] = fx::wireless("2", kind::stylus);
    serialization::devices::v3_1::all_streaming all;
    serialization::devices::to_serializable(snap, all, fx::defaults());
    const auto text = json_text(all.wireless_sarn_grip);
    EXPECT_EQ(text.rfind(R"([{"device_id":"1","state":{"battery_voltage":4,)", 0), 0u) << text;
    EXPECT_NE(text.find(R"(},{"device_id":"2","state":{"battery_voltage":4,)"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("index"), std::string::npos);
}

}  // namespace
