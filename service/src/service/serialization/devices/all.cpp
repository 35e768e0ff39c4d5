#include "service/serialization/devices/all.hpp"

#include "core/lasting.hpp"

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

// A fresh record's values, to reset a reused one without giving up the
// storage of its texts.
template <class T>
const T& fresh() {
    static const core::lasting<T> value;
    return *value;
}

// Hands out a list's elements front to back, then new ones; `finish` drops
// those left over. Reusing keeps the texts' storage from one snapshot to the
// next; no value survives, each element handed out is reset first.
template <class List>
class cursor {
public:
    cursor(List& list, bool reuse) : _list(list), _used(reuse ? 0 : list.size()) {}
    typename List::value_type& next() {
        if (_used < _list.size()) return _list[_used++];
        ++_used;
        return _list.emplace_back();
    }
    void finish() {
        _list.erase(_list.begin() + static_cast<std::ptrdiff_t>(_used), _list.end());
    }

private:
    List& _list;
    std::size_t _used;
};

template <class Record>
Record& reset(Record& r) {
    r = fresh<Record>();
    return r;
}

template <class Record, class Variant>
Record& reset_as(Variant& v) {
    if (auto* r = std::get_if<Record>(&v)) return reset(*r);
    return v.template emplace<Record>();
}

template <class Record, class Variant>
void fill_as(Variant& v, const grip_state& s, const serial_options& options) {
    to_serializable(s, reset_as<Record>(v), options);
}

// The record of a handle when only its kind decides (legacy layout).
template <class R>
void by_kind(typename R::variant& v, const grip_state& s, const serial_options& options) {
    switch (s.sub_type) {
        case subtype::tamo: return fill_as<typename R::tamo>(v, s, options);
        case subtype::ossery: return fill_as<typename R::ossery>(v, s, options);
        case subtype::prototype: return fill_as<typename R::extended>(v, s, options);
        default: return fill_as<typename R::generic>(v, s, options);
    }
}

template <class R>
void by_options(typename R::variant& v, const grip_state& s, const serial_options& options) {
    const auto& extended = options.sarn_grip.extended_data;
    const bool custom = (s.sub_type == subtype::tamo || s.sub_type == subtype::ossery) &&
                        extended.custom_fields;
    const bool raw = is_handle(s.sub_type) && extended.raw_data;
    if (custom) {
        if (s.sub_type == subtype::tamo) return fill_as<typename R::tamo>(v, s, options);
        return fill_as<typename R::ossery>(v, s, options);
    }
    if (raw) return fill_as<typename R::extended>(v, s, options);
    fill_as<typename R::generic>(v, s, options);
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
                    const serial_options& options, bool reuse) {
    const auto& grips = snapshot.wireless_sarn_grip_states;
    using list_t = std::vector<typename R::variant>;
    cursor<list_t> wireless(out.wireless_sarn_grip, reuse);
    // The custom list stays absent unless a grip goes there (grouped layout).
    const bool had_custom = out.custom_sarn_grip.has_value();
    std::optional<cursor<list_t>> custom;
    const auto custom_slot = [&]() -> typename R::variant& {
        if (!custom) custom.emplace(present(out.custom_sarn_grip), reuse && had_custom);
        return custom->next();
    };
    if (v3_1::grouped_layout(options)) {
        for (const auto& [id, s] : grips) {
            auto& v = is_handle(s.sub_type) && options.sarn_grip.explicit_custom ? custom_slot()
                                                                                 : wireless.next();
            by_options<R>(v, s, options);
            set_type(v,
                     is_handle(s.sub_type) ? device_type::custom_sarn_grip
                                           : device_type::wireless_sarn_grip,
                     s.sub_type);
        }
    } else {
        if (!custom) custom.emplace(present(out.custom_sarn_grip), reuse && had_custom);
        for (const auto& [id, s] : grips) {
            auto& v = wireless.next();
            by_kind<R>(v, s, options);
            set_type(v, std::nullopt, s.sub_type);
            if (!is_handle(s.sub_type)) continue;
            auto& c = custom->next();
            fill_as<typename R::extended>(c, s, options);
            set_type(c, std::nullopt, s.sub_type);
        }
    }
    wireless.finish();
    if (custom)
        custom->finish();
    else if (reuse)
        out.custom_sarn_grip.reset();
}

template <class R, class All>
void fill(const ::korva::devices::devices_snapshot& snapshot, All& out,
          const serial_options& options, bool reuse) {
    using arm_t = typename decltype(out.torvik3)::value_type;
    using grip_t = typename decltype(out.sarn_grip)::value_type;
    out.torvik3.reserve((reuse ? 0 : out.torvik3.size()) + snapshot.torvik3_states.size());
    cursor arms(out.torvik3, reuse);
    for (const auto& [id, s] : snapshot.torvik3_states)
        to_serializable(s, reset<arm_t>(arms.next()), options);
    arms.finish();
    out.sarn_grip.reserve((reuse ? 0 : out.sarn_grip.size()) + snapshot.sarn_grip_states.size());
    cursor wired(out.sarn_grip, reuse);
    for (const auto& [id, s] : snapshot.sarn_grip_states)
        to_serializable(s, reset<grip_t>(wired.next()), options);
    wired.finish();
    place_wireless<R>(snapshot, out, options, reuse);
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
    v3_1::wireless_full v;
    by_options<full_records>(v, s, options);
    set_type(v, is_handle(s.sub_type) ? device_type::custom_sarn_grip
                                      : device_type::wireless_sarn_grip,
             s.sub_type);
    return v;
}

v3_1::wireless_streaming v3_1::build_streaming_variant(const grip_state& s,
                                                       const serial_options& options) {
    v3_1::wireless_streaming v;
    by_options<streaming_records>(v, s, options);
    return v;
}

void to_serializable(const ::korva::devices::devices_snapshot& snapshot, v3_1::all& out,
                     const serial_options& options) {
    fill<full_records>(snapshot, out, options, false);
}

void to_serializable(const ::korva::devices::devices_snapshot& snapshot, v3_1::all_streaming& out,
                     const serial_options& options) {
    fill<streaming_records>(snapshot, out, options, false);
}

void refill(const ::korva::devices::devices_snapshot& snapshot, v3_1::all& out,
            const serial_options& options) {
    fill<full_records>(snapshot, out, options, true);
}

void refill(const ::korva::devices::devices_snapshot& snapshot, v3_1::all_streaming& out,
            const serial_options& options) {
    fill<streaming_records>(snapshot, out, options, true);
}

void to_serializable(const ::korva::devices::devices_snapshot& snapshot, v3_0::all& out) {
    fill_v3_0(snapshot, out);
}

}  // namespace korva::serialization::devices
