#include "core/utils.hpp"

#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <limits>
#include <set>
#include <thread>

#include "support/log_capture.hpp"

namespace korva::utils_test_types {
struct sample {};
struct superclass {};
template <class T>
struct holder {};
template <class T, unsigned char Code>
struct message {};
}  // namespace korva::utils_test_types

namespace mykorva {
struct thing {};
}  // namespace mykorva

namespace {
// Stand-ins for types whose name the demangler refuses.
struct undemangled {};
struct undemangled_raced {};
}  // namespace

template <>
const char* korva::core::detail::mangled_name<undemangled>() noexcept {
    return "!!";
}
template <>
const char* korva::core::detail::mangled_name<undemangled_raced>() noexcept {
    return "!!";
}

namespace {

namespace core = korva::core;
using namespace std::literals;
using strings = std::vector<std::string>;

// The copying form and its in-place twin give the same text.
template <class... Args>
void expect_twins(std::string (*copy)(std::string_view, Args...),
                  void (*in_place)(std::string&, Args...) noexcept, std::string_view text,
                  std::string_view expected, Args... args) {
    EXPECT_EQ(copy(text, args...), expected);
    std::string changed(text);
    in_place(changed, args...);
    EXPECT_EQ(changed, expected);
}

TEST(StringTests, PrefixSuffixAndContains) {
    struct row {
        std::string_view text, other;
        bool starts, ends, has;
    };
    const row rows[] = {
        {"", "", true, true, true},
        {"abc", "", true, true, true},
        {"", "a", false, false, false},
        {"abc", "ab", true, false, true},
        {"abc", "bc", false, true, true},
        {"abc", "b", false, false, true},
        {"abc", "abcd", false, false, false},
        {"abc", "abc", true, true, true},
        {"a\0b"sv, "\0"sv, false, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << '"' << r.text << "\" / \"" << r.other << '"');
        EXPECT_EQ(core::starts_with(r.text, r.other), r.starts);
        EXPECT_EQ(core::ends_with(r.text, r.other), r.ends);
        EXPECT_EQ(core::contains(r.text, r.other), r.has);
    }
}

TEST(StringTests, ContainsAnyOfList) {
    struct row {
        std::string_view text;
        strings needles;
        bool expected;
    };
    const row rows[] = {
        {"/dev/ttyACM0", {"ttyUSB", "ttyACM"}, true},
        {"/dev/ttyUSB3", {"ttyUSB", "ttyACM"}, true},
        {"/dev/sda", {"ttyUSB", "ttyACM"}, false},
        {"x", {}, true},
        {"", {}, true},
        {"", {""}, true},
        {"", {"a", "b"}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(core::contains(r.text, r.needles), r.expected);
    }
}

TEST(StringTests, CaseMappingIsAsciiOnly) {
    struct row {
        std::string_view text, lower, upper;
    };
    const row rows[] = {
        {"", "", ""},
        {"Pin-9 zZ@[`{", "pin-9 zz@[`{", "PIN-9 ZZ@[`{"},
        {"\xC0\xE0\xFF", "\xC0\xE0\xFF", "\xC0\xE0\xFF"},
        {"a\0B"sv, "a\0b"sv, "A\0B"sv},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(core::to_lower(r.text), r.lower);
        EXPECT_EQ(core::to_upper(r.text), r.upper);
    }
}

TEST(StringTests, CaseMappingAtOnePosition) {
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    struct row {
        std::string_view text;
        std::int64_t position;
        std::string_view lower, upper;
    };
    const row rows[] = {
        {"pin", 0, "pin", "Pin"},
        {"PIN", 2, "PIn", "PIN"},
        {"pin", 3, "pin", "pin"},
        {"pin", 100, "pin", "pin"},
        {"pin", -1, "pin", "pin"},
        {"pin", std::numeric_limits<std::int32_t>::min(), "pin", "pin"},
        {"pin", u32_max, "pin", "pin"},
        {"", 0, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.text << " @ " << r.position);
        if (r.position <= std::numeric_limits<std::int32_t>::max()) {
            const auto signed_pos = static_cast<std::int32_t>(r.position);
            EXPECT_EQ(core::to_lower(r.text, signed_pos), r.lower);
            EXPECT_EQ(core::to_upper(r.text, signed_pos), r.upper);
        }
        const auto unsigned_pos = static_cast<std::uint32_t>(r.position);
        EXPECT_EQ(core::to_lower(r.text, unsigned_pos), r.lower);
        EXPECT_EQ(core::to_upper(r.text, unsigned_pos), r.upper);
    }
}

TEST(StringTests, TrimWhitespace) {
    struct row {
        std::string_view text, left, right, both;
    };
    const row rows[] = {
        {"", "", "", ""},
        {"a", "a", "a", "a"},
        {" \t\n\v\f\r", "", "", ""},
        {" a b\r\n", "a b\r\n", " a b", "a b"},
        // Bytes above 127 are never whitespace.
        {"\xA0" "a\x85", "\xA0" "a\x85", "\xA0" "a\x85", "\xA0" "a\x85"},
        {"\0 a \0"sv, "\0 a \0"sv, "\0 a \0"sv, "\0 a \0"sv},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << '"' << r.text << '"');
        expect_twins(core::trim_left, core::trim_left_inplace, r.text, r.left);
        expect_twins(core::trim_right, core::trim_right_inplace, r.text, r.right);
        expect_twins(core::trim, core::trim_inplace, r.text, r.both);
    }
}

TEST(StringTests, TrimPrefixAndPostfixOnce) {
    struct row {
        std::string_view text, affix, without_prefix, without_postfix;
    };
    const row rows[] = {
        {"aab", "a", "ab", "aab"},
        {"abb", "b", "abb", "ab"},
        {"abc", "", "abc", "abc"},
        {"ab", "abc", "ab", "ab"},
        {"aa", "aa", "", ""},
        {"", "a", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.text << " / " << r.affix);
        expect_twins(core::trim_prefix, core::trim_prefix_inplace, r.text, r.without_prefix,
                     r.affix);
        expect_twins(core::trim_postfix, core::trim_postfix_inplace, r.text, r.without_postfix,
                     r.affix);
    }
}

TEST(StringTests, TrimAffixTakenFromTheTextItself) {
    std::string text = "abab";
    core::trim_prefix_inplace(text, std::string_view(text).substr(0, 2));
    EXPECT_EQ(text, "ab");
    text = "abab";
    core::trim_postfix_inplace(text, std::string_view(text).substr(2));
    EXPECT_EQ(text, "ab");
}

TEST(StringTests, EraseNullTerminatorsEverywhere) {
    struct row {
        std::string_view text, expected;
    };
    const row rows[] = {
        {"", ""},
        {"abc", "abc"},
        {"\0"sv, ""},
        {"\0a\0\0b\0"sv, "ab"},
    };
    for (const auto& r : rows)
        expect_twins(core::erase_null_terminators, core::erase_null_terminators_inplace, r.text,
                     r.expected);
}

TEST(StringTests, ReplaceLeftToRightWithoutRescanning) {
    struct row {
        std::string_view text, pattern, replacement, expected;
    };
    const row rows[] = {
        {"aaa", "aa", "b", "ba"},
        {"a", "a", "aa", "aa"},
        {"abab", "a", "aa", "aabaab"},
        {"abc", "", "x", "abc"},
        {"", "a", "b", ""},
        {"abcabc", "bc", "", "aa"},
        {"korva::a<korva::b>", "korva::", "", "a<b>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.text << " / " << r.pattern << " / " << r.replacement);
        EXPECT_EQ(core::replace(r.text, r.pattern, r.replacement), r.expected);
    }
}

TEST(StringTests, Split) {
    struct row {
        std::string_view text, delimiter;
        strings expected;
    };
    const row rows[] = {
        {"", ",", {}},
        {"", "", {}},
        {"abc", "", {"abc"}},
        {"abc", ",", {"abc"}},
        {"a,,b", ",", {"a", "b"}},
        {",a", ",", {"a"}},
        {"a,", ",", {"a", ""}},
        {",", ",", {""}},
        {",,,", ",", {""}},
        {"a::b::::c", "::", {"a", "b", "c"}},
        {"x y deprecated", " ", {"x", "y", "deprecated"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << '"' << r.text << "\" at \"" << r.delimiter << '"');
        EXPECT_EQ(core::split(r.text, r.delimiter), r.expected);
    }
}

TEST(StringTests, Join) {
    const strings abc{"a", "b", "c"};
    struct row {
        strings parts;
        std::uint32_t first;
        std::string_view expected;
    };
    const row rows[] = {
        {{}, 0, ""},
        {{"a"}, 0, "a"},
        {abc, 0, "a, b, c"},
        {abc, 2, "c"},
        {abc, 3, ""},
        {abc, std::numeric_limits<std::uint32_t>::max(), ""},
        {{"", ""}, 0, ", "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.parts.size() << " parts from " << r.first);
        EXPECT_EQ(core::join_from(r.parts, ", ", r.first), r.expected);
        if (r.first == 0) {
            EXPECT_EQ(core::join(r.parts, ", "), r.expected);
        }
    }
}

TEST(StringTests, LogExcerptCutsLongTextOnACharacterBoundary) {
    const std::string a256(256, 'a');
    EXPECT_EQ(core::log_excerpt(""), "");
    EXPECT_EQ(core::log_excerpt(a256), a256);
    EXPECT_EQ(core::log_excerpt(a256 + "b"), a256 + "... (257 bytes)");
    // A two-byte character across the limit is left out whole, not split.
    const std::string split = std::string(255, 'a') + "\xC3\xA9" + std::string(40000, 'z');
    EXPECT_EQ(core::log_excerpt(split), std::string(255, 'a') + "... (40257 bytes)");
    const std::string four = std::string(254, 'a') + "\xF0\x9F\x98\x80" + "z";
    EXPECT_EQ(core::log_excerpt(four), std::string(254, 'a') + "... (259 bytes)");
    EXPECT_EQ(core::log_excerpt("abcdef", 3), "abc... (6 bytes)");
}

TEST(StringTests, HashIsUpperCaseHexInByteOrder) {
    const std::array<std::uint8_t, 16> id{0x00, 0x0A, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A,
                                          0xBC, 0xDE, 0xF0, 0x01, 0x10, 0x7F, 0x80, 0xA5};
    EXPECT_EQ(core::hash(id), "000AFF123456789ABCDEF001107F80A5");
    EXPECT_EQ(core::hash({}), std::string(32, '0'));
}

TEST(StringTests, ExtractComPort) {
    struct row {
        std::string_view description, expected;
    };
    const row rows[] = {
        {"USB Serial Device (COM3)", "COM3"},
        {"Arduino (com4)", "COM4"},
        {"Port (COM3) x", "COM3) X"},
        {"Device (USB)", ""},
        {"COM5", ""},
        {"(COM1) then (USB)", ""},
        {"open (com7", "COM7"},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.description);
        EXPECT_EQ(core::extract_com_port(r.description), r.expected);
    }
}

TEST(StringTests, ExtractVendorId) {
    struct row {
        std::string_view hardware_id, expected;
    };
    const row rows[] = {
        {"USB\\VID_1A2B&PID_00C3\\serial", "1A2B"},
        {"usb\\vid_1a2b&pid_00c3", "1A2B"},
        {"USB\\VID_1A2B", ""},
        {"PID_00C3&VID_1A2B", ""},
        {"&VID_1A2B", ""},
        {"VID_&PID_1", ""},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.hardware_id);
        EXPECT_EQ(core::extract_vendor_id(r.hardware_id), r.expected);
    }
}

TEST(StringTests, TrimExtensionAndExecutableName) {
    struct row {
        std::string_view path, with_directories, name_only;
    };
    const row rows[] = {
        {"/a/b/c.tar.gz", "/a/b/c.tar", "c.tar"},
        {"c.txt", "c", "c"},
        {".profile", ".profile", ".profile"},
        {"x/.profile", "x/.profile", ".profile"},
        {"..profile", ".", "."},
        {"archive.", "archive", "archive"},
        {"a.b/c", "a.b/c", "c"},
        {"dir/", "dir/", ""},
        {"a/.", "a/.", "."},
        {"a/..", "a/..", ".."},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(core::trim_extension(r.path, true), r.with_directories);
        EXPECT_EQ(core::trim_extension(r.path, false), r.name_only);
        EXPECT_EQ(core::extract_executable_name(std::string(r.path).c_str()), r.name_only);
    }
    EXPECT_EQ(core::extract_executable_name("/usr/bin/tool.bin"), "tool");
    EXPECT_EQ(core::extract_executable_name(nullptr), "");
}

TEST(StringTests, PrependPrefixAndAppendPostfix) {
    struct row {
        std::string_view text, affix;
        bool only_when_missing;
        std::string_view prepended, appended;
    };
    const row rows[] = {
        {"dev", "dev", true, "dev", "dev"},
        {"dev", "dev", false, "devdev", "devdev"},
        {"x", "", false, "x", "x"},
        {"x", "/", true, "/x", "x/"},
        {"/x/", "/", true, "/x/", "/x/"},
        {"", "/", true, "/", "/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.text << " / " << r.affix << " / " << r.only_when_missing);
        EXPECT_EQ(core::prepend_prefix(r.text, r.affix, r.only_when_missing), r.prepended);
        EXPECT_EQ(core::append_postfix(r.text, r.affix, r.only_when_missing), r.appended);
    }
}

using korva::utils_test_types::holder;
using korva::utils_test_types::message;
using korva::utils_test_types::sample;
using korva::utils_test_types::superclass;

TEST(ReadableTypeName, DropsOnlyTheServicePrefix) {
    struct row {
        const std::string& name;
        std::string_view expected;
    };
    const row rows[] = {
        {core::human_readable_name<std::uint32_t>(), "unsigned int"},
        {core::human_readable_name<float>(), "float"},
        {core::human_readable_name<glm::vec3>(), "glm::vec<3, float, (glm::qualifier)0>"},
        {core::human_readable_name<std::string>(),
         "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"},
        {core::human_readable_name<sample>(), "utils_test_types::sample"},
        {core::human_readable_name<message<holder<sample>, 45>>(),
         "utils_test_types::message<utils_test_types::holder<utils_test_types::sample>, "
         "(unsigned char)45>"},
        // Purely textual: "superclass const" loses "class ", "mykorva::" its tail.
        {core::human_readable_name<holder<const superclass>>(),
         "utils_test_types::holder<utils_test_types::superconst>"},
        {core::human_readable_name<mykorva::thing>(), "mything"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.name, r.expected);
    EXPECT_EQ(&core::human_readable_name<sample>(), &core::human_readable_name<sample>());
}

TEST(ReadableTypeName, FailedDemanglingIsLoggedOnceAndCachedEmpty) {
    korva::test::log_capture capture;
    EXPECT_EQ(core::human_readable_name<undemangled>(), "");
    EXPECT_EQ(core::human_readable_name<undemangled>(), "");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, korva::core::log::severity::ERROR);
    EXPECT_EQ(records[0].message,
              "class name demangling failed for: !! with abi::__cxa_demangle status(-2)");
    EXPECT_EQ(records[0].function, "operator()");
    EXPECT_TRUE(core::ends_with(records[0].file, "src/core/utils.cpp")) << records[0].file;
}

TEST(ReadableTypeName, ConcurrentFirstCallersShareOneComputation) {
    korva::test::log_capture capture;
    constexpr int threads = 8;
    std::latch start(threads);
    std::vector<const std::string*> failed(threads), named(threads);
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            start.arrive_and_wait();
            failed[i] = &core::human_readable_name<undemangled_raced>();
            named[i] = &core::human_readable_name<holder<mykorva::thing>>();
        });
    }
    pool.clear();
    // The failing type logs once per computation.
    EXPECT_EQ(capture.count("class name demangling failed"), 1u);
    EXPECT_EQ(std::set(failed.begin(), failed.end()).size(), 1u);
    EXPECT_EQ(std::set(named.begin(), named.end()).size(), 1u);
    EXPECT_EQ(*named[0], "utils_test_types::holder<mything>");
}

}  // namespace
