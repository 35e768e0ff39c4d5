// Any run of inserts, writes, erases and clears on the hub's order-keeping
// object, below and past the size where it starts its index, against a plain
// list of members: the same members in the same order, each key found where
// it stands and no other.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "framework/ordered_json.hpp"

namespace {

using Object = device_manager::OrderedObject<std::string, int>;
using List = std::vector<std::pair<std::string, int>>;
constexpr int keys = 48;  // enough for three index sizes' worth, few enough to repeat

std::string key(int k) { return "key" + std::to_string(k); }

List::iterator in(List& l, const std::string& k) {
    return std::find_if(l.begin(), l.end(), [&](const auto& m) { return m.first == k; });
}

void check_same(const Object& o, List& l) {
    if (o.size() != l.size() || o.indexed() != (o.size() > Object::index_from)) std::abort();
    if (!std::equal(o.begin(), o.end(), l.begin(), l.end(),
                    [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
        std::abort();
    for (int k = 0; k < keys; ++k) {
        const auto want = in(l, key(k));
        const auto got = o.find(key(k));
        if ((want == l.end()) != (got == o.end())) std::abort();
        if (got != o.end() && got - o.begin() != want - l.begin()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    Object o;
    List l;
    if (size == 0) return 0;
    // The first byte fills the object up front, so that short inputs reach past the index size too.
    for (int k = 0; k < data[0] % keys; ++k) {
        o.emplace(key(k), k);
        l.emplace_back(key(k), k);
    }
    check_same(o, l);
    for (std::size_t i = 1; i + 1 < size; i += 2) {
        const int op = data[i] % 8, arg = data[i + 1];
        const auto k = key(arg % keys);
        const auto at = l.empty() ? 0 : static_cast<std::size_t>(arg) % l.size();
        switch (op) {
        case 0:
        case 1:
            if (o.emplace(k, arg).second != (in(l, k) == l.end())) std::abort();
            if (in(l, k) == l.end()) l.emplace_back(k, arg);
            break;
        case 2:
            o[k] = -arg;
            if (const auto it = in(l, k); it != l.end()) it->second = -arg;
            else l.emplace_back(k, -arg);
            break;
        case 3:
            if (o.erase(k) != (in(l, k) == l.end() ? 0U : 1U)) std::abort();
            if (const auto it = in(l, k); it != l.end()) l.erase(it);
            break;
        case 4:
            if (l.empty()) break;
            o.erase(o.begin() + static_cast<std::ptrdiff_t>(at));
            l.erase(l.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case 5: {
            const auto n = std::min<std::size_t>(static_cast<std::size_t>(arg) / keys, l.size() - at);
            o.erase(o.begin() + static_cast<std::ptrdiff_t>(at), o.begin() + static_cast<std::ptrdiff_t>(at + n));
            l.erase(l.begin() + static_cast<std::ptrdiff_t>(at), l.begin() + static_cast<std::ptrdiff_t>(at + n));
            break;
        }
        case 6: {
            Object copy = o;
            o = std::move(copy);
            break;
        }
        default:
            if (arg < 16) {
                o.clear();
                l.clear();
            }
            break;
        }
        check_same(o, l);
    }
    return 0;
}
