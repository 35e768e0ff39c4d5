// The frame pieces and the CBOR bodies against the byte strings the boot
// loader's protocol gives, and the readers against hostile items.
#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "smp_client/cbor.hpp"
#include "smp_client/nmp_hdr.hpp"
#include "smp_client/transfer.hpp"
#include "smp_client/util.hpp"

namespace {

using namespace smp_client;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SmpFrame, KnownRequestsEncodeAsTheirLines) {
    struct Case {
        NmpOp op;
        NmpGroup group;
        std::uint8_t id;
        Bytes body;
        std::uint8_t seq;
        std::string_view frame;
        std::string_view text;
    } cases[] = {
        {NmpOp::Read, NmpGroup::Image, 0, {0xA0}, 0x2A, "00 0B 00 00 00 01 00 01 2A 00 A0 C7 F9", "AAsAAAABAAEqAKDH+Q=="},
        {NmpOp::Write, NmpGroup::Default, 5, {}, 0x07, "00 0A 02 00 00 00 00 00 07 05 46 94", "AAoCAAAAAAAHBUaU"},
    };
    for (const Case& c : cases) {
        const auto enc = encode_request(128, c.op, c.group, c.id, c.body, c.seq);
        Bytes line{0x06, 0x09};
        line.insert(line.end(), c.text.begin(), c.text.end());
        line.push_back(0x0A);
        EXPECT_EQ(enc.bytes, line) << c.text;
        EXPECT_EQ(util::base64_encode(hex(c.frame)), c.text);
        EXPECT_EQ(enc.header.len, c.body.size());
        EXPECT_EQ(enc.header.seq, c.seq);
    }
}

TEST(SmpFrame, LongFramesAreCutIntoMarkedLines) {
    // 161 bytes of frame: 216 base64 characters, 124 + 92 on two lines.
    const Bytes body(161 - 12, 0x55);
    const auto enc = encode_request(128, NmpOp::Write, NmpGroup::Image, 1, body, 1);
    ASSERT_EQ(enc.bytes.size(), 2 + 124 + 1 + 2 + 92 + 1);
    EXPECT_EQ(enc.bytes[0], 0x06);
    EXPECT_EQ(enc.bytes[1], 0x09);
    EXPECT_EQ(enc.bytes[126], 0x0A);
    EXPECT_EQ(enc.bytes[127], 0x04);
    EXPECT_EQ(enc.bytes[128], 0x14);
    EXPECT_EQ(enc.bytes.back(), 0x0A);
}

TEST(SmpFrame, HeaderRoundTripsAndRefusesWhatItCannotName) {
    const NmpHdr h{NmpOp::WriteRsp, 0, 0x1234, NmpGroup::PerUser, 9, 1};
    Bytes out;
    h.serialize(out);
    EXPECT_EQ(out, hex("03 00 12 34 00 40 09 01"));
    std::span<const std::uint8_t> in = out;
    auto back = NmpHdr::deserialize(in);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(h.debug(), "NmpHdr { op: WriteRsp, flags: 0, len: 4660, group: PerUser, seq: 9, id: 1 }");

    for (const Bytes& bad : {hex("00 00 00 00 00 01 00"), hex("04 00 00 00 00 01 00 00"), hex("00 00 00 00 00 0A 00 00"),
                             hex("00 00 00 00 01 01 00 00")}) {
        std::span<const std::uint8_t> b = bad;
        EXPECT_FALSE(NmpHdr::deserialize(b)) << util::hex(bad);
    }
}

TEST(SmpUtil, ChecksumAndBase64) {
    EXPECT_EQ(util::crc16_xmodem(text_bytes("123456789")), 0x31C3);
    EXPECT_EQ(util::crc16_xmodem({}), 0);
    for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        const auto enc = util::base64_encode(text_bytes(s));
        auto dec = util::base64_decode(enc);
        ASSERT_TRUE(dec) << s;
        EXPECT_EQ(*dec, text_bytes(s));
    }
    EXPECT_EQ(util::base64_encode(text_bytes("foobar")), "Zm9vYmFy");
    // Only canonical text: whole quads, padding at the end, unused bits zero.
    for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v!mFy", "Z===", "=Zg=", "Zm9vYmF\n"})
        EXPECT_FALSE(util::base64_decode(bad)) << bad;
}

