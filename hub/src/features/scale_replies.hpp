#pragma once

// The numbers the navigation features read out of service replies.

#include <optional>
#include <string_view>

namespace device_manager::features {

// The force-scale gain of a settings reply: "data" as a number or as a text
// holding one (how the settings route answers), else the whole body as a
// number. Always finite; none when the body holds no such number.
std::optional<double> gain_of_reply(std::string_view body);

// "/data/transform/scale/x" of a transform or mount reply, when it is a finite
// number above 0.
std::optional<double> scale_x_of_reply(std::string_view body);

}  // namespace device_manager::features
