#include "framework/ordered_json.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using device_manager::ordered_json;
using Object = device_manager::OrderedObject<std::string, int>;
constexpr std::size_t small = 5;
constexpr std::size_t wide = 40;
static_assert(small <= Object::index_from && wide > Object::index_from);

namespace {

// What an order-keeping map must hold: its members in a plain list, looked up by a scan.
using Reference = std::vector<std::pair<std::string, int>>;

struct Op {
    enum Kind { Fill, Put, Set, EraseKey, EraseAt, EraseRange, Clear } kind;
    std::string key;
    std::size_t a = 0, b = 0;  // Fill: first and count; EraseAt: position; EraseRange: [a, b); Put/Set: the value
};

Op fill(std::size_t first, std::size_t count) { return {Op::Fill, "", first, count}; }
Op put(std::string k, int v) { return {Op::Put, std::move(k), static_cast<std::size_t>(v)}; }
Op set(std::string k, int v) { return {Op::Set, std::move(k), static_cast<std::size_t>(v)}; }
Op erase_key(std::string k) { return {Op::EraseKey, std::move(k)}; }
Op erase_at(std::size_t at) { return {Op::EraseAt, "", at}; }
Op erase_range(std::size_t from, std::size_t to) { return {Op::EraseRange, "", from, to}; }
Op clear() { return {Op::Clear, ""}; }

std::string key(std::size_t i) { return "k" + std::to_string(i); }

template <class R>
auto ref_find(R& r, const std::string& k) {
    return std::find_if(r.begin(), r.end(), [&](const auto& m) { return m.first == k; });
}

void apply(const Op& op, Object& o, Reference& r) {
    switch (op.kind) {
    case Op::Fill:
        for (std::size_t i = op.a; i < op.a + op.b; ++i) {
            const auto [it, added] = o.emplace(key(i), static_cast<int>(i));
            ASSERT_TRUE(added) << key(i);
            EXPECT_EQ(it->first, key(i));
            r.emplace_back(key(i), static_cast<int>(i));
        }
        break;
    case Op::Put: {
        const auto v = static_cast<int>(op.a);
        const auto [it, added] = o.insert({op.key, v});
        const auto found = ref_find(r, op.key);
        EXPECT_EQ(added, found == r.end()) << op.key;
        EXPECT_EQ(it->first, op.key);
        if (found == r.end()) r.emplace_back(op.key, v);
        break;
    }
    case Op::Set: {
        o[op.key] = static_cast<int>(op.a);
        const auto found = ref_find(r, op.key);
        if (found == r.end()) r.emplace_back(op.key, static_cast<int>(op.a));
        else found->second = static_cast<int>(op.a);
        break;
    }
    case Op::EraseKey: {
        const auto found = ref_find(r, op.key);
        EXPECT_EQ(o.erase(op.key), found == r.end() ? 0U : 1U) << op.key;
        if (found != r.end()) r.erase(found);
        break;
    }
    case Op::EraseAt: {
        const auto next = o.erase(o.begin() + static_cast<std::ptrdiff_t>(op.a));
        r.erase(r.begin() + static_cast<std::ptrdiff_t>(op.a));
        EXPECT_EQ(next - o.begin(), static_cast<std::ptrdiff_t>(op.a));
        break;
    }
    case Op::EraseRange: {
        const auto next = o.erase(o.begin() + static_cast<std::ptrdiff_t>(op.a), o.begin() + static_cast<std::ptrdiff_t>(op.b));
        r.erase(r.begin() + static_cast<std::ptrdiff_t>(op.a), r.begin() + static_cast<std::ptrdiff_t>(op.b));
        EXPECT_EQ(next - o.begin(), static_cast<std::ptrdiff_t>(op.a));
        break;
    }
    case Op::Clear:
        o.clear();
        r.clear();
        break;
    }
}

// The members in the reference's order, every one found where it stands, and
// keys never added or since erased not found.
void expect_matches(const Object& o, const Reference& r, const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(o.size(), r.size());
    EXPECT_EQ(o.indexed(), o.size() > Object::index_from);
    std::size_t at = 0;
    for (const auto& [k, v] : o) {
        EXPECT_EQ(k, r[at].first) << "position " << at;
        EXPECT_EQ(v, r[at].second) << k;
        ++at;
    }
    for (std::size_t i = 0; i < r.size(); ++i) {
        const auto it = o.find(r[i].first);
        ASSERT_NE(it, o.end()) << r[i].first;
        EXPECT_EQ(it - o.begin(), static_cast<std::ptrdiff_t>(i)) << r[i].first;
        EXPECT_EQ(o.count(std::string_view(r[i].first)), 1U);
        EXPECT_EQ(o.at(r[i].first), r[i].second);
    }
    for (std::size_t i = 0; i < 300; ++i) {
        if (ref_find(r, key(i)) != r.end()) continue;
        EXPECT_EQ(o.find(key(i)), o.end()) << key(i);
        EXPECT_EQ(o.count(key(i).c_str()), 0U);
    }
    EXPECT_EQ(o.find("absent"), o.end());
}

struct Case {
    const char* name;
    std::vector<Op> ops;  // run after filling the object with `size` members k0, k1, ...
};

std::vector<Case> cases(std::size_t n) {
    return {
        {"filled", {}},
        {"duplicate insert keeps the first value and place", {put(key(1), 99), put(key(n - 1), 98)}},
        {"indexing set overwrites in place, a new key goes last", {set(key(2), -2), set("new", 7)}},
        {"erase first", {erase_at(0)}},
        {"erase middle", {erase_at(n / 2)}},
        {"erase last", {erase_at(n - 1)}},
        {"erase by key, absent key erases nothing", {erase_key(key(3)), erase_key("absent"), erase_key(key(3))}},
        {"erase range in the middle", {erase_range(1, n - 1)}},
        {"erase a few, staying past the index size", {erase_range(2, 4)}},
        {"erase range of nothing", {erase_range(2, 2)}},
        {"erase range to the end", {erase_range(n / 2, n)}},
        {"erase all", {erase_range(0, n)}},
        {"re-insert after erase goes last", {erase_key(key(0)), put(key(0), 100), erase_at(1), put(key(1), 101)}},
        {"clear then refill", {clear(), fill(500, 3), put(key(1), 1), fill(600, n)}},
        {"grow past the index size and its table's doublings", {fill(1000, 150), erase_range(3, 140), fill(2000, 40)}},
        {"erase one at a time from the front", {erase_at(0), erase_at(0), erase_at(0), erase_at(0), put(key(0), 0)}},
    };
}

class OrderedObjectOps : public testing::TestWithParam<std::size_t> {};

TEST_P(OrderedObjectOps, MatchAPlainList) {
    const auto n = GetParam();
    for (const auto& c : cases(n)) {
        SCOPED_TRACE(c.name);
        Object o;
        Reference r;
        apply(fill(0, n), o, r);
        expect_matches(o, r, "after filling");
        for (std::size_t k = 0; k < c.ops.size(); ++k) {
            apply(c.ops[k], o, r);
            expect_matches(o, r, "after step " + std::to_string(k + 1));
        }
        // A copy carries its own index; the original moved away is empty and usable.
        Object copy = o;
        expect_matches(copy, r, "copy");
        Object moved = std::move(o);
        expect_matches(moved, r, "moved");
        expect_matches(o, {}, "moved from");  // NOLINT(bugprone-use-after-move)
        Reference again;
        apply(put("again", 1), o, again);
        expect_matches(o, again, "moved from, then written");
    }
}

INSTANTIATE_TEST_SUITE_P(BelowAndPastTheIndexSize, OrderedObjectOps, testing::Values(small, wide),
                         [](const auto& info) { return info.param == small ? "Small" : "Wide"; });

}  // namespace

