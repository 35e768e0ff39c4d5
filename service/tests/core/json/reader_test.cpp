#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "core/json/value.hpp"

namespace json = korva::core::json;
using json::error_code;

namespace {

enum class rotation_order : std::uint8_t { XYZ, XZY, YXZ, YZX, ZXY, ZYX };
BOOST_DESCRIBE_ENUM(rotation_order, XYZ, XZY, YXZ, YZX, ZXY, ZYX)

enum class mount_scope : std::uint8_t { session, device };
BOOST_DESCRIBE_ENUM(mount_scope, session, device)

struct flag_group {
    std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(flag_group, (), (enabled))

struct euler_group {
    std::optional<bool> output;
    std::optional<bool> degrees;
    std::optional<rotation_order> order;
};
BOOST_DESCRIBE_STRUCT(euler_group, (), (output, degrees, order))

struct mount_group {
    std::optional<mount_scope> scope;
};
BOOST_DESCRIBE_STRUCT(mount_group, (), (scope))

// Shaped like the session output-option patches, plus one member of each
// container kind.
struct patch {
    std::optional<flag_group> preview;
    std::optional<euler_group> euler;
    std::optional<mount_group> mount;
    std::optional<float> gain;
    std::optional<std::string> name;
    std::optional<std::vector<int>> list;
    std::optional<std::array<std::uint8_t, 3>> bytes;
    std::optional<std::map<std::string, int>> names;
};
BOOST_DESCRIBE_STRUCT(patch, (), (preview, euler, mount, gain, name, list, bytes, names))

struct inner {
    int a = 0;
    int b = 0;
};
BOOST_DESCRIBE_STRUCT(inner, (), (a, b))

struct holder {
    inner in;
    std::vector<int> list{1, 2, 3};
    std::vector<inner> items;
    std::optional<int> opt = 5;
    std::string text = "old";
    std::array<std::uint8_t, 3> bytes{9, 9, 9};
    std::set<std::string> tags{"z"};
    std::vector<bool> flags;
};
BOOST_DESCRIBE_STRUCT(holder, (), (in, list, items, opt, text, bytes, tags, flags))

struct base_rec {
    std::optional<bool> execute;
};
BOOST_DESCRIBE_STRUCT(base_rec, (), (execute))

struct derived : base_rec {
    std::optional<int> refresh;
};
BOOST_DESCRIBE_STRUCT(derived, (base_rec), (refresh))

struct command : base_rec {
    std::optional<float> gain;
    std::optional<std::string> permutation;
    int permutation_calls = 0;
    std::string hidden = "keep";

