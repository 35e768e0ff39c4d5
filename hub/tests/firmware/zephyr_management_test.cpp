// A grip's MCUboot images (the stored hash and the check that the image
// still has it) and the request that sends its firmware into the boot loader,
// over a port in memory and a clock that moves 50 ms per reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/zephyr_management.hpp"
#include "support/log_file.hpp"
#include "support/mcuboot_image.hpp"
#include "support/scripted_port.hpp"

namespace {

namespace zm = device_manager::firmware::zephyr_management;
using Bytes = std::vector<std::uint8_t>;
using hub_test::put16;
using hub_test::put32;

// ---- images ---------------------------------------------------------------------

// Header and a 16-byte body, then the TLV info claiming `tlv_size`.
Bytes with_info(std::uint16_t magic, std::uint16_t tlv_size) {
    Bytes b = hub_test::mcuboot_header_and_body(16);
    const std::size_t at = b.size();
    b.resize(at + 4);
    put16(b, at, magic);
    put16(b, at + 2, tlv_size);
    return b;
}
// The info, then the entries as they come; its size covers them exactly.
Bytes with_entries(const std::vector<std::pair<std::uint8_t, Bytes>>& entries, std::uint8_t second_byte = 0) {
    Bytes b = with_info(0x6907, 4);
    const std::size_t info = b.size() - 4;
    for (const auto& [type, value] : entries) {
        hub_test::append_tlv(b, type, value);
        b[b.size() - value.size() - 3] = second_byte;
    }
    put16(b, info + 2, static_cast<std::uint32_t>(b.size() - info));
    return b;
}
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

struct HashCase {
    const char* name;
    Bytes contents;
    std::string error;  // empty: success with `hash`
    Bytes hash = {};
};

TEST(McubootImageHash, HeaderTrailerAndEntries) {
    Bytes wrong_magic(32, 0);
    Bytes huge = hub_test::mcuboot_header_and_body(0);
    put16(huge, 8, 0xFFFF);
    put32(huge, 12, 0xFFFFFFFF);
    Bytes no_info = hub_test::mcuboot_header_and_body(16);
    no_info.resize(no_info.size() + 3);
    // An area of 64 KiB claimed in a file of about 100 bytes.
    Bytes claims_more = with_info(0x6907, 0xFFFF);
    claims_more.resize(100);
    // The area ends 1 to 3 bytes into an entry, and so does the file.
    Bytes header_cut[3];
    for (int k = 1; k <= 3; ++k) {
        header_cut[k - 1] = with_info(0x6907, static_cast<std::uint16_t>(4 + k));
        for (int i = 0; i < k; ++i) header_cut[k - 1].push_back(0x10);
    }
    // An entry claiming 64 bytes with 10 left in the file.
    Bytes value_cut = with_info(0x6907, 8);
    hub_test::append_tlv(value_cut, 0x10, filled(64, 1));
    value_cut.resize(value_cut.size() - 54);  // the area's 8 bytes still fit

    const HashCase cases[] = {
        {"31 bytes", Bytes(31, 0), "Contents too short to contain image header"},
        {"wrong first word", wrong_magic, "Invalid image header magic"},
        {"header and body past 4 GiB", huge, "Contents too short to contain TLV info"},
        {"3 bytes of info", no_info, "Contents too short to contain TLV info"},
        {"protected area", with_info(0x6908, 4), "Invalid TLV info magic"},
        {"area past the file", claims_more, "Contents too short to contain all TLVs"},
        {"area 5 bytes", header_cut[0], "Contents too short to contain TLV header"},
        {"area 6 bytes", header_cut[1], "Contents too short to contain TLV header"},
        {"area 7 bytes", header_cut[2], "Contents too short to contain TLV header"},
        {"value past the file", value_cut, "Contents too short to contain TLV data"},
        {"info only", with_info(0x6907, 4), ""},
        {"size 0", with_info(0x6907, 0), ""},
        {"size 3", with_info(0x6907, 3), ""},
        {"other types only", with_entries({{0x01, filled(4, 7)}, {0x22, filled(2, 8)}}), ""},
        {"20 bytes", with_entries({{0x10, filled(20, 9)}}), "", filled(20, 9)},
        {"20 bytes, second byte set", with_entries({{0x10, filled(20, 9)}}, 0xAB), "", filled(20, 9)},
        {"an empty entry", with_entries({{0x10, {}}}), "", {}},
        {"64 bytes", with_entries({{0x10, filled(64, 3)}}), "", filled(64, 3)},
        {"the first entry wins", with_entries({{0x10, filled(32, 1)}, {0x10, filled(32, 2)}}), "", filled(32, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = zm::get_hash(c.contents);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.hash);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(McubootImageHash, LogsEveryEntryAndEachFailure) {
    hub_test::LogFile log;
    const Bytes image = with_entries({{0x01, filled(4, 7)}, {0x22, filled(2, 8)}, {0x10, filled(32, 5)}});
    const auto got = zm::get_hash(image);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, filled(32, 5));
    EXPECT_TRUE(log.has("TLV 0: TLVHeader { tlv_type: 1, len: 4 }"));
    EXPECT_TRUE(log.has("TLV 1: TLVHeader { tlv_type: 34, len: 2 }"));
    EXPECT_TRUE(log.has("TLV 2: TLVHeader { tlv_type: 16, len: 32 }"));
    EXPECT_TRUE(log.has("Image header: ImageHeader { magic: 2532554813, load_addr: 0, hdr_size: 32, img_size: 16"));
    EXPECT_TRUE(log.has("SHA256 Hash: [5, 5, 5"));

    Bytes cut = with_info(0x6907, 8);
    hub_test::append_tlv(cut, 0x10, filled(64, 1));
    cut.resize(cut.size() - 54);
    EXPECT_FALSE(zm::get_hash(cut));
    EXPECT_TRUE(log.has("Contents too short to contain TLV data, size: 66, tlv_end: 56, tlv_off: 52, tlv_data_end: 120"));
    EXPECT_FALSE(zm::get_hash(Bytes(31, 0)));
    EXPECT_TRUE(log.has("error [device_manager::firmware::zephyr_management] Contents too short to contain image header"));
}

// get_hash, then the digest check, as an update does before any port.
std::string verdict(const Bytes& contents) {
    const auto hash = zm::get_hash(contents);
    if (!hash) return hash.error();
    const auto checked = zm::check_image_hash(contents, *hash);
    return checked ? "" : checked.error();
}

TEST(McubootImageHash, TheStoredHashMustBeTheImagesOwn) {
    const auto good = hub_test::mcuboot_image(300);
    Bytes body_altered = good.bytes;
    body_altered[100] ^= 0x01;
    Bytes header_altered = good.bytes;
    header_altered[20] ^= 0x01;  // the version: covered as well
    Bytes hash_altered = good.bytes;
    hash_altered.back() ^= 0x80;
    Bytes body_cut = good.bytes;
    body_cut.erase(body_cut.begin() + 100);
    Bytes short_hash = hub_test::mcuboot_header_and_body(16);
    short_hash.resize(short_hash.size() + 4);
    put16(short_hash, short_hash.size() - 4, 0x6907);
    put16(short_hash, short_hash.size() - 2, 4 + 4 + 20);
    hub_test::append_tlv(short_hash, 0x10, filled(20, 1));

    const struct {
        const char* name;
        Bytes contents;
        std::string error;
    } cases[] = {
        {"its own", good.bytes, ""},
        {"a body byte altered", body_altered, "firmware file hash does not match its contents"},
        {"a header byte altered", header_altered, "firmware file hash does not match its contents"},
        {"the hash altered", hash_altered, "firmware file hash does not match its contents"},
        {"a body byte cut", body_cut, "Invalid TLV info magic"},
        {"no hash entry", with_entries({{0x01, filled(4, 7)}}), "firmware file has no image hash"},
        {"an empty hash", with_entries({{0x10, {}}}), "firmware file has no image hash"},
        {"20 bytes", short_hash, "firmware file has no image hash"},
        {"64 bytes", with_entries({{0x10, filled(64, 3)}}), "firmware file has no image hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.contents), c.error);
    }
    // A hash handed in with an image too short to hold a header.
    EXPECT_FALSE(zm::check_image_hash(Bytes(8, 0), good.hash));
}

// ---- the boot-loader entry ------------------------------------------------------

using namespace std::chrono_literals;

// 50 ms further at every reading.
struct StepClock {
    std::chrono::steady_clock::time_point t{};
    std::size_t readings = 0;
    zm::SteadyNow now() {
        return [this] {
            ++readings;
            return t += 50ms;
        };
    }
};

serial_port::Error failure(serial_port::ErrorKind kind, std::string text, int os = 0) { return {kind, std::move(text), os}; }

struct DfuCase {
    const char* name;
    std::deque<hub_test::ScriptedPort::Entry> reply;
    bool ok;
    std::size_t reads;  // 0: not looked at
};

TEST(BootLoaderEntry, RepliesAndTheWait) {
    using E = hub_test::ScriptedPort::Entry;
    const auto bytes = [](std::initializer_list<std::uint8_t> b) { return E{Bytes(b)}; };
    const auto timeout = E{failure(serial_port::ErrorKind::TimedOut, "Operation timed out")};
    const auto would_block = E{failure(serial_port::ErrorKind::Io, "Resource temporarily unavailable", EAGAIN)};
    std::deque<E> flood;
    for (int i = 0; i < 200; ++i) flood.push_back(bytes({0x55}));

    // The wait ends once 5 whole seconds have passed: 99 reads at 50 ms each.
    const DfuCase cases[] = {
        {"the acknowledgement", {bytes({0xD6, 0x01, 0x01, 0x00, 0xD8, 0xC0})}, true, 6},
        {"any checksum", {bytes({0xD6, 0x01, 0x07, 0xC0})}, true, 4},
        {"bytes after the frame", {bytes({0xD6, 0x01, 0xC0, 0x11, 0x22})}, true, 3},
        {"escaped ESC first", {bytes({0xD6, 0xDB, 0xDD, 0x01, 0xC0})}, false, 5},
        {"escaped END after", {bytes({0xD6, 0x01, 0xDB, 0xDC, 0xC0})}, true, 5},
        {"a stray escape", {bytes({0xD6, 0xDB, 0x01, 0xC0})}, true, 4},
        {"an empty frame", {bytes({0xC0})}, false, 1},
        {"one byte", {bytes({0xD6, 0xC0})}, false, 2},
        {"split across reads", {bytes({0xD6}), timeout, bytes({}), would_block, bytes({0x01, 0xC0})}, true, 6},
        {"silence", {}, true, 99},
        {"no closing END", {bytes({0xD6, 0x01})}, true, 99},
        {"a flood of other bytes", flood, true, 99},
        {"a read error", {failure(serial_port::ErrorKind::NoDevice, "No such device")}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_test::ScriptedPort port(c.reply);
        StepClock clock;
        const auto got = zm::enter_dfu(port, "/dev/ttyACM0", clock.now());
        EXPECT_EQ(port.written, Bytes(std::begin(zm::enter_dfu_request), std::end(zm::enter_dfu_request)));
        EXPECT_EQ(bool(got), c.ok);
        if (!got) {
            EXPECT_EQ(got.error(), "Error reading from port");
        }
        EXPECT_EQ(port.reads, c.reads);
    }
}

TEST(BootLoaderEntry, PortFailuresAndTheirLogLines) {
    hub_test::LogFile log;
    {
        hub_test::ScriptedPort port;
        port.flush_error = failure(serial_port::ErrorKind::Io, "flush broke");
        const auto got = zm::enter_dfu(port, "/dev/ttyACM0", StepClock{}.now());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Error flushing port");
        EXPECT_TRUE(port.written.empty());
        EXPECT_TRUE(log.has("Error flushing port: flush broke"));
    }
    {
        hub_test::ScriptedPort port;
        port.write_error = failure(serial_port::ErrorKind::Io, "write broke");
        const auto got = zm::enter_dfu(port, "/dev/ttyACM0", StepClock{}.now());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Error entering DFU mode");
        EXPECT_TRUE(log.has("Error entering DFU mode on port: write broke"));
    }
    {
        hub_test::ScriptedPort port({Bytes{0xD6, 0xC0}});
        StepClock clock;
        EXPECT_FALSE(zm::enter_dfu(port, "/dev/ttyACM0", clock.now()));
        EXPECT_TRUE(log.has("Received packet: [214]"));
        EXPECT_TRUE(log.has("Error reading from port: Received unexpected packet"));
    }
    {
        hub_test::ScriptedPort port({Bytes{0xD6, 0x01, 0xDB, 0xDC, 0xC0}});
        StepClock clock;
        EXPECT_TRUE(zm::enter_dfu(port, "/dev/ttyACM3", clock.now()));
        EXPECT_TRUE(log.has("Received packet: [214, 1, 192]"));
        EXPECT_TRUE(log.has("Received enter dfu response on port: /dev/ttyACM3"));
    }
    {
        hub_test::ScriptedPort port({failure(serial_port::ErrorKind::NoDevice, "device gone")});
        EXPECT_FALSE(zm::enter_dfu(port, "/dev/ttyACM0", StepClock{}.now()));
        EXPECT_TRUE(log.has("Error reading from port: device gone"));
    }
}

}  // namespace
