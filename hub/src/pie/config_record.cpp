#include "pie/config_record.hpp"

#include "pie/config_json.hpp"

namespace device_manager::pie {

namespace {

struct ProductConfig {
    PieConfig pie;
};

}  // namespace

}  // namespace device_manager::pie

namespace device_manager::json {
template <>
struct Record<pie::ProductConfig> {
    // Only read, never written: what writes use is left unused.
    [[maybe_unused]] static constexpr const char* name = "ProductConfig";
    static constexpr const char* expecting = "struct ProductConfig";
    [[maybe_unused]] static constexpr bool absent_as_null = false;
    static constexpr auto fields = std::make_tuple(Field{"pie", &pie::ProductConfig::pie, Presence::Required});
};
}  // namespace device_manager::json

namespace device_manager::pie {

std::string to_text(const PieConfig& c) { return json::text_of(c); }
std::string to_text(const KeystrokeEntry& e) { return json::text_of(e); }
// The store tree: keys in byte order at every level.
device_manager::ordered_json to_value(const PieConfig& c) { return json::key_ordered(json::value_of(c)); }
device_manager::ordered_json to_answer(const PieConfig& c) { return json::value_of(c); }

Expected<PieConfig> read_pie_config(std::string_view text) { return json::read_text_as<PieConfig>(text); }
Expected<PieConfig> read_pie_config(const device_manager::ordered_json& value) { return json::read_value_as<PieConfig>(value); }
std::optional<Expected<PieConfig>> read_pie_member(std::string_view file_text) {
    return json::read_member_as<PieConfig>(file_text, "pie");
}
Expected<PieConfig> json_arg(const device_manager::ordered_json& v, std::type_identity<PieConfig>) { return read_pie_config(v); }

Expected<PieConfig> read_product_pie(std::string_view product_text) {
    auto product = json::read_text_as<ProductConfig>(product_text);
    if (!product) return Expected<PieConfig>::failure(product.error());
    return std::move(product->pie);
}

}  // namespace device_manager::pie
