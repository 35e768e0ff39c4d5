// The board loader through its entry points, on the scripted USB bus and
// its virtual clock, with HEX images from a generator of the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "firmware/flash_error.hpp"
#include "firmware/teensy_wrapper.h"
#include "support/fake_usb0/fake_usb0.hpp"
#include "support/temp_dir.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex_record(int type, std::uint16_t addr, const Bytes& data) {
    char buf[16];
    std::string line = ":";
    unsigned sum = static_cast<unsigned>(data.size()) + (addr >> 8) + (addr & 0xFF) + static_cast<unsigned>(type);
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(data.size()), addr, type);
    line += buf;
    for (std::uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + buf + "\n";
}

const std::string end_record = ":00000001FF\n";

// Records of 16 bytes, an extended linear address wherever the upper half
// changes (plus `base`), then the end record.
std::string hex_image(const std::map<std::uint32_t, Bytes>& chunks, std::uint32_t base = 0, bool end = true) {
    std::string out;
    std::int64_t upper = -1;
    for (const auto& [addr, data] : chunks) {
        for (std::size_t i = 0; i < data.size(); i += 16) {
            const std::uint32_t a = base + addr + static_cast<std::uint32_t>(i);
            if (static_cast<std::int64_t>(a >> 16) != upper) {
                upper = a >> 16;
                out += hex_record(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
            }
            const std::size_t n = std::min<std::size_t>(16, data.size() - i);
            out += hex_record(0, static_cast<std::uint16_t>(a & 0xFFFF), Bytes(data.begin() + static_cast<long>(i),
                                                                                data.begin() + static_cast<long>(i + n)));
        }
    }
    return end ? out + end_record : out;
}

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

struct Message {
    int level;
    std::string text;
};
std::vector<Message>* messages = nullptr;
extern "C" void record_message(int level, const char* text) {
    if (messages) messages->push_back({level, text});
}

std::string accept_bus = "001", accept_device = "009";
extern "C" int accept_only(const char* bus, const char* device) { return accept_bus == bus && accept_device == device; }

class BoardLoader : public ::testing::Test {
protected:
    BoardLoader() {
        fake_usb0::reset();
        messages = &log;
        teensy_set_log_callback(&record_message);
        teensy_set_wait_timeout_ms(0);
        teensy_set_device_filter(nullptr);
    }
    ~BoardLoader() override {
        teensy_set_log_callback(nullptr);
        teensy_set_device_filter(nullptr);
        messages = nullptr;
    }
    std::string file(const std::string& text, const std::string& name = "fw.hex") {
        const auto p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    int run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return teensy_loader_cli(static_cast<int>(args.size()), argv.data());
    }
    int flash(const std::string& path, const std::string& flags = "-wv") {
        return run({"teensy_loader_cli", "--mcu", "TEENSY41", flags, path});
    }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& m : log)
            if (m.text == text) ++n;
        return n;
    }
    std::vector<fake_usb0::Transfer> writes(int id) const {
        std::vector<fake_usb0::Transfer> out;
        for (auto& t : fake_usb0::transfers_to(id))
            if (t.request == 9) out.push_back(t);
        return out;
    }

    hub_test::TempDir dir;
    std::vector<Message> log;
};

