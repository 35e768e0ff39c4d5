#include "protocol/firmware/wireless_sarn_grip/pairing_frames.hpp"

#include <gtest/gtest.h>

#include "sim/wireless_sarn_grip.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace korva::protocol;
using namespace korva::protocol::wsg_pairing;
using bytes = std::vector<std::uint8_t>;

constexpr wireless_sarn_grip_net_cfg k_first_default{
    {0xE7, 0xE7, 0xE7, 0xE7}, {0xC2, 0xC2, 0xC2, 0xC2}, {0xE7, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8}, 11, 0x5A};

bytes joined(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(PairingFrames, EncodeMatchesTheWireForm) {
    EXPECT_EQ(encode_frame(0xC0, 1, {}), (bytes{0xDB, 0xDC, 0x01, 0x00, 0xC1, 0xC0}));

    const auto cfg = net_cfg_bytes(k_first_default);
    const auto wire = encode_frame(0xD4, 7, cfg);
    const bytes payload(cfg.begin(), cfg.end());
    EXPECT_EQ(wire, korva::sim::slip(korva::sim::checksummed(0xD4, 7, payload)));
    const auto raw = korva::sim::unslip(wire);
    ASSERT_TRUE(raw);
    // 3 + 18 + 1 frame bytes; none needs stuffing, so 23 on the wire with END.
    EXPECT_EQ(raw->size(), 22u);
    EXPECT_EQ(wire.size(), 23u);
    EXPECT_EQ((*raw)[2], 18);

    korva::test::log_capture capture;
    EXPECT_TRUE(encode_frame(1, 2, bytes(256)).empty());
    EXPECT_EQ(capture.count("pairing frame payload of 256 bytes"), 1u);
}

TEST(PairingFrames, DecodeRefusesBadSegments) {
    const auto good = korva::sim::checksummed(0x10, 3, {0xAA, 0xBB});
    const bytes wire(good.begin(), good.end());
    EXPECT_EQ(decode_frame(wire), (frame{0x10, 3, {0xAA, 0xBB}}));

    auto off_by_one = good;
    ++off_by_one.back();
    auto long_length = good;
    ++long_length[2];
    const bytes cases[] = {{}, {0x10, 0xDB}, {0x10, 0, 0}, off_by_one, long_length};
    for (const auto& c : cases) EXPECT_FALSE(decode_frame(c));
}

TEST(PairingFrames, ReaderCutsTheStream) {
    const auto a = encode_frame(1, 1, bytes{0x01});
    const auto b = encode_frame(2, 2, bytes{0xC0, 0xDB});
    const frame fa{1, 1, {0x01}}, fb{2, 2, {0xC0, 0xDB}};

    frame_reader reader;
    EXPECT_EQ(reader.feed(joined({a, b})), (std::vector<frame>{fa, fb}));
    EXPECT_TRUE(reader.feed(bytes{0xC0, 0xC0, 0xC0}).empty());

    // Split across calls.
    const bytes first(b.begin(), b.begin() + 3), rest(b.begin() + 3, b.end());
    EXPECT_TRUE(reader.feed(first).empty());
    EXPECT_EQ(reader.feed(rest), (std::vector<frame>{fb}));

    // A bad checksum does not disturb the next frame.
    auto bad = korva::sim::slip(korva::sim::checksummed(5, 5, {1}, true));
    EXPECT_EQ(reader.feed(joined({bad, a})), (std::vector<frame>{fa}));

    // 600 bytes without END: 512 dropped, the other 88 spoil the next frame.
    EXPECT_TRUE(reader.feed(joined({bytes(600, 0x11), a})).empty());
    EXPECT_EQ(reader.feed(b), (std::vector<frame>{fb}));
}

TEST(PairingFrames, ReplyDecoders) {
    EXPECT_TRUE(is_ok_reply({1, 1, {0}}));
    EXPECT_FALSE(is_ok_reply({1, 1, {}}));
    EXPECT_FALSE(is_ok_reply({1, 1, {0, 0}}));
    EXPECT_TRUE(is_error_reply({1, 1, {0x05}}));
    EXPECT_FALSE(is_error_reply({1, 1, {0}}));

    EXPECT_EQ(parse_handle_id({0, 0, {0x00, 0x00, 0x34, 0x12}}), 0x1234);
    EXPECT_EQ(parse_handle_id({0, 0, {0x00, 0x09, 0x34, 0x12, 0x77}}), 0x1234);
    EXPECT_FALSE(parse_handle_id({0, 0, {0x01, 0x00, 0x34, 0x12}}));
    EXPECT_FALSE(parse_handle_id({0, 0, {0x00, 0x00, 0x34}}));

    const auto in_pairing = parse_handle_in_pairing({0, 0, {0x03, 0x09, 0x34, 0x12}});
    ASSERT_TRUE(in_pairing);
    EXPECT_EQ(in_pairing->status, 3);
    EXPECT_EQ(in_pairing->byte_1, 9);
    EXPECT_EQ(in_pairing->handle_id, 0x1234);
    EXPECT_FALSE(parse_handle_in_pairing({0, 0, {0x00, 0x00, 0x34, 0x12, 0x00}}));

    const auto cfg_bytes = net_cfg_bytes(k_first_default);
    const auto cfg = parse_net_cfg({0xD4, 1, {cfg_bytes.begin(), cfg_bytes.end()}});
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, k_first_default);
    EXPECT_EQ(cfg_bytes[0], 0xE7);
    EXPECT_EQ(cfg_bytes[4], 0xC2);
    EXPECT_EQ(cfg_bytes[16], 11);
    EXPECT_EQ(cfg_bytes[17], 0x5A);
    EXPECT_FALSE(parse_net_cfg({0xD4, 1, bytes(17)}));
}

