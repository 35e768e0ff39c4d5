// semver_compare(a, b) is the reverse of semver_compare(b, a); a text equals itself.
#include <cstdlib>
#include <string>

#include "util/strings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace s = device_manager::util::strings;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const auto cut = all.find('\n');
    const auto a = all.substr(0, cut);
    const auto b = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    if (s::semver_compare(a, b) != (0 <=> s::semver_compare(b, a))) std::abort();
    if (s::semver_compare(a, a) != 0) std::abort();
    if (s::is_newer_version(a, b) && s::is_newer_version(b, a)) std::abort();
    (void)s::release_triple(a);
    return 0;
}
