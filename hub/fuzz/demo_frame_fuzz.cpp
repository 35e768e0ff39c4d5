// Any text and id through the demos' snapshot readers: no crash, no read
// outside the text. And on compact snapshots written from records the bytes
// choose, the cursor and grip read back equal the records'.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "demos/device_frame.hpp"

namespace {

namespace df = device_manager::demos::device_frame;

void any_text(std::string_view text, std::string_view id) {
    (void)df::fast_json_f64(text, id);
    (void)df::fast_json_bool(text, id);
    if (const auto rest = df::after_key_value(text, id)) {
        if (rest->data() < text.data() || rest->data() + rest->size() != text.data() + text.size()) std::abort();
    }
    if (const auto block = df::fast_json_block(text, id, "cursor_position")) {
        if (block->data() < text.data() || block->data() + block->size() > text.data() + text.size()) std::abort();
        if (block->front() != '{' || block->back() != '}') std::abort();
    }
    (void)df::fast_parse_cursor(text, id);
    (void)df::fast_parse_grip(text);
}

bool same(double read, double written) { return std::memcmp(&read, &written, sizeof read) == 0; }

void round_trip(const unsigned char* data, std::size_t size) {
    constexpr std::size_t numbers = 7 * sizeof(double);
    if (size < numbers + 2) return;
    double v[7];
    std::memcpy(v, data, sizeof v);
    for (const double d : v)
        if (!std::isfinite(d)) return;  // written as null: nothing to read back
    const bool a = data[numbers] & 1, b = data[numbers] & 2, c = data[numbers] & 4;
    // Ids as arms have them.
    std::string id;
    for (std::size_t i = numbers + 1; i < size && id.size() < 16; ++i) id += "0123456789ABCDEF"[data[i] & 15];
    // The service writes the arm's id before its cursor.
    device_manager::ordered_json arm;
    arm["device_id"] = id;
    arm["cursor_position"] = {{"x", v[0]}, {"y", v[1]}, {"z", v[2]}};
    device_manager::ordered_json grip;
    grip["device_id"] = "G";
    grip["state"]["buttons"] = {{"a", a}, {"b", b}, {"c", c}};
    grip["state"]["orientation"] = {{"x", v[3]}, {"y", v[4]}, {"z", v[5]}, {"w", v[6]}};
    device_manager::ordered_json snapshot;
    snapshot["session_id"] = 1;
    snapshot["torvik3"] = device_manager::ordered_json::array({arm});
    snapshot["wireless_sarn_grip"] = device_manager::ordered_json::array({grip});
    const auto text = snapshot.dump();
    const auto cursor = df::fast_parse_cursor(text, id);
    if (!cursor || !same(cursor->x, v[0]) || !same(cursor->y, v[1]) || !same(cursor->z, v[2])) std::abort();
    const auto g = df::fast_parse_grip(text);
    if (!same(g.x, v[3]) || !same(g.y, v[4]) || !same(g.z, v[5]) || !same(g.w, v[6])) std::abort();
    if (g.a != a || g.b != b || g.c != c) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte: the id's length; the id, then the text.
    const std::size_t n = std::min<std::size_t>(data[0], size - 1);
    const std::string id(reinterpret_cast<const char*>(data) + 1, n);
    const std::string text(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
    any_text(text, id);
    round_trip(data, size);
    return 0;
}
