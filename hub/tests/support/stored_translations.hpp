#pragma once

// The main page's English table ("translations" in "settings.json"), as the
// page stores it on its first start; a data directory seeded with it is one
// where the page ran before, so the page finds nothing to change.

#include <filesystem>
#include <fstream>
#include <string>

#include "framework/ordered_json.hpp"

#ifndef KORVA_HUB_UI_DIR
#error "KORVA_HUB_UI_DIR names the hub's ui folder"
#endif

namespace hub_test {

inline device_manager::ordered_json english_translations() {
    std::ifstream in(std::filesystem::path(KORVA_HUB_UI_DIR) / "assets" / "translations.json");
    return device_manager::ordered_json::parse(in);
}

// Merged into "settings.json" of `data_dir` unless it holds translations already.
inline void seed_translations(const std::filesystem::path& data_dir) {
    const auto file = data_dir / "settings.json";
    auto settings = device_manager::ordered_json::object();
    if (std::ifstream in(file); in) {
        auto read = device_manager::ordered_json::parse(in, nullptr, false);
        if (!read.is_object()) return;  // a broken file is the case's own
        settings = std::move(read);
    }
    if (settings.contains("translations")) return;
    settings["translations"] = english_translations();
    std::filesystem::create_directories(data_dir);
    std::ofstream(file, std::ios::trunc) << settings.dump();
}

}  // namespace hub_test
