#include "core/json/value.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace korva::core::json {
namespace {

// The members of an object by key, for reading large objects in linear time.
// Holds indices into the object; `probe` stands for the key being looked up.
class member_index {
public:
    static constexpr std::size_t probe = std::numeric_limits<std::size_t>::max();
    // Below this many members a scan is cheaper than hashing.
    static constexpr std::size_t scan_limit = 16;

    explicit member_index(const value::object_t& object)
        : _object(object), _set(0, hash{this}, equal{this}) {}

    // The index of the member named `key`, or probe when there is none.
    std::size_t find(std::string_view key) {
        if (_set.empty()) {
            if (_object.size() < scan_limit) {
                for (std::size_t i = 0; i < _object.size(); ++i)
                    if (_object[i].key == key) return i;
                return probe;
            }
            for (std::size_t i = 0; i < _object.size(); ++i) _set.insert(i);
        }
        _key = key;
        const auto it = _set.find(probe);
        return it == _set.end() ? probe : *it;
    }

    // Records the member just appended.
    void appended() {
        if (!_set.empty()) _set.insert(_object.size() - 1);
    }

private:
    std::string_view key_of(std::size_t i) const noexcept {
        return i == probe ? _key : std::string_view(_object[i].key);
    }
    struct hash {
        const member_index* self;
        std::size_t operator()(std::size_t i) const noexcept {
            return std::hash<std::string_view>{}(self->key_of(i));
        }
    };
    struct equal {
        const member_index* self;
        bool operator()(std::size_t a, std::size_t b) const noexcept {
            return self->key_of(a) == self->key_of(b);
        }
    };

    const value::object_t& _object;
    std::string_view _key;
    std::unordered_set<std::size_t, hash, equal> _set;
};

// Whether the double d is exactly the integer i.
template <class I>
bool double_is(double d, I i) noexcept {
    // 2^63 and 2^64 are exact doubles; the casts below stay in range.
    constexpr double limit = std::is_signed_v<I> ? 9223372036854775808.0 : 18446744073709551616.0;
    if (!(d >= (std::is_signed_v<I> ? -limit : 0.0) && d < limit) || std::trunc(d) != d)
        return false;
    return static_cast<I>(d) == i;
}

}  // namespace

const value* value::find(std::string_view key) const noexcept {
    const auto* object = std::get_if<object_t>(&_data);
    if (!object) return nullptr;
    for (const auto& m : *object)
        if (m.key == key) return &m.value;
    return nullptr;
}

value* value::find(std::string_view key) noexcept {
    return const_cast<value*>(static_cast<const value&>(*this).find(key));
}

value& value::operator[](std::string_view key) {
    if (!is_object()) _data = object_t{};
    if (auto* found = find(key)) return *found;
    auto& object = get_object();
    object.push_back({std::string(key), {}});
    return object.back().value;
}

double value::get_number() const {
    if (const auto* i = std::get_if<std::int64_t>(&_data)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&_data)) return static_cast<double>(*u);
    return std::get<double>(_data);
}

std::optional<std::int64_t> value::get_int64() const noexcept {
    if (const auto* i = std::get_if<std::int64_t>(&_data)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&_data)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
        return std::nullopt;
    }
    // Out of range, the conversion is undefined, not a wrapped value.
    if (const auto* d = std::get_if<double>(&_data)) {
        if (*d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
            const auto i = static_cast<std::int64_t>(*d);
            if (double_is(*d, i)) return i;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> value::get_uint64() const noexcept {
    if (const auto* u = std::get_if<std::uint64_t>(&_data)) return *u;
    if (const auto* i = std::get_if<std::int64_t>(&_data)) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
        return std::nullopt;
    }
    if (const auto* d = std::get_if<double>(&_data)) {
        if (*d >= 0 && *d < 18446744073709551616.0) {
            const auto u = static_cast<std::uint64_t>(*d);
            if (double_is(*d, u)) return u;
        }
    }
    return std::nullopt;
}

bool operator==(const value& a, const value& b) {
    if (a._data.index() == b._data.index()) return a._data == b._data;
    if (!a.is_number() || !b.is_number()) return false;
    const auto* da = std::get_if<double>(&a._data);
    const auto* db = std::get_if<double>(&b._data);
    if (!da && !db) {
        // One signed and one unsigned integer: equal only at or above zero.
        const auto ua = a.get_uint64();
        return ua && ua == b.get_uint64();
    }
    const double d = da ? *da : *db;
    const value& other = da ? b : a;
    if (const auto* i = std::get_if<std::int64_t>(&other._data)) return double_is(d, *i);
    return double_is(d, std::get<std::uint64_t>(other._data));
}

void meta<value>::read(reader& r, value& v) {
    switch (r.peek()) {
        case '{': {
            if (!v.is_object()) v = value::object_t{};
            auto& object = v.get_object();
            member_index index(object);
            std::string key;
            r.read_object([&](std::string_view raw_key) {
                if (!r.unescape_key(raw_key, key)) return;
                if (const auto i = index.find(key); i != member_index::probe)
                    return r.read(object[i].value);
                object.push_back({key, {}});
                r.read(object.back().value);
                // A member made for a value that could not be read is not kept.
                if (!r.ok())
                    object.pop_back();
                else
                    index.appended();
            });
            return;
        }
        case '[': {
            if (!v.is_array()) v = value::array_t{};
            r.read(v.get_array());
            return;
        }
        case '"': {
            std::string s;
            r.read_string(s);
            if (r.ok()) v = std::move(s);
            return;
        }
        case 't':
        case 'f': {
            bool b = false;
            r.read_bool(b);
            if (r.ok()) v = b;
            return;
        }
        case 'n': {
            r.try_null();
            if (r.ok()) v = nullptr;
            return;
        }
        default: {
            const char c = r.peek();
            if (c != '-' && (c < '0' || c > '9'))
                return r.fail(r.at_end() ? error_code::unexpected_end : error_code::syntax_error);
            reader::any_number n;
            r.read_number(n);
            if (!r.ok()) return;
            std::visit([&](auto x) { v._data = x; }, n);
            return;
        }
    }
}

void meta<value>::write(writer& w, const value& v) {
    switch (v._data.index()) {
        case 0: return w.null();
        case 1: return w.boolean(v.get_bool());
        case 2: return w.integer(std::get<std::int64_t>(v._data));
        case 3: return w.integer(std::get<std::uint64_t>(v._data));
        case 4: return w.number(std::get<double>(v._data));
        case 5: return w.string(v.get_string());
        case 6: {
            auto a = w.array();
            for (const auto& e : v.get_array()) a.element(e);
            return;
        }
        default: {
            auto o = w.object();
            for (const auto& m : v.get_object()) o.member(m.key, m.value);
            return;
        }
    }
}

}  // namespace korva::core::json
