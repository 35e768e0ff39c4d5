#include "core/version.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace {

struct requirement_case {
    std::string requirement;
    bool valid;
    bool satisfied;  // against 3.5.9
};

class VersionRequirement : public ::testing::TestWithParam<requirement_case> {};

TEST_P(VersionRequirement, ValidatesAndChecksAgainstTheServiceVersion) {
    const auto& c = GetParam();
    EXPECT_EQ(korva::is_version_requirement_valid(c.requirement), c.valid) << c.requirement;
    EXPECT_EQ(korva::check_version_requirement(c.requirement, "3.5.9"), c.satisfied)
        << c.requirement;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, VersionRequirement,
    ::testing::Values(requirement_case{">=3.5.0", true, true},
                      requirement_case{">=3.5.0, <4", true, true},
                      requirement_case{"  >=3.5.0 ,  <4  ", true, true},
                      requirement_case{"=3.5", true, false},
                      requirement_case{"=3.5.9", true, true},
                      requirement_case{"~3.5.12", true, true},
                      requirement_case{"~3.4", true, false},
                      requirement_case{"~3", true, true},
                      requirement_case{"~3.5-rc", false, false},
                      requirement_case{">3.5.9-rc1", true, false},
                      requirement_case{">3.5.8", true, true},
                      requirement_case{"<3.5.9", true, false},
                      requirement_case{"<=3.5.9", true, true},
                      requirement_case{">=3.6", true, false},
                      requirement_case{">=3.5.0, <3.5.9", true, false},
                      requirement_case{">= 3.5.0", false, false},
                      requirement_case{"3.5.9", false, false},
                      requirement_case{"==3.5.9", false, false},
                      requirement_case{">=v3.5.0", false, false},
                      requirement_case{">=3.5.0,", false, true},
                      requirement_case{">=3.5.0, ", false, false},
                      requirement_case{">=3.5.0,,<4", false, false},
                      requirement_case{"", false, true},
                      requirement_case{"   ", false, false},
                      requirement_case{">=", false, false},
                      requirement_case{"\t>=3.5.0", false, false},
                      requirement_case{">=3.", false, false},
                      requirement_case{">=3.x", false, false},
                      requirement_case{">=3 .5", false, false},
                      requirement_case{">=3.5.0.7", true, true},
                      requirement_case{">=03.05", true, true}));

TEST(VersionRequirement, UnreadableVersionSatisfiesEverything) {
    for (const char* version : {"", "v3.5.9", "x"}) {
        EXPECT_TRUE(korva::check_version_requirement("==bad", version));
        EXPECT_TRUE(korva::check_version_requirement("<1", version));
    }
}

TEST(VersionRequirement, SuffixOfTheCheckedVersionIsIgnored) {
    EXPECT_TRUE(korva::check_version_requirement("=3.5.9", "3.5.9-rc1"));
    EXPECT_TRUE(korva::check_version_requirement("=3.0.0", "3"));
    EXPECT_FALSE(korva::check_version_requirement("=3.5.9", "3.5"));
}

TEST(VersionRequirement, OversizedComponentsDoNotWrap) {
    EXPECT_TRUE(korva::check_version_requirement(">3.5.9", "3.99999999999.0"));
    EXPECT_FALSE(korva::check_version_requirement("<3.5.9", "99999999999"));
}

TEST(VersionIdentity, HasTheReleaseShape) {
    EXPECT_STREQ(korva::s_project_name, "korva-torvik-service");
    EXPECT_STREQ(korva::s_project_version, "3.5.9");
    EXPECT_STREQ(korva::s_version, "3.5.9|3.5.9");

    const std::string hash = korva::s_git_hash;
    ASSERT_EQ(hash.size(), 8u);
    for (char c : hash) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << hash;

    // 2026-12-16T20:52:49Z
    const std::string t = korva::s_build_time;
    ASSERT_EQ(t.size(), 20u) << t;
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t.back(), 'Z');
    EXPECT_FALSE(std::string(korva::s_git_tag).empty());
    EXPECT_FALSE(std::string(korva::s_git_describe).empty());
    EXPECT_FALSE(std::string(korva::s_git_branch).empty());
}

}  // namespace
