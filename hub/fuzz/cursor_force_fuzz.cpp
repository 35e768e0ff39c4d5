// Any UTF-8 device id and three doubles: the cursor-force message is JSON
// that reads back with the same id and each value rounded to six places, a
// non-finite one as 0.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/ordered_json.hpp"

#include "service/cursor_force.hpp"
#include "service/json_text.hpp"

namespace {

double six_places(double v) {
    if (!std::isfinite(v)) return 0;
    char text[400];
    std::snprintf(text, sizeof text, "%.6f", v);
    return std::strtod(text, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace cmd = device_manager::service::commands;
    if (size < 3 * sizeof(double) + 1) return 0;
    double v[3];
    std::memcpy(v, data, sizeof v);
    const bool old = data[sizeof v] & 1;
    const std::string id =
        device_manager::json::valid_utf8({reinterpret_cast<const char*>(data) + sizeof v + 1, size - sizeof v - 1});
    std::string out = "[";
    (old ? cmd::WireFormat::values() : cmd::WireFormat::vector()).write_cursor_force(out, id, v[0], v[1], v[2]);
    if (!out.starts_with("[")) std::abort();
    const auto message = device_manager::ordered_json::parse(out.substr(1), nullptr, false);
    if (message.is_discarded()) std::abort();
    const auto& arm = message.at("torvik3").at(0);
    if (arm.at("device_id").get<std::string>() != id) std::abort();
    const auto& force = arm.at("commands").at("set_cursor_force").at(old ? "values" : "vector");
    const char* axes[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i)
        if (force.at(axes[i]).get<double>() != six_places(v[i])) std::abort();
    return 0;
}
