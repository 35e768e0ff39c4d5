#include "hid/dsl/loader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "descriptors/descriptors.hpp"
#include "service/json_record.hpp"
#include "service/json_text.hpp"

namespace device_manager::hid::dsl {

namespace {

using json::Kind;
using json::TokSrc;

// The records' reader over a token document: errors name the path of the
// value, with array positions (`gestures[1].priority`).
class Reader {
public:
    std::string error;

    bool fail(std::string what) {
        error = std::move(what);
        if (!_path.empty()) error += " at `" + _path + "`";
        return false;
    }
    bool wrong(const TokSrc& s, std::string_view expected) {
        return fail("invalid type: found " + std::string(json::kind_text(s.kind())) + ", expected " +
                    std::string(expected));
    }

    bool read(const TokSrc& s, std::string& out) {
        if (s.kind() != Kind::String) return wrong(s, "a string");
        out.assign(s.str());
        return true;
    }
    bool read(const TokSrc& s, bool& out) {
        if (s.kind() != Kind::Bool) return wrong(s, "a boolean");
        out = s.boolean();
        return true;
    }
    bool read(const TokSrc& s, float& out) {
        switch (s.kind()) {
        case Kind::Int: out = json::to_float(static_cast<double>(s.i64())); return true;
        case Kind::Uint: out = json::to_float(static_cast<double>(s.u64())); return true;
        case Kind::Float: out = json::to_float(s.f64()); return true;
        default: return wrong(s, "a number");
        }
    }
    template <class I>
    bool read_integer(const TokSrc& s, I& out, std::string_view expected) {
        if (s.kind() == Kind::Int) {
            const auto v = s.i64();
            if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                v > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                return fail("invalid value: " + std::to_string(v) + ", expected " + std::string(expected));
            out = static_cast<I>(v);
            return true;
        }
        if (s.kind() == Kind::Uint) {
            const auto v = s.u64();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return fail("invalid value: " + std::to_string(v) + ", expected " + std::string(expected));
            out = static_cast<I>(v);
            return true;
        }
        return wrong(s, expected);
    }
    bool read(const TokSrc& s, std::int32_t& out) { return read_integer(s, out, "a signed 32-bit integer"); }
    bool read(const TokSrc& s, std::uint32_t& out) { return read_integer(s, out, "an unsigned 32-bit integer"); }
    bool read(const TokSrc& s, std::optional<std::string>& out) {
        if (s.kind() == Kind::Null) {
            out.reset();
            return true;
        }
        out.emplace();
        return read(s, *out);
    }
    bool read(const TokSrc& s, std::optional<device_manager::ordered_json>& out) {
        if (s.kind() == Kind::Null) out.reset();
        else out = s.value();
        return true;
    }
    template <class T>
    bool read(const TokSrc& s, std::vector<T>& out) {
        if (s.kind() != Kind::Array) return wrong(s, "an array");
        out.clear();
        std::size_t k = 0;
        return s.elements([&](const TokSrc& e) {
            const auto mark = _path.size();
            _path += "[" + std::to_string(k++) + "]";
            out.emplace_back();
            if (!read(e, out.back())) return false;
            _path.resize(mark);
            return true;
        });
    }

    // One object: `field(key, member)` per known key; a repeated key fails.
    template <std::size_t N, class Each>
    bool object(const TokSrc& s, std::string_view expected, const std::array<std::string_view, N>& keys,
                const std::array<bool, N>& required, Each&& each) {
        if (s.kind() != Kind::Object) return wrong(s, expected);
        std::array<bool, N> seen{};
        const bool ok = s.members([&](std::string_view key, const TokSrc& v) {
            for (std::size_t k = 0; k < N; ++k) {
                if (keys[k] != key) continue;
                if (seen[k]) return fail("duplicate field `" + std::string(key) + "`");
                seen[k] = true;
                const auto mark = _path.size();
                if (!_path.empty()) _path += '.';
                _path += key;
                if (!each(k, v)) return false;
                _path.resize(mark);
                return true;
            }
            return true;
        });
        if (!ok) return false;
        for (std::size_t k = 0; k < N; ++k)
            if (required[k] && !seen[k]) return fail("missing field `" + std::string(keys[k]) + "`");
        return true;
    }

