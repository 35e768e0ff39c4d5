#pragma once

// The hub's command table: every command the pages may invoke, with the Part
// of the hub that serves it, how it runs, and the arguments bound from the
// call's JSON object before its handler runs. A row whose serving work has
// not landed names that work's tag and has no handler: calling it answers
// "Command NAME not found".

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
    std::string_view part;     // the serving part of the hub, "19.108"
    Runs runs;
    std::string_view pending;  // the tag of the work that serves it, until it lands; empty when built
    std::vector<Param> params;

    bool built() const noexcept { return pending.empty(); }
};

// The 130 rows, in a fixed order.
const std::vector<Row>& command_table();
// The row of exactly this name (byte for byte), if any.
const Row* find_row(std::string_view name);

// Checks `args` against the row's parameters in order; the first failure
// names the command and the key. Keys no parameter reads are ignored; an
// optional parameter sent as null is absent.
Expected<std::monostate> bind_args(const Row& row, const device_manager::ordered_json& args);

// The golden form of the table: one line per row, "name part sync|async built|pending [tag]".
std::string describe(const std::vector<Row>& rows);

}  // namespace device_manager::dispatcher
