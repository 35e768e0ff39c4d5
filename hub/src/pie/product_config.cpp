#include "pie/product_config.hpp"

#include <cstdio>
#include <cstdlib>

namespace device_manager::pie {

const std::string_view product_config_text = R"({
  "service": {
    "minimumVersion": "3.5.1",
    "embeddedVersion": "3.5.9",
    "previewChannels": ["alpha", "beta", "rc"]
  },
  "firmware": {
    "legacyUnifiedCutoff": "7.3.99"
  },
  "pie": {
    "schemaVersion": 1,
    "hapticsEnabled": true,
    "bindings": [
      {
        "id": "default-quick-actions-grip-c",
        "enabled": true,
        "trigger": {"type": "vaveRodeButton", "button": "c"},
        "menuRootId": "quick-actions",
        "conditions": [{"type": "requiresFreeformSession"}]
      }
    ],
    "defaults": {
      "defaultMenuRootId": "quick-actions",
      "reopenBehavior": "replace"
    },
    "keystrokes": [
      {"id": "keystroke-copy", "accelerator": "Control+c", "label": "Copy", "icon": "copy"},
      {"id": "keystroke-paste", "accelerator": "Control+v", "label": "Paste", "icon": "clipboard-paste"}
    ]
  },
  "development": {
    "theatre": false,
    "showSplash": false,
    "showUpdater": false,
    "showHiddenDemos": false
  }
}
)";

PieConfig pie_config_of_product(std::string_view text) {
    auto pie = read_product_pie(text);
    if (!pie) {
        std::fprintf(stderr, "config/product.json must contain a valid pie configuration: %s\n", pie.error().c_str());
        std::abort();
    }
    return std::move(*pie);
}

PieConfig default_pie_config() { return pie_config_of_product(product_config_text); }

}  // namespace device_manager::pie
