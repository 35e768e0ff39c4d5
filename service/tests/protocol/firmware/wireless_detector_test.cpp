#include "protocol/firmware/wireless_detector.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/wireless_sarn_grip.hpp"
#include "support/log_capture.hpp"

namespace {

using korva::protocol::slip_scan;
using korva::sim::bytes;
using korva::sim::wireless_transceiver;
using outcome = slip_scan::outcome;

const std::string k_tag = "[wireless][port /dev/ttyACM0] ";

bytes status_wire(wireless_transceiver::variant v = wireless_transceiver::variant::base,
                  bool corrupt = false) {
    return korva::sim::slip(wireless_transceiver::status_frame({}, v, corrupt));
}

// Feeds the stream in 20-byte blocks, as the probe reads it; a short last
// block stays unread. Returns the outcome and the index of the block it came at.
std::pair<outcome, std::size_t> scan(slip_scan& s, const bytes& stream) {
    for (std::size_t at = 0, block = 1; at + 20 <= stream.size(); at += 20, ++block) {
        const auto o = s.feed(std::span<const std::uint8_t>(stream).subspan(at, 20));
        if (o != outcome::scanning) return {o, block};
    }
    return {outcome::scanning, 0};
}

bytes padded(bytes b) {
    while (b.size() % 20) b.push_back(0x11);
    return b;
}

bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class WirelessScan : public ::testing::Test {
protected:
    korva::test::log_capture _log;
    slip_scan _scan{"/dev/ttyACM0", 3};
};

TEST_F(WirelessScan, FindsTheStatusFrameAfterALeadingEnd) {
    const auto [o, block] = scan(_scan, padded(cat({0xC0}, status_wire())));
    EXPECT_EQ(o, outcome::detected);
    EXPECT_EQ(block, 2u);  // the END closing the frame
    EXPECT_EQ(_log.count(k_tag + "SLIP decode failed (0 encoded bytes): continuing scan"), 1u);
    EXPECT_EQ(_log.count(k_tag + "WSG status_update frame decoded (id=0x1234)"), 1u);
    EXPECT_EQ(_log.count(k_tag + "wireless_sarn_grip detected: id(1234)"), 1u);
}

TEST_F(WirelessScan, ExtendedVariantIsNamedAndDetected) {
    const auto wire = status_wire(wireless_transceiver::variant::extended);
    EXPECT_EQ(scan(_scan, padded(wire)).first, outcome::detected);
    EXPECT_EQ(_log.count(k_tag + "extended WSG status_update frame decoded (id=0x1234)"), 1u);
}

TEST_F(WirelessScan, DropsBadSumsAndForeignFramesAndGoesOn) {
    const auto stream =
        padded(cat(cat(status_wire(wireless_transceiver::variant::base, true),
                       korva::sim::slip(wireless_transceiver::transceiver_info_frame(2, 5))),
                   status_wire()));
    EXPECT_EQ(scan(_scan, stream).first, outcome::detected);
    EXPECT_EQ(_log.count(k_tag + "SLIP checksum mismatch (computed=0x"), 1u);
    EXPECT_EQ(_log.count(k_tag + "decoded frame with unexpected header 0xC2: ignoring"), 1u);
}

TEST_F(WirelessScan, GivesUpAfterThreeOverflowsInARow) {
    const auto [o, block] = scan(_scan, bytes(40 * 20, 0x41));
    EXPECT_EQ(o, outcome::gave_up);
    EXPECT_EQ(block, 37u);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(_log.count(k_tag + fmt::format("SLIP_END not found within chunked buffer (255): "
                                                 "discarding 240 bytes ({}/3)",
                                                 i)),
                  1u);
    EXPECT_EQ(_log.count(k_tag +
                         "3 consecutive overflows without a SLIP_END marker: stream is not a "
                         "wireless_sarn_grip -> giving up"),
              1u);
}

TEST_F(WirelessScan, AnyEndByteResetsTheOverflowCount) {
    auto stream = bytes(24 * 20, 0x41);
    stream[20 * 20] = 0xC0;  // after the first overflow, in block 21
    stream.resize(60 * 20, 0x41);
    EXPECT_EQ(scan(_scan, stream).second, 21u + 12 + 12 + 12);
    EXPECT_EQ(_log.count("(1/3)"), 2u);
}

TEST_F(WirelessScan, LimitOfOneGivesUpAtTheFirstOverflow) {
    slip_scan strict("/dev/ttyACM0", 1);
    EXPECT_EQ(scan(strict, bytes(13 * 20, 0x41)), std::make_pair(outcome::gave_up, 13ul));
}

TEST_F(WirelessScan, FrameAcrossThreeBlocksIsProcessedOnce) {
    auto stream = cat(bytes(19, 0x33), {0xC0});  // a junk frame ending a block exactly
    stream = padded(cat(stream, status_wire(wireless_transceiver::variant::extended)));
    ASSERT_GE(stream.size(), 60u);
    EXPECT_EQ(scan(_scan, stream).first, outcome::detected);
    EXPECT_EQ(_log.count(k_tag + "extended WSG status_update frame decoded"), 1u);
}

TEST_F(WirelessScan, StatusFrameTooShortForItsIdIsIgnored) {
    bytes raw{0xDA, 0x00, 0x01};
    raw.push_back(static_cast<std::uint8_t>(0xDA + 0x01));
    EXPECT_EQ(scan(_scan, padded(korva::sim::slip(raw))).first, outcome::scanning);
    EXPECT_EQ(_log.count("too short for its id (4 bytes): ignoring"), 1u);
}

}  // namespace
