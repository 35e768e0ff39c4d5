#include "protocol/serial_io_log.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using korva::protocol::serial_io_log;
using korva::protocol::serial_io_snapshot;

class SerialIoLog : public ::testing::Test {
protected:
    void record(std::uint8_t code, std::size_t len = 3) {
        std::vector<std::uint8_t> data(len);
        for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
        log.record(0, code, data.data(), data.size());
    }
    static std::vector<std::uint64_t> seqs(const serial_io_snapshot& s) {
        std::vector<std::uint64_t> out;
        for (const auto& r : s.records) out.push_back(r.seq);
        return out;
    }

    std::uint64_t now_us = 1'000;
    serial_io_log log{[this] { return now_us; }};
};

TEST_F(SerialIoLog, NeverArmedRecordsNothing) {
    record(10);
    const auto s = log.copy_since(0);
    EXPECT_TRUE(s.records.empty());
    EXPECT_EQ(s.next_seq, 1u);
    EXPECT_EQ(s.oldest_seq, 1u);
    EXPECT_FALSE(log.is_armed());
}

TEST_F(SerialIoLog, ReadsBySequenceNumber) {
    log.arm();
    now_us += 5;
    record(10);
    log.record(1, 14, std::array<std::uint8_t, 2>{7, 8}.data(), 2);
    record(12);

    const auto all = log.copy_since(0);
    EXPECT_EQ(seqs(all), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(all.next_seq, 4u);
    EXPECT_EQ(all.oldest_seq, 1u);
    const auto& rx = all.records[1];
    EXPECT_EQ(rx.t_us, 1'005u);
    EXPECT_EQ(rx.dir, 1);
    EXPECT_EQ(rx.code, 14);
    EXPECT_EQ(rx.len, 2);
    EXPECT_EQ(rx.data[0], 7);
    EXPECT_EQ(rx.data[1], 8);
    EXPECT_EQ(rx.data[2], 0);

    EXPECT_EQ(seqs(log.copy_since(3)), (std::vector<std::uint64_t>{3}));
    const auto none = log.copy_since(5);
    EXPECT_TRUE(none.records.empty());
    EXPECT_EQ(none.oldest_seq, 1u);
    EXPECT_EQ(log.next_seq(), 4u);
}

TEST_F(SerialIoLog, EmptyOrNullDataIsNotRecorded) {
    log.arm();
    const std::uint8_t byte = 1;
    log.record(0, 1, nullptr, 4);
    log.record(0, 1, &byte, 0);
    EXPECT_TRUE(log.copy_since(0).records.empty());
}

TEST_F(SerialIoLog, WindowClosesAfterThirtySeconds) {
    log.arm();
    now_us += 30'000'000;
    record(1);
    EXPECT_TRUE(log.is_armed());
    now_us += 1;
    record(2);
    EXPECT_FALSE(log.is_armed());
    // What the window captured stays readable.
    const auto s = log.copy_since(0);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].code, 1);
}

TEST_F(SerialIoLog, ARecordTimedBeforeTheLatestArmingDoesNotDisarm) {
    // The clock read of a record can precede an arm() made meanwhile on
    // another thread; that is no expiry of the fresh window.
    now_us = 50'000'000;
    log.arm();
    now_us = 10;
    record(1);
    EXPECT_TRUE(log.is_armed());
    EXPECT_EQ(log.copy_since(0).records.size(), 1u);
}

TEST_F(SerialIoLog, FullRingDropsTheOldest) {
    log.arm();
    for (int i = 0; i < 8192 + 10; ++i) record(1);
    const auto s = log.copy_since(3);
    EXPECT_EQ(s.oldest_seq, 11u);
    ASSERT_EQ(s.records.size(), 8192u);
    EXPECT_EQ(s.records.front().seq, 11u);
    EXPECT_EQ(s.records.back().seq, 8202u);
}

TEST_F(SerialIoLog, DisarmEmptiesAndNumberingContinues) {
    log.arm();
    record(1);
    record(2);
    log.disarm();
    record(3);
    log.arm();
    EXPECT_TRUE(log.copy_since(0).records.empty());
    record(4);
    const auto s = log.copy_since(0);
    EXPECT_EQ(seqs(s), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(s.oldest_seq, 3u);
}

TEST_F(SerialIoLog, LongMessagesKeepTheirFirst64Bytes) {
    log.arm();
    record(9, 100);
    const auto r = log.copy_since(0).records.at(0);
    EXPECT_EQ(r.len, 64);
    EXPECT_EQ(r.data[63], 64);
}

}  // namespace
