#pragma once

#include <string>

namespace korva::test {

// Whether `part` occurs in `text` (a log, a reply).
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace korva::test
