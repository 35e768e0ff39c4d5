// Any text through the cube's and the gamepad's parameter readers; a record
// that reads drives one mapping and one contact and step: no crash, and every
// error names a key or lists the variants.
#include <cstdlib>
#include <string>
#include <string_view>

#include "demos/cube_sim.hpp"
#include "demos/gamepad_map.hpp"
#include "service/json_text.hpp"

namespace {

namespace cs = device_manager::demos::cube_sim;
namespace gm = device_manager::demos::gamepad_map;

// Of a text that is JSON, the error points at a key or at the record, or
// names the choices; a text that is not is told by the parser.
void check_error(bool is_json, const std::string& e) {
    if (is_json && e.find('`') == std::string::npos && e.find("expected struct ") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    device_manager::json::TokenDoc doc;
    const bool is_json = doc.parse(text);
    if (const auto cube = cs::read_cube_params_text(text)) {
        cs::CubeSim sim;
        const device_manager::demos::Vec3 cursor{cube->target_position[0], cube->target_position[1],
                                                 cube->target_position[2]};
        const auto c = cs::collide(sim, cursor, *cube, cs::CURSOR_RADIUS);
        cs::step(sim, cursor, c.force, *cube, 0.001);
    } else {
        check_error(is_json, cube.error());
    }
    if (const auto pad = gm::read_gamepad_params_text(text)) {
        gm::GamepadInputs in;
        in.cursor = {pad->deadzone, pad->cursor_range, pad->rumble_gain};
        in.orientation = {pad->grip_range_deg, 0.5, -0.5, 0.5};
        const auto s = gm::map_inputs(in, *pad);
        for (const double v : {s.lx, s.ly, s.rx, s.ry})
            if (!(v >= -1 && v <= 1)) std::abort();
        for (const double v : {s.lt, s.rt})
            if (!(v >= 0 && v <= 1)) std::abort();
    } else {
        check_error(is_json, pad.error());
    }
    return 0;
}
