// Byte-exact texts of every device record, compact and (full records)
// indented, from the fixtures whose floats pin the writer's forms.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.hpp"
#include "service/serialization/devices/all.hpp"
#include "service/serialization/devices/expert.hpp"
#include "support/json_text.hpp"

namespace {

using namespace korva;
namespace fx = korva::test::state_fixtures;
namespace t3 = korva::serialization::torvik3;
namespace sg = korva::serialization::sarn_grip;
namespace wsg = korva::serialization::wireless_sarn_grip;
using korva::test::json_text;
using korva::test::pretty_json_text;

struct golden {
    const char* name;
    std::function<std::string()> text;
    const char* expected;
};

template <class Record, class Fill>
std::function<std::string()> compact_of(Fill fill) {
    return [fill] {
        Record r;
        fill(r);
        return json_text(r);
    };
}

template <class Record, class Fill>
std::function<std::string()> pretty_of(Fill fill) {
    return [fill] {
        Record r;
        fill(r);
        return pretty_json_text(r);
    };
}

void expect_goldens(const std::initializer_list<golden>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text(), c.expected);
    }
}

TEST(StateRecordGoldens, CompactTexts) {
    expect_goldens({
        {"arm v3.1 full", compact_of<t3::v3_1::full>([](auto& r) { t3::to_serializable(fx::arm(), r, fx::defaults()); }),
         R"({"device_id":"00B2","config":{"type":"torvik3x","device_info":{"major_version":2,"minor_)"
         R"(version":5,"id":"00B2","device_type":3,"uuid":"u-1"},"port":"/dev/ttyACM0","extended_dev)"
         R"(ice_id":"e-1","extended_firmware_version":"f-1","gravity_compensation":{"enabled":true,")"
         R"(scaling_factor":0.1},"handedness":"right","streaming_mode":"USB","torque_scaling":{"enab)"
         R"(led":true},"home_return":{"enabled":false},"preset":"defaults","basis":{"permutation":"X)"
         R"(YZ"},"mount":{},"filters":{"force_gate":{"gain":0.5},"damping":{"scalar":-1}}},"state":{)"
         R"("angular_position":{"a0":0.5,"a1":-0.5,"a2":1},"angular_velocity":{"a0":0,"a1":0,"a2":0})"
         R"(,"body_orientation":{"w":1,"x":0,"y":-0,"z":0.1},"cursor_position":{"x":0.1,"y":1e-09,"z)"
         R"(":null},"cursor_velocity":{"x":1e+05,"y":-0,"z":0},"current_cursor_force":{"x":1,"y":2,")"
         R"(z":3},"current_cursor_position":{"x":0,"y":0,"z":0},"current_angular_torques":{"a0":0.25)"
         R"(,"a1":0,"a2":0},"current_angular_position":{"a0":0,"a1":0,"a2":0.125},"mode":"position",)"
         R"("control_domain":"cartesian","control_mode":"force","transform":{},"transform_velocity":)"
         R"({}},"status":{"calibrated":true,"in_use":false,"power_supply":true,"ready":true,"started)"
         R"(":true}})"},
        {"arm v3.1 full, both stages and euler on", compact_of<t3::v3_1::full>([](auto& r) { t3::to_serializable(fx::arm(), r, fx::everything_on()); }),
         R"({"device_id":"00B2","config":{"type":"torvik3x","device_info":{"major_version":2,"minor_)"
         R"(version":5,"id":"00B2","device_type":3,"uuid":"u-1"},"port":"/dev/ttyACM0","extended_dev)"
         R"(ice_id":"e-1","extended_firmware_version":"f-1","gravity_compensation":{"enabled":true,")"
         R"(scaling_factor":0.1},"handedness":"right","streaming_mode":"USB","torque_scaling":{"enab)"
         R"(led":true},"home_return":{"enabled":false},"safety":{"schema_version":1,"stationary_prel)"
         R"(oad_safety_enabled":true,"workspace_boundary_safety_enabled":true,"workspace_auto_scalin)"
         R"(g_enabled":true,"auto_gravity_compensation_enabled":true,"risk_total_preset":"middle","h)"
         R"(igh_velocity_preset":"middle","held_slip_preset":"middle","held_static_velocity_preset":)"
         R"("middle"},"preset":"defaults","basis":{"permutation":"XYZ"},"mount":{},"filters":{"force)"
         R"(_gate":{"gain":0.5},"damping":{"scalar":-1}}},"state":{"angular_position":{"a0":0.5,"a1")"
         R"(:-0.5,"a2":1},"angular_velocity":{"a0":0,"a1":0,"a2":0},"body_orientation":{"w":1,"x":0,)"
         R"("y":-0,"z":0.1,"euler":{"x":0,"y":-0,"z":11.53462}},"cursor_position":{"x":0.1,"y":1e-09)"
         R"(,"z":null},"cursor_velocity":{"x":1e+05,"y":-0,"z":0},"current_cursor_force":{"x":1,"y":)"
         R"(2,"z":3},"current_cursor_position":{"x":0,"y":0,"z":0},"current_angular_torques":{"a0":0)"
         R"(.25,"a1":0,"a2":0},"current_angular_position":{"a0":0,"a1":0,"a2":0.125},"mode":"positio)"
         R"(n","control_domain":"cartesian","control_mode":"force","fsm_state":"cursor_ebrake","tran)"
         R"(sform":{},"transform_velocity":{}},"status":{"calibrated":true,"in_use":false,"power_sup)"
         R"(ply":true,"ready":true,"started":true,"safety":{"motor_driver":{"ports":[{"port":1,"held)"
         R"(":false,"error_code":0,"error":"none"},{"port":2,"held":true,"error_code":9,"error":"unk)"
         R"(nown"},{"port":3,"held":false,"error_code":3,"error":"OVER_CURRENT"}]}}}})"},
        {"arm v3.1 streaming", compact_of<t3::v3_1::streaming>([](auto& r) { t3::to_serializable(fx::arm(), r, fx::defaults()); }),
         R"({"device_id":"00B2","state":{"angular_position":{"a0":0.5,"a1":-0.5,"a2":1},"angular_vel)"
         R"(ocity":{"a0":0,"a1":0,"a2":0},"body_orientation":{"w":1,"x":0,"y":-0,"z":0.1},"cursor_po)"
         R"(sition":{"x":0.1,"y":1e-09,"z":null},"cursor_velocity":{"x":1e+05,"y":-0,"z":0},"current)"
         R"(_cursor_force":{"x":1,"y":2,"z":3},"current_cursor_position":{"x":0,"y":0,"z":0},"curren)"
         R"(t_angular_torques":{"a0":0.25,"a1":0,"a2":0},"current_angular_position":{"a0":0,"a1":0,")"
         R"(a2":0.125},"mode":"position","control_domain":"cartesian","control_mode":"force","transf)"
         R"(orm":{},"transform_velocity":{}},"status":{"calibrated":true,"in_use":false,"power_suppl)"
         R"(y":true,"ready":true,"started":true}})"},
        {"arm v3.0", compact_of<t3::v3_0::full>([](auto& r) { t3::to_serializable(fx::arm(), r); }),
         R"({"config":{"type":"torvik3x","device_info":{"firmware_version":5,"hardware_version":2,"m)"
         R"(ajor_version":2,"minor_version":5,"id":"00B2","model":3,"device_type":3,"uuid":"u-1"},"e)"
         R"(xtended_device_id":"e-1","extended_firmware_version":"f-1","gravity_compensation":{"enab)"
         R"(led":true,"scaling_factor":0.1},"handedness":"right","torque_scaling":{"enabled":true}},)"
         R"("device_id":"00B2","state":{"angular_position":{"a0":0.5,"a1":-0.5,"a2":1},"angular_velo)"
         R"(city":{"a0":0,"a1":0,"a2":0},"body_orientation":{"x":0,"y":-0,"z":0.1,"w":1},"calibrated)"
         R"(":true,"cursor_position":{"x":0.1,"y":1e-09,"z":null},"cursor_velocity":{"x":1e+05,"y":-)"
         R"(0,"z":0},"in_use":false,"mode":"position","control_domain":"cartesian","control_mode":"f)"
         R"(orce","power_supply":true,"ready":true,"started":true},"status":{"initialization_receive)"
         R"(d":{"body_orientation":false,"device_handedness":true,"device_info":true,"extended_devic)"
         R"(e_id":false,"extended_firmware_version":false,"gravity_compensation":false,"torque_scali)"
         R"(ng":false},"port":"/dev/ttyACM0"}})"},
        {"wired grip v3.1 full", compact_of<sg::v3_1::full>([](auto& r) { sg::to_serializable(fx::grip(), r, fx::defaults()); }),
         R"({"device_id":"4660","config":{"port":"/dev/ttyUSB1","type":"sarn_grip","preset":"default)"
         R"(s","basis":{"permutation":"XYZ"},"mount":{}},"state":{"button":true,"hall":200,"orientat)"
         R"(ion":{"w":0.5,"x":0.5,"y":-0.5,"z":0.5},"transform":{},"transform_velocity":{}},"status")"
         R"(:{"error":7,"ready":true}})"},
        {"wired grip v3.1 streaming, euler on", compact_of<sg::v3_1::streaming>([](auto& r) { sg::to_serializable(fx::grip(), r, fx::everything_on()); }),
         R"({"device_id":"4660","state":{"button":true,"hall":200,"orientation":{"w":0.5,"x":0.5,"y")"
         R"(:-0.5,"z":0.5,"euler":{"x":0,"y":-90,"z":90}},"transform":{},"transform_velocity":{}},"s)"
         R"(tatus":{"error":7,"ready":true}})"},
        {"wired grip v3.0", compact_of<sg::v3_0::full>([](auto& r) { sg::to_serializable(fx::grip(), r); }),
         R"({"device_id":"4660","button":true,"error":7,"hall":200,"orientation":{"x":0.5,"y":-0.5,")"
         R"(z":0.5,"w":0.5}})"},
        {"wireless v3.1 full", compact_of<wsg::v3_1::full>([](auto& r) { wsg::to_serializable(fx::wireless(), r, fx::defaults()); }),
         R"({"device_id":"513","config":{"port":"/dev/ttyACM1","type":"wireless_sarn_grip","major_ve)"
         R"(rsion":3,"minor_version":1,"hardware_version":2,"streaming_mode":"USB","preset":"default)"
         R"(s","basis":{"permutation":"XYZ"},"mount":{}},"state":{"battery_voltage":4,"battery_level)"
         R"(":0.6666667,"buttons":{"a":true,"b":true,"c":true},"hall":31,"orientation":{"w":1,"x":0,)"
         R"("y":0,"z":0},"transform":{},"transform_velocity":{}},"status":{"connected":true,"awake":)"
         R"(true,"ready":true}})"},
        {"wireless v3.1 full, both stages on", compact_of<wsg::v3_1::full>([](auto& r) { wsg::to_serializable(fx::wireless(), r, fx::everything_on()); }),
         R"({"device_id":"513","config":{"port":"/dev/ttyACM1","type":"wireless_sarn_grip","major_ve)"
         R"(rsion":3,"minor_version":1,"hardware_version":2,"streaming_mode":"USB","preset":"default)"
         R"(s","basis":{"permutation":"XYZ"},"mount":{}},"state":{"battery_voltage":4,"battery_level)"
         R"(":0.6666667,"buttons":{"a":true,"b":true,"c":true},"hall":31,"orientation":{"w":1,"x":0,)"
         R"("y":0,"z":0,"euler":{"x":0,"y":0,"z":0}},"acceleration":{"x":0,"y":0,"z":9.81},"angular_)"
         R"(rate_dps":12,"transform":{},"transform_velocity":{}},"status":{"connected":true,"awake":)"
         R"(true,"ready":true,"charging":true}})"},
        {"wireless v3.1 full extended", compact_of<wsg::v3_1::full_extended>([](auto& r) { wsg::to_serializable(fx::wireless(), r, fx::defaults()); }),
         R"({"device_id":"513","config":{"port":"/dev/ttyACM1","type":"custom_sarn_grip","major_vers)"
         R"(ion":3,"minor_version":1,"hardware_version":2,"streaming_mode":"USB","preset":"defaults")"
         R"(,"basis":{"permutation":"XYZ"},"mount":{}},"state":{"battery_voltage":4,"battery_level":)"
         R"(0.6666667,"buttons":{"a":true,"b":true,"c":true},"hall":31,"orientation":{"w":1,"x":0,"y)"
         R"(":0,"z":0},"transform":{},"transform_velocity":{},"extension_data":[5,255,1,144,0,0,0,0,)"
         R"(0,0,0,128]},"status":{"connected":true,"awake":true,"ready":true}})"},
        {"wireless v3.1 streaming extended", compact_of<wsg::v3_1::streaming_extended>([](auto& r) { wsg::to_serializable(fx::wireless(), r, fx::defaults()); }),
         R"({"device_id":"513","state":{"battery_voltage":4,"battery_level":0.6666667,"buttons":{"a")"
         R"(:true,"b":true,"c":true},"hall":31,"orientation":{"w":1,"x":0,"y":0,"z":0},"transform":{)"
         R"(},"transform_velocity":{},"extension_data":[5,255,1,144,0,0,0,0,0,0,0,128]},"status":{"c)"
         R"(onnected":true,"awake":true,"ready":true}})"},
        {"Tamo full", compact_of<serialization::tamo::full>([](auto& r) { serialization::tamo::to_serializable(fx::wireless(), r, fx::defaults()); }),
         R"({"device_id":"513","config":{"port":"/dev/ttyACM1","type":"tamo","major_version":3,"mino)"
         R"(r_version":1,"hardware_version":2,"streaming_mode":"USB","preset":"defaults","basis":{"p)"
         R"(ermutation":"XYZ"},"mount":{}},"state":{"battery_voltage":4,"battery_level":0.6666667,"b)"
         R"(uttons":{"down":true,"up":false,"right":true,"left":false},"trigger":255,"wheel":4,"hall)"
         R"(":31,"orientation":{"w":1,"x":0,"y":0,"z":0},"transform":{},"transform_velocity":{},"ext)"
         R"(ension_data":[5,255,1,144,0,0,0,0,0,0,0,128]},"status":{"awake":true}})"},
        {"Ossery full, both stages on", compact_of<serialization::ossery::full>([](auto& r) { serialization::ossery::to_serializable(fx::wireless(), r, fx::everything_on()); }),
         R"({"device_id":"513","config":{"port":"/dev/ttyACM1","type":"ossery","major_version":3,"mi)"
         R"(nor_version":1,"hardware_version":2,"streaming_mode":"USB","preset":"defaults","basis":{)"
         R"("permutation":"XYZ"},"mount":{}},"state":{"battery_voltage":4,"battery_level":0.6666667,)"
         R"("buttons":{"a":true,"b":false,"c":true,"d":false,"e":false,"f":false},"trigger":255,"hal)"
         R"(l":31,"orientation":{"w":1,"x":0,"y":0,"z":0,"euler":{"x":0,"y":0,"z":0}},"acceleration")"
         R"(:{"x":0,"y":0,"z":9.81},"angular_rate_dps":12,"transform":{},"transform_velocity":{},"ex)"
         R"(tension_data":[5,255,1,144,0,0,0,0,0,0,0,128]},"status":{"awake":true,"charging":true}})"},
        {"wireless v3.0", compact_of<wsg::v3_0::full>([](auto& r) { wsg::to_serializable(fx::wireless(), r); }),
         R"({"device_id":"513","battery_level":0.6666667,"buttons":{"a":true,"b":true,"c":true},"hal)"
         R"(l":31,"orientation":{"x":0,"y":0,"z":0,"w":1}})"},
    });
}