TEST(OrderedJson, KeepsTheOrderMembersWereWrittenIn) {
    for (const std::size_t n : {small, wide, std::size_t{5000}}) {
        SCOPED_TRACE(n);
        std::string text = "{";
        for (std::size_t i = n; i-- > 0;) text += "\"" + key(i) + "\":" + std::to_string(i) + (i ? "," : "}");
        const auto v = ordered_json::parse(text);
        EXPECT_EQ(v.dump(), text);
        ASSERT_EQ(v.size(), n);
        EXPECT_EQ(v.begin().key(), key(n - 1));
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v.at(key(i)), i) << key(i);
        EXPECT_FALSE(v.contains("k" + std::to_string(n)));
        EXPECT_EQ(v.value(std::string_view("k0"), -1), 0);
    }
}

TEST(OrderedJson, RepeatedKeyInTextKeepsItsFirstPlaceAndLastValue) {
    for (const std::size_t n : {small, wide}) {
        std::string text = "{";
        for (std::size_t i = 0; i < n; ++i) text += "\"" + key(i) + "\":" + std::to_string(i) + ",";
        text += "\"k1\":\"again\"}";
        const auto v = ordered_json::parse(text);
        ASSERT_EQ(v.size(), n);
        EXPECT_EQ(std::next(v.begin()).key(), "k1");
        EXPECT_EQ(v["k1"], "again");
    }
}

TEST(OrderedJson, EqualOnlyInTheSameOrder) {
    const auto ab = ordered_json::parse(R"({"a":1,"b":2})");
    EXPECT_EQ(ab, (ordered_json{{"a", 1}, {"b", 2}}));
    EXPECT_NE(ab, ordered_json::parse(R"({"b":2,"a":1})"));
    EXPECT_NE(ab, ordered_json::parse(R"({"a":1,"b":3})"));
    EXPECT_LT(ab, ordered_json::parse(R"({"a":1,"b":3})"));
    EXPECT_EQ(nlohmann::json(ab), nlohmann::json::parse(R"({"b":2,"a":1})")) << "by content, order aside";
}

TEST(OrderedJson, EditsThroughTheValueKeepTheIndex) {
    ordered_json v = ordered_json::object();
    for (std::size_t i = 0; i < wide; ++i) v[key(i)] = i;
    v.erase("k3");
    v.erase(v.find("k10"));
    v.erase(std::string_view("k20"));
    v.update(ordered_json{{"k0", "zero"}, {"k3", 3}});
    v.emplace("k1", "not set");
    const auto& members = v.get_ref<const ordered_json::object_t&>();
    EXPECT_TRUE(members.indexed());
    ASSERT_EQ(v.size(), wide - 2);
    EXPECT_EQ(v["k0"], "zero");
    EXPECT_EQ(v["k1"], 1);
    EXPECT_EQ(std::prev(v.end()).key(), "k3");
    EXPECT_EQ(v.count("k10"), 0U);
    EXPECT_EQ(std::distance(v.begin(), v.find("k11")), 9);
    EXPECT_EQ(std::distance(v.begin(), v.find("k39")), static_cast<std::ptrdiff_t>(wide - 4));
    ordered_json copy = v;
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_FALSE(v.contains("k0"));
    EXPECT_EQ(copy.at("k39"), 39);
}
