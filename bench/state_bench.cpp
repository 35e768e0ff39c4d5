// links: core protocol devices service korva_sim
// Writing a full v3.1 snapshot of two arms and a wireless grip, filled once
// from a devices snapshot by the device half of the format, with our writer
// and with two peers driven over the same record: nlohmann::ordered_json
// building its document and dumping it, and RapidJSON's Writer. Then a real
// session's whole reply, full and streaming (fill, overlay, write into a
// reused string), over two simulated arms and a simulated wireless grip whose
// devices snapshot is taken once, as the caller's: its allocations on the
// replying thread and its time against the 1 kHz period. Ends with the five
// ratio lines.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/serialization/devices/all.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/session_serialization.hpp"
#include "service/sessions/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/allocation_counter.hpp"
#include "support/device_events.hpp"
#include "support/ratio_reporter.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva;
namespace json = korva::core::json;
namespace ser = korva::serialization;
using json::detail::is_custom;
using json::detail::is_extra;

ser::devices::v3_1::all filled_snapshot() {
    devices::devices_snapshot snap;
    for (const char* id : {"00B2", "0A1F"}) {
        auto& a = snap.torvik3_states[id];
        a.device_id = id;
        a.port = "/dev/ttyACM0";
        a.uuid = "0123456789ABCDEF0123456789ABCDEF";
        a.extended_device_id = "FEDCBA9876543210FEDCBA9876543210";
        a.extended_firmware_version = "00112233445566778899AABBCCDDEEFF";
        a.firmware_version = {7, 2};
        a.body_orientation = glm::quat(0.9238795f, 0.0012f, 0.38268343f, -0.0034f);
        a.cursor_position = {0.0123f, -0.0456f, 0.0789f};
        a.cursor_velocity = {0.0025f, -0.0025f, 0.125f};
        a.angular_position = {0.1234567f, -1.5707964f, 0.7853982f};
        a.current_cursor_force = {0.5f, -0.75f, 1.125f};
        a.control_domain = 1;
        a.mode = 2;
        a.ready = a.started = a.calibrated = true;
    }
    auto& g = snap.wireless_sarn_grip_states["513"];
    g.device_id = "513";
    g.port = "/dev/ttyACM2";
    g.battery_voltage = 3.985f;
    g.battery_level = 0.6416667f;
    g.orientation = glm::quat(0.70710677f, 0.70710677f, 0.0625f, -0.03125f);
    g.ready = g.awake = true;
    auto options = ser::serial_options{};
    options.preview.enabled = true;
    options.experimental.enabled = true;
    options.euler.output = true;
    ser::devices::v3_1::all all;
    ser::devices::to_serializable(snap, all, options);
    all.session_id = 1;
    return all;
}

const ser::devices::v3_1::all& record() {
    static const auto r = filled_snapshot();
    return r;
}

// nlohmann keeping members in insertion order and floats as 32-bit numbers,
// so that its text can match ours.
using njson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                   std::int64_t, std::uint64_t, float>;

// Both peers walk the record's member lists: the code a user of either
// library writes for each record, generated instead of typed out.
template <class Sink, class T>
void walk(Sink& sink, const T& v);

template <class Sink, class T>
void walk_members(Sink& sink, const T& v) {
    sink.begin_object();
    std::apply(
        [&](const auto&... f) {
            const auto one = [&](const auto& field) {
                using access_t = std::remove_cvref_t<decltype(field.access)>;
                if constexpr (is_extra<access_t>) {
                    for (const auto& [k, raw] : v.*(field.access.member)) sink.raw_member(k, raw.str);
                } else if constexpr (is_custom<access_t>) {
                    sink.key(field.name);
                    walk(sink, (v.*(field.access.write))());
                } else {
                    const auto& m = v.*(field.access);
                    if constexpr (json::detail::optional_like<std::remove_cvref_t<decltype(m)>>) {
                        if (!m) return;
                        sink.key(field.name);
                        walk(sink, *m);
                    } else {
                        sink.key(field.name);
                        walk(sink, m);
                    }
                }
            };
            (one(f), ...);
        },
        json::fields_of<T>);
    sink.end_object();
}

template <class Sink, class T>
void walk(Sink& sink, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        sink.boolean(v);
    } else if constexpr (std::is_same_v<T, float>) {
        sink.number(v);
    } else if constexpr (std::is_enum_v<T>) {
        const auto name = json::enum_name(v);
        if (name.empty())
            sink.integer(static_cast<std::uint64_t>(v));
        else
            sink.string(name);
    } else if constexpr (std::is_integral_v<T>) {
        sink.integer(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        sink.string(v);
    } else if constexpr (json::detail::variant_like<T>) {
        std::visit([&](const auto& held) { walk(sink, held); }, v);
    } else if constexpr (json::detail::is_std_array<T> || json::detail::vector_like<T>) {
        sink.begin_array();
        for (const auto& e : v) walk(sink, e);
        sink.end_array();
    } else {
        walk_members(sink, v);
    }
}