TEST(StateRecordGoldens, IndentedTextsOfTheFullRecords) {
    expect_goldens({
        {"arm v3.1 full", pretty_of<t3::v3_1::full>([](auto& r) { t3::to_serializable(fx::arm(), r, fx::defaults()); }),
         R"({
   "device_id": "00B2",
   "config": {
      "type": "torvik3x",
      "device_info": {
         "major_version": 2,
         "minor_version": 5,
         "id": "00B2",
         "device_type": 3,
         "uuid": "u-1"
      },
      "port": "/dev/ttyACM0",
      "extended_device_id": "e-1",
      "extended_firmware_version": "f-1",
      "gravity_compensation": {
         "enabled": true,
         "scaling_factor": 0.1
      },
      "handedness": "right",
      "streaming_mode": "USB",
      "torque_scaling": {
         "enabled": true
      },
      "home_return": {
         "enabled": false
      },
      "preset": "defaults",
      "basis": {
         "permutation": "XYZ"
      },
      "mount": {},
      "filters": {
         "force_gate": {
            "gain": 0.5
         },
         "damping": {
            "scalar": -1
         }
      }
   },
   "state": {
      "angular_position": {
         "a0": 0.5,
         "a1": -0.5,
         "a2": 1
      },
      "angular_velocity": {
         "a0": 0,
         "a1": 0,
         "a2": 0
      },
      "body_orientation": {
         "w": 1,
         "x": 0,
         "y": -0,
         "z": 0.1
      },
      "cursor_position": {
         "x": 0.1,
         "y": 1e-09,
         "z": null
      },
      "cursor_velocity": {
         "x": 1e+05,
         "y": -0,
         "z": 0
      },
      "current_cursor_force": {
         "x": 1,
         "y": 2,
         "z": 3
      },
      "current_cursor_position": {
         "x": 0,
         "y": 0,
         "z": 0
      },
      "current_angular_torques": {
         "a0": 0.25,
         "a1": 0,
         "a2": 0
      },
      "current_angular_position": {
         "a0": 0,
         "a1": 0,
         "a2": 0.125
      },
      "mode": "position",
      "control_domain": "cartesian",
      "control_mode": "force",
      "transform": {},
      "transform_velocity": {}
   },
   "status": {
      "calibrated": true,
      "in_use": false,
      "power_supply": true,
      "ready": true,
      "started": true
   }
})"},
        {"arm v3.0", pretty_of<t3::v3_0::full>([](auto& r) { t3::to_serializable(fx::arm(), r); }),
         R"({
   "config": {
      "type": "torvik3x",
      "device_info": {
         "firmware_version": 5,
         "hardware_version": 2,
         "major_version": 2,
         "minor_version": 5,
         "id": "00B2",
         "model": 3,
         "device_type": 3,
         "uuid": "u-1"
      },
      "extended_device_id": "e-1",
      "extended_firmware_version": "f-1",
      "gravity_compensation": {
         "enabled": true,
         "scaling_factor": 0.1
      },
      "handedness": "right",
      "torque_scaling": {
         "enabled": true
      }
   },
   "device_id": "00B2",
   "state": {
      "angular_position": {
         "a0": 0.5,
         "a1": -0.5,
         "a2": 1
      },
      "angular_velocity": {
         "a0": 0,
         "a1": 0,
         "a2": 0
      },
      "body_orientation": {
         "x": 0,
         "y": -0,
         "z": 0.1,
         "w": 1
      },
      "calibrated": true,
      "cursor_position": {
         "x": 0.1,
         "y": 1e-09,
         "z": null
      },
      "cursor_velocity": {
         "x": 1e+05,
         "y": -0,
         "z": 0
      },
      "in_use": false,
      "mode": "position",
      "control_domain": "cartesian",
      "control_mode": "force",
      "power_supply": true,
      "ready": true,
      "started": true
   },
   "status": {
      "initialization_received": {
         "body_orientation": false,
         "device_handedness": true,
         "device_info": true,
         "extended_device_id": false,
         "extended_firmware_version": false,
         "gravity_compensation": false,
         "torque_scaling": false
      },
      "port": "/dev/ttyACM0"
   }
})"},
        {"wired grip v3.1 full", pretty_of<sg::v3_1::full>([](auto& r) { sg::to_serializable(fx::grip(), r, fx::defaults()); }),
         R"({
   "device_id": "4660",
   "config": {
      "port": "/dev/ttyUSB1",
      "type": "sarn_grip",
      "preset": "defaults",
      "basis": {
         "permutation": "XYZ"
      },
      "mount": {}
   },
   "state": {
      "button": true,
      "hall": 200,
      "orientation": {
         "w": 0.5,
         "x": 0.5,
         "y": -0.5,
         "z": 0.5
      },
      "transform": {},
      "transform_velocity": {}
   },
   "status": {
      "error": 7,
      "ready": true
   }
})"},
        {"wireless v3.1 full", pretty_of<wsg::v3_1::full>([](auto& r) { wsg::to_serializable(fx::wireless(), r, fx::defaults()); }),
         R"({
   "device_id": "513",
   "config": {
      "port": "/dev/ttyACM1",
      "type": "wireless_sarn_grip",
      "major_version": 3,
      "minor_version": 1,
      "hardware_version": 2,
      "streaming_mode": "USB",
      "preset": "defaults",
      "basis": {
         "permutation": "XYZ"
      },
      "mount": {}
   },
   "state": {
      "battery_voltage": 4,
      "battery_level": 0.6666667,
      "buttons": {
         "a": true,
         "b": true,
         "c": true
      },
      "hall": 31,
      "orientation": {
         "w": 1,
         "x": 0,
         "y": 0,
         "z": 0
      },
      "transform": {},
      "transform_velocity": {}
   },
   "status": {
      "connected": true,
      "awake": true,
      "ready": true
   }
})"},
        {"wireless v3.1 full extended", pretty_of<wsg::v3_1::full_extended>([](auto& r) { wsg::to_serializable(fx::wireless(), r, fx::defaults()); }),
         R"({
   "device_id": "513",
   "config": {
      "port": "/dev/ttyACM1",
      "type": "custom_sarn_grip",
      "major_version": 3,
      "minor_version": 1,
      "hardware_version": 2,
      "streaming_mode": "USB",
      "preset": "defaults",
      "basis": {
         "permutation": "XYZ"
      },
      "mount": {}
   },
   "state": {
      "battery_voltage": 4,
      "battery_level": 0.6666667,
      "buttons": {
         "a": true,
         "b": true,
         "c": true
      },
      "hall": 31,
      "orientation": {
         "w": 1,
         "x": 0,
         "y": 0,
         "z": 0
      },
      "transform": {},
      "transform_velocity": {},
      "extension_data": [
         5,
         255,
         1,
         144,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         128
      ]
   },
   "status": {
      "connected": true,
      "awake": true,
      "ready": true
   }
})"},
        {"Tamo full", pretty_of<serialization::tamo::full>([](auto& r) { serialization::tamo::to_serializable(fx::wireless(), r, fx::defaults()); }),
         R"({
   "device_id": "513",
   "config": {
      "port": "/dev/ttyACM1",
      "type": "tamo",
      "major_version": 3,
      "minor_version": 1,
      "hardware_version": 2,
      "streaming_mode": "USB",
      "preset": "defaults",
      "basis": {
         "permutation": "XYZ"
      },
      "mount": {}
   },
   "state": {
      "battery_voltage": 4,
      "battery_level": 0.6666667,
      "buttons": {
         "down": true,
         "up": false,
         "right": true,
         "left": false
      },
      "trigger": 255,
      "wheel": 4,
      "hall": 31,
      "orientation": {
         "w": 1,
         "x": 0,
         "y": 0,
         "z": 0
      },
      "transform": {},
      "transform_velocity": {},
      "extension_data": [
         5,
         255,
         1,
         144,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         128
      ]
   },
   "status": {
      "awake": true
   }
})"},
        {"Ossery full, both stages on", pretty_of<serialization::ossery::full>([](auto& r) { serialization::ossery::to_serializable(fx::wireless(), r, fx::everything_on()); }),
         R"({
   "device_id": "513",
   "config": {
      "port": "/dev/ttyACM1",
      "type": "ossery",
      "major_version": 3,
      "minor_version": 1,
      "hardware_version": 2,
      "streaming_mode": "USB",
      "preset": "defaults",
      "basis": {
         "permutation": "XYZ"
      },
      "mount": {}
   },
   "state": {
      "battery_voltage": 4,
      "battery_level": 0.6666667,
      "buttons": {
         "a": true,
         "b": false,
         "c": true,
         "d": false,
         "e": false,
         "f": false
      },
      "trigger": 255,
      "hall": 31,
      "orientation": {
         "w": 1,
         "x": 0,
         "y": 0,
         "z": 0,
         "euler": {
            "x": 0,
            "y": 0,
            "z": 0
         }
      },
      "acceleration": {
         "x": 0,
         "y": 0,
         "z": 9.81
      },
      "angular_rate_dps": 12,
      "transform": {},
      "transform_velocity": {},
      "extension_data": [
         5,
         255,
         1,
         144,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         128
      ]
   },
   "status": {
      "awake": true,
      "charging": true
   }
})"},
    });
}

