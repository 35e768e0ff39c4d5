// The failure record of an arm update as the UI and telemetry see it.
#include <gtest/gtest.h>

#include "firmware/flash_error.hpp"

namespace {

namespace fe = device_manager::firmware::flash_error;
namespace e = fe::errors;
using Json = device_manager::ordered_json;

TEST(FlashError, EveryVariantsJsonCodeAndClass) {
    struct Case {
        fe::FirmwareError error;
        Json json;
        const char* cls;
    } cases[] = {
        {e::Cancelled{}, {{"code", "cancelled"}}, "cancelled"},
        {e::Download{"https://x/fw.zip", std::nullopt, "reset"},
         {{"code", "download"}, {"url", "https://x/fw.zip"}, {"status", nullptr}, {"detail", "reset"}},
         "download"},
        {e::Download{"u", 404, "not found"}, {{"code", "download"}, {"url", "u"}, {"status", 404}, {"detail", "not found"}},
         "download"},
        {e::Extract{"bad zip"}, {{"code", "extract"}, {"detail", "bad zip"}}, "artifact"},
        {e::HexMissing{}, {{"code", "hex_missing"}}, "artifact"},
        {e::HexOpen{"/a.hex", "gone"}, {{"code", "hex_open"}, {"path", "/a.hex"}, {"detail", "gone"}}, "hex_file"},
        {e::HexParse{"/a.hex", "line 3"}, {{"code", "hex_parse"}, {"path", "/a.hex"}, {"detail", "line 3"}}, "hex_file"},
        {e::ComPort{"/dev/ttyACM0", "busy"}, {{"code", "com_port"}, {"port", "/dev/ttyACM0"}, {"detail", "busy"}},
         "connection"},
        {e::BootloaderTimeout{20000}, {{"code", "bootloader_timeout"}, {"waited_ms", 20000}}, "bootloader"},
        {e::Write{12, "error writing to Teensy"},
         {{"code", "write"}, {"blocks_written", 12}, {"detail", "error writing to Teensy"}},
         "flash"},
        {e::Loader{-1, "Device not found"}, {{"code", "loader"}, {"exit_code", -1}, {"detail", "Device not found"}}, "flash"},
        {e::ServiceControl{"refused"}, {{"code", "service_control"}, {"detail", "refused"}}, "connection"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fe::to_json(c.error), c.json) << c.json.dump();
        EXPECT_EQ(fe::code(c.error), c.json["code"]);
        EXPECT_STREQ(fe::failure_class(c.error), c.cls) << c.json.dump();
    }
    const fe::FirmwareFailure missing{fe::FlashStage::Verify, e::HexMissing{}, fe::Recovery::NotNeeded};
    EXPECT_EQ(fe::to_json(missing).dump(), R"({"stage":"verify","error":{"code":"hex_missing"},"recovery":"not_needed"})");
    const fe::FirmwareFailure port{fe::FlashStage::Bootloader, e::ComPort{"/dev/ttyACM0", "busy"},
                                   fe::Recovery::RetryRequired};
    EXPECT_EQ(fe::to_json(port),
              Json::parse(R"({"stage":"bootloader","error":{"code":"com_port","port":"/dev/ttyACM0","detail":"busy"},
                             "recovery":"retry_required"})"));
    EXPECT_STREQ(fe::wire_name(fe::FlashStage::StopService), "stop_service");
    EXPECT_STREQ(fe::wire_name(fe::Recovery::BootedPreviousFirmware), "booted_previous_firmware");
    EXPECT_STREQ(fe::wire_name(fe::Recovery::BootFailed), "boot_failed");
}

TEST(FlashError, DiagnosticText) {
    EXPECT_EQ(fe::diagnostic(e::ComPort{"/dev/ttyACM0", "busy"}), R"(ComPort { port: "/dev/ttyACM0", detail: "busy" })");
    EXPECT_EQ(fe::diagnostic(e::Cancelled{}), "Cancelled");
    EXPECT_EQ(fe::diagnostic(e::Download{"u", std::nullopt, "d"}), R"(Download { url: "u", status: None, detail: "d" })");
    EXPECT_EQ(fe::diagnostic(e::Download{"u", 503, "d"}), R"(Download { url: "u", status: Some(503), detail: "d" })");
    EXPECT_EQ(fe::diagnostic(e::Loader{-1, "say \"no\"\n\\"}), R"(Loader { exit_code: -1, detail: "say \"no\"\n\\" })");
    EXPECT_EQ(fe::diagnostic(e::BootloaderTimeout{5}), "BootloaderTimeout { waited_ms: 5 }");
}

TEST(FlashError, ClassOfFreeTexts) {
    const std::pair<std::string, const char*> cases[] = {
        {"flash cancelled", "cancelled"},  // "cancel" is tested before "flash"
        {"Cannot open serial port", "connection"},
        {"unsupported thing", "connection"},  // plain substrings: "port" inside a word
        {"HTTP 500", "download"},
        {"Download failed", "download"},
        {"bad Request", "download"},
        {"Firmware file is empty", "artifact"},
        {"cannot unzip", "artifact"},
        {"Failed to enter DFU mode on port: /dev/ttyACM0", "flash"},
        {"Device on /dev/ttyACM0 did not enter MCUboot within 30s", "flash"},
        {"McUbOoT", "flash"},
        {"", "unknown"},
        {"nothing to see", "unknown"},
        // \xC3\x89 is a capital E with an acute accent: not lowered, no match.
        {"\xC3\x89XTRACT", "unknown"},
    };
    for (const auto& [text, cls] : cases) EXPECT_STREQ(fe::firmware_error_class(text), cls) << text;
    EXPECT_STREQ(fe::firmware_error_class("EXTRACT"), "artifact");
}

TEST(FlashError, LossyUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},             // a cut sequence is one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fe::utf8_lossy(in), out);
}

}  // namespace