TEST(SmpUtil, ReturnCode) {
    using cbor::Value;
    const auto rc = [](std::int64_t n) { return Value::map({{Value::text("rc"), Value::integer(n)}}); };
    EXPECT_TRUE(util::check_rc(Value::null()));
    EXPECT_TRUE(util::check_rc(Value::map({})));
    EXPECT_TRUE(util::check_rc(rc(0)));
    EXPECT_TRUE(util::check_rc(Value::map({{Value::text("rc"), Value::text("2")}})));
    EXPECT_TRUE(util::check_rc(Value::map({{Value::bytes(text_bytes("rc")), Value::integer(2)}})));
    auto two = util::check_rc(rc(2));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message, "device returned error: rc=2");
    EXPECT_EQ(util::check_rc(rc(-3)).error().message, "device returned error: rc=-3");
    // The first integer "rc" decides.
    EXPECT_TRUE(util::check_rc(Value::map({{Value::text("rc"), Value::null()}, {Value::text("rc"), Value::integer(0)},
                                           {Value::text("rc"), Value::integer(5)}})));
    EXPECT_EQ(util::empty_cbor_body(), Bytes{0xA0});
}

TEST(SmpCbor, DecodesWhatNlohmannWritesForTextKeyedItems) {
    const device_manager::ordered_json docs[] = {
        device_manager::ordered_json::parse(R"({"images":[{"slot":1,"version":"1.2.3","active":true}],"rc":0})"),
        device_manager::ordered_json::parse(R"([1,-1,-1000000,4294967296,"é",[],{},null,false])"),
        device_manager::ordered_json::parse(R"({"a":{"b":{"c":[18446744073709551615,-9223372036854775808]}}})"),
    };
    for (const auto& doc : docs) {
        const auto bytes = device_manager::ordered_json::to_cbor(doc);
        auto v = cbor::decode(bytes);
        ASSERT_TRUE(v) << doc.dump() << ": " << v.error().message;
        // Our definite shortest form is the form nlohmann writes.
        EXPECT_EQ(cbor::encode(*v), bytes) << doc.dump();
        EXPECT_EQ(device_manager::ordered_json::parse(cbor::to_json(*v)), doc);
    }
    const auto floats = device_manager::ordered_json::parse("[1.5,-0.25,1e300]");
    auto v = cbor::decode(device_manager::ordered_json::to_cbor(floats));
    ASSERT_TRUE(v);
    EXPECT_EQ(device_manager::ordered_json::parse(cbor::to_json(*v)), floats);
}

TEST(SmpCbor, MalformedItemsFail) {
    Bytes nested(128, 0x81);
    nested.push_back(0x00);
    Bytes nested_ok(127, 0x81);
    nested_ok.push_back(0x00);
    Bytes tags;
    for (int i = 0; i < 128; ++i) tags.push_back(0xC1);
    tags.push_back(0x00);
    const std::pair<Bytes, bool> cases[] = {
        {hex("9f 01 02"), false},        // indefinite array without its break
        {hex("bf 61 61 01"), false},     // indefinite map without its break
        {hex("5f 41 00 61 61 ff"), false},  // a text chunk in a byte string
        {hex("62 c3 28"), false},        // bad UTF-8
        {hex("63 ed a0 80"), false},     // a surrogate
        {hex("62 c0 80"), false},        // overlong
        {hex("1c"), false},              // reserved additional information
        {hex("ff"), false},              // a break alone
        {hex("f8 10"), false},           // a simple value in two bytes below 32
        {hex("5a ff ff ff ff 00"), false},  // a length past the input
        {hex("9b 00 00 00 01 00 00 00 00"), false},  // a count past the input
        {hex("a1 01"), false},           // a key without its value
        {hex("01 02"), false},           // bytes after the item
        {{}, false},
        {nested, false},
        {nested_ok, true},
        {tags, false},
        {hex("c1 c2 01"), true},  // a tag on a tag
        {hex("7f 61 61 62 62 62 ff"), true},
        {hex("f9 3c 00"), true},
    };
    for (const auto& [bytes, ok] : cases) {
        auto v = cbor::decode(bytes);
        EXPECT_EQ(static_cast<bool>(v), ok) << util::hex(bytes);
    }
    auto half = cbor::decode(hex("f9 3c 00"));
    EXPECT_EQ(half->as_float(), 1.0);
    auto chunks = cbor::decode(hex("7f 61 61 62 62 62 ff"));
    EXPECT_EQ(chunks->as_text(), "abb");
}