TEST_F(BoardLoader, ChecksHexFiles) {
    const std::string data = hex_image({{0, pattern(32)}}, 0, false);
    struct Case {
        const char* what;
        std::string text;
        int result;
        std::string error = {};
    } cases[] = {
        {"plain", data + end_record, 32},
        {"no final line end", data + ":00000001FF", 32},
        {"CR LF line ends", ":0400000001020304F2\r\n:00000001FF\r\n", 4},
        {"mixed-case digits", ":04000000aBcDeF0095\n:00000001FF\n", 4},
        {"no end record", data, -2, "Intel HEX parse or validation error"},
        {"blank line", data + "\n" + end_record, -2, "Intel HEX parse error at line 4"},
        {"trailing blank", ":0400000001020304F2 \n" + end_record, -2, "Intel HEX parse error at line 1"},
        {"end record with an address", data + ":00000101FE\n", -2, "Intel HEX parse error at line 4"},
        {"end record with a length", data + ":01000001FE\n", -2},
        {"lines after the end are unread", data + end_record + "garbage\n", 32},
        {"only an end record", end_record, -3, "Intel HEX image is empty"},
        {"empty file", "", -2, "Intel HEX parse or validation error"},
        {"binary", std::string("\x7F" "ELF\x02\x01\x01\0\0", 9), -2},
        {"NUL inside a line", std::string(":04000000\0" "1020304F2\n", 20) + end_record, -2},
        {"a line starting with NUL", std::string("\0\n", 2) + data + end_record, 32},
        {"odd digit count", ":0400000001020304F\n" + end_record, -2},
        {"bad checksum", ":0400000001020304F3\n" + end_record, -2},
        {"type 6", ":00000006FA\n" + end_record, -2},
        {"type 255", ":000000FF01\n" + end_record, -2},
        {"start address", ":0400000500000000F7\n" + data + end_record, 32},
        {"start address of the wrong size", ":020000050000F9\n" + end_record, -2},
        {"a 1023-character line", ":" + std::string(1022, '0') + "\n" + end_record, -2, "Intel HEX parse error at line 1"},
        {"a 1024-character line", ":" + std::string(1023, '0') + "\n" + end_record, -2, "Intel HEX parse error at line 1"},
        {"a 100000-character line", ":" + std::string(99999, '0') + "\n" + end_record, -2,
         "Intel HEX parse error at line 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(teensy_verify_hex(file(c.text).c_str()), c.result) << c.what;
        if (!c.error.empty()) {
            EXPECT_EQ(std::string(teensy_last_error()), c.error) << c.what;
        }
    }
    EXPECT_EQ(teensy_verify_hex((dir.path() / "missing.hex").c_str()), -1);
    EXPECT_EQ(std::string(teensy_last_error()), "error reading intel hex file");
    EXPECT_EQ(teensy_verify_hex(nullptr), -1);
    EXPECT_TRUE(fake_usb0::transfers().empty());
}

TEST_F(BoardLoader, AddressLimitsOfTheTeensy41) {
    constexpr std::uint32_t code = 0x7C0000;
    // The flash base 0x60000000 maps to 0.
    EXPECT_EQ(teensy_verify_hex(file(hex_image({{0, pattern(16)}}, 0x60000000)).c_str()), 16);
    // 0x607C0000 is past the code: not mapped, and its data is out of range.
    EXPECT_EQ(teensy_verify_hex(file(hex_image({{code, pattern(16)}}, 0x60000000)).c_str()), -2);
    EXPECT_EQ(teensy_verify_hex(file(hex_record(4, 0, {0xFF, 0xFF}) + hex_record(0, 0, {1}) + end_record).c_str()), -2);
    EXPECT_EQ(teensy_verify_hex(file(hex_image({{code - 16, pattern(16)}})).c_str()), 16);
    EXPECT_EQ(teensy_verify_hex(file(hex_image({{code - 15, pattern(16)}})).c_str()), -2);
    EXPECT_EQ(teensy_verify_hex(file(hex_record(2, 0, {0x10, 0x00}) + hex_record(0, 0, {1, 2}) + end_record).c_str()), 2);
    EXPECT_EQ(teensy_block_size(), 1024);
}

TEST_F(BoardLoader, WritesTheImageBlockByBlockAndBoots) {
    const int board = fake_usb0::add({});
    // Nothing in block 0, data in blocks 1 and 3, block 2 erased (0xFF).
    const auto path = file(hex_image({{1024, pattern(100)}, {2048, Bytes(64, 0xFF)}, {3072 + 10, pattern(5, 9)}}));
    ASSERT_EQ(flash(path), 0) << teensy_last_error();
    EXPECT_EQ(teensy_expected_blocks(), 3);
    EXPECT_EQ(teensy_blocks_written(), 3);
    EXPECT_EQ(teensy_write_started(), 1);
    const auto held = fake_usb0::blocks(board);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held.at(0), Bytes(1024, 0xFF));
    Bytes one(1024, 0xFF);
    std::copy_n(pattern(100).begin(), 100, one.begin());
    EXPECT_EQ(held.at(1024), one);
    EXPECT_EQ(held.count(2048), 0u);
    EXPECT_TRUE(fake_usb0::booted(board));
    const auto sent = writes(board);
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& t : sent) {
        EXPECT_EQ(t.requesttype, 0x21);
        EXPECT_EQ(t.value, 0x0200);
        EXPECT_EQ(t.index, 0);
        EXPECT_EQ(t.length, 1088);
    }
    Bytes boot(1088, 0);
    boot[0] = boot[1] = boot[2] = 0xFF;
    EXPECT_EQ(sent.back().data, boot);
    EXPECT_EQ(sent.back().timeout, 500);
    EXPECT_EQ(count("."), 3u);
    EXPECT_EQ(count("Found HalfKay Bootloader\n"), 1u);
    EXPECT_STREQ(teensy_last_error(), "");
}

