#include "core/json/value.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace korva::core::json {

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

void meta<value>::read(reader& r, value& v) {
    switch (r.peek()) {
        case '{': {
            if (!v.is_object()) v = value::object_t{};
            std::string key;
            r.read_object([&](std::string_view raw_key) {
                if (!reader::unescape(raw_key, key))
                    return r.fail(error_code::syntax_error, raw_key.data());
                const bool added = !v.find(key);
                r.read(v[key]);
                // A member made for a value that could not be read is not kept.
                if (added && !r.ok()) v.get_object().pop_back();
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
            double d = 0;
            r.read_number(d);
            if (r.ok()) v = d;
            return;
        }
    }
}

void meta<value>::write(writer& w, const value& v) {
    switch (v.type()) {
        case value::kind::null: return w.null();
        case value::kind::boolean: return w.boolean(v.get_bool());
        case value::kind::number: return w.number(v.get_number());
        case value::kind::string: return w.string(v.get_string());
        case value::kind::array: {
            auto a = w.array();
            for (const auto& e : v.get_array()) a.element(e);
            return;
        }
        case value::kind::object: {
            auto o = w.object();
            for (const auto& m : v.get_object()) o.member(m.key, m.value);
            return;
        }
    }
}

}  // namespace korva::core::json
