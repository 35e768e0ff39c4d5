// Any condition text: a tree or one of the nine errors; a tree evaluates
// against three fixed contexts and prints its debug form.
#include <array>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "hid/dsl/condition_eval.hpp"
#include "hid/dsl/condition_parser.hpp"

namespace {

namespace dsl = device_manager::hid::dsl;

std::array<dsl::DslConditionContext, 3> make_contexts() {
    std::array<dsl::DslConditionContext, 3> c{};
    c[1].app_name = "Blender";
    c[1].url = "https://cad.onshape.com/";
    c[1].active_gestures = {"Pan", "Move"};
    c[1].held_keys = {"Shift", "a"};
    c[1].values = {0.1f, 0.2f, 0.3f, 10, -60, 5, 0.01f};
    c[1].button_a = c[1].button_c = true;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    c[2].app_name = std::string("\xff\0x", 3);
    c[2].values = {nan, inf, -inf, nan, 0, -0.0f, std::numeric_limits<float>::denorm_min()};
    c[2].button_b = true;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto contexts = make_contexts();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto r = dsl::parse_condition(text);
    if (const auto* e = std::get_if<dsl::ParseError>(&r)) {
        if (e->display().empty()) std::abort();
        return 0;
    }
    const auto& tree = std::get<dsl::ConditionExpr>(r);
    for (const auto& c : contexts) (void)dsl::evaluate(tree, c);
    if (tree.debug().empty()) std::abort();
    return 0;
}
