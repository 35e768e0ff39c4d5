// Any command name and arguments through the binding of every row of the
// command table (no handler runs): a name finds only its exact row, and every
// refusal names the command and one of its row's keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "main/command_table.hpp"

#include "fuzz_check.hpp"

using namespace device_manager::dispatcher;

namespace {

void check_binding(const Row& row, const device_manager::ordered_json& args) {
    const auto r = bind_args(row, args);
    if (r) return;
    const std::string& e = r.error();
    bool named = false;
    for (const auto& p : row.params)
        if (e.starts_with("invalid args `" + std::string(p.key) + "` for command `" + std::string(row.name) + "`: "))
            named = true;
    check(named);
}

}  // namespace

// The first line is the name, the rest the arguments (any JSON; text that is
// not JSON goes as a string).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto cut = in.find('\n');
    const auto name = in.substr(0, cut);
    const auto rest = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
    auto args = device_manager::ordered_json::parse(rest, nullptr, false);
    if (args.is_discarded()) args = std::string(rest);

    if (const auto* row = find_row(name)) check(row->name == name);
    for (const auto& row : command_table()) check_binding(row, args);
    return 0;
}
