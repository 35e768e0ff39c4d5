// Any bodies for one arm's transform, basis and mount replies: the readers
// never fail, a scale is finite and above 0, and the context they fill
// reads back as the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pie/context_record.hpp"
#include "pie/context_replies.hpp"

#include "fuzz_check.hpp"

namespace {

namespace pie = device_manager::pie;

// The next body: up to the next NUL byte, or the rest.
std::string_view next(std::string_view& rest) {
    const auto at = rest.find('\0');
    const auto body = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const auto transform = next(rest), basis = next(rest), mount = next(rest);

    pie::PieDeviceContext d;
    d.device_id = "0A3F";
    d.device_type = "torvik3x";
    d.current_scale = pie::context::scale_of_transform_reply(transform);
    if (d.current_scale) check(std::isfinite(*d.current_scale) && *d.current_scale > 0);
    d.target_basis = pie::context::basis_of(pie::context::section_of_reply(basis));
    d.target_mount = pie::context::mount_of(pie::context::section_of_reply(mount));
    if (d.target_mount) check(!d.target_mount->is_null());

    pie::PieContext c;
    c.menu_root_ids = {"quick-actions"};
    c.source = "vaveRode";
    c.devices = {d};
    c.schema_version = 1;
    const auto written = pie::to_text(c);
    const auto again = pie::read_pie_context(std::string_view(written));
    check(again && *again == c);
    return 0;
}
