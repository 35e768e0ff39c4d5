#pragma once

// The hub's command table: every command the pages may invoke, how it runs,
// and the arguments bound from the call's JSON object before its handler
// runs. A name that is not in it answers "Command NAME not found".

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/ordered_json.hpp"

#include "framework/expected.hpp"

namespace device_manager::dispatcher {

enum class Runs { Sync, Async };

enum class Kind {
    Text,
    Bool,
    Number,
    UInt,      // a non-negative integer
    Any,       // any JSON value, kept as it came
    Record,    // a JSON object; the handler reads its fields
    TextList,  // an array of texts
    Vec3,      // an array of three numbers
};

struct Param {
    std::string_view key;
    Kind kind;
    bool optional = false;
};

struct Row {
    std::string_view name;
    Runs runs;
    std::vector<Param> params;
};

// The 130 rows, in a fixed order.
const std::vector<Row>& command_table();
// The row of exactly this name (byte for byte), if any.
const Row* find_row(std::string_view name);

// Checks `args` against the row's parameters in order; the first failure
// names the command and the key. Keys no parameter reads are ignored; an
// optional parameter sent as null is absent.
Expected<std::monostate> bind_args(const Row& row, const device_manager::ordered_json& args);

// The golden form of the table: one line per row, "name sync|async".
std::string describe(const std::vector<Row>& rows);

}  // namespace device_manager::dispatcher
