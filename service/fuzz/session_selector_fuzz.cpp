// links: service
// Arbitrary bytes into the session selector parser. Either an error text, or
// a selector whose fields agree with one another and with the trimmed input.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/sessions/session.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto s = korva::service::sessions::parse_selector(input);
    const std::string_view text = s.text;
    check(input.find(text) != std::string_view::npos);
    check(text.empty() || (!blank(text.front()) && !blank(text.back())));
    if (!s.error.empty()) {
        check(s.id == 0 && !s.has_index && s.name.empty());
        return 0;
    }
    check(!text.empty());
    if (s.all) {
        check(text == "*" || text == "all");
        check(s.ambiguous && s.id == 0 && !s.has_index && s.name.empty());
        return 0;
    }
    // An id, an index, or a name: never two kinds at once, and the name is
    // part of the text.
    check(s.ambiguous == (!s.has_index && s.name.size() > 0 && s.id == 0));
    if (s.has_index) check(s.id == 0);
    if (s.id != 0) check(!s.has_index && s.name.empty());
    check(text.find(s.name) != std::string_view::npos);
    if (!s.has_index && s.name.empty()) check(s.id != 0 || text.find_first_not_of("#0") == text.npos);
    // Parsing the text again gives the same selector.
    const auto again = korva::service::sessions::parse_selector(text);
    check(again.all == s.all && again.ambiguous == s.ambiguous && again.id == s.id &&
          again.index == s.index && again.has_index == s.has_index && again.name == s.name &&
          again.error == s.error && again.text == s.text);
    return 0;
}
