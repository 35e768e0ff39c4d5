// Any text as "device-settings.json": the read never crashes and never
// rewrites a file it could not read; after a write, a fresh read gives the
// map written.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "service/device_settings_file.hpp"

namespace {

namespace session_store = device_manager::service::service_session_store;
using Json = device_manager::ordered_json;

const std::filesystem::path& dir() {
    static const std::filesystem::path d = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korva-fuzz-store-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(tmpl.data()));
    }();
    return d;
}

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto file = dir() / std::string(session_store::store_name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

    device_manager::framework::Stores first(dir());
    auto read = session_store::read_devices_file(first);
    if (!read) {
        if (file_text(file) != text) std::abort();
        return 0;
    }
    if (!read->is_object()) std::abort();
    // Without saved configurations nothing is pruned on the way back.
    Json written = *read;
    for (auto& [path, entry] : written.items())
        if (entry.is_object()) entry.erase("config");
    if (!session_store::write_devices_file(first, written)) return 0;
    const Json as_saved = Json::parse(written.dump(-1, ' ', false, Json::error_handler_t::replace));

    device_manager::framework::Stores second(dir());
    const auto back = session_store::read_devices_file(second);
    if (!back || *back != as_saved) std::abort();
    return 0;
}