TEST_F(BoardLoader, TheFirstFiveBlocksHaveLongBudgets) {
    const int board = fake_usb0::add({});
    std::map<std::uint32_t, Bytes> chunks;
    for (std::uint32_t b = 0; b < 8; ++b) chunks[b * 1024] = pattern(16, static_cast<std::uint8_t>(b));
    ASSERT_EQ(flash(file(hex_image(chunks)), "-w"), 0);
    const auto sent = writes(board);
    ASSERT_EQ(sent.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sent[i].timeout, i < 5 ? 45000 : 500) << i;
    EXPECT_EQ(count("."), 0u);  // not verbose
}

TEST_F(BoardLoader, FailingWrites) {
    fake_usb0::Device flaky;
    flaky.transfer_failures = 3;  // three failures, then it takes the block
    const int board = fake_usb0::add(flaky);
    const auto path = file(hex_image({{0, pattern(16)}}));
    ASSERT_EQ(flash(path), 0) << teensy_last_error();
    const auto sent = writes(board);
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0].timeout, 45000);
    // The budget left after one failure and its 10 ms pause.
    EXPECT_GE(sent[1].timeout, 44989);
    EXPECT_LE(sent[1].timeout, 44990);

    fake_usb0::reset();
    fake_usb0::Device broken;
    broken.fail_block = 0;
    fake_usb0::add(broken);
    EXPECT_EQ(flash(path), 1);
    EXPECT_STREQ(teensy_last_error(), "error writing to Teensy");
    EXPECT_EQ(teensy_write_started(), 1);
    EXPECT_EQ(teensy_blocks_written(), 0);

    fake_usb0::reset();
    fake_usb0::Device no_boot;
    no_boot.boot_fails = true;
    fake_usb0::add(no_boot);
    EXPECT_EQ(flash(path), 1);
    EXPECT_STREQ(teensy_last_error(), "error sending boot command to Teensy");
    EXPECT_EQ(teensy_blocks_written(), 1);
}

TEST_F(BoardLoader, WaitingForTheBootLoader) {
    const auto path = file(hex_image({{0, pattern(16)}}));
    // No wait flag and no board: at once.
    EXPECT_EQ(flash(path, "-v"), 1);
    EXPECT_STREQ(teensy_last_error(), "Unable to open device (hint: try -w option)");
    EXPECT_EQ(fake_usb0::now_ms(), 1000);

    // 1000 ms: the fifth attempt gives up, after four pauses.
    fake_usb0::reset();
    teensy_set_wait_timeout_ms(1000);
    EXPECT_EQ(flash(path), 1);
    EXPECT_STREQ(teensy_last_error(), "Timed out after 1000 ms waiting for the HalfKay bootloader");
    EXPECT_EQ(fake_usb0::now_ms(), 1000 + 4 * 250);
    EXPECT_EQ(count("Waiting for Teensy device...\n"), 1u);

    // No limit, and the longest limit there is: a board that comes late is found.
    for (int timeout : {0, -5}) {
        fake_usb0::reset();
        teensy_set_wait_timeout_ms(timeout);
        fake_usb0::Device late;
        late.appears_at_ms = 600000;
        const int board = fake_usb0::add(late);
        EXPECT_EQ(flash(path), 0) << timeout;
        EXPECT_TRUE(fake_usb0::booted(board));
    }
}

TEST_F(BoardLoader, RebootsIntoTheBootLoader) {
    const auto path = file(hex_image({{0, pattern(16)}}));
    fake_usb0::Device halfkay;
    halfkay.appears_at_ms = 1'000'000'000;  // only when brought
    const int board = fake_usb0::add(halfkay);
    fake_usb0::Device serial;
    serial.kind = fake_usb0::Kind::Serial;
    serial.brings = board;
    serial.after_ms = 700;
    const int running = fake_usb0::add(serial);
    ASSERT_EQ(flash(path, "-sv"), 0) << teensy_last_error();
    EXPECT_EQ(count("Soft reboot performed\n"), 1u);
    EXPECT_TRUE(fake_usb0::gone(running));
    const auto coding = fake_usb0::transfers_to(running);
    ASSERT_EQ(coding.size(), 1u);
    EXPECT_EQ(coding[0].request, 0x20);
    EXPECT_EQ(coding[0].data, (Bytes{0x86, 0, 0, 0, 0, 0, 8}));
    EXPECT_TRUE(fake_usb0::booted(board));

    // No rebootor for -r.
    fake_usb0::reset();
    EXPECT_EQ(flash(path, "-r"), 1);
    EXPECT_STREQ(teensy_last_error(), "Unable to find rebootor");
}

