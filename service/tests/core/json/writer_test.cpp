#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"

namespace json = korva::core::json;
using korva::test::json_text;
using korva::test::pretty_json_text;

namespace {

enum class handedness : std::int32_t { unknown, left, right };
BOOST_DESCRIBE_ENUM(handedness, unknown, left, right)

enum class sparse : std::int8_t { minus = -1, two = 2 };
BOOST_DESCRIBE_ENUM(sparse, minus, two)

enum class streaming_mode : std::uint8_t { usb, radio };

struct port {
    int port = 0;
    bool held = false;
    std::string_view error = "none";
};
BOOST_DESCRIBE_STRUCT(port, (), (port, held, error))

struct state {
    float x = 0;
    std::optional<float> y;
    handedness hand = handedness::left;
    std::array<port, 2> ports{};
};
BOOST_DESCRIBE_STRUCT(state, (), (x, y, hand, ports))

struct empty_group {
    std::optional<bool> a;
    std::optional<int> b;
};
BOOST_DESCRIBE_STRUCT(empty_group, (), (a, b))

struct round_trip {
    float x = 0;
    std::optional<float> y;
    handedness hand = handedness::unknown;
    std::vector<double> values;
    std::string text;
    std::map<std::string, int> names;

    friend bool operator==(const round_trip&, const round_trip&) = default;
};
BOOST_DESCRIBE_STRUCT(round_trip, (), (x, y, hand, values, text, names))

struct status {
    bool ready = true;
    std::optional<empty_group> group;
    std::map<std::string, json::raw_json> extra;
};

struct snapshot {
    std::string device_id = "d1";
    state config;
    std::map<std::string, json::raw_json> config_extra;
    streaming_mode mode = streaming_mode::radio;

    int twice() const { return config.ports[0].port * 2; }
};

}  // namespace

template <>
struct korva::core::json::meta<streaming_mode> {
    static constexpr json::enumerator<streaming_mode> enumerators[] = {
        {streaming_mode::usb, "USB"}, {streaming_mode::radio, "Radio"}};
};

template <>
struct korva::core::json::meta<status> {
    static constexpr auto fields = json::fields("ready", &status::ready, "group", &status::group,
                                                json::extra_members(&status::extra));
};

template <>
struct korva::core::json::meta<snapshot> {
    static constexpr auto fields = json::fields(
        "device_id", &snapshot::device_id, "config",
        json::custom(nullptr,
                     [](json::writer& w, const snapshot& s) {
                         json::write_with_extra(w, s.config, s.config_extra);
                     }),
        "mode", &snapshot::mode, "twice", json::custom(nullptr, &snapshot::twice));
};