    void read_permutation(const json::raw_json& raw) {
        ++permutation_calls;
        std::string text;
        if (json::read(raw.str, text).ok()) permutation = text;
    }
};

struct read_case {
    const char* text;
    error_code code;
    std::size_t offset;
};

template <class T>
void expect_error(const read_case& c, const json::read_options& options = {}) {
    SCOPED_TRACE(c.text);
    T target{};
    const auto e = json::read(c.text, target, options);
    EXPECT_EQ(json::error_name(e.code), json::error_name(c.code));
    EXPECT_EQ(e.offset, c.offset);
}

}  // namespace

template <>
struct korva::core::json::meta<command> {
    static constexpr auto fields = json::fields(
        json::base<base_rec>, "gain", &command::gain, "permutation",
        json::custom(&command::read_permutation, nullptr), "hidden",
        json::custom(nullptr, &command::hidden), "twice",
        json::custom(
            [](json::reader& r, command& c) {
                float f = 0;
                r.read(f);
                if (r.ok()) c.gain = f * 2;
            },
            nullptr));
};

namespace {

TEST(JsonReadErrors, CodeAndOffsetOfTheFirstError) {
    static const read_case cases[] = {
        {"", error_code::no_read_input, 0},
        {"null", error_code::expected_brace, 0},
        {"  [1]", error_code::expected_brace, 2},
        {R"({"preview":true})", error_code::expected_brace, 11},
        {R"({"preview":{"enabled":true},})", error_code::expected_quote, 28},
        {"{", error_code::expected_quote, 1},
        {R"({"preview":{"enabled":true})", error_code::expected_comma, 27},
        {R"({"euler":{"order":"zxy"}})", error_code::unexpected_enum, 18},
        {R"({"euler":{"order":"ZXY "}})", error_code::unexpected_enum, 18},
        {R"({"euler":{"order":4}})", error_code::expected_quote, 18},
        {R"({"euler":{"order":"ZXY)", error_code::expected_quote, 22},
        {R"({"mount":{"scope":"global"}})", error_code::unexpected_enum, 18},
        {R"({"euler":{"output":1}})", error_code::expected_true_or_false, 19},
        {R"({"euler":{"output":"true"}})", error_code::expected_true_or_false, 19},
        {R"({"euler":{"output":nil}})", error_code::syntax_error, 19},
        {R"({"euler":{"output":nul)", error_code::syntax_error, 19},
        // Four bytes left that cannot begin false are no end of the text.
        {R"({"euler":{"output":"x"}})", error_code::expected_true_or_false, 19},
        {R"({"euler":{"output":tru})", error_code::expected_true_or_false, 19},
        {R"({"euler":{"output":1}}})", error_code::expected_true_or_false, 19},
        {R"({"euler":{"output":fals)", error_code::unexpected_end, 19},
        {R"({"gain" 1})", error_code::expected_colon, 8},
        {R"({"gain":1 "name":"x"})", error_code::expected_comma, 10},
        {R"({"gain":"1"})", error_code::parse_number_failure, 8},
        {R"({"gain":1.})", error_code::parse_number_failure, 8},
        {R"({"zz":{"a":[1,2)", error_code::unexpected_end, 15},
        {R"({"zz":"abc)", error_code::expected_quote, 10},
        {R"({"zz":"ab\)", error_code::expected_quote, 10},
        {R"({"zz":["ab\"]})", error_code::expected_quote, 14},
        {R"({"zz":12)", error_code::unexpected_end, 8},
        {R"({"zz":,"gain":1})", error_code::syntax_error, 6},
        {R"({"zz":)", error_code::unexpected_end, 6},
        {R"({"abc)", error_code::expected_quote, 5},
        {R"({"list":[1,2,]})", error_code::parse_number_failure, 13},
        {R"({"list":[1 2]})", error_code::expected_comma, 11},
        {R"({"list":[1,2})", error_code::expected_comma, 12},
        {R"({"list":{}})", error_code::expected_bracket, 8},
        {R"({"bytes":[1,2,3,4]})", error_code::exceeded_static_array_size, 16},
        {R"({"bytes":[1 2]})", error_code::expected_bracket, 12},
        {R"({"bytes":[256]})", error_code::parse_number_failure, 10},
        {R"({"bytes":[01]})", error_code::parse_number_failure, 10},
        {R"({"bytes":[-1]})", error_code::parse_number_failure, 10},
        {R"({"bytes":[1.5]})", error_code::parse_number_failure, 10},
        {R"({"name":"abc)", error_code::unexpected_end, 12},
        {R"({"name":abc})", error_code::expected_quote, 8},
        {R"({"name":"a\qb"})", error_code::syntax_error, 10},
        // Map keys are decoded: a malformed escape and a raw control character
        // fail where they stand.
        {R"({"names":{"a\x":1}})", error_code::invalid_escape, 12},
        {R"({"names":{"ab\u12":1}})", error_code::invalid_escape, 13},
        {"{\"names\":{\"a\x01\":1}}", error_code::syntax_error, 12},
        {"{\"names\":{\"\x1f\":1}}", error_code::syntax_error, 11},
        // Comments inside a skipped value are passed over; a '/' that starts
        // none, or a comment left open, is refused.
        {R"({"zz":[1 / 2],"gain":1})", error_code::expected_end_comment, 9},
        {R"({"zz":[1,/* ])", error_code::expected_end_comment, 9},
        {R"({"names":{"a":true}})", error_code::parse_number_failure, 14},
    };
    for (const auto& c : cases) expect_error<patch>(c);
}

TEST(JsonReadErrors, CommentsInsideSkippedValuesDoNotEndThem) {
    for (const char* text : {
             R"({"zz":[1,/* ] */2],"gain":2})",
             "{\"zz\":{\"a\":1 // }\n},\"gain\":2}",
             R"({"zz":[{"b":"/*"},/**/"]"],"gain":2})",
             R"({"zz":{"a":"/"},"gain":2})",
             R"({"zz":["a\"]","\\",{"\"}":"["}],"gain":2})",
         }) {
        SCOPED_TRACE(text);
        patch p;
        const auto e = json::read(text, p);
        EXPECT_TRUE(e.ok()) << json::error_name(e.code) << " at " << e.offset;
        EXPECT_EQ(p.gain, 2.0f);
    }
}

