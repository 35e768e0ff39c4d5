// links: service
// Command messages of both wire versions, with the session's switches taken
// from the first byte, and the same text through the payload reader, the
// REST bodies and the safety payload. Checks: nothing throws; a message that
// does not read converts to nothing; every device id of the batch stands in
// the text; read into a batch recycled from the previous input, as the
// session manager reads, it converts to what it converts to alone; one
// read-error record per call at most, every record bounded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "service/events/event_system.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/serialization/commands/deserialize.hpp"
#include "service/serialization/commands/reports.hpp"
#include "service/serialization/commands/rest_bodies.hpp"
#include "service/serialization/commands/v3_0.hpp"
#include "service/serialization/commands/v3_1.hpp"
#include "support/batch_text.hpp"

namespace commands = korva::serialization::commands;
namespace sc = korva::service::commands;

namespace {

std::size_t g_records = 0;
std::size_t g_read_errors = 0;
std::size_t g_longest = 0;

void on_log(korva::core::log::severity, std::string_view, std::string_view function,
            std::uint64_t, std::string_view message, void*) {
    ++g_records;
    if (function == "deserialize") ++g_read_errors;
    if (message.size() > g_longest) g_longest = message.size();
}

bool initialise() {
    korva::core::log::set_logger_callback(&on_log, nullptr);
    korva::core::log::set_min_severity(0);
    // A clock that never moves: after its first report a gate stays shut, so
    // the records of the whole run are bounded by the number of gates.
    commands::set_report_clock([] { return std::uint64_t{1'000'000}; });
    return true;
}

template <class Map>
void check_ids(const Map& map, std::string_view text, bool escapes) {
    for (const auto& [id, list] : map)
        if (!escapes && !id.empty() && text.find(id) == std::string_view::npos) __builtin_trap();
}

void check_batch(const sc::system_commands& b, std::string_view text) {
    const bool escapes = text.find('\\') != std::string_view::npos;
    check_ids(b.torvik_commands, text, escapes);
    check_ids(b.sarn_grip_commands, text, escapes);
    check_ids(b.wireless_sarn_grip_commands, text, escapes);
    check_ids(b.torvik_extra_commands, text, escapes);
    check_ids(b.torvik_configures, text, escapes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = initialise();
    (void)ready;
    if (size == 0) return 0;
    const std::uint8_t switches = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    korva::serialization::serial_options options;
    options.preview.enabled = switches & 0x02;
    options.experimental.enabled = switches & 0x04;
    options.euler.degrees = switches & 0x08;
    const auto wire = (switches & 0x01) ? korva::serialization::version::v3_1
                                        : korva::serialization::version::v3_0;

    const auto read_errors_before = g_read_errors;
    sc::system_commands batch;
    commands::deserialize_commands(wire, text, batch, options);
    if (g_read_errors - read_errors_before > 1) __builtin_trap();
    // 256 quoted bytes, the cut note and the fixed text around them.
    if (g_longest > 640) __builtin_trap();

    bool read_ok = false;
    if (wire == korva::serialization::version::v3_1) {
        commands::v3_1::incoming_commands m;
        read_ok = read(m, text).ok();
    } else {
        commands::v3_0::devices_commands m;
        read_ok = read(m, text).ok();
    }
    if (!read_ok && !batch.empty()) __builtin_trap();
    if (!read_ok && batch.session_id != 0) __builtin_trap();
    check_batch(batch, text);

    static sc::system_commands reused;
    reused.recycle();
    commands::deserialize_commands(wire, text, reused, options);
    if (korva::test::describe(reused) != korva::test::describe(batch)) __builtin_trap();

    switch ((switches >> 4) & 0x3) {
    case 0: {
        commands::v3_1::session_command_data payload;
        (void)read(payload, text);
        break;
    }
    case 1: {
        korva::serialization::torvik3::v3_0::gravity_comp g;
        (void)korva::serialization::torvik3::v3_0::read_body(g, text);
        korva::serialization::commands::v3_1::body_orientation_patch b;
        (void)korva::serialization::commands::v3_1::read_body(b, text);
        break;
    }
    case 2: {
        korva::serialization::torvik3::v3_1::safety_config_patch patch;
        if (read(patch, text).ok()) {
            auto config = korva::devices::default_safety_config();
            korva::serialization::torvik3::v3_1::overlay(patch, config);
            (void)korva::devices::validate_safety_config(config);
        }
        break;
    }
    default: {
        commands::v3_1::safety_commands s;
        if (read(s, text).ok()) (void)commands::v3_1::requests_motor_driver_release(s);
        break;
    }
    }
    // Nobody subscribes; drained so that the queue does not grow over the run.
    korva::service::events::event_bus::instance().dispatch_all();
    // Bounded by the gates (about two dozen keys, a few per key kind).
    if (g_records > 200) __builtin_trap();
    return 0;
}