TEST(SmpCbor, RepeatedKeysAndKeysOfAnyKindAreKept) {
    auto v = cbor::decode(hex("a4 01 02 01 03 40 f6 a0 f4"));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->entries().size(), 4u);
    EXPECT_EQ(v->entries()[1].second.raw(), 3u);
    EXPECT_EQ(v->entries()[3].first.kind(), cbor::Value::Kind::Map);
}

// A key that is a map is written as its JSON text; one nested in such a key
// is not escaped once more per level, or a reply of a few hundred bytes
// would log gigabytes.
TEST(SmpCbor, KeysInKeysAreEscapedOnce) {
    auto one = cbor::decode(hex("a1 a1 01 02 03"));
    ASSERT_TRUE(one);
    EXPECT_EQ(cbor::to_json(*one, false), R"({"{\"1\":2}":3})");
    auto two = cbor::decode(hex("a1 a1 a1 01 02 03 04"));
    ASSERT_TRUE(two);
    EXPECT_EQ(cbor::to_json(*two, false), R"({"{\"{\"1\":2}\":3}":4})");

    Bytes deep = hex("01");
    for (int i = 0; i < 100; ++i) {
        deep.insert(deep.begin(), 0xA1);
        deep.push_back(0x00);
    }
    auto v = cbor::decode(deep);
    ASSERT_TRUE(v);
    const auto text = cbor::to_json(*v, false);
    EXPECT_LT(text.size(), 20 * deep.size());
    EXPECT_TRUE(device_manager::ordered_json::parse(text, nullptr, false).is_object());
}

TEST(SmpImageState, EncodingsAreTheProtocolsBytes) {
    EXPECT_EQ(encode(ImageStateReq{{1, 2, 3}, std::nullopt}), hex("a1 64 68 61 73 68 43 01 02 03"));
    EXPECT_EQ(encode(ImageStateReq{{1, 2, 3}, true}),
              hex("a2 64 68 61 73 68 43 01 02 03 67 63 6f 6e 66 69 72 6d f5"));
    EXPECT_EQ(encode(ImageStateRsp{}), hex("a1 66 69 6d 61 67 65 73 80"));
    EXPECT_EQ(encode(ImageStateRsp{{}, SplitStatus::Matching}),
              hex("a2 66 69 6d 61 67 65 73 80 6b 73 70 6c 69 74 53 74 61 74 75 73 68 4d 61 74 63 68 69 6e 67"));
    ImageStateEntry e;
    e.slot = 1;
    e.version = "1.2.3";
    e.hash = {0xab, 0xcd};
    e.bootable = e.confirmed = e.active = true;
    const Bytes entry = hex(
        "a9 65 69 6d 61 67 65 00 64 73 6c 6f 74 01 67 76 65 72 73 69 6f 6e 65 31 2e 32 2e 33 64 68 61 73 68 42 ab cd 68 "
        "62 6f 6f 74 61 62 6c 65 f5 67 70 65 6e 64 69 6e 67 f4 69 63 6f 6e 66 69 72 6d 65 64 f5 66 61 63 74 69 76 65 f5 "
        "69 70 65 72 6d 61 6e 65 6e 74 f4");
    ASSERT_EQ(entry.size(), 85u);
    Bytes rsp = hex("a1 66 69 6d 61 67 65 73 81");
    rsp.insert(rsp.end(), entry.begin(), entry.end());
    EXPECT_EQ(encode(ImageStateRsp{{e}, std::nullopt}), rsp);
    auto back = decode_image_state_rsp(rsp);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->images, std::vector<ImageStateEntry>{e});
}