    bool read(const TokSrc& s, DslMappingDef& m) {
        static constexpr std::array<std::string_view, 8> keys{
            "input", "output", "scale", "pulse", "spacing", "pulse_strength", "pulse_duration", "output_negative"};
        static constexpr std::array<bool, 8> required{true, true};
        return object(s, "a mapping object", keys, required, [&](std::size_t k, const TokSrc& v) {
            switch (k) {
            case 0: return read(v, m.input);
            case 1: return read(v, m.output);
            case 2: return read(v, m.scale);
            case 3: return read(v, m.pulse);
            case 4: return read(v, m.spacing);
            case 5: return read(v, m.pulse_strength);
            case 6: return read(v, m.pulse_duration);
            default: return read(v, m.output_negative);
            }
        });
    }
    bool read(const TokSrc& s, DslTriggerDef& t) {
        static constexpr std::array<std::string_view, 5> keys{"input", "threshold", "direction", "output", "pulse"};
        static constexpr std::array<bool, 5> required{true, true, false, true, false};
        return object(s, "a trigger object", keys, required, [&](std::size_t k, const TokSrc& v) {
            switch (k) {
            case 0: return read(v, t.input);
            case 1: return read(v, t.threshold);
            case 2: return read(v, t.direction);
            case 3: return read(v, t.output);
            default: return read(v, t.pulse);
            }
        });
    }
    bool read(const TokSrc& s, DslGestureDef& g) {
        static constexpr std::array<std::string_view, 9> keys{"name",     "priority", "trigger",  "end_condition", "start",
                                                              "end",      "mappings", "triggers", "forces"};
        static constexpr std::array<bool, 9> required{true, false, true};
        return object(s, "a gesture object", keys, required, [&](std::size_t k, const TokSrc& v) {
            switch (k) {
            case 0: return read(v, g.name);
            case 1: return read(v, g.priority);
            case 2: return read(v, g.trigger);
            case 3: return read(v, g.end_condition);
            case 4: return read(v, g.start);
            case 5: return read(v, g.end);
            case 6: return read(v, g.mappings);
            case 7: return read(v, g.triggers);
            default: return read(v, g.forces);
            }
        });
    }
    bool read(const TokSrc& s, DslGestureFile& f) {
        static constexpr std::array<std::string_view, 1> keys{"gestures"};
        static constexpr std::array<bool, 1> required{true};
        return object(s, "a gesture file object", keys, required,
                      [&](std::size_t, const TokSrc& v) { return read(v, f.gestures); });
    }

private:
    std::string _path;
};

std::string_view type_word(const device_manager::ordered_json& v) {
    switch (v.type()) {
    case device_manager::ordered_json::value_t::null: return "null";
    case device_manager::ordered_json::value_t::boolean: return "bool";
    case device_manager::ordered_json::value_t::number_integer:
    case device_manager::ordered_json::value_t::number_unsigned:
    case device_manager::ordered_json::value_t::number_float: return "number";
    case device_manager::ordered_json::value_t::string: return "string";
    case device_manager::ordered_json::value_t::array: return "array";
    default: return "object";
    }
}

template <class T>
std::string message_of(const std::variant<T, ParseError>& r) {
    return std::get<ParseError>(r).display();
}

std::optional<std::string> compile_forces(const std::optional<device_manager::ordered_json>& forces,
                                          std::vector<DslForcePrimitive>& out) {
    if (!forces) return std::nullopt;
    const auto add = [&](const device_manager::ordered_json& o, std::size_t i) -> std::optional<std::string> {
        auto p = compile_force_primitive(o, i);
        if (!p) return p.error();
        out.push_back(std::move(*p));
        return std::nullopt;
    };
    if (forces->is_object()) return add(*forces, 0);
    if (forces->is_array()) {
        for (std::size_t i = 0; i < forces->size(); ++i) {
            const auto& e = (*forces)[i];
            if (!e.is_object())
                return "forces[" + std::to_string(i) + "]: expected an object, got " + std::string(type_word(e));
            if (auto m = add(e, i)) return m;
        }
        return std::nullopt;
    }
    return "forces must be an object or array of objects; got " + std::string(type_word(*forces));
}

void compile_one(const DslGestureDef& def, std::size_t index, std::vector<CompiledGesture>& gestures,
                 std::vector<std::string>& messages) {
    std::vector<std::string> problems;
    CompiledGesture g;
    g.name = def.name;
    g.priority = def.priority;

    auto trigger = parse_condition(def.trigger);
    if (auto* c = std::get_if<ConditionExpr>(&trigger)) g.trigger = std::move(*c);
    else problems.push_back("trigger: " + message_of(trigger));
    if (def.end_condition) {
        auto end = parse_condition(*def.end_condition);
        if (auto* c = std::get_if<ConditionExpr>(&end)) g.end_condition = std::move(*c);
        else problems.push_back("end_condition: " + message_of(end));
    }
    g.start_actions = parse_action_list(def.start, "start", problems);
    g.end_actions = parse_action_list(def.end, "end", problems);

    for (std::size_t j = 0; j < def.mappings.size(); ++j) {
        const auto& m = def.mappings[j];
        const std::string place = "mapping[" + std::to_string(j) + "]: ";
        const auto input = parse_input_channel(m.input);
        if (std::holds_alternative<ParseError>(input)) {
            problems.push_back(place + message_of(input));
            continue;
        }
        auto output = parse_output_channel(m.output);
        if (std::holds_alternative<ParseError>(output)) {
            problems.push_back(place + message_of(output));
            continue;
        }
        auto& channel = std::get<OutputChannel>(output);
        if (channel.kind == OutputChannel::Kind::Action && !m.output_negative.empty()) {
            std::vector<std::string> bad;
            auto negative = parse_action_list(m.output_negative, "output_negative", bad);
            if (!bad.empty()) {
                std::string joined;
                for (std::size_t k = 0; k < bad.size(); ++k) joined += (k ? "; " : "") + bad[k];
                problems.push_back(place + ParseError{ParseError::Kind::UnknownAction, joined}.display());
                continue;
            }
            channel.negative = std::move(negative);
        }
        g.mappings.push_back(CompiledMapping{std::get<InputChannel>(input), std::move(channel), m.scale, m.pulse,
                                             m.spacing, m.pulse_strength, m.pulse_duration});
    }

    for (std::size_t k = 0; k < def.triggers.size(); ++k) {
        const auto& t = def.triggers[k];
        const std::string place = "trigger[" + std::to_string(k) + "]: ";
        const auto input_text = strip_unicode_space(t.input);
        TriggerSource source;
        const auto channel = parse_input_channel(input_text);
        if (const auto* c = std::get_if<InputChannel>(&channel)) {
            source.channel = *c;
        } else if (const auto field = parse_numeric_field(input_text)) {
            source.kind = TriggerSource::Kind::Field;
            source.field = *field;
        } else {
            problems.push_back(place + ParseError{ParseError::Kind::UnknownChannel, std::string(input_text)}.display());
            continue;
        }
        const auto direction = parse_trigger_direction(t.direction);
        if (std::holds_alternative<ParseError>(direction)) {
            problems.push_back(place + message_of(direction));
            continue;
        }
        const auto action = parse_action(t.output);
        if (std::holds_alternative<ParseError>(action)) {
            problems.push_back(place + message_of(action));
            continue;
        }
        g.triggers.push_back(CompiledTrigger{source, t.threshold, std::get<TriggerDirection>(direction),
                                             std::get<DslAction>(action), t.pulse});
    }

    if (auto m = compile_forces(def.forces, g.forces)) problems.push_back("forces: " + *m);

    if (problems.empty()) {
        gestures.push_back(std::move(g));
        return;
    }
    const std::string prefix = "gesture[" + std::to_string(index) + "] \"" + def.name + "\": ";
    for (auto& p : problems) messages.push_back(prefix + p);
}

void sort_by_priority(std::vector<CompiledGesture>& gestures) {
    std::stable_sort(gestures.begin(), gestures.end(),
                     [](const CompiledGesture& a, const CompiledGesture& b) { return a.priority > b.priority; });
}

std::string loader_errno_text(int e) { return std::system_category().message(e); }

}  // namespace

std::string default_direction() { return "below"; }

Expected<DslGestureFile> read_gesture_file(std::string_view text) {
    json::TokenDoc doc;
    if (!doc.parse(text)) return Expected<DslGestureFile>::failure(doc.error());
    DslGestureFile file;
    Reader reader;
    if (!reader.read(TokSrc{&doc, 0}, file)) return Expected<DslGestureFile>::failure(reader.error);
    return file;
}

CompileResult compile_gesture_file(std::string_view text) {
    CompileResult result;
    auto file = read_gesture_file(text);
    if (!file) {
        result.messages.push_back("invalid JSON gesture file: " + file.error());
        return result;
    }
    for (std::size_t i = 0; i < file->gestures.size(); ++i)
        compile_one(file->gestures[i], i, result.gestures, result.messages);
    if (!result.messages.empty()) {
        result.gestures.clear();
        return result;
    }
    sort_by_priority(result.gestures);
    return result;
}

Expected<std::string> read_regular_file(const std::filesystem::path& path) {
    // Opened without blocking, then checked: a FIFO would otherwise block the
    // open or the read until a writer came.
    const int fd = descriptors::open_file(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Expected<std::string>::failure(loader_errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return Expected<std::string>::failure(loader_errno_text(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Expected<std::string>::failure("not a regular file");
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return Expected<std::string>::failure(loader_errno_text(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return Expected<std::string>::failure("stream did not contain valid UTF-8");
    return text;
}

CompileResult compile_gesture_directory(const std::filesystem::path& directory) {
    CompileResult result;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) {
        result.messages.push_back("failed to read directory " + debug_quote(directory.string()) + ": " + ec.message());
        return result;
    }
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& p = it->path();
        if (p.extension() == ".json") names.push_back(p.filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string quoted = debug_quote(name);
        auto text = read_regular_file(directory / name);
        if (!text) {
            result.messages.push_back(quoted + ": " + text.error());
            continue;
        }
        auto one = compile_gesture_file(*text);
        for (auto& m : one.messages) result.messages.push_back(quoted + ": " + m);
        for (auto& g : one.gestures) result.gestures.push_back(std::move(g));
    }
    if (!result.messages.empty()) {
        result.gestures.clear();
        return result;
    }
    sort_by_priority(result.gestures);
    return result;
}

std::optional<float> get_float(const device_manager::ordered_json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return json::to_float(it->get<double>());
}

Expected<float> require_float(const device_manager::ordered_json& object, std::string_view key, std::size_t index) {
    if (auto v = get_float(object, key)) return *v;
    return Expected<float>::failure("forces[" + std::to_string(index) + "]: \"" + std::string(key) +
                                    "\" is required and must be a number");
}

Expected<DslForcePrimitive> compile_force_primitive(const device_manager::ordered_json& object, std::size_t index) {
    using R = Expected<DslForcePrimitive>;
    const std::string place = "forces[" + std::to_string(index) + "]: ";
    const auto type = object.find("type");
    if (type == object.end() || !type->is_string()) return R::failure(place + "must have a \"type\" string field");
    const auto& kind = type->get_ref<const std::string&>();
    const auto opt = [&](std::string_view key, float fallback) { return get_float(object, key).value_or(fallback); };
    const auto need = [&](std::string_view key) { return require_float(object, key, index); };
    if (kind == "spring") {
        auto k = need("stiffness");
        if (!k) return R::failure(k.error());
        return DslForcePrimitive(force::Spring{*k, opt("damping", 0)});
    }
    if (kind == "drag") {
        auto fc = need("fc");
        if (!fc) return R::failure(fc.error());
        return DslForcePrimitive(force::Drag{*fc, opt("fs_fc_ratio", 1.0f), opt("vs", 0.05f), opt("mask_x", 1.0f),
                                             opt("mask_y", 1.0f), opt("mask_z", 1.0f)});
    }
    if (kind == "rail") {
        auto s = need("strength");
        if (!s) return R::failure(s.error());
        return DslForcePrimitive(force::Rail{*s, opt("axis_x", 0), opt("axis_y", 1.0f), opt("axis_z", 0)});
    }
    if (kind == "plane") {
        auto s = need("strength");
        if (!s) return R::failure(s.error());
        return DslForcePrimitive(
            force::Plane{*s, opt("damping", 0), opt("normal_x", 0), opt("normal_y", 1.0f), opt("normal_z", 0)});
    }
    if (kind == "stokes_drag") {
        auto c = need("coefficient");
        if (!c) return R::failure(c.error());
        return DslForcePrimitive(force::StokesDrag{*c, opt("mask_x", 1.0f), opt("mask_y", 1.0f), opt("mask_z", 1.0f)});
    }
    if (kind == "pulse") {
        auto a = need("amplitude");
        if (!a) return R::failure(a.error());
        const auto vs = object.find("velocity_scaled");
        const bool scaled = vs != object.end() && vs->is_boolean() && vs->get<bool>();
        return DslForcePrimitive(force::Pulse{*a, opt("duration", 10.0f), scaled, opt("direction_x", 0),
                                              opt("direction_y", 0), opt("direction_z", 1.0f)});
    }
    return R::failure(place + "unknown force type \"" + kind + "\"; expected one of: spring, drag, rail, plane, pulse");
}

std::vector<DslAction> parse_action_list(const std::vector<std::string>& texts, std::string_view label,
                                         std::vector<std::string>& messages) {
    std::vector<DslAction> out;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        auto a = parse_action(texts[k]);
        if (auto* action = std::get_if<DslAction>(&a)) out.push_back(*action);
        else messages.push_back(std::string(label) + "[" + std::to_string(k) + "]: " + message_of(a));
    }
    return out;
}

}  // namespace device_manager::hid::dsl
