#include "demos/gel_runner.hpp"

namespace device_manager::demos::gel_runner {

RestGrid rest_grid() {
    constexpr std::size_t rows = 10, cols = 10;
    constexpr double spacing = 0.1, origin = -0.45;
    RestGrid g{rows, cols, {}};
    g.nodes.reserve(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            g.nodes.push_back({origin + spacing * static_cast<double>(r), 0.0, origin + spacing * static_cast<double>(c)});
    return g;
}

}  // namespace device_manager::demos::gel_runner
