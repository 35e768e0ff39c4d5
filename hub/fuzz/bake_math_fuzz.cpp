// Any two transform JSON values, read as the service's transforms and baked:
// rotations stay unit (or the identity) and an admitted mount scale stays
// within [0.1, 10].
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "service/bake_math.hpp"

namespace mb = device_manager::service::mount_bake;

namespace {

void check_unit(const mb::Quaternion& q) {
    const double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (!(std::abs(n - 1.0) < 1e-9)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find('\n');
    const auto first = device_manager::ordered_json::parse(text.substr(0, split), nullptr, false);
    const auto second =
        device_manager::ordered_json::parse(split == std::string_view::npos ? std::string_view{} : text.substr(split + 1), nullptr, false);
    const auto w = mb::Trs::from_wire(first);
    const auto m = mb::Trs::from_wire(second);
    check_unit(w.rotation);
    check_unit(m.rotation);
    const auto r = mb::bake(w, m);
    if (const auto* f = std::get_if<mb::Folded>(&r)) {
        check_unit(f->mount.rotation);
        for (const double s : f->mount.scale)
            if (!(s >= 0.1 && s <= 10.0)) std::abort();
        if (f->workspace.rotation != mb::Quaternion{0, 0, 0, 1}) std::abort();
        (void)mb::to_wire(mb::BakeResult{mb::Baked{{{"1", "p", "d", mb::baked_mount(f->mount)}}, true, std::nullopt}}).dump();
    }
    (void)mb::session_mount_dto(w, m);
    return 0;
}
