#pragma once

// What the demos send on their service sessions, and what they read back out
// of each snapshot: scans of the text, never a parsed document.

#include <optional>
#include <string>
#include <string_view>

namespace device_manager::demos::device_frame {

// {"session":{"configure":{"basis":{"permutation":"XZ_Y"},"profile":{"name":PROFILE}}}}
std::string session_configure_json(std::string_view profile);
// The arm's cursor preset: the override, else by arm kind; none for "raw".
std::optional<std::string> cursor_preset_json(std::string_view device_id, bool is_pellan,
                                              std::optional<std::string_view> preset_override);

// Readers. A key is given bare and searched with its quotes; the first
// occurrence counts. Nothing (or false) for a missing or malformed value.
std::optional<double> fast_json_f64(std::string_view text, std::string_view key) noexcept;
bool fast_json_bool(std::string_view text, std::string_view key) noexcept;
// The rest of the text from the key's value on.
std::optional<std::string_view> after_key_value(std::string_view text, std::string_view key) noexcept;
// From the first '{' after the key that follows the anchor to the first '}'
// after it (nested braces are not counted).
std::optional<std::string_view> fast_json_block(std::string_view text, std::string_view anchor,
                                                std::string_view key) noexcept;

struct Cursor {
    double x = 0, y = 0, z = 0;
};
// The same reading to the bit (a NaN equals itself, 0 and -0 differ).
bool same_reading(const Cursor& a, const Cursor& b) noexcept;

// The arm's record is found by "device_id":"ID" (the id escaped as the
// snapshot writes it), so a longer id or the same digits elsewhere never
// stand in for it. Built once per session: reading allocates nothing.
class CursorReader {
public:
    explicit CursorReader(std::string_view device_id);
    std::optional<Cursor> operator()(std::string_view text) const noexcept;
    const std::string& anchor() const noexcept { return _anchor; }

private:
    std::string _anchor;
};
std::optional<Cursor> fast_parse_cursor(std::string_view text, std::string_view device_id);

struct GripSample {
    double x = 0, y = 0, z = 0, w = 1;
    bool a = false, b = false, c = false;
};
// The first wireless grip's orientation and buttons; the defaults without one.
GripSample fast_parse_grip(std::string_view text) noexcept;

// Whether the frame names a Pellan arm, or a left-handed one, anywhere.
bool names_pellan(std::string_view text) noexcept;
bool names_left_handed(std::string_view text) noexcept;

}  // namespace device_manager::demos::device_frame