// Builds the document the way nlohmann's users do: nested values assigned by key.
class nlohmann_sink {
public:
    njson root;
    void begin_object() { push(njson::object()); }
    void begin_array() { push(njson::array()); }
    void end_object() { pop(); }
    void end_array() { pop(); }
    void key(std::string_view k) { _key = k; }
    void raw_member(std::string_view k, const std::string& text) {
        _key = k;
        put(njson::parse(text));
    }
    void boolean(bool b) { put(b); }
    void number(float f) { put(f); }
    void integer(std::uint64_t i) { put(i); }
    void string(std::string_view s) { put(std::string(s)); }

private:
    void push(njson v) {
        _stack.push_back(std::move(v));
        _keys.push_back(_key);
    }
    void pop() {
        njson done = std::move(_stack.back());
        _stack.pop_back();
        _key = _keys.back();
        _keys.pop_back();
        if (_stack.empty())
            root = std::move(done);
        else
            put(std::move(done));
    }
    void put(njson v) {
        auto& top = _stack.back();
        if (top.is_array())
            top.push_back(std::move(v));
        else
            top[_key] = std::move(v);
    }
    std::vector<njson> _stack;
    std::vector<std::string> _keys;
    std::string _key;
};

// RapidJSON's Writer has no 32-bit float form: floats take the same shortest
// text as ours.
class rapidjson_sink {
public:
    explicit rapidjson_sink(rapidjson::Writer<rapidjson::StringBuffer>& w) : _w(w) {}
    void begin_object() { _w.StartObject(); }
    void end_object() { _w.EndObject(); }
    void begin_array() { _w.StartArray(); }
    void end_array() { _w.EndArray(); }
    void key(std::string_view k) { _w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }
    void raw_member(std::string_view k, const std::string& text) {
        key(k);
        _w.RawValue(text.data(), text.size(), rapidjson::kObjectType);
    }
    void boolean(bool b) { _w.Bool(b); }
    void number(float f) {
        if (!std::isfinite(f)) {
            _w.Null();
            return;
        }
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, f).ptr;
        _w.RawValue(text, static_cast<rapidjson::SizeType>(end - text), rapidjson::kNumberType);
    }
    void integer(std::uint64_t i) { _w.Uint64(i); }
    void string(std::string_view s) {
        _w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    }

private:
    rapidjson::Writer<rapidjson::StringBuffer>& _w;
};

std::string nlohmann_text() {
    nlohmann_sink sink;
    walk(sink, record());
    return sink.root.dump();
}

void state_write_korva(benchmark::State& state) {
    const auto& r = record();
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::write(r, out);
        benchmark::DoNotOptimize(out.data());
    }
}

void state_write_nlohmann(benchmark::State& state) {
    const auto& r = record();
    std::string out;
    for (auto _ : state) {
        nlohmann_sink sink;
        walk(sink, r);
        out = sink.root.dump();
        benchmark::DoNotOptimize(out.data());
    }
}

void state_write_rapidjson(benchmark::State& state) {
    const auto& r = record();
    rapidjson::StringBuffer buffer;
    for (auto _ : state) {
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
        rapidjson_sink sink(w);
        walk(sink, r);
        benchmark::DoNotOptimize(buffer.GetString());
    }
}

BENCHMARK(state_write_korva);
BENCHMARK(state_write_nlohmann);
BENCHMARK(state_write_rapidjson);

// The peers write the same document; otherwise the ratios compare unlike work.
bool peers_agree() {
    std::string ours;
    json::write(record(), ours);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    rapidjson_sink sink(w);
    walk(sink, record());
    bool agree = true;
    if (njson::parse(ours) != njson::parse(nlohmann_text())) {
        std::fprintf(stderr, "state bench: nlohmann's document differs from ours\n");
        agree = false;
    }
    if (std::string_view(buffer.GetString(), buffer.GetSize()) != ours) {
        std::fprintf(stderr, "state bench: RapidJSON's text differs from ours\n");
        agree = false;
    }
    return agree;
}

// A session of the 3.1 port over two simulated arms and a radio grip, each
// adopted by an engine's devices manager (not started: it only serves the
// views' look-ups) and registered as the session manager does.
struct session_rig {
    test::simulated_arm_rig left;
    test::simulated_arm_rig right;
    test::io_thread io;
    test::manual_grip_clock grip_clock;
    sim::wireless_transceiver transceiver;
    std::shared_ptr<devices::wireless_sarn_grip> grip;
    service::engine engine{io.context()};
    std::shared_ptr<service::sessions::session> session;
    devices::devices_snapshot snapshot;

