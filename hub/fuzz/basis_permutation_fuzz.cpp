// Any permutation text: normalising is idempotent, and the canonical text
// parses to the axes its source gave.
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <string>

#include "service/basis.hpp"

namespace {
namespace basis = device_manager::service::basis;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto canonical = basis::normalize_basis_permutation(text);
    if (basis::normalize_basis_permutation(canonical) != canonical) std::abort();
    if (canonical.size() < 3 || canonical.size() > 6) std::abort();
    // One ASCII word is read as it stands.
    const bool one_ascii_word = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && std::string_view(" \t\r\n\v\f").find(c) == std::string_view::npos;
    });
    if (one_ascii_word) {
        const auto source = basis::parse_axes(text), again = basis::parse_axes(canonical);
        for (std::size_t i = 0; i < 3; ++i)
            if (source[i].axis != again[i].axis || source[i].negated != again[i].negated) std::abort();
    }
    const auto v = basis::apply_basis({1, 2, 3}, text);
    for (double c : v)
        if (c != 1 && c != 2 && c != 3 && c != -1 && c != -2 && c != -3) std::abort();
    return 0;
}