TEST_F(BoardLoader, BootOnlyAndNoReboot) {
    const int board = fake_usb0::add({});
    ASSERT_EQ(run({"teensy_loader_cli", "--mcu", "TEENSY41", "-b", "-w", "-v"}), 0) << teensy_last_error();
    const auto sent = writes(board);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data[0], 0xFF);
    EXPECT_EQ(sent[0].data[3], 0x00);
    EXPECT_EQ(teensy_write_started(), 0);

    fake_usb0::reset();
    const int kept = fake_usb0::add({});
    ASSERT_EQ(flash(file(hex_image({{0, pattern(16)}})), "-wn"), 0);
    EXPECT_FALSE(fake_usb0::booted(kept));
    EXPECT_EQ(writes(kept).size(), 1u);
}

TEST_F(BoardLoader, ReportLayoutsOfOtherBoards) {
    const auto path = file(hex_image({{0x1000, pattern(4)}}));
    struct Case {
        const char* mcu;
        int length;
        Bytes header;
    } cases[] = {{"TEENSY2", 130, {0x00, 0x10}}, {"TEENSY2PP", 258, {0x10, 0x00}}, {"teensylc", 576, {0x00, 0x10, 0x00}}};
    for (const Case& c : cases) {
        fake_usb0::reset();
        const int board = fake_usb0::add({});
        ASSERT_EQ(run({"teensy_loader_cli", std::string("--mcu=") + c.mcu, "-w", path}), 0) << c.mcu;
        const auto sent = writes(board);
        ASSERT_EQ(sent.size(), 3u) << c.mcu;  // block 0, the block at 0x1000, boot
        EXPECT_EQ(sent[1].length, c.length) << c.mcu;
        EXPECT_EQ(Bytes(sent[1].data.begin(), sent[1].data.begin() + static_cast<long>(c.header.size())), c.header)
            << c.mcu;
    }
}

TEST_F(BoardLoader, Arguments) {
    struct Case {
        std::vector<std::string> args;
        std::string last_error_start;
    } cases[] = {
        {{"teensy_loader_cli", "--mcu", "TEENSY41", "-x", "f.hex"}, "Usage: teensy_loader_cli"},
        {{"teensy_loader_cli", "--mcu", "TEENSY41", "--frobnicate", "f.hex"}, "Usage: teensy_loader_cli"},
        {{"teensy_loader_cli", "f.hex", "--mcu"}, "No MCU specified."},
        {{"teensy_loader_cli", "--mcu=PDP11", "f.hex"}, "Unknown MCU type \"PDP11\""},
        {{"teensy_loader_cli", "--mcu=" + std::string(4096, 'x'), "f.hex"}, "Unknown MCU type \"xxx"},
        {{"teensy_loader_cli", "--mcu", "TEENSY41"}, "Usage: teensy_loader_cli"},
        {{"teensy_loader_cli", "f.hex"}, "Usage: teensy_loader_cli"},
        {{"teensy_loader_cli"}, "Usage: teensy_loader_cli"},
        {{"teensy_loader_cli", "--HELP"}, "Usage: teensy_loader_cli"},
        {{"teensy_loader_cli", "--list-mcus"}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), 1) << c.args.back();
        EXPECT_EQ(std::string(teensy_last_error()).rfind(c.last_error_start, 0), 0u)
            << c.args.back() << ": " << teensy_last_error();
    }
    EXPECT_EQ(teensy_loader_cli(0, nullptr), 1);
    // MCU names in any case; "-mmcu=" itself only in lower case.
    const auto path = file(hex_image({{0, pattern(4)}}));
    EXPECT_EQ(run({"teensy_loader_cli", "-MMCU=TEENSY41", path}), 1);
    for (const char* mcu : {"-mmcu=teensy41", "--MCU=Teensy41", "--mcu=TEENSY41"}) {
        fake_usb0::reset();
        const int board = fake_usb0::add({});
        EXPECT_EQ(run({"teensy_loader_cli", mcu, "-w", path}), 0) << mcu << ": " << teensy_last_error();
        EXPECT_TRUE(fake_usb0::booted(board)) << mcu;
    }
}

