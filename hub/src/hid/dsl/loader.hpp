#pragma once

// Gesture files: their records and the compiler that turns the text of one
// file, or every "*.json" file of a directory, into a gesture set ordered by
// priority, or into every problem found, each with its place in the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"
#include "hid/dsl/types.hpp"

namespace device_manager::hid::dsl {

struct DslMappingDef {
    std::string input;
    std::string output;
    float scale = 1.0f;
    bool pulse = false;
    std::uint32_t spacing = 1;
    float pulse_strength = 1.0f;
    float pulse_duration = 10.0f;
    std::vector<std::string> output_negative;
};

// The direction a trigger takes when the file gives none: "below".
std::string default_direction();

struct DslTriggerDef {
    std::string input;
    float threshold = 0;
    std::string direction = default_direction();
    std::string output;
    bool pulse = false;
};

struct DslGestureDef {
    std::string name;
    std::int32_t priority = 0;
    std::string trigger;
    std::optional<std::string> end_condition;
    std::vector<std::string> start;
    std::vector<std::string> end;
    std::vector<DslMappingDef> mappings;
    std::vector<DslTriggerDef> triggers;
    std::optional<device_manager::ordered_json> forces;  // as written; none when absent or null
};

struct DslGestureFile {
    std::vector<DslGestureDef> gestures;
};

// Reads the records: unknown keys skipped, a repeated key refused, null only
// for "end_condition" and "forces". Errors name the value's path
// (`gestures[1].priority`) or the text's line and column.
Expected<DslGestureFile> read_gesture_file(std::string_view text);

// Either gestures or messages, never both.
struct CompileResult {
    std::vector<CompiledGesture> gestures;  // highest priority first, ties in input order
    std::vector<std::string> messages;
    bool ok() const noexcept { return messages.empty(); }
};

CompileResult compile_gesture_file(std::string_view text);
// Every regular "*.json" file, in byte order of names; a problem in any file
// rejects the whole directory. Entries that are not regular files are read
// failures ("not a regular file") rather than reads that could block.
CompileResult compile_gesture_directory(const std::filesystem::path& directory);

// One force object; the index names it in the message.
Expected<DslForcePrimitive> compile_force_primitive(const device_manager::ordered_json& object, std::size_t index);
Expected<float> require_float(const device_manager::ordered_json& object, std::string_view key, std::size_t index);
std::optional<float> get_float(const device_manager::ordered_json& object, std::string_view key);
std::vector<DslAction> parse_action_list(const std::vector<std::string>& texts, std::string_view label,
                                         std::vector<std::string>& messages);

// A regular file's text; anything else (a FIFO, a directory) fails with
// "not a regular file" without opening it for reading.
Expected<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace device_manager::hid::dsl