TEST(JsonReadErrors, CapturedValuesStartingWithNMustBeNull) {
    for (const auto& c : {
             read_case{R"({"permutation":nul})", error_code::syntax_error, 15},
             read_case{R"({"permutation":nullx})", error_code::syntax_error, 15},
             read_case{R"({"permutation":nil,"gain":1})", error_code::syntax_error, 15},
             read_case{R"({"permutation":null,"gain":1})", error_code::none, 0},
         })
        expect_error<command>(c);
}

TEST(JsonReadErrors, ListSeparatorErrorIsTheCallersChoice) {
    // The command messages want expected_bracket; settings lists keep the
    // default, expected_comma.
    const json::read_options brackets{.element_separator = error_code::expected_bracket};
    for (const auto& [options, code] : {std::pair{json::read_options{}, error_code::expected_comma},
                                        std::pair{brackets, error_code::expected_bracket}}) {
        SCOPED_TRACE(json::error_name(code));
        expect_error<std::vector<int>>({"[1 2]", code, 3}, options);
        expect_error<std::vector<int>>({"[1,2}", code, 4}, options);
        expect_error<std::set<std::string>>({R"(["a" "b"])", code, 5}, options);
        expect_error<std::vector<int>>({"[1,2]", error_code::none, 0}, options);
        // Objects keep expected_comma either way.
        expect_error<patch>({R"({"gain":1 "name":"x"})", error_code::expected_comma, 10}, options);
    }
}

TEST(JsonReadErrors, StrictOptionsRefuseUnknownKeysAtTheKey) {
    static const read_case cases[] = {
        {R"({"preview":{"enabled":true,"Enabled":1}})", error_code::unknown_key, 27},
        {R"({"zz":1})", error_code::unknown_key, 1},
    };
    for (const auto& c : cases) expect_error<patch>(c, json::strict);
    for (const auto& c : cases) expect_error<patch>({c.text, error_code::none, 0});
}

TEST(JsonReadErrors, DepthIsLimitedWhereValuesAreRead) {
    expect_error<json::value>({"[[[[1]]]]", error_code::exceeded_max_recursive_depth, 3},
                              {.max_depth = 3});
    expect_error<json::value>({"[[[1]]]", error_code::none, 0}, {.max_depth = 3});

    const std::string deep(100000, '[');
    expect_error<json::value>({deep.c_str(), error_code::exceeded_max_recursive_depth, 256});

    // Skipped values are passed over without descending into them.
    const std::string skipped = R"({"zz":)" + std::string(5000, '[') + std::string(5000, ']') +
                                R"(,"gain":2})";
    patch p;
    EXPECT_TRUE(json::read(skipped, p).ok());
    EXPECT_EQ(p.gain, 2.0f);
}

