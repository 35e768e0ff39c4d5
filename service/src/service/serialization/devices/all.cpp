#include "service/serialization/devices/all.hpp"

namespace korva::serialization::devices {

namespace {

using ::korva::devices::device_type;
using grip_state = ::korva::devices::wireless_sarn_grip::state;
using subtype = ::korva::devices::wireless_sarn_grip::subtype;
namespace wsg = ::korva::serialization::wireless_sarn_grip;

// Every record's filler in one overload set.
using ::korva::serialization::ossery::to_serializable;
using ::korva::serialization::sarn_grip::to_serializable;
using ::korva::serialization::tamo::to_serializable;
using ::korva::serialization::torvik3::to_serializable;
using ::korva::serialization::wireless_sarn_grip::to_serializable;

template <class T>
std::vector<T>& present(std::optional<std::vector<T>>& list) {
    return list ? *list : list.emplace();
}

bool is_handle(subtype k) noexcept {
    return k == subtype::prototype || k == subtype::tamo || k == subtype::ossery;
}

// The records of one snapshot form.
struct full_records {
    using variant = v3_1::wireless_full;
    using generic = wsg::v3_1::full;
    using extended = wsg::v3_1::full_extended;
    using tamo = ::korva::serialization::tamo::full;
    using ossery = ::korva::serialization::ossery::full;
};

struct streaming_records {
    using variant = v3_1::wireless_streaming;
    using generic = wsg::v3_1::streaming;
    using extended = wsg::v3_1::streaming_extended;
    using tamo = ::korva::serialization::tamo::streaming;
    using ossery = ::korva::serialization::ossery::streaming;
};

template <class Record>
Record filled(const grip_state& s, const serial_options& options) {
    Record r;
    to_serializable(s, r, options);
    return r;
}

// The record of a handle when only its kind decides (legacy layout).
template <class R>
typename R::variant by_kind(const grip_state& s, const serial_options& options) {
    switch (s.sub_type) {
        case subtype::tamo: return filled<typename R::tamo>(s, options);
        case subtype::ossery: return filled<typename R::ossery>(s, options);
        case subtype::prototype: return filled<typename R::extended>(s, options);
        default: return filled<typename R::generic>(s, options);
    }
}

template <class R>
typename R::variant by_options(const grip_state& s, const serial_options& options) {
    const auto& extended = options.sarn_grip.extended_data;
    const bool custom = (s.sub_type == subtype::tamo || s.sub_type == subtype::ossery) &&
                        extended.custom_fields;
    const bool raw = is_handle(s.sub_type) && extended.raw_data;
    if (custom) {
        if (s.sub_type == subtype::tamo) return filled<typename R::tamo>(s, options);
        return filled<typename R::ossery>(s, options);
    }
    if (raw) return filled<typename R::extended>(s, options);
    return filled<typename R::generic>(s, options);
}

// Full records name the handle's kind in their configuration.
void set_type(v3_1::wireless_full& v, std::optional<device_type> type, subtype kind) {
    std::visit(
        [&](auto& r) {
            if (type) r.config.type = *type;
            r.config.sub_type = kind;
        },
        v);
}
void set_type(v3_1::wireless_streaming&, std::optional<device_type>, subtype) {}

template <class R, class All>
void place_wireless(const ::korva::devices::devices_snapshot& snapshot, All& out,
                    const serial_options& options) {
    const auto& grips = snapshot.wireless_sarn_grip_states;
    if (v3_1::grouped_layout(options)) {
        for (const auto& [id, s] : grips) {
            auto& list = is_handle(s.sub_type) && options.sarn_grip.explicit_custom
                             ? present(out.custom_sarn_grip)
                             : out.wireless_sarn_grip;
            list.push_back(by_options<R>(s, options));
            set_type(list.back(),
                     is_handle(s.sub_type) ? device_type::custom_sarn_grip
                                           : device_type::wireless_sarn_grip,
                     s.sub_type);
        }
        return;
    }
    auto& custom = present(out.custom_sarn_grip);
    for (const auto& [id, s] : grips) {
        out.wireless_sarn_grip.push_back(by_kind<R>(s, options));
        set_type(out.wireless_sarn_grip.back(), std::nullopt, s.sub_type);
        if (!is_handle(s.sub_type)) continue;
        custom.push_back(filled<typename R::extended>(s, options));
        set_type(custom.back(), std::nullopt, s.sub_type);
    }
}

template <class R, class All>
void fill(const ::korva::devices::devices_snapshot& snapshot, All& out,
          const serial_options& options) {
    out.torvik3.reserve(out.torvik3.size() + snapshot.torvik3_states.size());
    for (const auto& [id, s] : snapshot.torvik3_states)
        to_serializable(s, out.torvik3.emplace_back(), options);
    out.sarn_grip.reserve(out.sarn_grip.size() + snapshot.sarn_grip_states.size());
    for (const auto& [id, s] : snapshot.sarn_grip_states)
        to_serializable(s, out.sarn_grip.emplace_back(), options);
    place_wireless<R>(snapshot, out, options);
}

void fill_v3_0(const ::korva::devices::devices_snapshot& snapshot, v3_0::all& out) {
    for (const auto& [id, s] : snapshot.torvik3_states) to_serializable(s, out.torvik3[id]);
    for (const auto& [id, s] : snapshot.sarn_grip_states) to_serializable(s, out.sarn_grip[id]);
    for (const auto& [id, s] : snapshot.wireless_sarn_grip_states)
        to_serializable(s, out.wireless_sarn_grip[id]);
}

}  // namespace

bool v3_1::grouped_layout(const serial_options& options) noexcept {
    return options.experimental.enabled && !options.sarn_grip.legacy_mode;
}

v3_1::wireless_full v3_1::build_full_variant(const grip_state& s, const serial_options& options) {
    auto v = by_options<full_records>(s, options);
    set_type(v, is_handle(s.sub_type) ? device_type::custom_sarn_grip
                                      : device_type::wireless_sarn_grip,
             s.sub_type);
    return v;
}

v3_1::wireless_streaming v3_1::build_streaming_variant(const grip_state& s,
                                                       const serial_options& options) {
    return by_options<streaming_records>(s, options);
}

void to_serializable(const ::korva::devices::devices_snapshot& snapshot, v3_1::all& out,
                     const serial_options& options) {
    fill<full_records>(snapshot, out, options);
}

void to_serializable(const ::korva::devices::devices_snapshot& snapshot, v3_1::all_streaming& out,
                     const serial_options& options) {
    fill<streaming_records>(snapshot, out, options);
}

void to_serializable(const ::korva::devices::devices_snapshot& snapshot, v3_0::all& out) {
    fill_v3_0(snapshot, out);
}

}  // namespace korva::serialization::devices
