// Any text read by the token document's own scanner and by nlohmann's
// reader alone: the same verdict, the same error and the same tokens.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "service/json_text.hpp"

namespace {

namespace j = device_manager::json;

bool same(const j::TokenDoc& a, const j::TokenDoc& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &x = a.at(i), &y = b.at(i);
        if (x.type != y.type || x.end != y.end) return false;
        switch (x.type) {
        case j::Tok::Int:
            if (x.i != y.i) return false;
            break;
        case j::Tok::Uint:
            if (x.u != y.u) return false;
            break;
        case j::Tok::Float:
            if (std::memcmp(&x.d, &y.d, sizeof x.d) != 0) return false;
            break;
        case j::Tok::String:
        case j::Tok::Key:
            if (a.text(x) != b.text(y)) return false;
            break;
        default: break;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static j::TokenDoc scanned, general;
    const bool a = scanned.parse(text), b = general.parse_general(text);
    if (a != b) std::abort();
    if (a ? !same(scanned, general) : scanned.error() != general.error()) std::abort();
    return 0;
}
