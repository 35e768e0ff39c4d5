#pragma once

// The gestures directory ("gestures" in the application data directory): its
// preparation at start, the stored form of a gesture file, and the settings
// page's commands over it. Every write goes through a temporary file in the
// same directory, fsync and rename, so a file is never seen half written; no
// write creates a missing directory.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "framework/expected.hpp"
#include "framework/store.hpp"

namespace device_manager::hid::api::management {

inline constexpr std::string_view disclaimer_text =
    "This is the live gesture mapping file. Changes here will be reflected in the UI and may be overwritten by it.";
inline constexpr std::string_view custom_file_name = "custom.json";
inline constexpr std::string_view legacy_file_name = "default.json";

// A JSON object's text with "_disclaimer" set, pretty-printed (two blanks,
// keys in byte order, no final newline); any other text unchanged.
std::string add_disclaimer(std::string_view text);
// The same for a parsed JSON object.
std::string stored_form(device_manager::ordered_json object);

// Resolved each time: "failed to resolve app_data_dir" when it cannot be.
Expected<std::filesystem::path> gestures_dir(framework::AppHandle& app);

// A name directly inside the directory: not empty, ".", "..", and without
// "/" or NUL; otherwise "Invalid gesture file name: \"...\"".
framework::Done check_file_name(std::string_view filename);

// Temporary file beside the target, fsync, rename; the directory must exist.
// On failure the target keeps its bytes and no temporary file is left.
framework::Done write_file_replacing(const std::filesystem::path& path, std::string_view text);
// The same with the write(2) call given, so that tests can fail it.
using WriteCall = std::function<long(int fd, const char* data, std::size_t size)>;
framework::Done write_file_replacing(const std::filesystem::path& path, std::string_view text,
                                     const WriteCall& write_call);

Expected<std::string> get_gestures_dir(framework::AppHandle& app);
Expected<std::vector<std::string>> list_gesture_files(framework::AppHandle& app);
Expected<std::string> read_gesture_file(framework::AppHandle& app, std::string_view filename);
framework::Done save_gesture_file(framework::AppHandle& app, std::string_view filename, std::string_view content);
framework::Done delete_gesture_file(framework::AppHandle& app, std::string_view filename);
framework::Done export_to_file(const std::filesystem::path& path, std::string_view content);
// The compiler's messages; empty when the text compiles.
std::vector<std::string> validate_gestures(std::string_view content);
Expected<std::string> restore_default_gestures(framework::AppHandle& app);

// At start: create the directory, move "default.json" to "custom.json" when
// only the first exists, seed "custom.json" when it is missing; each outcome
// printed. Fails only when the directory cannot be resolved; answers it.
Expected<std::filesystem::path> prepare_gestures_directory(framework::AppHandle& app);

void register_gesture_file_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::hid::api::management