TEST_F(BoardLoader, UsbDevicesThatCannotBeUsed) {
    const auto path = file(hex_image({{0, pattern(4)}}));
    fake_usb0::Device busy;
    busy.driver = std::string(200, 'd');
    busy.detach_fails = true;
    fake_usb0::add(busy);
    teensy_set_wait_timeout_ms(500);
    EXPECT_EQ(flash(path), 1);
    bool shown = false;
    for (const auto& m : log)
        if (m.text.rfind("Device is in use by \"", 0) == 0) {
            shown = true;
            EXPECT_EQ(m.text, "Device is in use by \"" + std::string(128, 'd') + "\" driver\n");
        }
    EXPECT_TRUE(shown);

    for (auto setup : {+[](fake_usb0::Device& d) { d.open_fails = true; }, +[](fake_usb0::Device& d) { d.claim_fails = true; }}) {
        fake_usb0::reset();
        fake_usb0::Device d;
        setup(d);
        fake_usb0::add(d);
        EXPECT_EQ(flash(path), 1);
        EXPECT_STREQ(teensy_last_error(), "Timed out after 500 ms waiting for the HalfKay bootloader");
    }
    // A bound driver that lets go is fine.
    fake_usb0::reset();
    fake_usb0::Device bound;
    bound.driver = "usbhid";
    const int board = fake_usb0::add(bound);
    EXPECT_EQ(flash(path), 0);
    EXPECT_TRUE(fake_usb0::booted(board));
}

TEST_F(BoardLoader, OnlyTheArmsBootLoaderIsWritten) {
    const auto path = file(hex_image({{0, pattern(16)}}));
    fake_usb0::Device other, arm;
    other.filename = "005";
    arm.filename = "009";
    const int first = fake_usb0::add(other);
    const int second = fake_usb0::add(arm);
    // Two boot loaders and no filter: neither is written.
    EXPECT_EQ(flash(path), 1);
    EXPECT_STREQ(teensy_last_error(), "More than one HalfKay bootloader found; disconnect the other boards");
    EXPECT_TRUE(fake_usb0::transfers().empty());
    EXPECT_EQ(teensy_write_started(), 0);

    teensy_set_device_filter(&accept_only);
    ASSERT_EQ(flash(path), 0) << teensy_last_error();
    EXPECT_TRUE(writes(first).empty());
    EXPECT_EQ(writes(second).size(), 2u);
    // The filter stays for the next run, a boot-only one too.
    fake_usb0::reset();
    fake_usb0::add(other);
    const int again = fake_usb0::add(arm);
    ASSERT_EQ(run({"teensy_loader_cli", "--mcu", "TEENSY41", "-b", "-w"}), 0);
    EXPECT_EQ(writes(again).size(), 1u);
    EXPECT_EQ(fake_usb0::transfers().size(), 1u);
}

TEST_F(BoardLoader, CapturedErrorsJoinUntilALineEnds) {
    // A reason, then the usage text: the usage text is what is kept.
    EXPECT_EQ(run({"teensy_loader_cli", "--mcu", "TEENSY41"}), 1);
    const std::string usage = teensy_last_error();
    EXPECT_EQ(usage.rfind("Usage: teensy_loader_cli --mcu=<MCU>", 0), 0u);
    EXPECT_EQ(usage.find("Filename must be specified"), std::string::npos);
    EXPECT_LE(usage.size(), 511u);
    // The check's message without a line end stays open to the next one.
    EXPECT_EQ(teensy_verify_hex(file(end_record).c_str()), -3);
    EXPECT_STREQ(teensy_last_error(), "Intel HEX image is empty");
    bool error_level = false;
    for (const auto& m : log)
        if (m.text == "Intel HEX image is empty") error_level = m.level == 1;
    EXPECT_TRUE(error_level);
}

TEST_F(BoardLoader, TheLastErrorAsADetail) {
    namespace fe = device_manager::firmware::flash_error;
    ASSERT_EQ(teensy_verify_hex(file(hex_image({{0, pattern(4)}})).c_str()), 4);
    EXPECT_EQ(fe::loader_error_detail(), "");
    EXPECT_EQ(run({"teensy_loader_cli", "--mcu=\xFFTEENSY\xC3", "f.hex"}), 1);
    EXPECT_EQ(fe::loader_error_detail(), "Unknown MCU type \"\xEF\xBF\xBDTEENSY\xEF\xBF\xBD\"");
    // The loader's own text is left as it was.
    EXPECT_STREQ(teensy_last_error(), "Unknown MCU type \"\xFFTEENSY\xC3\"");
}

}  // namespace
