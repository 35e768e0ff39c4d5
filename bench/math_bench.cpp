// links: core
// The math hot paths: surface normals of distance functions (every tick of the SDF and
// navigation modules) and basis conversion of transforms (every session snapshot). Each run
// also counts heap allocations inside the timed loop, which must stay at zero.

#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <atomic>
#include <boost/describe/enum_to_string.hpp>
#include <cstdlib>
#include <new>

#include "core/math/basis.hpp"
#include "core/math/sdf/eval.hpp"

// Out of line, so the compiler does not pair malloc and free with new and delete expressions.

namespace {

using namespace korva::core::math::sdf::sdf3;

primitives::shape bench_shape(primitives::primitive kind) {
    primitives::shape s{kind, {}};
    s.parameters.n = glm::vec3(0.3f, 0.8f, -0.5f);
    s.parameters.b = glm::vec3(0.5f, 0.25f, 1.f);
    return s;
}

void BM_estimate_normal(benchmark::State& state) {
    const auto kind = static_cast<primitives::primitive>(state.range(0));
    const eval::sdf_function sdf = eval::make_sdf(bench_shape(kind));
    const eval::cached_sdf handle(sdf);
    glm::vec3 p(0.4f, -0.3f, 0.9f);
    {
        korva::bench::allocation_meter count(state, true);
        for (auto _ : state) {
            benchmark::DoNotOptimize(p);
            const glm::vec3 n = eval::estimate_normal(handle, p, 0.001f);
            benchmark::DoNotOptimize(n);
            p.x += 1e-6f;
        }
    }
    state.SetLabel(boost::describe::enum_to_string(kind, "?"));
}
BENCHMARK(BM_estimate_normal)
    ->Arg(static_cast<int>(primitives::primitive::sphere))
    ->Arg(static_cast<int>(primitives::primitive::rounded_box))
    ->Arg(static_cast<int>(primitives::primitive::ellipsoid))
    ->Arg(static_cast<int>(primitives::primitive::capsule))
    ->Arg(static_cast<int>(primitives::primitive::capped_cylinder))
    ->Arg(static_cast<int>(primitives::primitive::plane));

void BM_basis_transform(benchmark::State& state) {
    const korva::core::basis_converter basis(korva::core::axes{{0, 2, 4}}, state.range(0) != 0);
    korva::core::transform t{
        {0.1f, 0.2f, 0.3f}, glm::normalize(glm::quat(0.9f, 0.1f, -0.3f, 0.2f)), {1.f, 2.f, 0.5f}};
    {
        korva::bench::allocation_meter count(state, true);
        for (auto _ : state) {
            benchmark::DoNotOptimize(t);
            const auto converted = basis.transform(t);
            benchmark::DoNotOptimize(converted);
            const auto back = basis.inverse_transform(converted);
            benchmark::DoNotOptimize(back);
        }
    }
    state.SetLabel(basis.permutation_to_string());
}
BENCHMARK(BM_basis_transform)->Arg(0)->Arg(1);

}  // namespace
