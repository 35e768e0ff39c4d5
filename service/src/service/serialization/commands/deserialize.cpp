#include "service/serialization/commands/deserialize.hpp"

#include <fmt/format.h>

#include "core/json_serializer.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "service/serialization/commands/reports.hpp"
#include "service/serialization/commands/to_internal.hpp"
#include "service/serialization/commands/v3_0.hpp"
#include "service/serialization/commands/v3_1.hpp"

namespace korva::serialization::commands {

namespace {

namespace log = core::log;

// The message's text is the client's: quoted in part, and one record per
// second per port, so a client sending garbage at message rate cannot flood
// the log.
template <class Record>
bool read_message(version wire, std::string_view text, Record& record) {
    using v3_0::read;
    using v3_1::read;
    const auto result = read(record, text);
    if (result.ok()) return true;
    std::uint32_t suppressed = 0;
    if (log::is_enabled(log::severity::ERROR) &&
        pass_read_error_gate(static_cast<std::uint32_t>(wire), suppressed)) {
        auto message = fmt::format("{} ({}) - For type `{}`. From : {}",
                                   "Unexpected JSON reading error.",
                                   core::json::error_name(result.code),
                                   core::human_readable_name<Record>(), core::log_excerpt(text));
        if (suppressed != 0) fmt::format_to(std::back_inserter(message), " ({} more suppressed)", suppressed);
        log::log(log::severity::ERROR, serialization::detail::serializer_log_source, "deserialize",
                 __LINE__, message);
    }
    return false;
}

}  // namespace

void deserialize_commands(version wire, std::string_view text,
                          service::commands::system_commands& batch,
                          const serial_options& options) {
    switch (wire) {
    case version::v3_0: {
        v3_0::devices_commands record;
        if (read_message(wire, text, record)) to_internal(record, batch);
        return;
    }
    case version::v3_1: {
        // One record per thread, its storage kept from message to message.
        thread_local v3_1::incoming_commands record;
        record.clear();
        if (read_message(wire, text, record)) to_internal(record, batch, options);
        return;
    }
    }
    if (log::is_enabled(log::severity::WARNING))
        log::log(log::severity::WARNING, "src/service/serialization/serialization",
                 "deserialize_commands", __LINE__,
                 "Unknown serialization version during deserialization.");
}

void deserialize_commands(version wire, std::string_view text,
                          service::commands::system_commands& batch) {
    deserialize_commands(wire, text, batch, serial_options::from_global_settings());
}

}  // namespace korva::serialization::commands