TEST(JsonReadPatch, GroupsAndKnobsFollowPresenceAndNull) {
    struct presence_case {
        const char* text;
        bool preview;
        std::optional<bool> enabled;
    };
    static const presence_case cases[] = {
        {"{}", false, std::nullopt},
        {R"({"preview":null})", false, std::nullopt},
        {R"({"preview":{"enabled":null}})", true, std::nullopt},
        {R"({"preview":{"enabled":false}})", true, false},
        {R"({"Preview":{"enabled":true}})", false, std::nullopt},
        {R"({"previews":{"enabled":true}})", false, std::nullopt},
        // Keys of records are compared as written, escapes included.
        {R"({"pr\u0065view":{"enabled":true}})", false, std::nullopt},
        {R"({"preview":{"enabled":true},"preview":null})", false, std::nullopt},
        {R"({"preview":{"enabled":true},"preview":{}})", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        patch p;
        ASSERT_TRUE(json::read(c.text, p).ok());
        EXPECT_EQ(p.preview.has_value(), c.preview);
        if (p.preview) {
            EXPECT_EQ(p.preview->enabled, c.enabled);
        }
    }
}

TEST(JsonReadPatch, UnknownKeysAreSkippedWithTheirWholeValue) {
    patch p;
    const auto e = json::read(
        R"({"first":{"a":[1,{"b":"}]\"{"}],"c":tru,"d":-x},"euler":{"degrees":true}})", p);
    ASSERT_TRUE(e.ok()) << json::error_name(e.code);
    ASSERT_TRUE(p.euler);
    EXPECT_EQ(p.euler->degrees, true);
    EXPECT_FALSE(p.euler->output);
    EXPECT_FALSE(p.preview);
}

TEST(JsonReadPatch, RepeatedGroupsMergeAndTrailingTextIsIgnored) {
    patch p;
    ASSERT_TRUE(json::read(R"({"euler":{"output":true},"euler":{"degrees":false}})", p).ok());
    ASSERT_TRUE(p.euler);
    EXPECT_EQ(p.euler->output, true);
    EXPECT_EQ(p.euler->degrees, false);

    patch q;
    ASSERT_TRUE(
        json::read(R"({"mount":{"scope":"device"}} {"mount":{"scope":"session"}})", q).ok());
    EXPECT_EQ(q.mount->scope, mount_scope::device);

    patch r;
    ASSERT_TRUE(json::read(R"({"euler":{"order":"ZXY"}}, garbage)", r).ok());
    EXPECT_EQ(r.euler->order, rotation_order::ZXY);
}

TEST(JsonReadInPlace, ReadsOverTheTargetMemberByMember) {
    holder h;
    h.in = {1, 2};
    h.items = {{1, 2}, {3, 4}};
    const auto e = json::read(
        R"({"in":{"b":7},"list":[9],"items":[{"a":5}],"opt":null,"text":"new","bytes":[1],)"
        R"("tags":["b","a","b"],"flags":[true,false,true]})",
        h);
    ASSERT_TRUE(e.ok()) << json::error_name(e.code);
    EXPECT_EQ(h.in.a, 1);  // absent key kept
    EXPECT_EQ(h.in.b, 7);
    EXPECT_EQ(h.list, std::vector<int>{9});  // truncated
    ASSERT_EQ(h.items.size(), 1u);            // element read over the old one
    EXPECT_EQ(h.items[0].a, 5);
    EXPECT_EQ(h.items[0].b, 2);
    EXPECT_FALSE(h.opt);
    EXPECT_EQ(h.text, "new");
    EXPECT_EQ(h.bytes, (std::array<std::uint8_t, 3>{1, 9, 9}));
    EXPECT_EQ(h.tags, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(h.flags, (std::vector<bool>{true, false, true}));
}

TEST(JsonReadInPlace, RepeatedKeysAreReadAgainOverTheMember) {
    holder h;
    ASSERT_TRUE(
        json::read(R"({"in":{"a":1},"in":{"b":2},"list":[4,5,6],"list":[7],"opt":1,"opt":2})", h)
            .ok());
    EXPECT_EQ(h.in.a, 1);
    EXPECT_EQ(h.in.b, 2);
    EXPECT_EQ(h.list, std::vector<int>{7});
    EXPECT_EQ(h.opt, 2);

    holder empty;
    ASSERT_TRUE(json::read(R"({"list":[],"opt":7})", empty).ok());
    EXPECT_TRUE(empty.list.empty());
    EXPECT_EQ(empty.opt, 7);
}

TEST(JsonReadInPlace, FirstErrorKeepsWhatWasReadBeforeIt) {
    patch p;
    p.name = "before";
    const auto e = json::read(R"({"gain":2,"list":[1,x],"name":"after"})", p);
    EXPECT_EQ(e.code, error_code::parse_number_failure);
    EXPECT_EQ(e.offset, 20u);
    EXPECT_EQ(p.gain, 2.0f);
    EXPECT_EQ(p.list, std::vector<int>{1});
    EXPECT_EQ(p.name, "before");
}

TEST(JsonReadRaw, CapturesTheExactTextOfEachValue) {
    std::map<std::string, json::raw_json> m{{"kept", {"0"}}};
    const auto e = json::read(
        R"({ "a" : {"b" : [1, "]\""]} , "c":-1.5e3,"d":"x\"y" ,"e":null,"c":true})", m);
    ASSERT_TRUE(e.ok()) << json::error_name(e.code);
    EXPECT_EQ(m.size(), 5u);
    EXPECT_EQ(m["kept"].str, "0");
    EXPECT_EQ(m["a"].str, R"({"b" : [1, "]\""]})");
    EXPECT_EQ(m["c"].str, "true");
    EXPECT_EQ(m["d"].str, R"("x\"y")");
    EXPECT_EQ(m["e"].str, "null");

    json::raw_json top;
    ASSERT_TRUE(json::read(" 12 ", top).ok());
    EXPECT_EQ(top.str, "12");
}

