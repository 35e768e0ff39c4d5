// Any requested path is answered with an entry of the table or the main page.
#include <cstdlib>
#include <string>

#include "framework/asset_resolver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const auto table = device_manager::assets::embedded_table();
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const auto r = device_manager::framework::resolve_asset(table, path);
    if (r.status != 200 || !table.find(r.key)) std::abort();
    return 0;
}
