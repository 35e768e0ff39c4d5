#include "hid/dsl/default_gestures.hpp"

namespace device_manager::hid::dsl {

namespace {

// Its url_contains tests name sketchup_web_host and onshape_web_host.
constexpr std::string_view builtin_text = R"gestures({
  "gestures": [
    {
      "name": "Pan in Blender, Unity, and SketchUp",
      "priority": 0,
      "trigger": "buttons.a AND distance_to_mousefloor > 0.0 AND pitch > -53 AND (app_contains(\"Blender\") OR app_contains(\"Unity Editor\") OR url_contains(\"app.sketchup.com\"))",
      "end_condition": "NOT buttons.a",
      "start": [
        "hold(Shift)",
        "hold(mouse_middle)"
      ],
      "forces": [
        {
          "type": "plane",
          "strength": 500.0
        },
        {
          "type": "drag",
          "fc": 0.5,
          "fs_fc_ratio": 1.0,
          "vs": 0.05,
          "mask_x": 0.0,
          "mask_y": 1.0,
          "mask_z": 1.0
        }
      ],
      "mappings": [
        {
          "input": "delta_x",
          "output": "mouse_x",
          "scale": 10000.0
        },
        {
          "input": "delta_z",
          "output": "mouse_y",
          "scale": -10000.0
        }
      ]
    },
    {
      "name": "Pan in Onshape",
      "priority": 0,
      "trigger": "buttons.a AND distance_to_mousefloor > 0.0 AND pitch > -53 AND url_contains(\"cad.onshape.com\")",
      "end_condition": "NOT buttons.a",
      "start": [
        "hold(Shift)",
        "hold(mouse_middle)"
      ],
      "forces": [
        {
          "type": "plane",
          "strength": 500.0
        },
        {
          "type": "drag",
          "fc": 0.5,
          "fs_fc_ratio": 1.0,
          "vs": 0.05,
          "mask_x": 0.0,
          "mask_y": 1.0,
          "mask_z": 1.0
        }
      ],
      "mappings": [
        {
          "input": "delta_x",
          "output": "mouse_x",
          "scale": 10000.0
        },
        {
          "input": "delta_z",
          "output": "mouse_y",
          "scale": -10000.0
        }
      ]
    },
    {
      "name": "Pan in Rhino",
      "priority": 0,
      "trigger": "buttons.a AND distance_to_mousefloor > 0.0 AND pitch > -53 AND app_contains(\"Rhino\")",
      "end_condition": "NOT buttons.a",
      "start": [
        "hold(Shift)",
        "hold(mouse_right)"
      ],
      "forces": [
        {
          "type": "plane",
          "strength": 500.0
        },
        {
          "type": "drag",
          "fc": 0.5,
          "fs_fc_ratio": 1.0,
          "vs": 0.05,
          "mask_x": 0.0,
          "mask_y": 1.0,
          "mask_z": 1.0
        }
      ],
      "mappings": [
        {
          "input": "delta_x",
          "output": "mouse_x",
          "scale": 10000.0
        },
        {
          "input": "delta_z",
          "output": "mouse_y",
          "scale": -10000.0
        }
      ]
    },
    {
      "name": "Rotate in Blender and SketchUp",
      "priority": 0,
      "trigger": "buttons.b AND distance_to_mousefloor > 0.0 AND (app_contains(\"Blender\") OR url_contains(\"app.sketchup.com\"))",
      "end_condition": "NOT buttons.b",
      "start": [
        "hold(mouse_middle)"
      ],
      "forces": [
        {
          "type": "spring",
          "stiffness": 200.0
        }
      ],
      "mappings": [
        {
          "input": "delta_yaw",
          "output": "mouse_x",
          "scale": -500.0,
          "pulse": true,
          "spacing": 50,
          "pulse_strength": 0.3
        },
        {
          "input": "delta_pitch",
          "output": "mouse_y",
          "scale": -500.0,
          "pulse": true,
          "spacing": 50,
          "pulse_strength": 0.3
        }
      ]
    },
    {
      "name": "Rotate in Rhino and Unity and Onshape",
      "priority": 0,
      "trigger": "buttons.b AND distance_to_mousefloor > 0.0 AND (app_contains(\"Rhino\") OR app_contains(\"Unity Editor\") OR url_contains(\"cad.onshape.com\"))",
      "end_condition": "NOT buttons.b",
      "start": [
        "hold(mouse_right)"
      ],
      "forces": [
        {
          "type": "spring",
          "stiffness": 200.0
        }
      ],
      "mappings": [
        {
          "input": "delta_yaw",
          "output": "mouse_x",
          "scale": -500.0,
          "pulse": true,
          "spacing": 50,
          "pulse_strength": 0.3
        },
        {
          "input": "delta_pitch",
          "output": "mouse_y",
          "scale": -500.0,
          "pulse": true,
          "spacing": 50,
          "pulse_strength": 0.3
        }
      ]
    },
    {
      "name": "Zoom in Blender",
      "priority": 0,
      "trigger": "buttons.a AND distance_to_mousefloor > 0.0 AND pitch < -53 AND app_contains(\"Blender\")",
      "end_condition": "NOT buttons.a",
      "start": [
        "hold(LControl)",
        "hold(mouse_middle)"
      ],
      "forces": [
        {
          "type": "spring",
          "stiffness": 50.0
        },
        {
          "type": "rail",
          "strength": 500.0,
          "axis_y": 1.0
        }
      ],
      "mappings": [
        {
          "input": "delta_y",
          "output": "mouse_y",
          "scale": 10000.0,
          "pulse": true,
          "spacing": 50,
          "pulse_strength": 0.3
        }
      ]
    },
    {
      "name": "Zoom in Onshape",
      "priority": 0,
      "trigger": "buttons.a AND distance_to_mousefloor > 0.0 AND pitch < -53 AND url_contains(\"cad.onshape.com\")",
      "end_condition": "NOT buttons.a",
      "forces": [
        {
          "type": "spring",
          "stiffness": 50.0
        },
        {
          "type": "rail",
          "strength": 500.0,
          "axis_y": 1.0
        }
      ],
      "mappings": [
        {
          "input": "delta_y",
          "output": "scroll_y",
          "scale": 200.0,
          "pulse": true,
          "spacing": 50,
          "pulse_strength": 0.3
        }
      ]
    },
    {
      "name": "Zoom in Rhino",
      "priority": 0,
      "trigger": "buttons.a AND distance_to_mousefloor > 0.0 AND pitch < -53 AND app_contains(\"Rhino\")",
      "end_condition": "NOT buttons.a",
      "start": [
        "hold(LControl)",
        "hold(mouse_right)"
      ],
      "forces": [
        {
          "type": "spring",
          "stiffness": 50.0
        },
        {
          "type": "rail",
          "strength": 500.0,
          "axis_y": 1.0
        }
      ],
      "mappings": [
        {
          "input": "delta_y",
          "output": "mouse_y",
          "scale": 10000.0,
          "pulse": true,
          "spacing": 50,
          "pulse_strength": 0.3
        }
      ]
    },
    {
      "name": "Zoom in SketchUp",
      "priority": 0,
      "trigger": "buttons.a AND distance_to_mousefloor > 0.0 AND pitch < -53 AND url_contains(\"app.sketchup.com\")",
      "end_condition": "NOT buttons.a",
      "start": [
        "tap(z)",
        "hold(mouse_left)"
      ],
      "end": [
        "tap(Space)"
      ],
      "forces": [
        {
          "type": "spring",
          "stiffness": 50.0
        },
        {
          "type": "rail",
          "strength": 500.0,
          "axis_y": 1.0
        }
      ],
      "mappings": [
        {
          "input": "delta_y",
          "output": "mouse_y",
          "scale": 10000.0,
          "pulse": true,
          "spacing": 50,
          "pulse_strength": 0.3
        }
      ]
    },
    {
      "name": "Zoom in Unity",
      "priority": 0,
      "trigger": "buttons.a AND distance_to_mousefloor > 0.0 AND pitch < -53 AND app_contains(\"Unity Editor\")",
      "end_condition": "NOT buttons.a",
      "start": [
        "hold(Alt)",
        "hold(mouse_right)"
      ],
      "forces": [
        {
          "type": "spring",
          "stiffness": 50.0
        },
        {
          "type": "rail",
          "strength": 500.0,
          "axis_y": 1.0
        }
      ],
      "mappings": [
        {
          "input": "delta_y",
          "output": "mouse_y",
          "scale": 10000.0,
          "pulse": true,
          "spacing": 50,
          "pulse_strength": 0.3
        }
      ]
    }
  ]
})gestures";

}  // namespace

std::string_view default_gestures_text() { return builtin_text; }

}  // namespace device_manager::hid::dsl