// A reply {"images": [entry], "splitStatus": split} in the test's notation:
// the entry and the split status as raw CBOR.
Bytes reply(std::string_view entry_hex, std::string_view split_hex = "") {
    Bytes out = hex(split_hex.empty() ? "a1" : "a2");
    const Bytes images = hex("66 69 6d 61 67 65 73 81");
    out.insert(out.end(), images.begin(), images.end());
    const Bytes e = hex(entry_hex);
    out.insert(out.end(), e.begin(), e.end());
    if (!split_hex.empty()) {
        const Bytes key = hex("6b 73 70 6c 69 74 53 74 61 74 75 73");
        out.insert(out.end(), key.begin(), key.end());
        const Bytes s = hex(split_hex);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// {"slot": 1, "version": "1"}
constexpr std::string_view minimal_entry = "a2 64 73 6c 6f 74 01 67 76 65 72 73 69 6f 6e 61 31";

TEST(SmpImageState, ReadsEveryKeyFormAndDefaults) {
    auto minimal = decode_image_state_rsp(reply(minimal_entry));
    ASSERT_TRUE(minimal) << minimal.error().message;
    const ImageStateEntry& e = minimal->images.at(0);
    EXPECT_EQ(e.image, 0u);
    EXPECT_EQ(e.slot, 1u);
    EXPECT_TRUE(e.hash.empty());
    EXPECT_FALSE(e.bootable || e.pending || e.confirmed || e.active || e.permanent);
    EXPECT_FALSE(minimal->split_status);

    struct Case {
        const char* what;
        Bytes body;
        bool ok;
        std::string_view message = {};
    } cases[] = {
        {"images by bytes", hex("a1 46 69 6d 61 67 65 73 80"), true},
        {"images by index", hex("a1 00 80"), true},
        {"key 7 skipped", hex("a2 00 80 07 a1 01 02"), true},
        {"unknown text key skipped", hex("a2 62 72 63 00 00 80"), true},
        {"tagged key and value", hex("a1 c1 00 c2 80"), true},
        {"indefinite map and array", hex("bf 00 9f ff ff"), true},
        {"only rc", hex("a1 62 72 63 08"), false, "missing field `images`"},
        {"images twice", hex("a2 00 80 66 69 6d 61 67 65 73 80"), false, "duplicate field `images`"},
        {"negative key", hex("a1 20 80"), false},
        {"boolean key", hex("a1 f5 80"), false},
        {"null key", hex("a1 f6 80"), false},
        {"float key", hex("a1 f9 3c 00 80"), false},
        {"array key", hex("a1 80 80"), false},
        {"images not an array", hex("a1 00 a0"), false},
        {"positional", hex("82 80 f6"), true},
        {"positional short", hex("81 80"), false},
        {"positional long", hex("83 80 f6 00"), false},
        {"bytes after", hex("a1 00 80 00"), false},
        {"not a record", hex("01"), false},
    };
    for (const Case& c : cases) {
        auto r = decode_image_state_rsp(c.body);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
        if (!r && !c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.what;
        }
    }
}

TEST(SmpImageState, SplitStatusForms) {
    struct Case {
        std::string_view split;
        std::optional<SplitStatus> expected;
        bool ok = true;
    } cases[] = {
        {"00", SplitStatus::NotApplicable},
        {"01", SplitStatus::NotMatching},
        {"02", SplitStatus::Matching},
        {"03", std::nullopt, false},
        {"f6", std::nullopt},
        {"68 4d 61 74 63 68 69 6e 67", SplitStatus::Matching},
        {"48 4d 61 74 63 68 69 6e 67", SplitStatus::Matching},
        {"68 6d 61 74 63 68 69 6e 67", std::nullopt, false},  // "matching"
        {"a1 68 4d 61 74 63 68 69 6e 67 f6", SplitStatus::Matching},
        {"a1 01 f6", SplitStatus::NotMatching},
        {"a1 01 00", std::nullopt, false},
        {"a2 01 f6 02 f6", std::nullopt, false},
        {"82 02 f6", SplitStatus::Matching},
        {"82 02 00", std::nullopt, false},
        {"81 02", std::nullopt, false},
        {"f5", std::nullopt, false},
        {"20", std::nullopt, false},
    };
    for (const Case& c : cases) {
        auto r = decode_image_state_rsp(reply(minimal_entry, c.split));
        ASSERT_EQ(static_cast<bool>(r), c.ok) << c.split;
        if (r) {
            EXPECT_EQ(r->split_status, c.expected) << c.split;
        }
    }
    auto absent = decode_image_state_rsp(hex("a1 00 80"));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->split_status);
    auto lower = decode_image_state_rsp(reply(minimal_entry, "68 6d 61 74 63 68 69 6e 67"));
    EXPECT_EQ(lower.error().message, "unknown variant `matching`, expected one of `NotApplicable`, `NotMatching`, `Matching`");
}

TEST(SmpImageState, EntryRules) {
    struct Case {
        const char* what;
        std::string_view entry;
        bool ok;
        std::string_view message = {};
    } cases[] = {
        {"no slot", "a1 67 76 65 72 73 69 6f 6e 61 31", false, "missing field `slot`"},
        {"no version", "a1 64 73 6c 6f 74 01", false, "missing field `version`"},
        {"slot twice by name and index", "a3 64 73 6c 6f 74 01 01 02 02 61 31", false, "duplicate field `slot`"},
        {"slot negative", "a2 01 20 02 61 31", false},
        {"slot too large", "a2 01 1b 00 00 00 01 00 00 00 00 02 61 31", false},
        {"slot at its largest", "a2 01 1a ff ff ff ff 02 61 31", true},
        {"hash as text", "a3 01 01 02 61 31 03 61 31", false},
        {"hash as array", "a3 01 01 02 61 31 03 80", false},
        {"flag as integer", "a3 01 01 02 61 31 04 01", false},
        {"version as bytes", "a2 01 01 02 41 31", false},
        {"version bad UTF-8", "a2 01 01 02 62 c3 28", false},
        {"positional of one", "81 00", false},
        {"positional of two", "82 00 01", false},
        {"positional of three", "83 00 01 61 31", true},
        {"positional of nine", "89 00 01 61 31 40 f5 f5 f5 f5 f5", true},
        {"positional of ten", "8a 00 01 61 31 40 f5 f5 f5 f5 f5 f5", false},
        {"a number", "01", false},
    };
    for (const Case& c : cases) {
        auto r = decode_image_state_rsp(reply(c.entry));
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
        if (!r && !c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.what;
        }
    }
    // One bad entry fails the whole reply.
    Bytes two = hex("a1 00 82");
    const Bytes good = hex(minimal_entry), bad = hex("a1 67 76 65 72 73 69 6f 6e 61 31");
    two.insert(two.end(), good.begin(), good.end());
    two.insert(two.end(), bad.begin(), bad.end());
    EXPECT_EQ(decode_image_state_rsp(two).error().message, "missing field `slot`");
}

TEST(SmpImageUpload, EncodingsAreTheProtocolsBytes) {
    ImageUploadReq later;
    later.data = {1, 2, 3};
    later.off = 512;
    EXPECT_EQ(encode(later), hex("a3 64 64 61 74 61 43 01 02 03 65 69 6d 61 67 65 00 63 6f 66 66 19 02 00"));

    ImageUploadReq first;
    first.data = Bytes(128, 7);
    first.len = 1000;
    first.data_sha = Bytes(32, 0xEE);
    const Bytes enc = encode(first);
    EXPECT_EQ(enc[0], 0xA5);
    Bytes expected = hex("a5 64 64 61 74 61 58 80");
    expected.insert(expected.end(), 128, 7);
    for (const Bytes& piece : {hex("65 69 6d 61 67 65 00 63 6c 65 6e 19 03 e8 63 6f 66 66 00 63 73 68 61 58 20")})
        expected.insert(expected.end(), piece.begin(), piece.end());
    expected.insert(expected.end(), 32, 0xEE);
    EXPECT_EQ(enc, expected);

    const auto contains = [](const Bytes& hay, const Bytes& needle) {
        return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
    };
    ImageUploadReq r;
    r.image_num = 24;
    r.off = 65536;
    EXPECT_TRUE(contains(encode(r), hex("65 69 6d 61 67 65 18 18")));
    EXPECT_TRUE(contains(encode(r), hex("63 6f 66 66 1a 00 01 00 00")));
    r.data = Bytes(24, 0);
    EXPECT_TRUE(contains(encode(r), hex("64 64 61 74 61 58 18")));
    r.data = Bytes(23, 0);
    EXPECT_TRUE(contains(encode(r), hex("64 64 61 74 61 57")));
    r.upgrade = false;
    EXPECT_EQ(encode(r)[0], 0xA4);
    EXPECT_EQ(encode(r).back(), 0xF4);
}

TEST(SmpImageUpload, DecodingRules) {
    struct Case {
        const char* what;
        std::string_view body;
        bool ok;
        std::string_view message = {};
    } cases[] = {
        {"no off", "a2 64 64 61 74 61 41 01 65 69 6d 61 67 65 00", true},
        {"len null", "a3 00 41 01 01 00 02 f6", true},
        {"extra key", "a3 00 41 01 01 00 63 66 6f 6f a1 01 02", true},
        {"key 6 skipped", "a3 00 41 01 01 00 06 80", true},
        {"data twice", "a3 64 64 61 74 61 41 01 00 41 02 01 00", false, "duplicate field `data`"},
        {"no image", "a1 00 41 01", false, "missing field `image`"},
        {"no data", "a1 01 00", false, "missing field `data`"},
        {"image 256", "a2 00 41 01 01 19 01 00", false},
        {"image 255", "a2 00 41 01 01 18 ff", true},
        {"off null", "a3 00 41 01 01 00 03 f6", false},
        {"len 2^32", "a3 00 41 01 01 00 02 1b 00 00 00 01 00 00 00 00", false},
        {"negative off", "a3 00 41 01 01 00 03 20", false},
        {"upgrade as number", "a3 00 41 01 01 00 05 01", false},
        {"negative key", "a3 00 41 01 01 00 20 00", false},
        {"positional", "83 41 01 00 f6", true},
        {"positional with all", "86 41 01 00 0a 00 40 f5", true},
        {"positional short", "82 41 01 00", false},
        {"positional long", "87 41 01 00 0a 00 40 f5 00", false},
        {"indefinite", "bf 00 41 01 01 00 ff", true},
        {"trailing", "a2 00 41 01 01 00 00", false},
    };
    for (const Case& c : cases) {
        auto r = decode_image_upload_req(hex(c.body));
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what;
        if (!r && !c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.what;
        }
    }
    auto no_off = decode_image_upload_req(hex("a3 00 41 01 01 00 02 f6"));
    ASSERT_TRUE(no_off);
    EXPECT_EQ(no_off->off, 0u);
    EXPECT_FALSE(no_off->len);
    auto all = decode_image_upload_req(hex("86 41 01 00 0a 00 40 f5"));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->len, 10u);
    EXPECT_EQ(all->data_sha, Bytes{});
    EXPECT_EQ(all->upgrade, true);
}

}  // namespace