    bool ready() {
        sim::torvik3::info info;
        info.id = 0x1A2C;
        info.model = 5;
        info.fw_major = 7;
        info.fw_minor = 12;
        right.arm.set_info(info);
        if (!left.make_ready() || !right.make_ready()) return false;
        transceiver.add_handle({0x0201, 0x01, 3, 3, 1});
        sim::wireless_transceiver::status status;
        status.handle_id = 0x0201;
        status.quaternion = {0x5A82, 0, 0, 0x5A82};
        grip = std::make_shared<devices::wireless_sarn_grip>(transceiver.path(), io.context(),
                                                             grip_clock.clocks());
        if (!grip->start()) return false;
        transceiver.start_status_stream(status, sim::wireless_transceiver::variant::base,
                                        std::chrono::milliseconds(5));
        if (!test::eventually([&] { return grip->is_ready(); })) return false;
        auto& devices = engine.devices();
        devices.adopt_torvik3_for_test(left.device);
        devices.adopt_torvik3_for_test(right.device);
        devices.adopt_wireless_sarn_grip_for_test(grip);
        session = std::make_shared<service::sessions::session>(1, devices);
        const auto drive = std::make_shared<service::sessions::device_drive_state>();
        session->register_device(left.device, drive);
        session->register_device(right.device, std::make_shared<service::sessions::device_drive_state>());
        session->register_device(grip);
        snapshot = devices.get_ready_devices_snapshot(false);
        return snapshot.torvik3_states.size() == 2 && snapshot.wireless_sarn_grip_states.size() == 1;
    }
    ~session_rig() {
        transceiver.stop_status_stream();
        session.reset();
        if (grip) grip->stop();
        engine.devices().drop_port_for_test(left.arm.path());
        engine.devices().drop_port_for_test(right.arm.path());
        engine.devices().drop_port_for_test(transceiver.path());
    }
};

session_rig* g_session = nullptr;

ser::serial_options session_options() {
    auto o = ser::serial_options{};
    o.preview.enabled = true;
    o.experimental.enabled = true;
    o.euler.output = true;
    return o;
}

template <auto Serialize>
void assemble(benchmark::State& state) {
    std::string out;
    std::uint64_t seq = 0;
    const auto options = session_options();
    // Steady state: the first reply of a thread sizes the storage kept for the next.
    Serialize(ser::version::v3_1, g_session->snapshot, *g_session->session, out,
              ser::sessions::serialization_trace{++seq, 0}, options);
    bench::run_counted(state, [&] {
        Serialize(ser::version::v3_1, g_session->snapshot, *g_session->session, out,
                  ser::sessions::serialization_trace{++seq, seq * 1000}, options);
        benchmark::DoNotOptimize(out.data());
    });
}

void state_assembly_full(benchmark::State& state) {
    assemble<static_cast<void (*)(ser::version, const devices::devices_snapshot&,
                                  const service::sessions::session&, std::string&,
                                  std::optional<ser::sessions::serialization_trace>,
                                  std::optional<ser::serial_options>)>(
        &ser::sessions::serialize_full_snapshot)>(state);
}

void state_assembly_streaming(benchmark::State& state) {
    assemble<static_cast<void (*)(ser::version, const devices::devices_snapshot&,
                                  const service::sessions::session&, std::string&,
                                  std::optional<ser::sessions::serialization_trace>,
                                  std::optional<ser::serial_options>)>(
        &ser::sessions::serialize_streaming_snapshot)>(state);
}

BENCHMARK(state_assembly_full);
BENCHMARK(state_assembly_streaming);

// Checked once, untimed: the reply holds every device the session sees.
bool reply_holds_the_devices() {
    std::string out;
    ser::sessions::serialize_full_snapshot(ser::version::v3_1, g_session->snapshot,
                                           *g_session->session, out, std::nullopt,
                                           session_options());
    const bool ok = out.find("\"wireless_sarn_grip\":[{") != std::string::npos &&
                    out.find("\"device_id\":\"513\"") != std::string::npos;
    if (!ok) std::fprintf(stderr, "state bench: the session's reply lacks its devices: %s\n",
                          out.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!peers_agree()) return 1;
    service::main_loop::get_instance();
    auto rig = std::make_unique<session_rig>();
    if (!rig->ready()) {
        std::fprintf(stderr, "state bench: the simulated devices did not get ready\n");
        return 1;
    }
    g_session = rig.get();
    if (!reply_holds_the_devices()) return 1;
    korva::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::cout.flush();
    constexpr double period_s = 1e-3;
    std::printf("state write speedup vs nlohmann: %.2f\n",
                reporter.speedup("state_write_korva", "state_write_nlohmann"));
    std::printf("state write vs rapidjson: %.2f\n",
                reporter.speedup("state_write_korva", "state_write_rapidjson"));
    std::printf("state allocations per snapshot: %.3g\n",
                std::max(reporter.allocations("state_assembly_full"),
                         reporter.allocations("state_assembly_streaming")));
    std::printf("state streaming snapshot vs 1 kHz period: %.4f\n",
                reporter.time("state_assembly_streaming") / period_s);
    std::printf("state full snapshot vs 1 kHz period: %.4f\n",
                reporter.time("state_assembly_full") / period_s);
    g_session = nullptr;
    rig.reset();
    return 0;
}
