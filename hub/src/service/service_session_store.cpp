#include "service/service_session_store.hpp"

#include <algorithm>

namespace device_manager::service::service_session_store {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> started_time_key(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto a = text.find_first_not_of(space);
    if (a == std::string_view::npos) return std::nullopt;
    std::string t(text.substr(a, text.find_last_not_of(space) - a + 1));
    std::replace(t.begin(), t.end(), 'T', ' ');
    const auto dot = t.find('.');
    const std::string_view whole = std::string_view(t).substr(0, dot);
    const std::string_view fraction = dot == std::string::npos ? std::string_view() : std::string_view(t).substr(dot + 1);
    if (whole.size() != 19) return std::nullopt;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
        if (want == '0' ? !digit(whole[i]) : whole[i] != want) return std::nullopt;
    }
    if (!std::all_of(fraction.begin(), fraction.end(), digit)) return std::nullopt;
    std::string key(whole);
    key += '.';
    key += fraction;
    if (fraction.size() < 9) key.append(9 - fraction.size(), '0');
    return key;
}

}  // namespace device_manager::service::service_session_store
