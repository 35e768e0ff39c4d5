#pragma once

// One callable of several lambdas, for std::visit.

namespace device_manager::hid::manager {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace device_manager::hid::manager