namespace {

struct golden {
    const char* what;
    std::function<std::string()> text;
    const char* expected;
};

TEST(JsonWrite, GoldenTexts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const golden cases[] = {
        {"0.1f", [] { return json_text(0.1f); }, "0.1"},
        {"1.0f", [] { return json_text(1.0f); }, "1"},
        {"-0.0f", [] { return json_text(-0.0f); }, "-0"},
        {"-0.125f", [] { return json_text(-0.125f); }, "-0.125"},
        {"1e10f", [] { return json_text(1e10f); }, "1e+10"},
        {"NaN", [=] { return json_text(nan); }, "null"},
        {"-inf", [=] { return json_text(-inf); }, "null"},
        {"f32 as f64", [] { return json_text(static_cast<double>(0.1f)); }, "0.10000000149011612"},
        {"double", [] { return json_text(0.1); }, "0.1"},
        {"i8", [] { return json_text(std::int8_t{-128}); }, "-128"},
        {"u8", [] { return json_text(std::uint8_t{255}); }, "255"},
        {"i64", [] { return json_text(std::numeric_limits<std::int64_t>::min()); },
         "-9223372036854775808"},
        {"u64", [] { return json_text(std::numeric_limits<std::uint64_t>::max()); },
         "18446744073709551615"},
        {"bool", [] { return json_text(true) + json_text(false); }, "truefalse"},
        {"escapes", [] { return json_text(std::string("a\"b\\c\n\t\x01\x1f/\xC3\xA9")); },
         R"("a\"b\\c\n\t\u0001\u001f/)"
         "\xC3\xA9\""},
        {"control escapes", [] { return json_text(std::string_view("\b\f\r")); },
         R"("\b\f\r")"},
        {"char array", [] { return json_text("lit"); }, R"("lit")"},
        {"enum", [] { return json_text(handedness::right); }, R"("right")"},
        {"enum outside", [] { return json_text(static_cast<handedness>(3)); }, "3"},
        {"sparse enum", [] { return json_text(sparse::two); }, R"("two")"},
        {"sparse outside", [] { return json_text(static_cast<sparse>(-5)); }, "-5"},
        {"listed enum", [] { return json_text(streaming_mode::usb); }, R"("USB")"},
        {"listed outside", [] { return json_text(static_cast<streaming_mode>(2)); }, "2"},
        {"absent optional", [] { return json_text(std::optional<int>{}); }, "null"},
        {"optional", [] { return json_text(std::optional<int>{4}); }, "4"},
        {"record",
         [] {
             state s;
             s.x = 0.5f;
             s.ports[1] = {3, true, "WDT"};
             return json_text(s);
         },
         R"({"x":0.5,"hand":"left","ports":[{"port":0,"held":false,"error":"none"},)"
         R"({"port":3,"held":true,"error":"WDT"}]})"},
        {"optional member", [] { return json_text(state{1, 2, handedness::unknown, {}}); },
         R"({"x":1,"y":2,"hand":"unknown","ports":[{"port":0,"held":false,"error":"none"},)"
         R"({"port":0,"held":false,"error":"none"}]})"},
        {"empty record", [] { return json_text(empty_group{}); }, "{}"},
        {"present empty group", [] { return json_text(status{false, empty_group{}, {}}); },
         R"({"ready":false,"group":{}})"},
        {"containers",
         [] {
             return json_text(std::vector<int>{1, 2}) + json_text(std::set<std::string>{"b", "a"}) +
                    json_text(std::vector<std::optional<int>>{1, std::nullopt}) +
                    json_text(std::vector<int>{});
         },
         R"([1,2]["a","b"][1,null][])"},
        {"maps",
         [] {
             return json_text(std::map<std::string, std::optional<int>>{
                        {"b", 2}, {"a\"", 1}, {"c", std::nullopt}}) +
                    json_text(std::unordered_map<std::string, int>{{"k", 1}}) +
                    json_text(std::map<std::string, int>{});
         },
         R"({"a\"":1,"b":2}{"k":1}{})"},
        {"raw", [] { return json_text(json::raw_json{R"({"a" : [1]})"}); }, R"({"a" : [1]})"},
        {"empty raw", [] { return json_text(json::raw_json{}); }, "null"},
        {"extra members",
         [] {
             status s;
             s.extra = {{"b", {"[1]"}}, {"a\n", {"2"}}};
             return json_text(s);
         },
         R"({"ready":true,"a\n":2,"b":[1]})"},
        {"custom writers",
         [] {
             snapshot s;
             s.config.ports[0].port = 21;
             s.config_extra = {{"z", {"1"}}};
             return json_text(s);
         },
         R"({"device_id":"d1","config":{"x":0,"hand":"left","ports":[{"port":21,"held":false,)"
         R"("error":"none"},{"port":0,"held":false,"error":"none"}],"z":1},"mode":"Radio",)"
         R"("twice":42})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text(), c.expected) << c.what;
}

// Whole numbers take a shortcut past the shortest-form search: it must write
// what that search writes, at every whole float up to its edge and around it.
TEST(JsonWrite, NumbersAreTheShortestRoundTripFormOnEitherPath) {
    const auto shortest = [](auto v) {
        char buf[64];
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    };
    std::size_t differ = 0;
    for (int i = -100'001; i <= 100'001; ++i) {
        const auto f = static_cast<float>(i);
        differ += json_text(f) != shortest(f);
        differ += json_text(static_cast<double>(i)) != shortest(static_cast<double>(i));
    }
    EXPECT_EQ(differ, 0u);
    // All finite as floats too: a non-finite one is written as null.
    const double edges[] = {-0.0,    0.5,      -0.5,     99999.5,  -99999.5, 99999.99,
                            1e5,     -1e5,     100000.5, 2147483648.0, -2147483649.0,
                            1e-45,   16777217, 3e38,     -1e30,    4294967296.5};
    for (const double d : edges) {
        EXPECT_EQ(json_text(d), shortest(d)) << d;
        const auto f = static_cast<float>(d);
        EXPECT_EQ(json_text(f), shortest(f)) << f;
    }
    EXPECT_EQ(json_text(-0.0f), "-0");
    EXPECT_EQ(json_text(-7.0f), "-7");
    EXPECT_EQ(json_text(99999.0f), "99999");
    EXPECT_EQ(json_text(1e5f), "1e+05");
}

TEST(JsonWrite, PrettyFormIndentsThreeSpacesAndDiffersOnlyInWhitespace) {
    status s;
    s.group = empty_group{};
    s.extra = {{"list", {"[1,2]"}}};
    state st;
    st.y = 2;
    const auto pretty = pretty_json_text(st) + "\n" + pretty_json_text(s);
    EXPECT_EQ(pretty, R"({
   "x": 0,
   "y": 2,
   "hand": "left",
   "ports": [
      {
         "port": 0,
         "held": false,
         "error": "none"
      },
      {
         "port": 0,
         "held": false,
         "error": "none"
      }
   ]
}
{
   "ready": true,
   "group": {},
   "list": [1,2]
})");

    std::string squeezed;
    for (const char c : pretty_json_text(st))
        if (c != ' ' && c != '\n') squeezed += c;
    EXPECT_EQ(squeezed, json_text(st));
}

TEST(JsonWrite, AnExtraMemberWithADeclaredKeyTakesThatMembersPlace) {
    korva::test::log_capture capture;
    status s;
    s.group = empty_group{};
    s.extra = {{"b", {"[1]"}}, {"ready", {"false"}}};
    snapshot shot;
    shot.config_extra = {{"hand", {R"("right")"}}, {"y", {"3"}}, {"z", {"1"}}};
    for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(json_text(s), R"({"ready":false,"group":{},"b":[1]})");
        // An absent optional member is replaced the same way.
        std::string text = json_text(shot);
        EXPECT_NE(text.find(R"("config":{"x":0,"y":3,"hand":"right","ports":)"), std::string::npos)
            << text;
        EXPECT_NE(text.find(R"(],"z":1},"mode")"), std::string::npos) << text;
    }
    const auto messages = capture.messages();
    std::vector<std::string> warned;
    for (const auto& m : messages)
        if (m.find("replaces the declared member") != std::string::npos) warned.push_back(m);
    // One per record type and key, however often it is written.
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_NE(warned[0].find("`ready`"), std::string::npos) << warned[0];
    EXPECT_NE(warned[1].find("`y`"), std::string::npos) << warned[1];
    EXPECT_NE(warned[2].find("`hand`"), std::string::npos) << warned[2];
}

