#include "core/utils.hpp"

namespace korva::core {

std::string replace(std::string_view text, std::string_view pattern, std::string_view replacement) {
    std::string out(text);
    if (pattern.empty()) return out;
    std::size_t pos = 0;
    while ((pos = out.find(pattern, pos)) != std::string::npos) {
        out.replace(pos, pattern.size(), replacement);
        pos += replacement.size();
    }
    return out;
}

namespace detail {

std::string readable_type_name(const char* mangled) {
    // The records name the lambda that computes the name, as its callers see it.
    return [mangled] {
        std::size_t length = 64;
        char* buffer = static_cast<char*>(std::malloc(length));
        if (!buffer) {
            KORVA_ERROR("unable to allocate the buffer");
            return std::string();
        }
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled, buffer, &length, &status);
        if (!demangled) {
            std::free(buffer);
            KORVA_ERROR("class name demangling failed for: {} with abi::__cxa_demangle status({})",
                        mangled, status);
            return std::string();
        }
        std::string name(demangled);
        std::free(demangled);
        name = replace(name, "class ", "");
        name = replace(name, "struct ", "");
        return replace(name, "korva::", "");
    }();
}

}  // namespace detail
}  // namespace korva::core
