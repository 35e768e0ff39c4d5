#include "name_words/name_words.hpp"

#include <cctype>
#include <cstdio>
#include <set>
#include <span>
#include <string>

#include <gtest/gtest.h>

namespace name_words_test {

namespace nw = name_words;

std::string hex(const nw::Digest& d) {
    std::string s;
    char buf[3];
    for (auto b : d) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

// Characters, not bytes: accented letters are two bytes of UTF-8.
std::size_t characters(std::string_view w) {
    std::size_t n = 0;
    for (unsigned char c : w) n += (c & 0xC0) != 0x80;
    return n;
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// A capital: A-Z, or a Latin-1 or Latin Extended-A capital in UTF-8.
bool capital_first(std::string_view w) {
    const auto b0 = static_cast<unsigned char>(w[0]);
    if (b0 < 0x80) return ascii_upper(w[0]);
    if (w.size() < 2 || (b0 & 0xE0) != 0xC0) return false;
    const unsigned cp = (b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(w[1]) & 0x3Fu);
    if (cp >= 0xC0 && cp <= 0xDE) return cp != 0xD7;
    if (cp >= 0x139 && cp <= 0x148) return cp % 2 == 1;
    if (cp >= 0x179 && cp <= 0x17E) return cp % 2 == 1;
    return cp >= 0x100 && cp <= 0x178 && (cp % 2 == 0 || cp == 0x178);
}
bool letter(unsigned char c) { return std::isalpha(c) || c >= 0x80; }

struct ListForm {
    const char* name;
    std::span<const std::string_view> words;
    std::size_t size, shortest, longest;
    bool hyphen_or_inner_capital;  // may hold them
    bool accents;                  // may hold them
};

TEST(NameWordLists, SizesFormsAndDistinctEntries) {
    const ListForm lists[] = {
        {"arm first", nw::arm_first_words, 423, 2, 13, true, false},
        {"arm third", nw::arm_third_words, 192, 3, 14, false, false},
        {"small first", nw::small_first_words, 1346, 2, 11, false, true},
        {"small third", nw::small_third_words, 206, 2, 10, false, true},
    };
    for (const auto& l : lists) {
        EXPECT_EQ(l.words.size(), l.size) << l.name;
        std::set<std::string_view> distinct(l.words.begin(), l.words.end());
        EXPECT_EQ(distinct.size(), l.size) << l.name;
        bool any_accent = false;
        for (const auto w : l.words) {
            const auto n = characters(w);
            EXPECT_TRUE(n >= l.shortest && n <= l.longest) << l.name << ": " << w;
            ASSERT_FALSE(w.empty());
            EXPECT_TRUE(l.accents ? capital_first(w) : ascii_upper(w[0])) << l.name << ": " << w;
            for (std::size_t i = (static_cast<unsigned char>(w[0]) < 0x80 ? 1 : 2); i < w.size(); ++i) {
                const unsigned char c = w[i];
                const bool allowed = l.hyphen_or_inner_capital
                                         ? letter(c) || c == '-'
                                         : (letter(c) && !ascii_upper(static_cast<char>(c)));
                EXPECT_TRUE(allowed && (l.accents || c < 0x80)) << l.name << ": " << w;
                any_accent |= c >= 0x80;
            }
            any_accent |= static_cast<unsigned char>(w[0]) >= 0x80;
        }
        EXPECT_EQ(any_accent, l.accents) << l.name;
    }
    ASSERT_EQ(nw::initials.size(), 26u);
    for (std::size_t i = 0; i < 26; ++i) EXPECT_EQ(nw::initials[i], std::string(1, static_cast<char>('A' + i)) + ".");
}

TEST(NameGenerator, DigestsIndexesAndNamesOfKnownSerials) {
    struct Case {
        const char* serial;
        const char* digest;
        nw::Indexes arm, small;
        const char* arm_name;
        const char* small_name;
    };
    const Case cases[] = {
        {"00000000-0000-0000-0000-000000000000", "4ae71336e44bf9bf79d2752e234818a5", {412, 10, 141}, {606, 10, 141},
         "Libby-K.-Amplitude", "Martha-K.-Ørsted"},
        {"123e4567-e89b-12d3-a456-426614174000", "f3ce4f4658a4713da7428551e87f2eed", {268, 13, 128}, {686, 13, 128},
         "Thomson-N.-Matrix", "Oskar-N.-Unger"},
    };
    for (const auto& c : cases) {
        const auto uuid = nw::parse_uuid(c.serial);
        ASSERT_TRUE(uuid) << c.serial;
        EXPECT_EQ(hex(nw::md5(*uuid)), c.digest);
        EXPECT_EQ(nw::hex_digest(c.serial), c.arm);
        EXPECT_EQ(nw::name_indexes(c.serial, nw::small_sizes), c.small);
        EXPECT_EQ(nw::AnimalName::from_text(c.serial)->to_string(), c.arm_name);
        EXPECT_EQ(nw::PellanName::from_text(c.serial)->to_string(), c.small_name);
        EXPECT_EQ(nw::str_to_animal_name(c.serial)->first, nw::arm_first_words[c.arm[0]]);
        EXPECT_EQ(nw::str_to_pellan_ks_name(c.serial)->third, nw::small_third_words[c.small[2]]);
    }
}

TEST(NameGenerator, CompressCutsEachSegmentIntoChunksOfItsSize) {
    nw::Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xF0 + i);
    struct Case {
        nw::Sizes sizes;
        nw::Indexes want;
    };
    const Case cases[] = {
        // Chunks of 1: every byte xored.
        {{256, 256, 256}, {0xF0 ^ 0xF1 ^ 0xF2 ^ 0xF3 ^ 0xF4, 0xF5 ^ 0xF6 ^ 0xF7 ^ 0xF8 ^ 0xF9,
                           0xFA ^ 0xFB ^ 0xFC ^ 0xFD ^ 0xFE ^ 0xFF}},
        // Chunks of 2, the last one short; of 6, one plain sum.
        {{423, 26, 1346}, {((0xF0 + 0xF1) ^ (0xF2 + 0xF3) ^ 0xF4) % 423, (0xF5 ^ 0xF6 ^ 0xF7 ^ 0xF8 ^ 0xF9) % 26,
                           (0xFA + 0xFB + 0xFC + 0xFD + 0xFE + 0xFF) % 1346}},
        {{1346, 1, 257}, {(0xF0 + 0xF1 + 0xF2 + 0xF3 + 0xF4) % 1346, 0,
                          ((0xFA + 0xFB) ^ (0xFC + 0xFD) ^ (0xFE + 0xFF)) % 257}},
    };
    for (const auto& c : cases) EXPECT_EQ(nw::compress(d, c.sizes), c.want);
    // The small arm's first index is a sum of five bytes: the list's tail is never reached.
    nw::Digest top{};
    top.fill(0xFF);
    EXPECT_EQ(nw::compress(top, nw::small_sizes)[0], 1275u);
}

TEST(NameGenerator, EveryAcceptedFormGivesOneNameAndOtherTextsFail) {
    const std::string one = "123e4567-e89b-12d3-a456-426614174000";
    const auto want = nw::AnimalName::from_text(one)->to_string();
    for (const std::string form : {"123E4567-E89B-12D3-A456-426614174000", "123e4567e89b12d3a456426614174000",
                                   "123E4567e89b12D3A456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                                   "urn:uuid:123e4567-e89b-12d3-a456-426614174000"}) {
        const auto name = nw::AnimalName::from_text(form);
        ASSERT_TRUE(name) << form;
        EXPECT_EQ(name->to_string(), want) << form;
        EXPECT_EQ(nw::PellanName::from_text(form)->to_string(), nw::PellanName::from_text(one)->to_string());
    }
    for (const std::string bad :
         {"not-a-uuid", "", "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
          "123e4567-e89b-12d3-a456_426614174000", "123e4567e-89b-12d3-a456-426614174000",
          "g23e4567-e89b-12d3-a456-426614174000", "{123e4567-e89b-12d3-a456-426614174000",
          "{123e4567e89b12d3a456426614174000}", "urn:uuid:123e4567e89b12d3a456426614174000",
          "URN:UUID:123e4567-e89b-12d3-a456-426614174000", " 123e4567-e89b-12d3-a456-426614174000",
          "123e4567-e89b-12d3-a456-426614174000 "}) {
        EXPECT_FALSE(nw::parse_uuid(bad)) << bad;
        EXPECT_FALSE(nw::AnimalName::from_text(bad)) << bad;
        EXPECT_FALSE(nw::PellanName::from_text(bad)) << bad;
        EXPECT_FALSE(nw::hex_digest(bad)) << bad;
    }
    EXPECT_EQ(nw::invalid_uuid_error, "Invalid UUID format");
}

}  // namespace name_words_test