TEST(PairingNetCfg, ValidityAndFactoryDefaults) {
    EXPECT_TRUE(is_valid_net_cfg(k_first_default));
    EXPECT_TRUE(is_factory_default_net(k_first_default));
    auto any_channel = k_first_default;
    any_channel.channel = 99;
    any_channel.byte_17 = 1;
    EXPECT_TRUE(is_factory_default_net(any_channel));
    const wireless_sarn_grip_net_cfg second{{0xE8, 0xE8, 0xE8, 0xE8}, {0xC7, 0xC7, 0xC7, 0xC7},
                                            {0xE8, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD}, 0, 0};
    EXPECT_TRUE(is_factory_default_net(second));

    auto equal_prefixes = k_first_default;
    equal_prefixes.prefixes[7] = equal_prefixes.prefixes[2];
    auto aa_prefix = k_first_default;
    aa_prefix.prefixes[4] = 0xAA;
    auto base_55 = k_first_default;
    base_55.base_address_1[0] = 0x55;
    auto base0_aa = k_first_default;
    base0_aa.base_address_0[0] = 0xAA;
    for (const auto& bad : {equal_prefixes, aa_prefix, base_55, base0_aa}) {
        EXPECT_FALSE(is_valid_net_cfg(bad));
        EXPECT_FALSE(is_factory_default_net(bad));
    }
    auto later_byte = k_first_default;
    later_byte.base_address_1[3] = 0x55;  // only byte 0 is checked
    EXPECT_TRUE(is_valid_net_cfg(later_byte));
}

TEST(PairingNetCfg, GenerationDrawsTopBytesUntilValidAndNew) {
    std::mt19937 generator(1234);
    std::mt19937 replay(1234);
    auto current = k_first_default;
    for (int round = 0; round < 200; ++round) {
        const auto next = generate_net_cfg(current, generator);
        EXPECT_TRUE(is_valid_net_cfg(next));
        EXPECT_NE(next, current);
        EXPECT_EQ(next.channel, current.channel);
        EXPECT_EQ(next.byte_17, current.byte_17);
        // Replays the draws: the last 16 outputs' top bytes make the result.
        wireless_sarn_grip_net_cfg expected = current;
        do {
            for (auto& b : expected.base_address_0) b = static_cast<std::uint8_t>(replay() >> 24);
            for (auto& b : expected.base_address_1) b = static_cast<std::uint8_t>(replay() >> 24);
            for (auto& b : expected.prefixes) b = static_cast<std::uint8_t>(replay() >> 24);
        } while (!is_valid_net_cfg(expected) || expected == current);
        ASSERT_EQ(next, expected);
        current = next;
    }
    // The same draws as the standard distribution over 0..255.
    std::mt19937 a(7), b(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<int>(a() >> 24), byte(b));
}

}  // namespace