TEST(StateRecordGoldens, TheVersion30ContainerKeysDevicesById) {
    devices::devices_snapshot snap;
    serialization::devices::v3_0::all empty;
    serialization::devices::to_serializable(snap, empty);
    EXPECT_EQ(json_text(empty),
              R"({"session_id":0,"session":{"session_id":0,"torvik_configs":[],"grip_configs":[]},)"
              R"("torvik3":{},"sarn_grip":{},"wireless_sarn_grip":{}})");

    snap.torvik3_states["0A1F"] = fx::arm("0A1F");
    snap.torvik3_states["00B2"] = fx::arm();
    snap.sarn_grip_states["4660"] = fx::grip();
    snap.wireless_sarn_grip_states["513"] = fx::wireless();
    serialization::devices::v3_0::all all;
    serialization::devices::to_serializable(snap, all);
    EXPECT_EQ(json_text(all),
              R"({"session_id":0,"session":{"session_id":0,"torvik_configs":[],"grip_configs":[]},"torvik)"
              R"(3":{"00B2":{"config":{"type":"torvik3x","device_info":{"firmware_version":5,"hardware_ve)"
              R"(rsion":2,"major_version":2,"minor_version":5,"id":"00B2","model":3,"device_type":3,"uuid)"
              R"(":"u-1"},"extended_device_id":"e-1","extended_firmware_version":"f-1","gravity_compensat)"
              R"(ion":{"enabled":true,"scaling_factor":0.1},"handedness":"right","torque_scaling":{"enabl)"
              R"(ed":true}},"device_id":"00B2","state":{"angular_position":{"a0":0.5,"a1":-0.5,"a2":1},"a)"
              R"(ngular_velocity":{"a0":0,"a1":0,"a2":0},"body_orientation":{"x":0,"y":-0,"z":0.1,"w":1},)"
              R"("calibrated":true,"cursor_position":{"x":0.1,"y":1e-09,"z":null},"cursor_velocity":{"x":)"
              R"(1e+05,"y":-0,"z":0},"in_use":false,"mode":"position","control_domain":"cartesian","contr)"
              R"(ol_mode":"force","power_supply":true,"ready":true,"started":true},"status":{"initializat)"
              R"(ion_received":{"body_orientation":false,"device_handedness":true,"device_info":true,"ext)"
              R"(ended_device_id":false,"extended_firmware_version":false,"gravity_compensation":false,"t)"
              R"(orque_scaling":false},"port":"/dev/ttyACM0"}},"0A1F":{"config":{"type":"torvik3x","devic)"
              R"(e_info":{"firmware_version":5,"hardware_version":2,"major_version":2,"minor_version":5,")"
              R"(id":"0A1F","model":3,"device_type":3,"uuid":"u-1"},"extended_device_id":"e-1","extended_)"
              R"(firmware_version":"f-1","gravity_compensation":{"enabled":true,"scaling_factor":0.1},"ha)"
              R"(ndedness":"right","torque_scaling":{"enabled":true}},"device_id":"0A1F","state":{"angula)"
              R"(r_position":{"a0":0.5,"a1":-0.5,"a2":1},"angular_velocity":{"a0":0,"a1":0,"a2":0},"body_)"
              R"(orientation":{"x":0,"y":-0,"z":0.1,"w":1},"calibrated":true,"cursor_position":{"x":0.1,")"
              R"(y":1e-09,"z":null},"cursor_velocity":{"x":1e+05,"y":-0,"z":0},"in_use":false,"mode":"pos)"
              R"(ition","control_domain":"cartesian","control_mode":"force","power_supply":true,"ready":t)"
              R"(rue,"started":true},"status":{"initialization_received":{"body_orientation":false,"devic)"
              R"(e_handedness":true,"device_info":true,"extended_device_id":false,"extended_firmware_vers)"
              R"(ion":false,"gravity_compensation":false,"torque_scaling":false},"port":"/dev/ttyACM0"}}})"
              R"(,"sarn_grip":{"4660":{"device_id":"4660","button":true,"error":7,"hall":200,"orientation)"
              R"(":{"x":0.5,"y":-0.5,"z":0.5,"w":0.5}}},"wireless_sarn_grip":{"513":{"device_id":"513","b)"
              R"(attery_level":0.6666667,"buttons":{"a":true,"b":true,"c":true},"hall":31,"orientation":{)"
              R"("x":0,"y":0,"z":0,"w":1}}}})");
}

}  // namespace
