#pragma once

#include <cstdlib>
#include <cxxabi.h>
#include <string>
#include <string_view>
#include <typeinfo>

#include "core/log.hpp"

namespace korva::core {

// Every non-overlapping occurrence of `pattern`, left to right; text brought in
// by a replacement is not searched again. An empty pattern changes nothing.
std::string replace(std::string_view text, std::string_view pattern, std::string_view replacement);

namespace detail {
std::string readable_type_name(const char* mangled);
}  // namespace detail

// The demangled name of T without "class ", "struct " and "korva::", computed
// once per type. Empty when no name could be produced.
template <class T>
const std::string& human_readable_name() {
    static const std::string class_name = detail::readable_type_name(typeid(T).name());
    return class_name;
}

}  // namespace korva::core
