#pragma once

#include <string>

namespace korva::core::json {

// The exact text of one JSON value: captured verbatim when read, written
// verbatim (an empty text is written as null, so the output stays JSON).
struct raw_json {
    std::string str;

    friend bool operator==(const raw_json&, const raw_json&) = default;
};

}  // namespace korva::core::json
