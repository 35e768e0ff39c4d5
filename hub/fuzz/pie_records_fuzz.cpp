// Any text as the pie configuration and the pie context: a record that reads
// round-trips to the same record and text, and the store's tree holds the
// same keys and values as the record's compact text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pie/config_record.hpp"
#include "pie/context_record.hpp"

#include "fuzz_check.hpp"

namespace {

namespace pie = device_manager::pie;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto c = pie::read_pie_config(text)) {
        const auto written = pie::to_text(*c);
        const auto again = pie::read_pie_config(std::string_view(written));
        check(again && *again == *c && pie::to_text(*again) == written);
        const auto tree = pie::to_value(*c);
        check(nlohmann::json(tree) == nlohmann::json::parse(written));  // the tree is in key order, the text in field order
        const auto from_tree = pie::read_pie_config(tree);
        check(from_tree && *from_tree == *c);
    }
    if (const auto c = pie::read_pie_context(text)) {
        const auto written = pie::to_text(*c);
        const auto again = pie::read_pie_context(std::string_view(written));
        check(again && pie::to_text(*again) == written);
        check(nlohmann::json(pie::to_json(*c)) == nlohmann::json::parse(written));
    }
    return 0;
}