TEST(JsonReadMap, KeysAreUnescapedAndRepeatedKeysReplace) {
    std::map<std::string, int> m;
    ASSERT_TRUE(json::read(R"({"set\u005fbasis":1,"a\"b":2,"x":3,"x":4})", m).ok());
    EXPECT_EQ(m, (std::map<std::string, int>{{"set_basis", 1}, {"a\"b", 2}, {"x", 4}}));
}

TEST(JsonReadCustom, FieldReadersHooksAndBases) {
    command c;
    ASSERT_TRUE(json::read(R"({"execute":true,"permutation":"ZXY","gain":1})", c).ok());
    EXPECT_EQ(c.execute, true);
    EXPECT_EQ(c.permutation, "ZXY");
    EXPECT_EQ(c.gain, 1.0f);

    command not_text;
    ASSERT_TRUE(json::read(R"({"permutation":[1,{"a":2}]})", not_text).ok());
    EXPECT_EQ(not_text.permutation_calls, 1);
    EXPECT_FALSE(not_text.permutation);

    command written_only;
    ASSERT_TRUE(json::read(R"({"hidden":"x","twice":2})", written_only, json::strict).ok());
    EXPECT_EQ(written_only.hidden, "keep");
    EXPECT_EQ(written_only.gain, 4.0f);

    derived d;
    ASSERT_TRUE(json::read(R"({"refresh":3,"execute":false})", d).ok());
    EXPECT_EQ(d.execute, false);
    EXPECT_EQ(d.refresh, 3);
}

// Acceptance rules per scalar type: text after the first complete value is
// not examined, so "true," reads true and "12abc" reads 12.
template <class T>
struct scalar_case {
    const char* text;
    error_code code;
    T expected{};
};

template <class T>
void expect_scalars(std::initializer_list<scalar_case<T>> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        T v{};
        const auto e = json::read(c.text, v);
        EXPECT_EQ(json::error_name(e.code), json::error_name(c.code));
        if (c.code == error_code::none) {
            if constexpr (std::is_floating_point_v<T>) {
                EXPECT_EQ(v, c.expected);
                EXPECT_EQ(std::signbit(v), std::signbit(c.expected));
            } else {
                EXPECT_EQ(v, c.expected);
            }
        }
    }
}

TEST(JsonReadScalars, Bool) {
    expect_scalars<bool>({
        {"true", error_code::none, true},
        {" \t\r\nfalse", error_code::none, false},
        {"true,", error_code::none, true},
        {"true false", error_code::none, true},
        {"1", error_code::expected_true_or_false},
        {"0", error_code::expected_true_or_false},
        {R"("true")", error_code::expected_true_or_false},
        {"tru", error_code::expected_true_or_false},
        {"Truex", error_code::expected_true_or_false},
        {"True", error_code::expected_true_or_false},
        {"f}}}", error_code::expected_true_or_false},
        {"fals", error_code::unexpected_end},
        {"", error_code::no_read_input},
    });
}

