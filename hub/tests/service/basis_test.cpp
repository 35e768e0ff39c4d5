// Axis permutation texts: the written forms accepted, the canonical one, the
// deprecated inverse convention, and a basis applied to a vector.
#include "service/basis.hpp"

#include <gtest/gtest.h>

namespace {

namespace b = device_manager::service::basis;

TEST(BasisPermutation, Normalises) {
    const std::pair<std::string, std::string> cases[] = {
        {"XZ_Y", "XZ-Y"}, {"xz-y", "XZ-Y"}, {"+X+Z-Y", "XZ-Y"}, {"  XZ_Y  ", "XZ-Y"},
        {"\u00a0\u2003XZ_Y\u3000", "XZ-Y"}, {"XZ_Y deprecated", "X-ZY"}, {"XZ_Y Deprecated", "XZ-Y"},
        {"XZ_Y  some words\tdeprecated", "X-ZY"}, {"XZ_Y deprecated more", "XZ-Y"},
        {"", "XYZ"}, {"   ", "XYZ"}, {"ABC", "XYZ"}, {"XY", "XYZ"}, {"X-", "XYZ"}, {"XY+", "XYZ"},
        {"XYZW", "XYZ"}, {"XXZ", "XXZ"}, {"XXZ deprecated", "YYZ"}, {"-x-y-z", "-X-Y-Z"},
        {"X\xc3\xa9Z", "XYZ"}, {"\xff", "XYZ"}, {"_Z+X_Y deprecated", "Y-Z-X"}, {"+", "XYZ"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(b::normalize_basis_permutation(text), want) << text;
}

TEST(BasisPermutation, CanonicalFormsAreFixedPoints) {
    for (const char* text : {"XZ_Y", "XZ_Y deprecated", "_Z+X_Y deprecated", "xxz", "nonsense"}) {
        const auto once = b::normalize_basis_permutation(text);
        EXPECT_EQ(b::normalize_basis_permutation(once), once) << text;
        const auto a = b::parse_axes(once), c = b::parse_axes(b::normalize_basis_permutation(once));
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a[i].axis * 2 + a[i].negated, c[i].axis * 2 + c[i].negated);
    }
}

TEST(BasisPermutation, AppliesToVectors) {
    struct Case {
        std::string permutation;
        b::Vector want;
    };
    const Case cases[] = {
        {"XZ_Y", {1, 3, -2}}, {"-X-Y-Z", {-1, -2, -3}}, {"", {1, 2, 3}}, {"ZXY", {3, 1, 2}}, {"ZXY deprecated", {2, 3, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(b::apply_basis({1, 2, 3}, c.permutation), c.want) << c.permutation;
}

}  // namespace
