#pragma once

// The service version the freeze, the duck, slow motion, the position hold's
// clutch route and the pie's workspace-pivot flag need: 3.5.3 or later, and
// not a "demofair" build. An empty version (no service manager) fails.

#include <string_view>

#include "util/strings.hpp"

namespace device_manager::features::version_gate {

inline bool passes(std::string_view version) noexcept {
    if (version.empty() || version.find("demofair") != std::string_view::npos) return false;
    return util::strings::semver_triple(version) >= util::strings::Triple{3, 5, 3};
}

}  // namespace device_manager::features::version_gate