TEST(JsonReadScalars, Integers) {
    expect_scalars<std::uint32_t>({
        {"0", error_code::none, 0},
        {"500", error_code::none, 500},
        {"5e2", error_code::none, 500},
        {"5E+2", error_code::none, 500},
        {"0e99", error_code::none, 0},
        {"12abc", error_code::none, 12},
        {"4294967295", error_code::none, 4294967295u},
        {"4294967296", error_code::parse_number_failure},
        {"-1", error_code::parse_number_failure},
        {"-0", error_code::parse_number_failure},
        {"1.0", error_code::parse_number_failure},
        {"007", error_code::parse_number_failure},
        {"5e-1", error_code::parse_number_failure},
        {"1e10", error_code::parse_number_failure},
        {"+1", error_code::parse_number_failure},
        {R"("1")", error_code::parse_number_failure},
        {"null", error_code::parse_number_failure},
    });
    expect_scalars<std::uint8_t>({
        {"255", error_code::none, 255},
        {"2e2", error_code::none, 200},
        {"256", error_code::parse_number_failure},
        {"300", error_code::parse_number_failure},
        {"3e2", error_code::parse_number_failure},
    });
    expect_scalars<std::int32_t>({
        {"-5", error_code::none, -5},
        {"-0", error_code::none, 0},
        {"-2147483648", error_code::none, std::numeric_limits<std::int32_t>::min()},
        {"2147483647", error_code::none, std::numeric_limits<std::int32_t>::max()},
        {"2147483648", error_code::parse_number_failure},
        {"-2147483649", error_code::parse_number_failure},
        {"-", error_code::parse_number_failure},
        {"-e1", error_code::parse_number_failure},
    });
    expect_scalars<std::uint64_t>({
        {"18446744073709551615", error_code::none, std::numeric_limits<std::uint64_t>::max()},
        {"1e19", error_code::none, 10000000000000000000u},
        {"18446744073709551616", error_code::parse_number_failure},
        {"2e19", error_code::parse_number_failure},
        {"1e99999999999999999999", error_code::parse_number_failure},
    });
    expect_scalars<std::int64_t>({
        {"-9223372036854775808", error_code::none, std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", error_code::parse_number_failure},
        {"9223372036854775808", error_code::parse_number_failure},
    });
}

TEST(JsonReadScalars, Floats) {
    expect_scalars<float>({
        {"5", error_code::none, 5.0f},
        {"0.1", error_code::none, 0.1f},
        {"1e-3", error_code::none, 0.001f},
        {"-2.5E+1", error_code::none, -25.0f},
        {"-0", error_code::none, -0.0f},
        {"16777217", error_code::none, 16777216.0f},  // nearest f32
        {"3.4028235e38", error_code::none, std::numeric_limits<float>::max()},
        {"1e-50", error_code::none, 0.0f},
        {"-1e-50", error_code::none, -0.0f},
        {"0.0000000000000000000000000000000000000000000000001", error_code::none, 0.0f},
        {"1e39", error_code::parse_number_failure},
        {"+1", error_code::parse_number_failure},
        {".5", error_code::parse_number_failure},
        {"5.", error_code::parse_number_failure},
        {"5.e3", error_code::parse_number_failure},
        {"1e", error_code::parse_number_failure},
        {"1e+", error_code::parse_number_failure},
        {"01", error_code::parse_number_failure},
        {R"("1")", error_code::parse_number_failure},
        {"NaN", error_code::parse_number_failure},
        {"inf", error_code::parse_number_failure},
        {"null", error_code::parse_number_failure},
    });
    expect_scalars<double>({
        {"0.1", error_code::none, 0.1},
        {"1e308", error_code::none, 1e308},
        {"1e-400", error_code::none, 0.0},
        {"1e309", error_code::parse_number_failure},
        {"123456789012345678901234567890e-400", error_code::none, 0.0},
    });
}

TEST(JsonReadScalars, StringsAndLists) {
    expect_scalars<std::string>({
        {R"("")", error_code::none, ""},
        {R"("a\"b\\c\/d")", error_code::none, "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", error_code::none, "\b\f\n\r\t"},
        {R"("\u00e9\u20AC")", error_code::none, "\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", error_code::none, "\xF0\x9F\x98\x80"},
        {"\"caf\xC3\xA9\"", error_code::none, "caf\xC3\xA9"},
        {"abc", error_code::expected_quote},
        {R"("abc)", error_code::unexpected_end},
        {R"("a\x")", error_code::syntax_error},
        {R"("\ud800")", error_code::syntax_error},
        {R"("\udc00")", error_code::syntax_error},
        {R"("\u12")", error_code::syntax_error},
        {"\"a\nb\"", error_code::syntax_error},
    });
    using list = std::vector<std::string>;
    expect_scalars<list>({
        {"[]", error_code::none, {}},
        {R"([ "b" , "a","b" ])", error_code::none, {"b", "a", "b"}},
        {R"("a")", error_code::expected_bracket},
        {"[1]", error_code::expected_quote},
        {R"(["a" "b"])", error_code::expected_comma},
    });
    using set = std::set<std::string>;
    expect_scalars<set>({
        {R"(["b","a","b"])", error_code::none, {"a", "b"}},
        {"[]", error_code::none, {}},
    });
}

TEST(JsonReadVariant, TheFirstDeclaredKeyPicksTheAlternative) {
    using choice = std::variant<inner, derived, base_rec>;
    struct variant_case {
        const char* text;
        choice before;
        choice after;
    };
    static const variant_case cases[] = {
        // Held alternative: read over.
        {R"({"b":3})", inner{1, 2}, inner{1, 3}},
        // Switching starts from a fresh value; keys nobody declares are passed over first.
        {R"({"x":1,"refresh":2,"a":9})", inner{1, 2}, derived{{std::nullopt}, 2}},
        {R"({"a":5})", derived{{true}, 4}, inner{5, 0}},
        // "execute" is declared by derived before base_rec.
        {R"({"execute":true})", base_rec{false}, derived{{true}, std::nullopt}},
        // No declared key: the first alternative.
        {"{}", derived{{true}, 4}, inner{0, 0}},
        {R"({"zz":{"a":1}})", inner{1, 2}, inner{1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        choice v = c.before;
        ASSERT_TRUE(json::read(c.text, v).ok());
        ASSERT_EQ(v.index(), c.after.index());
        if (const auto* i = std::get_if<inner>(&v)) {
            EXPECT_EQ(i->a, std::get<inner>(c.after).a);
            EXPECT_EQ(i->b, std::get<inner>(c.after).b);
        } else if (const auto* d = std::get_if<derived>(&v)) {
            EXPECT_EQ(d->execute, std::get<derived>(c.after).execute);
            EXPECT_EQ(d->refresh, std::get<derived>(c.after).refresh);
        }
    }
}

TEST(JsonReadVariant, OnlyObjectsMatchAndErrorsComeFromTheRealRead) {
    using choice = std::variant<inner, derived>;
    for (const auto& c : {
             read_case{"[1,2]", error_code::no_matching_variant_type, 0},
             read_case{" null", error_code::no_matching_variant_type, 1},
             read_case{R"("a")", error_code::no_matching_variant_type, 0},
             read_case{"7", error_code::no_matching_variant_type, 0},
             read_case{"  ", error_code::unexpected_end, 2},
             read_case{R"({"a":1 "b":2})", error_code::expected_comma, 7},
             read_case{R"({"refresh":"x"})", error_code::parse_number_failure, 11},
             read_case{R"({"a" 1})", error_code::expected_colon, 5},
         })
        expect_error<choice>(c);
    for (const auto& c : {
             read_case{R"({"a":1,"q":2})", error_code::unknown_key, 7},
         })
        expect_error<choice>(c, json::strict);

    expect_error<std::vector<choice>>({R"([{"a":1}, )", error_code::unexpected_end, 10});

    // Elements read before the failing one keep their alternatives.
    std::vector<choice> items;
    const auto e = json::read(R"([{"a":1},{"refresh":2},[]])", items);
    EXPECT_EQ(e.code, error_code::no_matching_variant_type);
    EXPECT_EQ(e.offset, 23u);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<inner>(items[0]).a, 1);
    EXPECT_EQ(std::get<derived>(items[1]).refresh, 2);
}

}  // namespace
