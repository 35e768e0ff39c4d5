#include "core/frequency.hpp"

#include <fmt/format.h>

namespace korva::core {

std::string frequency::to_string() const {
    return fmt::format("{}Hz", _hertz);
}

}  // namespace korva::core