TEST(JsonWrite, TextIsValidUtf8WhateverTheInput) {
    struct utf8_case {
        std::string_view in;
        std::string out;  // between the quotes
    };
    const std::string_view fffd = "\xEF\xBF\xBD";
    const auto r = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += fffd;
        return s;
    };
    const std::string r1 = r(1), r2 = r(2), r3 = r(3), r4 = r(4);
    const utf8_case cases[] = {
        // Well-formed text is copied byte for byte.
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        // Each maximal ill-formed subpart becomes one U+FFFD.
        {"a\x80" "b", "a" + r1 + "b"},
        {"\xFF", r1},
        {"\xC3", r1},
        {"\xC3(", r1 + "("},
        {"\xE2\x82", r1},
        {"\xE2\x82x", r1 + "x"},
        {"\xF0\x9F\x98", r1},
        {"\xC0\xAF", r2},              // overlong
        {"\xE0\x80\x80", r3},          // overlong
        {"\xED\xA0\x80", r3},          // surrogate
        {"\xF4\x90\x80\x80", r4},      // beyond U+10FFFF
        {"\xF5\x80", r2},
        {"\xC3\xA9\xA9\n", "\xC3\xA9" + r1 + "\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(json_text(c.in), "\"" + c.out + "\"");
    }
    // Keys and raw texts too: a device's bytes end up in both.
    EXPECT_EQ(json_text(std::map<std::string, int>{{"k\xFE", 1}}), "{\"k" + r1 + "\":1}");
    EXPECT_EQ(json_text(json::raw_json{"[\"\xC3\"]"}), "[\"" + r1 + "\"]");
    json::value v;
    ASSERT_TRUE(json::read("[\"\xE2\x82\"]", v).ok());
    EXPECT_EQ(json_text(v), "[\"" + r1 + "\"]");
}

