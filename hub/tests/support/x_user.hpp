#pragma once

// The program's page pressed and typed into as a user would: its elements
// found by id through the page driver, then the display's pointer and keys
// (x_window.hpp). Include it last: Xlib's macros clash with most headers.

#include <optional>
#include <string>
#include <utility>

#include "framework/ordered_json.hpp"

#include "support/page_driver.hpp"
#include "support/x_window.hpp"

namespace hub_test {

// The middle of a page element, in CSS pixels of the page, brought into
// view first; nothing when the page has no such element. Elements are found
// by id, so that the page may lay them out as it likes; in the main page, or
// in the window showing `page`.
inline std::optional<std::pair<int, int>> element_middle(const PageDriver& driver, const std::string& id,
                                                         const std::string& page = {}) {
    // A page still filling its panels moves what lies below them: the spot
    // is taken once two frames agree on it and the element is what lies there.
    const std::string script = "const e = document.getElementById(" + device_manager::ordered_json(id).dump() +
                               "); if (!e) return null; "
                               "const frame = () => new Promise((r) => requestAnimationFrame(() => r())); "
                               "let last = ''; "
                               "for (let i = 0; i < 100; i++) { "
                               "  e.scrollIntoView({block: 'center'}); await frame(); "
                               "  const b = e.getBoundingClientRect(); "
                               "  const at = [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; "
                               "  const there = document.elementFromPoint(at[0], at[1]); "
                               "  if (String(at) === last && there && (there === e || e.contains(there))) return at; "
                               "  last = String(at); await frame(); } "
                               "return null;";
    const auto r = page.empty() ? driver.run(script) : driver.run_in(page, script);
    const auto& at = r.contains("ok") ? r["ok"] : r;
    if (!at.is_array() || at.size() != 2 || !at[0].is_number() || !at[1].is_number()) return std::nullopt;
    return std::pair<int, int>{at[0].get<int>(), at[1].get<int>()};
}

inline bool press_element(Display* d, Window w, const PageDriver& driver, const std::string& id,
                          const std::string& page = {}) {
    const auto at = element_middle(driver, id, page);
    if (!at) return false;
    press(d, w, at->first, at->second);
    return true;
}

}  // namespace hub_test
