#pragma once

// How an arm firmware update fails: the stage, a coded error with its facts
// and the state the arm was left in, as the UI receives it; and the telemetry
// class of a free error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/ordered_json.hpp"

namespace device_manager::firmware::flash_error {

enum class FlashStage { Download, Verify, StopService, Bootloader, Flash, Reboot };
enum class Recovery { NotNeeded, BootedPreviousFirmware, BootFailed, RetryRequired };

const char* wire_name(FlashStage stage) noexcept;
const char* wire_name(Recovery recovery) noexcept;

namespace errors {
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
struct Download {
    std::string url;
    std::optional<std::uint16_t> status;  // the HTTP status when a response came
    std::string detail;
    bool operator==(const Download&) const = default;
};
struct Extract {
    std::string detail;
    bool operator==(const Extract&) const = default;
};
struct HexMissing {
    bool operator==(const HexMissing&) const = default;
};
struct HexOpen {
    std::string path;
    std::string detail;
    bool operator==(const HexOpen&) const = default;
};
struct HexParse {
    std::string path;
    std::string detail;
    bool operator==(const HexParse&) const = default;
};
struct ComPort {
    std::string port;
    std::string detail;
    bool operator==(const ComPort&) const = default;
};
struct BootloaderTimeout {
    std::uint32_t waited_ms = 0;
    bool operator==(const BootloaderTimeout&) const = default;
};
struct Write {
    std::uint32_t blocks_written = 0;
    std::string detail;
    bool operator==(const Write&) const = default;
};
struct Loader {
    std::int32_t exit_code = 0;
    std::string detail;
    bool operator==(const Loader&) const = default;
};
struct ServiceControl {
    std::string detail;
    bool operator==(const ServiceControl&) const = default;
};
}  // namespace errors

using FirmwareError = std::variant<errors::Cancelled, errors::Download, errors::Extract, errors::HexMissing,
                                   errors::HexOpen, errors::HexParse, errors::ComPort, errors::BootloaderTimeout,
                                   errors::Write, errors::Loader, errors::ServiceControl>;

// "cancelled", "download", ..., "service_control"
const char* code(const FirmwareError& error) noexcept;
// The coarser class telemetry records: "cancelled", "download", "artifact",
// "hex_file", "connection", "bootloader" or "flash".
const char* failure_class(const FirmwareError& error) noexcept;
// {"code": ..., then the variant's fields}, every field present (an absent
// status as null).
device_manager::ordered_json to_json(const FirmwareError& error);
// The variant's name and its fields: ComPort { port: "/dev/ttyACM0", detail: "busy" }.
std::string diagnostic(const FirmwareError& error);

struct FirmwareFailure {
    FlashStage stage = FlashStage::Download;
    FirmwareError error;
    Recovery recovery = Recovery::NotNeeded;
    bool operator==(const FirmwareFailure&) const = default;
};
// {"stage", "error", "recovery"}: the command's rejection value.
device_manager::ordered_json to_json(const FirmwareFailure& failure);

// The telemetry class of any error text, by the first of its substrings
// found after lowering ASCII capitals ("cancel" before "flash", ...);
// "unknown" when none is.
const char* firmware_error_class(std::string_view text) noexcept;

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The board loader's last error as text (empty when it holds none); the
// loader's own text stays as it is.
std::string loader_error_detail();

}  // namespace device_manager::firmware::flash_error