TEST(JsonWrite, OnlyWhatIsWrittenOfAReusedBufferIsTouched) {
    // A large buffer that replies reuse. Writing must not fill its whole
    // capacity: the bytes past what was written (inside the allocation) keep
    // what they held.
    std::string out(1 << 20, 'x');
    out.clear();
    const auto* data = out.data();
    ASSERT_TRUE(json::write(42, out).ok());
    EXPECT_EQ(out, "42");
    EXPECT_EQ(out.data(), data);
    const std::string_view tail(data + 4096, (1 << 20) - 4096);
    EXPECT_EQ(tail.find_first_not_of('x'), std::string_view::npos);
}

TEST(JsonWrite, AppendsToTheCallersBuffer) {
    std::string out = "prefix:";
    out.reserve(256);
    const auto* data = out.data();
    ASSERT_TRUE(json::write(std::vector<int>{1, 2, 3}, out).ok());
    ASSERT_TRUE(json::write(handedness::left, out).ok());
    EXPECT_EQ(out, R"(prefix:[1,2,3]"left")");
    EXPECT_EQ(out.data(), data);  // no reallocation within the capacity

    std::string big;
    ASSERT_TRUE(json::write(std::vector<std::string>(1000, "0123456789"), big).ok());
    EXPECT_EQ(big.size(), 2 + 1000 * 12 + 999);
}

TEST(JsonWrite, WrittenTextReadsBackToTheSameValue) {
    round_trip a;
    a.x = 1.0f / 3.0f;
    a.y = -1e-30f;
    a.hand = handedness::right;
    a.values = {0.1, -2.5e300, 5e-324};
    a.text = "q\"\\\x01\xC3\xA9";
    a.names = {{"k\n", 1}};
    round_trip b;
    b.y = 7;
    b.values = {9, 9, 9, 9};
    ASSERT_TRUE(json::read(json_text(a), b).ok());
    EXPECT_EQ(b, a);
}

}  // namespace

namespace {

// Not trivially copyable, so a throwing emplace leaves the variant empty.
struct label {
    std::string text;
};
BOOST_DESCRIBE_STRUCT(label, (), (text))

struct throws_on_conversion {
    operator label() const { throw std::runtime_error("no label"); }
};

}  // namespace

TEST(JsonWrite, AVariantIsWrittenAsTheAlternativeItHoldsWithoutATag) {
    using element = std::variant<port, state, int>;
    const std::vector<element> list{port{2, true}, state{}, 7};
    EXPECT_EQ(json_text(list),
              R"([{"port":2,"held":true,"error":"none"},)"
              R"({"x":0,"hand":"left","ports":[{"port":0,"held":false,"error":"none"},)"
              R"({"port":0,"held":false,"error":"none"}]},7])");
    EXPECT_EQ(json_text(std::optional<element>{}), "null");
    EXPECT_EQ(pretty_json_text(std::vector<element>{3, port{1}}),
              "[\n   3,\n   {\n      \"port\": 1,\n      \"held\": false,\n      \"error\": \"none\"\n   }\n]");
}

TEST(JsonWrite, AVariantHoldingNothingFailsTheWrite) {
    std::variant<label, int> v = 1;
    EXPECT_THROW(v.emplace<label>(throws_on_conversion{}), std::runtime_error);
    ASSERT_TRUE(v.valueless_by_exception());
    std::string out;
    EXPECT_EQ(json::write(std::vector<decltype(v)>{2, v}, out).code,
              json::error_code::no_matching_variant_type);
}
