#pragma once

// The product configuration built into the hub; only its "pie" member is read.

#include <string_view>

#include "pie/config_record.hpp"

namespace device_manager::pie {

extern const std::string_view product_config_text;

// The shipped pie configuration, read anew on every call.
PieConfig default_pie_config();
// The "pie" of a product text; a text without a valid one stops the program
// (a build fault, never the user's).
PieConfig pie_config_of_product(std::string_view text);

}  // namespace device_manager::pie
